#pragma once

// The machinery of the plain containers (IntIntMap, IntKeyMap, IntSet, StringSet): a table of
// bucket chains and nothing else. A new key is pushed at the head of its chain; the table grows by
// the rule of the linked family (ThresholdOf, GrownBucketCount), recomputing each bucket from the
// key. Walks go from the last bucket down to bucket 0, each chain from its head; the pack
// protocols write some of these containers in that order.
//
// Traits: `using Key`; `static uint64_t BucketHash(const K&)` for the key and its lookup type;
// `static bool Same(const Key&, const K&)`; `static std::string KeyText(const Key&)`; and either
// `static uint64_t EntryHash(const Key&)` or `EntryHash(const Key&, const Stored&)` (then the value
// is part of an entry's identity).
//
// Memory safety of unlocked walks: entries are owned through shared_ptr links held in
// GuardedCells; an enumerator holds the bucket sequence it was made on and the entry it stands at.
// A removed entry keeps its chain link, so a walk standing on it goes on; growth relinks the
// chains, so a walk during growth may miss or repeat entries but never touches freed memory; a
// clear cuts the links, so a walk standing in a chain it cleared ends.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "baselib/util/hmap/Any.h"
#include "baselib/util/hmap/Enumeration.h"
#include "baselib/util/hmap/LinkedTable.h"
#include "error/Error.h"

namespace korvex::baselib::util::hmap {

template <class Traits, class Stored>
class PlainTable;
template <class Entry>
class PlainCursor;

/// One entry of a plain container. The key never changes; the value is atomic so that an
/// enumerator may read it while the owner replaces it under the lock.
template <class TraitsT, class StoredT>
class PlainEntry : public EntryIdentity<PlainEntry<TraitsT, StoredT>, TraitsT, StoredT> {
 public:
  using Traits = TraitsT;
  using Key = typename Traits::Key;
  using Stored = StoredT;

  PlainEntry(Key key, Stored value) : key_(std::move(key)), value_(std::move(value)) {}

  const Key& GetKey() const { return key_; }
  // A set's entry is its key.
  const Key& Get() const requires std::is_same_v<Stored, NoValue> { return key_; }
  Stored GetValue() const { return value_.load(); }
  // Stores v and returns the old value. An object entry refuses null: it answers null and keeps
  // its value.
  Stored SetValue(Stored v) {
    if constexpr (kIsSharedPtr<Stored>) {
      if (v == nullptr) return nullptr;
    }
    return value_.exchange(std::move(v));
  }

 private:
  friend class PlainTable<Traits, Stored>;
  friend class PlainCursor<PlainEntry>;

  const Key key_;
  AtomicCell<Stored> value_;
  // Written under the lock, read by enumerators without it.
  GuardedCell<std::shared_ptr<PlainEntry>> next_;
};

template <class Entry>
using PlainBuckets = std::vector<GuardedCell<std::shared_ptr<Entry>>>;

/// Walks a captured bucket sequence from the last bucket down, without the lock.
template <class Entry>
class PlainCursor {
 public:
  explicit PlainCursor(std::shared_ptr<const PlainBuckets<Entry>> table)
      : table_(std::move(table)), index_(table_->size()) {}

  bool HasMore() {
    while (entry_ == nullptr && index_ > 0) entry_ = (*table_)[--index_].load();
    return entry_ != nullptr;
  }

  // Null past the end. Steps first, so the caller may remove the entry it gets and go on.
  std::shared_ptr<Entry> Next() {
    if (!HasMore()) return nullptr;
    std::shared_ptr<Entry> cur = std::move(entry_);
    entry_ = cur->next_.load();
    return cur;
  }

 private:
  std::shared_ptr<const PlainBuckets<Entry>> table_;
  size_t index_;  // buckets not yet entered
  std::shared_ptr<Entry> entry_;
};

template <class Traits, class Stored>
class PlainTable {
 public:
  using Key = typename Traits::Key;
  using Entry = PlainEntry<Traits, Stored>;
  using EntryPtr = std::shared_ptr<Entry>;
  using Buckets = PlainBuckets<Entry>;

  // The containers check their own arguments; here capacity >= 1 and load_factor > 0.
  PlainTable(int64_t capacity, float load_factor)
      : load_factor_(load_factor), threshold_(ThresholdOf(capacity, load_factor)) {
    Publish(std::make_shared<Buckets>(static_cast<size_t>(capacity)));
  }
  ~PlainTable() { ClearLocked(); }

  PlainTable(const PlainTable&) = delete;
  PlainTable& operator=(const PlainTable&) = delete;

  std::mutex& mutex() const { return mutex_; }

  // Read without the lock: a momentary answer.
  int64_t Size() const { return count_.load(std::memory_order_relaxed); }

  int64_t BucketCountLocked() const { return static_cast<int64_t>(buckets_->size()); }
  int64_t ThresholdLocked() const { return threshold_; }

  // Needs no lock: the walk keeps the bucket sequence of this moment.
  PlainCursor<Entry> Begin() const { return PlainCursor<Entry>(published_.load()); }

  template <class K>
  Entry* FindLocked(const K& key) const {
    for (Entry* e = Head(key).PeekLocked().get(); e != nullptr; e = e->next_.PeekLocked().get()) {
      if (Traits::Same(e->key_, key)) return e;
    }
    return nullptr;
  }

