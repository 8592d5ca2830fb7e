#pragma once

// What MapValue and IntMapValue share: an insertion-ordered linked map of values. Body: decimal
// entry count, then per entry the key (KeyCodec) and the value with its type code.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/value/BoolValue.h"
#include "baselib/lang/value/DecimalValue.h"
#include "baselib/lang/value/ListValue.h"
#include "baselib/lang/value/TextValue.h"
#include "baselib/lang/value/Value.h"
#include "baselib/lang/value/value.h"

namespace korvex::baselib::lang::value {

template <class Table, uint8_t kCode, class KeyCodec>
class KeyedValue : public Value {
 public:
  using Key = typename Table::Key;
  using LookupKey = typename Table::LookupKey;

  KeyedValue() = default;
  /// The table's initial bucket count (at least 1).
  explicit KeyedValue(int64_t capacity) : table_(capacity) {}

  int64_t Size() const { return table_.Size(); }
  void Clear() { table_.Clear(); }

  /// The value, or null when absent.
  std::shared_ptr<Value> Get(LookupKey key) const { return table_.Get(key).Get(); }
  /// The text of a TextValue, else the empty text (also for a missing key).
  std::string GetString(LookupKey key) const {
    const auto* t = detail::As<TextValue>(Get(key), VALUE_TEXT);
    return t != nullptr ? t->Val : std::string();
  }
  /// The Val of a BoolValue, else false.
  bool GetBool(LookupKey key) const {
    const auto* b = detail::As<BoolValue>(Get(key), VALUE_BOOLEAN);
    return b != nullptr && b->Val;
  }

  /// A new key goes last; a present key keeps its place and takes the value. A null pointer is
  /// stored as NULL_VALUE, so that the map stays writable.
  void Put(Key key, std::shared_ptr<Value> v) {
    (void)table_.Put(std::move(key), detail::OrNull(std::move(v)));
  }
  /// Holds exactly these entries afterwards, in their order, as Clear and a Put of each would
  /// leave it, under one lock; keys already held in that order keep their entries, and a value
  /// held already is not replaced.
  void Assign(std::span<const std::pair<Key, std::shared_ptr<Value>>> entries) {
    if (std::any_of(entries.begin(), entries.end(), [](const auto& e) { return !e.second; })) {
      Clear();  // nulls are stored as NULL_VALUE, which Put does
      for (const auto& [key, v] : entries) Put(key, v);
      return;
    }
    table_.Assign(entries);
  }
  /// n Puts under one lock: next() makes each {key, value} pair in turn.
  template <class Next>
  void PutEach(int64_t n, Next&& next) {
    table_.PutEach(n, std::forward<Next>(next));
  }
  void PutString(Key key, std::string v) {
    (void)table_.Put(std::move(key), std::make_shared<TextValue>(std::move(v)));
  }
  void PutLong(Key key, int64_t v) {
    (void)table_.Put(std::move(key), std::make_shared<DecimalValue>(v));
  }
  /// A new empty list, put under the key.
  std::shared_ptr<ListValue> NewList(Key key) {
    auto list = NewListValue();
    Put(std::move(key), list);
    return list;
  }
  typename Table::KeyEnumer Keys() const { return table_.Keys(); }
  /// Under one lock: counted(n) with the entry count, then each(key, value) for every entry in
  /// order, the value null where the entry holds none.
  template <class Counted, class Each>
  void Visit(Counted&& counted, Each&& each) const {
    table_.Visit(std::forward<Counted>(counted),
                 [&](const auto& e) { each(e.GetKey(), e.GetValue().get()); });
  }

  // Other absent 0; other kind: code order; sizes differ: this size minus the other's; a key of
  // this map missing in the other 1; else the first non-zero value order, in this map's order.
  int32_t CompareTo(const Value* other) const override {
    if (other == nullptr) return 0;
    if (const int32_t k = CodeOrder(*other); k != 0) return k;
    const auto& o = static_cast<const KeyedValue&>(*other);
    if (Size() != o.Size()) return detail::SizeOrder(Size(), o.Size());
    auto it = table_.Entries();
    while (it.HasMoreElements()) {
      const auto e = it.NextElement().Get();
      const auto mine = e->GetValue();
      const auto theirs = o.table_.Get(e->GetKey());
      if (!theirs.HasValue()) return 1;
      if (mine == nullptr) continue;  // removed meanwhile
      if (const int32_t c = mine->CompareTo(theirs.Get().get()); c != 0) return c;
    }
    return 0;
  }

  // Same size and every key present in the other with an equal value; order does not matter.
  bool Equals(const Value* other) const override {
    if (other == nullptr || other->GetValueType() != kCode) return false;
    const auto& o = static_cast<const KeyedValue&>(*other);
    if (Size() != o.Size()) return false;
    auto it = table_.Entries();
    while (it.HasMoreElements()) {
      const auto e = it.NextElement().Get();
      const auto mine = e->GetValue();
      const auto theirs = o.table_.Get(e->GetKey());
      if (!theirs.HasValue() || mine == nullptr || !mine->Equals(theirs.Get().get())) {
        return false;
      }
    }
    return true;
  }

  uint8_t GetValueType() const override { return kCode; }

  // Puts into the map as it stands: a repeated key keeps its first place and its last value.
  void Read(io::DataInputX& in) override {
    detail::ReadDepthGuard depth;
    const int64_t n = in.CheckedCount(in.ReadDecimal(), KeyCodec::kMinEntry);
    table_.ReadEach(
        n, [&] { return KeyCodec::Read(in); }, [&] { return ReadValue(in); });
  }

  // The count and the entries are taken under one lock, so they agree.
  void Write(io::DataOutputX& out) const override {
    table_.Visit([&](int64_t count) { out.WriteDecimal(count); },
                 [&](const auto& e) {
                   KeyCodec::Write(out, e.GetKey());
                   const Value* v = e.GetValue().get();
                   WriteValue(out, v != nullptr ? *v : *NULL_VALUE());
                 });
  }

  /// "{k=v,k=v}": entries in order, no blanks.
  std::string ToString() const override {
    std::string s = "{";
    bool first = true;
    table_.Visit([](int64_t) {},
                 [&](const auto& e) {
                   if (!first) s += ',';
                   first = false;
                   s += KeyCodec::Text(e.GetKey());
                   s += '=';
                   const Value* v = e.GetValue().get();
                   s += v != nullptr ? v->ToString() : "null";
                 });
    return s + "}";
  }

 protected:
  Table table_;
};

}  // namespace korvex::baselib::lang::value
