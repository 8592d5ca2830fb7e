/*
 * Keeps shared values in order and reads, writes, compares and prints them by handing the work to
 * each element in turn. The constructor, Add and Set replace null pointers, which is why the loops
 * here dereference elements without a check. Indexed access goes through Get, so its range check
 * also covers the typed getters and Set.
 */
#include "baselib/lang/value/ListValue.h"

#include <string>
#include <utility>

#include "baselib/lang/value/BoolValue.h"
#include "baselib/lang/value/DecimalValue.h"
#include "baselib/lang/value/TextValue.h"
#include "baselib/lang/value/value.h"
#include "error/Error.h"

namespace korvex::baselib::lang::value {

ListValue::ListValue(std::vector<std::shared_ptr<Value>> init) : table_(std::move(init)) {
  for (auto& v : table_) v = detail::OrNull(std::move(v));
}

const std::shared_ptr<Value>& ListValue::Get(int64_t index) const {
  // Tested while still signed: -1 cast to size_t would become a huge index.
  if (index < 0 || index >= Size()) {
    throw Error("list index out of range: " + std::to_string(index) +
                " size=" + std::to_string(Size()));
  }
  return table_[static_cast<size_t>(index)];
}

std::string ListValue::GetString(int64_t index) const {
  const auto* t = detail::As<TextValue>(Get(index), VALUE_TEXT);
  return t != nullptr ? t->Val : std::string();
}

bool ListValue::GetBool(int64_t index) const {
  const auto* b = detail::As<BoolValue>(Get(index), VALUE_BOOLEAN);
  return b != nullptr && b->Val;
}

void ListValue::Add(std::shared_ptr<Value> v) { table_.push_back(detail::OrNull(std::move(v))); }
void ListValue::AddString(std::string v) { table_.push_back(NewTextValue(std::move(v))); }
void ListValue::AddLong(int64_t v) { table_.push_back(NewDecimalValue(v)); }

// Get is called just for its range check, so a bad index raises before anything is changed.
void ListValue::Set(int64_t index, std::shared_ptr<Value> v) {
  (void)Get(index);
  table_[static_cast<size_t>(index)] = detail::OrNull(std::move(v));
}

int32_t ListValue::CompareTo(const Value* other) const {
  if (other == nullptr) return 0;
  // The cast below is valid only once the codes are known to match.
  if (const int32_t k = CodeOrder(*other); k != 0) return k;
  const auto& o = static_cast<const ListValue&>(*other);
  if (Size() != o.Size()) return detail::SizeOrder(Size(), o.Size());
  for (size_t i = 0; i < table_.size(); ++i) {
    // Equal sizes keep this index within both lists. [1,2] against [1,3] ties at the first element
    // and returns the order of 2 against 3.
    if (const int32_t c = table_[i]->CompareTo(o.table_[i].get()); c != 0) return c;
  }
  return 0;
}

bool ListValue::Equals(const Value* other) const {
  if (other == nullptr || other->GetValueType() != VALUE_LIST) return false;
  const auto& o = static_cast<const ListValue&>(*other);
  if (Size() != o.Size()) return false;
  for (size_t i = 0; i < table_.size(); ++i) {
    if (!table_[i]->Equals(o.table_[i].get())) return false;
  }
  return true;
}

uint8_t ListValue::GetValueType() const { return VALUE_LIST; }

void ListValue::Read(io::DataInputX& in) {
  // ReadValue can lead back here for a list inside a list; the guard bounds that recursion.
  detail::ReadDepthGuard depth;
  const int64_t n = in.CheckedCount(in.ReadDecimal(), 1);  // a code byte at least
  if (n == 0) return;
  // Filled aside, so an error midway leaves the old elements untouched, and grown per element
  // rather than reserved from a count taken from the input.
  std::vector<std::shared_ptr<Value>> read;
  for (int64_t i = 0; i < n; ++i) read.push_back(ReadValue(in));
  table_ = std::move(read);
}

void ListValue::Write(io::DataOutputX& out) const {
  out.WriteDecimal(Size());
  for (const auto& v : table_) WriteValue(out, *v);
}

std::string ListValue::ToString() const {
  std::string s = "[";
  for (size_t i = 0; i < table_.size(); ++i) {
    if (i > 0) s += ',';
    s += table_[i]->ToString();
  }
  return s + "]";
}

}  // namespace korvex::baselib::lang::value