  // New key only: growth first, then the entry is pushed at the head of its chain.
  Entry* InsertLocked(Key key, Stored value) {
    if (Size() >= threshold_) GrowLocked();
    auto e = std::make_shared<Entry>(std::move(key), std::move(value));
    GuardedCell<EntryPtr>& head = Head(e->key_);
    e->next_.Alone() = head.PeekLocked();
    Entry* raw = e.get();
    head.store(std::move(e));
    count_.fetch_add(1, std::memory_order_relaxed);
    return raw;
  }

  // Stores v as the entry's value, null included; the old value.
  Stored ReplaceLocked(Entry& e, Stored v) { return e.value_.exchange(std::move(v)); }

  // Unlinks the entry of `key`, which keeps `cleared` as its value (and its chain link, for a
  // walk standing on it); the removed value, or nullopt when absent.
  template <class K>
  std::optional<Stored> RemoveLocked(const K& key, const Stored& cleared) {
    GuardedCell<EntryPtr>* link = &Head(key);
    for (Entry* e = link->PeekLocked().get(); e != nullptr; e = link->PeekLocked().get()) {
      if (Traits::Same(e->key_, key)) {
        const EntryPtr removed = link->exchange(e->next_.PeekLocked());  // keeps e until done
        count_.fetch_sub(1, std::memory_order_relaxed);
        return e->value_.exchange(cleared);
      }
      link = &e->next_;
    }
    return std::nullopt;
  }

  // Every bucket null; the bucket count and the threshold stay. Each chain is cut link by link,
  // so that a long one is never freed recursively.
  void ClearLocked() {
    for (auto& head : *buckets_) {
      for (EntryPtr e = head.exchange(nullptr); e != nullptr;) e = e->next_.exchange(nullptr);
    }
    count_.store(0, std::memory_order_relaxed);
  }

  // Walk order: buckets from the last down, each chain from its head.
  template <class Fn>
  void ForEachLocked(Fn&& fn) const {
    for (size_t i = buckets_->size(); i-- > 0;) {
      for (Entry* e = (*buckets_)[i].PeekLocked().get(); e != nullptr;
           e = e->next_.PeekLocked().get()) {
        fn(*e);
      }
    }
  }

  // "{e1, e2}" of the entries' texts in walk order, "{}" when empty; with `format` "{\n", each
  // entry's text after a tab and before a line feed, "}".
  std::string TextLocked(bool format = false) const {
    std::string out = format ? "{\n" : "{";
    bool first = true;
    ForEachLocked([&](const Entry& e) {
      if (format) {
        out += '\t';
      } else if (!first) {
        out += ", ";
      }
      first = false;
      out += e.ToString();
      if (format) out += '\n';
    });
    out += '}';
    return out;
  }

  // The entries in walk order.
  std::vector<EntryPtr> EntriesLocked() const {
    std::vector<EntryPtr> out;
    out.reserve(static_cast<size_t>(Size()));
    for (size_t i = buckets_->size(); i-- > 0;) {
      for (EntryPtr e = (*buckets_)[i].PeekLocked(); e != nullptr; e = e->next_.PeekLocked()) {
        out.push_back(e);
      }
    }
    return out;
  }

 private:
  template <class K>
  GuardedCell<EntryPtr>& Head(const K& key) const {
    return (*buckets_)[Traits::BucketHash(key) % buckets_->size()];
  }

  void Publish(std::shared_ptr<Buckets> table) {
    buckets_ = table.get();
    published_.store(std::move(table));
  }

  // The old sequence is left as it was, for walks made on it.
  void GrowLocked() {
    const size_t n = GrownBucketCount(buckets_->size());
    auto grown = std::make_shared<Buckets>(n);
    for (size_t i = buckets_->size(); i-- > 0;) {
      for (EntryPtr e = (*buckets_)[i].PeekLocked(); e != nullptr;) {
        EntryPtr next = e->next_.PeekLocked();
        // The grown sequence is not published yet: only its entries' links are read by walks.
        GuardedCell<EntryPtr>& head = (*grown)[Traits::BucketHash(e->key_) % n];
        e->next_.store(head.PeekLocked());
        head.Alone() = e;
        e = std::move(next);
      }
    }
    threshold_ = ThresholdOf(static_cast<int64_t>(n), load_factor_);
    Publish(std::move(grown));
  }

  mutable std::mutex mutex_;
  const float load_factor_;
  int64_t threshold_;
  std::atomic<int64_t> count_{0};
  Buckets* buckets_ = nullptr;  // the published sequence, used under the lock
  GuardedCell<std::shared_ptr<Buckets>> published_;
};

/// Yields entries through NextElement; past the end raises `end_text`.
template <class Entry>
class PlainEntryEnumer final : public Enumeration<std::shared_ptr<Entry>> {
 public:
  PlainEntryEnumer(PlainCursor<Entry> cursor, const char* end_text)
      : cursor_(std::move(cursor)), end_text_(end_text) {}
  bool HasMoreElements() override { return cursor_.HasMore(); }
  Any<std::shared_ptr<Entry>> NextElement() override {
    auto e = cursor_.Next();
    if (e == nullptr) throw korvex::Error(end_text_);
    return Any<std::shared_ptr<Entry>>::Of(std::move(e));
  }

 private:
  PlainCursor<Entry> cursor_;
  const char* end_text_;
};

}  // namespace korvex::baselib::util::hmap
