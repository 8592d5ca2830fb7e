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
// Concurrency follows the rule of LinkedTable.h: the chains' links and the values are read and
// written under the mutex of the table's core, which holds the bucket heads; walks and entries
// hold the core. A removed entry keeps its chain link, so a walk standing on it goes on; growth
// relinks the chains, so a walk during growth may miss or repeat entries; a clear cuts the links,
// so a walk standing in a chain it cleared ends.

#include <atomic>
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

/// One entry of a plain container.
template <class TraitsT, class StoredT>
class PlainEntry : public EntryValue<StoredT>,
                   public EntryIdentity<PlainEntry<TraitsT, StoredT>, TraitsT, StoredT> {
 public:
  using Traits = TraitsT;
  using Key = typename Traits::Key;
  using Stored = StoredT;

  PlainEntry(Key key, Stored value) : EntryValue<Stored>(std::move(value)), key_(std::move(key)) {}

  const Key& GetKey() const { return key_; }
  // A set's entry is its key.
  const Key& Get() const requires std::is_same_v<Stored, NoValue> { return key_; }
  // Stores v and returns the old value. An object entry refuses null: it answers null and keeps
  // its value.
  Stored SetValue(Stored v) requires(!std::is_same_v<Stored, NoValue>) {
    if constexpr (kIsSharedPtr<Stored>) {
      if (v == nullptr) return nullptr;
    }
    return this->Exchange(std::move(v));
  }

 private:
  friend class PlainTable<Traits, Stored>;
  friend class PlainCursor<PlainEntry>;

  const Key key_;
  std::shared_ptr<PlainEntry> next_;  // owns the next entry of the chain
};

template <class Entry>
using PlainCore = SharedCore<std::vector<std::shared_ptr<Entry>>>;

/// Walks the buckets from the last down, each chain from its head, taking the core's lock a step
/// at a time.
template <class Entry>
class PlainCursor {
 public:
  bool HasMore() {
    if (entry_ != nullptr) return true;
    std::lock_guard lock(core_->mu);
    return EnterLocked();
  }

  // Null past the end. Steps first, so the caller may remove the entry it gets and go on; with
  // `value`, the entry's value is read under the same lock.
  std::shared_ptr<Entry> Next(typename Entry::Stored* value = nullptr) {
    std::lock_guard lock(core_->mu);
    if (!EnterLocked()) return nullptr;
    std::shared_ptr<Entry> cur = std::move(entry_);
    entry_ = cur->next_;
    if (value != nullptr) *value = cur->ValueLocked();
    cur->HandOutLocked(core_);
    return cur;
  }

 private:
  template <class Traits, class Stored>
  friend class PlainTable;

  PlainCursor(std::shared_ptr<PlainCore<Entry>> core, size_t buckets)
      : core_(std::move(core)), index_(buckets) {}

  // Stands at the head of the next chain not yet entered, if none is being walked; false at the
  // end. The bucket count only grows, so index_ stays inside.
  bool EnterLocked() {
    while (entry_ == nullptr && index_ > 0) entry_ = core_->guarded[--index_];
    return entry_ != nullptr;
  }

  std::shared_ptr<PlainCore<Entry>> core_;
  size_t index_;  // buckets not yet entered
  std::shared_ptr<Entry> entry_;
};

template <class Traits, class Stored>
class PlainTable {
 public:
  using Key = typename Traits::Key;
  using Entry = PlainEntry<Traits, Stored>;
  using EntryPtr = std::shared_ptr<Entry>;

  // The containers check their own arguments; here capacity >= 1 and load_factor > 0.
  PlainTable(int64_t capacity, float load_factor)
      : core_(std::make_shared<PlainCore<Entry>>()),
        load_factor_(load_factor),
        threshold_(ThresholdOf(capacity, load_factor)) {
    buckets().resize(static_cast<size_t>(capacity));
  }
  ~PlainTable() {
    std::lock_guard lock(core_->mu);
    ClearLocked();
  }

  PlainTable(const PlainTable&) = delete;
  PlainTable& operator=(const PlainTable&) = delete;

  std::mutex& mutex() const { return core_->mu; }

  // Read without the lock: a momentary answer.
  int64_t Size() const { return count_.load(std::memory_order_relaxed); }

  int64_t BucketCountLocked() const { return static_cast<int64_t>(buckets().size()); }
  int64_t ThresholdLocked() const { return threshold_; }

  PlainCursor<Entry> Begin() const {
    std::lock_guard lock(core_->mu);
    return PlainCursor<Entry>(core_, buckets().size());
  }

  template <class K>
  Entry* FindLocked(const K& key) const {
    for (Entry* e = Head(key).get(); e != nullptr; e = e->next_.get()) {
      if (Traits::Same(e->key_, key)) return e;
    }
    return nullptr;
  }

  // New key only: growth first, then the entry is pushed at the head of its chain.
  Entry* InsertLocked(Key key, Stored value) {
    if (Size() >= threshold_) GrowLocked();
    auto e = std::make_shared<Entry>(std::move(key), std::move(value));
    EntryPtr& head = Head(e->key_);
    e->next_ = std::move(head);
    head = std::move(e);
    count_.fetch_add(1, std::memory_order_relaxed);
    return head.get();
  }

  // Stores v as the entry's value, null included; the old value.
  Stored ReplaceLocked(Entry& e, Stored v) { return std::exchange(e.ValueLocked(), std::move(v)); }

  // Unlinks the entry of `key`, which keeps `cleared` as its value (and its chain link, for a
  // walk standing on it); the removed value, or nullopt when absent.
  template <class K>
  std::optional<Stored> RemoveLocked(const K& key, const Stored& cleared) {
    for (EntryPtr* link = &Head(key); *link != nullptr; link = &(*link)->next_) {
      Entry* e = link->get();
      if (Traits::Same(e->key_, key)) {
        const EntryPtr removed = std::exchange(*link, e->next_);  // keeps e until done
        count_.fetch_sub(1, std::memory_order_relaxed);
        return std::exchange(e->ValueLocked(), cleared);
      }
    }
    return std::nullopt;
  }

  // Every bucket null; the bucket count and the threshold stay. Each chain is cut link by link,
  // so that a long one is never freed recursively.
  void ClearLocked() {
    for (EntryPtr& head : buckets()) {
      for (EntryPtr e = std::move(head); e != nullptr;) e = std::move(e->next_);
    }
    count_.store(0, std::memory_order_relaxed);
  }

  // Walk order: buckets from the last down, each chain from its head.
  template <class Fn>
  void ForEachLocked(Fn&& fn) const {
    for (size_t i = buckets().size(); i-- > 0;) {
      for (Entry* e = buckets()[i].get(); e != nullptr; e = e->next_.get()) fn(*e);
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
      out += e.TextLocked();
      if (format) out += '\n';
    });
    out += '}';
    return out;
  }

  // The entries in walk order.
  std::vector<EntryPtr> EntriesLocked() const {
    std::vector<EntryPtr> out;
    out.reserve(static_cast<size_t>(Size()));
    for (size_t i = buckets().size(); i-- > 0;) {
      for (const EntryPtr* e = &buckets()[i]; *e != nullptr; e = &(*e)->next_) out.push_back(*e);
    }
    return out;
  }

 private:
  std::vector<EntryPtr>& buckets() const { return core_->guarded; }

  template <class K>
  EntryPtr& Head(const K& key) const {
    return buckets()[Traits::BucketHash(key) % buckets().size()];
  }

  void GrowLocked() {
    const size_t n = GrownBucketCount(buckets().size());
    std::vector<EntryPtr> grown(n);
    for (size_t i = buckets().size(); i-- > 0;) {
      for (EntryPtr e = std::move(buckets()[i]); e != nullptr;) {
        EntryPtr next = std::move(e->next_);
        EntryPtr& head = grown[Traits::BucketHash(e->key_) % n];
        e->next_ = std::move(head);
        head = std::move(e);
        e = std::move(next);
      }
    }
    buckets().swap(grown);
    threshold_ = ThresholdOf(static_cast<int64_t>(n), load_factor_);
  }

  // Made with the table and never replaced; walks and entries hold it as well.
  const std::shared_ptr<PlainCore<Entry>> core_;
  const float load_factor_;
  int64_t threshold_;
  std::atomic<int64_t> count_{0};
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
