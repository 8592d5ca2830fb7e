#pragma once

// The machinery of the linked hash family: a table of bucket chains for lookup plus a doubly
// linked order list from a header, giving insertion order, put modes, an optional maximum with
// eviction from either end, growth and sorting by rebuilding.
//
// One rule makes it safe to share, here and in PlainTable.h: every link and every value is read
// and written under the mutex of the table's core (a SharedCore), and a walk holds the core, so
// it goes on after the map is gone. An entry leaves the lock only through a walk, which makes it
// hold the core too (EntryValue), so that it reads its value under that mutex. Keys and stored
// hashes never change once an entry is made; sizes are atomics, read without the lock.
//
// Building another member (numeric, counting or key-object map, linked set) on it:
//   1. A traits struct: `using Key`; `static uint64_t BucketHash(const Key&)` (the member's bucket
//      hash, stored in the entry and reused by growth); `static uint64_t EntryHash(const Key&)`
//      (the entry's HashCode; `EntryHash(key, value)` makes the value part of the identity);
//      `template <class K> static bool Same(const Key&, const K&)` (key match within a chain; K is
//      the lookup type, e.g. std::string_view); `static std::string KeyText(const Key&)`.
//   2. The stored value type: std::shared_ptr<V> for maps of objects, the number for numeric and
//      counting maps, NoValue for sets.
//   3. Own a LinkedTable<Traits, Stored>. Every operation the member locks holds `mutex()` and
//      calls the *Locked steps, reading values with ValueLocked (GetValue would lock again).
//      Removal and eviction take the member's "cleared" value (null for objects, NONE for
//      numbers), which the removed entry keeps.
//   4. The member states only its edge results (Any<...> of Any.h, or NONE) and its enumerators'
//      end values; its enumerators walk with LinkedCursor, which steps before it hands out an
//      entry, so a caller may remove the key it was just given and walk on.
// Members whose record keeps no hash (the numeric maps, IntLinkedSet) still get it stored here:
// it is a function of the key, so buckets and growth come out the same. ObjectLinkedMap.h (maps
// of objects), NumberLinkedMap.h (maps of numbers) and LinkedSetBase.h (sets) are the families
// built this way.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "baselib/util/hmap/hmap.h"

namespace korvex::baselib::util::hmap {

// The stored value of a set's entries.
struct NoValue {
  bool operator==(const NoValue&) const = default;
};

/// Default text form of a stored value inside the maps' text forms; a null object is "null".
template <class T>
std::string ValueText(const T& v) {
  if constexpr (kIsSharedPtr<T>) {
    return v ? ValueText(*v) : std::string("null");
  } else if constexpr (requires { v.ToString(); }) {
    return v.ToString();
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    std::ostringstream os;
    os << v;
    return os.str();
  }
}

/// Equality used by ContainsValue: the value's own Equals where it has one, else ==.
template <class T>
bool ValuesEqual(const T& a, const T& b) {
  if constexpr (kIsSharedPtr<T>) {
    if (!a || !b) return a == b;
    return ValuesEqual(*a, *b);
  } else if constexpr (requires { a.Equals(&b); }) {
    return a.Equals(&b);
  } else if constexpr (requires { a.Equals(b); }) {
    return a.Equals(b);
  } else {
    return a == b;
  }
}

/// The growth rule of every hash table of the package: a table of n buckets grows when its count
/// reaches n x load factor (32-bit float, truncated), to 2n + 1 buckets.
inline int64_t ThresholdOf(int64_t buckets, float load_factor) {
  const float t = static_cast<float>(buckets) * load_factor;
  // Beyond int64 the table can never fill anyway: never grow.
  if (!(t < 9.2e18f)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(t);
}
inline size_t GrownBucketCount(size_t buckets) { return buckets * 2 + 1; }

/// h mod d for a fixed d with multiplications instead of a division (Lemire, Kaser and Kurz,
/// "Faster remainder by direct computation"): exact for every 64-bit h and d >= 1.
class FastMod {
  __extension__ using U128 = unsigned __int128;

 public:
  // The constant takes a 128-bit division: tables of the default size share one made at compile
  // time.
  constexpr explicit FastMod(uint64_t d = 1) : d_(d), m_(~static_cast<U128>(0) / d + 1) {}
  uint64_t operator()(uint64_t h) const {
    const U128 low = m_ * h;
    const U128 bottom = (static_cast<U128>(static_cast<uint64_t>(low)) * d_) >> 64;
    const U128 top = static_cast<U128>(static_cast<uint64_t>(low >> 64)) * d_;
    return static_cast<uint64_t>((bottom + top) >> 64);
  }
  uint64_t Divisor() const { return d_; }

 private:
  uint64_t d_;
  U128 m_;
};

/// What a table shares with its walks and its entries: the mutex, and the state it guards that a
/// walk reads (the order list's header, or the bucket heads).
template <class T>
struct SharedCore {
  std::mutex mu;
  T guarded;
};

template <class Entry>
class LinkedCursor;
template <class Entry>
class PlainCursor;

/// The value of an entry, guarded by its table's mutex. The table's own steps hold the lock and
/// use ValueLocked. An entry leaves the lock only through a walk, which makes it hold the core
/// first: GetValue and SetValue then take the mutex, also after the map is gone. A set's entry
/// (NoValue) guards nothing and holds no core.
template <class Stored>
class EntryValue {
  static constexpr bool kGuarded = !std::is_same_v<Stored, NoValue>;

 public:
  Stored GetValue() const requires kGuarded {
    std::lock_guard lock(*mu_);
    return value_;
  }
  const Stored& ValueLocked() const { return value_; }
  Stored& ValueLocked() { return value_; }

 protected:
  explicit EntryValue(Stored value) : value_(std::move(value)) {}

  // Stores v and returns the old value, let go of by the caller outside the lock.
  Stored Exchange(Stored v) requires kGuarded {
    std::lock_guard lock(*mu_);
    std::swap(value_, v);
    return v;
  }

 private:
  template <class Entry>
  friend class LinkedCursor;
  template <class Entry>
  friend class PlainCursor;

  // Under the lock, before the entry is handed out. Set once and kept, so every thread that is
  // handed the entry reads it set.
  template <class Core>
  void HandOutLocked(const std::shared_ptr<Core>& core) {
    if constexpr (kGuarded) {
      if (mu_ == nullptr) mu_ = std::shared_ptr<std::mutex>(core, &core->mu);
    }
  }

  // Null until a walk first hands the entry out.
  [[no_unique_address]] std::conditional_t<kGuarded, std::shared_ptr<std::mutex>, NoValue> mu_{};
  [[no_unique_address]] Stored value_;
};

/// Equals, HashCode and ToString of an entry E (with GetKey, GetValue and ValueLocked) of every
/// table of the package. Traits that hash the value too (EntryHash(key, value)) count it in an
/// entry's identity: Equals then also compares the values. A set's entry (NoValue) is its key.
template <class E, class Traits, class Stored>
class EntryIdentity {
 public:
  bool Equals(const E& o) const {
    if constexpr (kValueInIdentity) {
      return Traits::Same(self().GetKey(), o.GetKey()) && self().GetValue() == o.GetValue();
    } else {
      return Traits::Same(self().GetKey(), o.GetKey());
    }
  }
  uint64_t HashCode() const {
    if constexpr (kValueInIdentity) {
      return Traits::EntryHash(self().GetKey(), self().GetValue());
    } else {
      return Traits::EntryHash(self().GetKey());
    }
  }
  std::string ToString() const {
    if constexpr (std::is_same_v<Stored, NoValue>) {
      return TextLocked();
    } else {
      return Text(self().GetValue());
    }
  }
  // ToString, for a holder of the table's lock.
  std::string TextLocked() const { return Text(self().ValueLocked()); }

 private:
  static constexpr bool kValueInIdentity =
      requires(const typename Traits::Key& k, const Stored& v) {
    Traits::EntryHash(k, v);
  };
  const E& self() const { return static_cast<const E&>(*this); }
  std::string Text(const Stored& v) const {
    if constexpr (std::is_same_v<Stored, NoValue>) {
      return Traits::KeyText(self().GetKey());
    } else {
      return Traits::KeyText(self().GetKey()) + "=" + ValueText(v);
    }
  }
};

/// An entry as Visit hands it out, under the table's lock: GetValue reads the value without
/// taking the lock again.
template <class Entry>
class LockedEntry {
 public:
  explicit LockedEntry(const Entry& e) : e_(e) {}
  const auto& GetKey() const { return e_.GetKey(); }
  decltype(auto) GetValue() const { return e_.ValueLocked(); }

 private:
  const Entry& e_;
};

template <class Traits, class Stored>
class LinkedTable;

/// A place in the order list: the header or an entry. A null link_next_ leads to the header; an
/// entry taken out of the list keeps no links, so a walk standing at it ends after it.
template <class Entry>
class LinkedNode {
  template <class Traits, class Stored>
  friend class LinkedTable;
  friend class LinkedCursor<Entry>;

  std::shared_ptr<Entry> link_next_;  // owns the next entry
  LinkedNode* link_prev_ = nullptr;
};

/// One entry of a linked map or set.
template <class Traits, class StoredT>
class LinkedEntry : public LinkedNode<LinkedEntry<Traits, StoredT>>,
                    public EntryValue<StoredT>,
                    public EntryIdentity<LinkedEntry<Traits, StoredT>, Traits, StoredT> {
 public:
  using Key = typename Traits::Key;
  using Stored = StoredT;

  LinkedEntry(Key&& key, uint64_t key_hash, Stored value)
      : EntryValue<Stored>(std::move(value)), key_(std::move(key)), key_hash_(key_hash) {}

  const Key& GetKey() const { return key_; }
  // Stores v and returns the old value.
  Stored SetValue(Stored v) requires(!std::is_same_v<Stored, NoValue>) {
    return this->Exchange(std::move(v));
  }

 private:
  friend class LinkedTable<Traits, Stored>;

  const Key key_;
  const uint64_t key_hash_;
  LinkedEntry* hash_next_ = nullptr;
};

/// A walk of the order list. It holds the core, so it outlives the map, and the entry it stands
/// at, which stays while the map lets go of it; each step reads one link, and the value where
/// asked, under the core's mutex. A copy walks on from the same place.
template <class Entry>
class LinkedCursor {
  using Core = SharedCore<LinkedNode<Entry>>;

 public:
  bool HasMore() const { return entry_ != nullptr; }

  // Precondition: HasMore(). Steps first, so the caller may remove the entry it gets and go on.
  std::shared_ptr<Entry> Next(typename Entry::Stored* value = nullptr) {
    std::lock_guard lock(core_->mu);
    std::shared_ptr<Entry> cur = std::move(entry_);
    entry_ = cur->link_next_;
    if (value != nullptr) *value = cur->ValueLocked();
    cur->HandOutLocked(core_);
    return cur;
  }

 private:
  template <class Traits, class Stored>
  friend class LinkedTable;

  LinkedCursor(std::shared_ptr<Core> core, std::shared_ptr<Entry> first)
      : core_(std::move(core)), entry_(std::move(first)) {}

  std::shared_ptr<Core> core_;
  std::shared_ptr<Entry> entry_;
};

template <class Traits, class Stored>
class LinkedTable {
 public:
  using Key = typename Traits::Key;
  using Entry = LinkedEntry<Traits, Stored>;
  using EntryPtr = std::shared_ptr<Entry>;

  // The members check their own arguments; here capacity >= 1 and load_factor > 0. A capacity
  // no table can hold is still refused here, where the table used to be allocated.
  LinkedTable(int64_t capacity, float load_factor)
      : core_(std::make_shared<Core>()),
        load_factor_(load_factor),
        buckets_(static_cast<size_t>(capacity)),
        threshold_(ThresholdOf(capacity, load_factor)) {
    if (buckets_ > table_.max_size()) throw std::length_error("LinkedTable: capacity too large");
    header().link_prev_ = &header();
  }

  // The links are cut as Clear cuts them, for a walk that may still stand in the order list.
  ~LinkedTable() {
    std::lock_guard lock(core_->mu);
    UnlinkAllLocked();
  }

  LinkedTable(const LinkedTable&) = delete;
  LinkedTable& operator=(const LinkedTable&) = delete;

  std::mutex& mutex() const { return core_->mu; }

  // Read without the lock: a momentary answer.
  int64_t Size() const { return count_.load(std::memory_order_relaxed); }
  int64_t Max() const { return max_.load(std::memory_order_relaxed); }
  void SetMax(int64_t max) { max_.store(max, std::memory_order_relaxed); }
  bool IsFull() const {
    const int64_t max = Max();
    return max > 0 && Size() >= max;
  }

  int64_t BucketCountLocked() const { return static_cast<int64_t>(buckets_); }
  int64_t ThresholdLocked() const { return threshold_; }

  LinkedCursor<Entry> Begin() const {
    std::lock_guard lock(core_->mu);
    return LinkedCursor<Entry>(core_, header().link_next_);
  }

  template <class K>
  Entry* FindLocked(const K& key) const {
    return FindLocked(key, Traits::BucketHash(key));
  }

  template <class K>
  Entry* FindLocked(const K& key, uint64_t hash) const {
    if (table_.empty()) return FindInOrderLocked(key, hash);
    for (Entry* e = table_[bucket_(hash)]; e != nullptr; e = e->hash_next_) {
      if (Traits::Same(e->key_, key)) return e;
    }
    return nullptr;
  }

  // The put step: a present key takes the value (moved by a FORCE mode) and its old value is
  // returned; a new key is inserted by mode and nullopt returned. The key is moved only into a
  // new entry: a short text moved is a copy.
  std::optional<Stored> PutLocked(Key&& key, Stored value, PUT_MODE mode, const Stored& cleared) {
    const uint64_t hash = Traits::BucketHash(key);
    if (Entry* e = FindLocked(key, hash)) {
      Stored old = std::exchange(e->ValueLocked(), std::move(value));
      MoveByModeLocked(e, mode);
      return old;
    }
    InsertLocked(std::move(key), hash, std::move(value), mode, cleared);
    return std::nullopt;
  }

  // PutLocked(key, read(), PUT_LAST) of a key given in its lookup form (such as a view that read()
  // may overwrite): a new key's entry takes its key before the value is read.
  template <class K, class Read>
  void PutReadLocked(const K& key, Read&& read) {
    const uint64_t hash = Traits::BucketHash(key);
    if (Entry* e = FindLocked(key, hash)) {
      e->ValueLocked() = read();
      return;
    }
    Key k(key);
    Stored v = read();
    InsertLocked(std::move(k), hash, std::move(v), PUT_LAST, Stored{});
  }

  // Makes the map hold exactly the {key, value} pairs of `entries`, in their order, as a clear
  // followed by a put of each would. A map that already holds those keys in that order keeps its
  // entries and takes only the values that differ: a value it holds already is left as it is.
  // Maps of objects only: their values are compared by pointer.
  template <class Range>
  void AssignLocked(const Range& entries, const Stored& cleared) {
    static_assert(kIsSharedPtr<Stored>);
    if (SameKeysLocked(entries)) {
      Entry* e = FirstLocked();
      for (const auto& [key, value] : entries) {
        if (e->ValueLocked() != value) e->ValueLocked() = value;
        e = e->link_next_.get();
      }
      return;
    }
    ClearLocked();
    for (const auto& [key, value] : entries) (void)PutLocked(Key(key), value, PUT_LAST, cleared);
  }

  // New key only: eviction by mode first, growth second, then the entry is linked by mode.
  Entry* InsertLocked(Key&& key, uint64_t hash, Stored value, PUT_MODE mode,
                      const Stored& cleared) {
    const bool first = mode == PUT_FORCE_FIRST || mode == PUT_FIRST;
    const int64_t max = Max();
    if (max > 0) {
      while (Size() >= max) {
        Entry* victim = first ? LastLocked() : FirstLocked();
        if (victim == nullptr) break;
        (void)RemoveEntryLocked(victim, cleared);  // eviction drops the value
      }
    }
    if (Size() >= threshold_) GrowLocked();
    if (table_.empty() && Size() >= kOrderScanMost) BuildBucketsLocked();
    auto e = std::make_shared<Entry>(std::move(key), hash, std::move(value));
    Entry* raw = e.get();
    if (!table_.empty()) PushToBucketLocked(raw);
    hash_bits_ |= uint64_t{1} << (hash & 63);
    LinkAfterLocked(first ? &header() : header().link_prev_, std::move(e));
    // Written only under the lock: a store, not a read-modify-write.
    count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return raw;
  }

  void MoveByModeLocked(Entry* e, PUT_MODE mode) {
    if (mode == PUT_FORCE_FIRST) {
      if (header().link_next_.get() != e) LinkAfterLocked(&header(), UnlinkLocked(e));
    } else if (mode == PUT_FORCE_LAST) {
      if (header().link_prev_ != e) {
        EntryPtr self = UnlinkLocked(e);
        LinkAfterLocked(header().link_prev_, std::move(self));
      }
    }
  }

  // Removes the entry completely; it keeps `cleared` as its value and no links.
  Stored RemoveEntryLocked(Entry* e, const Stored& cleared) {
    if (!table_.empty()) {
      Entry** slot = &table_[bucket_(e->key_hash_)];
      while (*slot != nullptr && *slot != e) slot = &(*slot)->hash_next_;
      if (*slot == e) *slot = e->hash_next_;
      e->hash_next_ = nullptr;
    }
    count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    Stored old = std::exchange(e->ValueLocked(), cleared);
    EntryPtr self = UnlinkLocked(e);  // e may be freed when self leaves scope
    return old;
  }

  template <class K>
  std::optional<Stored> RemoveLocked(const K& key, const Stored& cleared) {
    Entry* e = FindLocked(key);
    if (e == nullptr) return std::nullopt;
    return RemoveEntryLocked(e, cleared);
  }

  // nullptr on an empty map.
  Entry* FirstLocked() const { return header().link_next_.get(); }
  Entry* LastLocked() const {
    Node* last = header().link_prev_;
    return last == &header() ? nullptr : static_cast<Entry*>(last);
  }

  // Buckets keep their count and the threshold stays. Entries are unlinked one by one so that a
  // long list is never freed recursively; a walk standing in it ends after its entry.
  void ClearLocked() {
    UnlinkAllLocked();
    std::fill(table_.begin(), table_.end(), nullptr);
    hash_bits_ = 0;
    count_.store(0, std::memory_order_relaxed);
  }

  template <class Fn>
  void ForEachLocked(Fn&& fn) const {
    for (const Entry* e = FirstLocked(); e != nullptr; e = e->link_next_.get()) fn(*e);
  }

  // Buckets from the last index down, each chain from its head (before the buckets are made, the
  // order list); stops at the first true.
  template <class Fn>
  bool AnyInBucketsLocked(Fn&& fn) const {
    if (table_.empty()) {
      bool any = false;
      ForEachLocked([&](const Entry& e) { any = any || fn(e); });
      return any;
    }
    for (size_t i = table_.size(); i-- > 0;) {
      for (Entry* e = table_[i]; e != nullptr; e = e->hash_next_) {
        if (fn(*e)) return true;
      }
    }
    return false;
  }

  // Rebuilds the map in the comparator's key order with new entries (PUT_LAST, so a lowered
  // maximum keeps only the last entries of the sorted order).
  template <class Less>
  void SortLocked(Less&& less, const Stored& cleared) {
    std::vector<EntryPtr> entries;
    entries.reserve(static_cast<size_t>(Size()));
    for (const EntryPtr* link = &header().link_next_; *link; link = &(*link)->link_next_) {
      entries.push_back(*link);
    }
    std::sort(entries.begin(), entries.end(),
              [&](const EntryPtr& a, const EntryPtr& b) { return less(a->key_, b->key_); });
    ClearLocked();
    for (const EntryPtr& e : entries)
      (void)PutLocked(Key(e->key_), e->ValueLocked(), PUT_LAST, cleared);
  }

 private:
  using Node = LinkedNode<Entry>;
  using Core = SharedCore<Node>;

  // Up to this many entries a key is looked for along the order list, comparing stored hashes,
  // and the bucket table is not made: most maps (a decoded pack's fields and tags) stay this
  // small, and making, clearing and freeing a table of the default size costs them more than
  // the walk. The bucket count still grows as if the table were there, so that entries land in
  // the same buckets once it is made.
  static constexpr int64_t kOrderScanMost = 16;

  Node& header() const { return core_->guarded; }

  // The map's keys are those of `entries` ({key, value} pairs), one each, in their order.
  template <class Range>
  bool SameKeysLocked(const Range& entries) const {
    if (static_cast<int64_t>(std::size(entries)) != Size()) return false;
    const Entry* e = FirstLocked();
    for (const auto& [key, value] : entries) {
      if (e == nullptr || !Traits::Same(e->key_, key)) return false;
      e = e->link_next_.get();
    }
    return true;
  }

  // Empties the order list, taking each entry's link in turn, so that a long list is never freed
  // recursively; the bucket heads still point at the entries it let go.
  void UnlinkAllLocked() {
    EntryPtr e = std::move(header().link_next_);
    header().link_prev_ = &header();
    while (e != nullptr) {
      e->link_prev_ = nullptr;
      e->hash_next_ = nullptr;
      e = std::move(e->link_next_);
    }
  }

  template <class K>
  Entry* FindInOrderLocked(const K& key, uint64_t hash) const {
    if ((hash_bits_ >> (hash & 63) & 1) == 0) return nullptr;
    for (Entry* e = FirstLocked(); e != nullptr; e = e->link_next_.get()) {
      if (e->key_hash_ == hash && Traits::Same(e->key_, key)) return e;
    }
    return nullptr;
  }

  // Each chain as puts in the order list's order would have made it, the last at its head.
  void BuildBucketsLocked() {
    static constexpr FastMod kDefaultBucket(DEFAULT_CAPACITY);
    table_.assign(buckets_, nullptr);
    bucket_ = buckets_ == DEFAULT_CAPACITY ? kDefaultBucket : FastMod(buckets_);
    for (Entry* e = FirstLocked(); e != nullptr; e = e->link_next_.get()) PushToBucketLocked(e);
  }

  void PushToBucketLocked(Entry* e) {
    Entry*& head = table_[bucket_(e->key_hash_)];
    e->hash_next_ = head;
    head = e;
  }

  // Growth keeps the order list; chains are rebuilt from the last old bucket down, each entry
  // pushed at the head of its new bucket.
  void GrowLocked() {
    const size_t n = GrownBucketCount(buckets_);
    buckets_ = n;
    threshold_ = ThresholdOf(static_cast<int64_t>(n), load_factor_);
    if (table_.empty()) return;
    const FastMod bucket(n);
    std::vector<Entry*> grown(n, nullptr);
    for (size_t i = table_.size(); i-- > 0;) {
      for (Entry* e = table_[i]; e != nullptr;) {
        Entry* next = e->hash_next_;
        Entry*& head = grown[bucket(e->key_hash_)];
        e->hash_next_ = head;
        head = e;
        e = next;
      }
    }
    table_.swap(grown);
    bucket_ = bucket;
  }

  // The node a link leads to: a null link leads to the header.
  Node* Target(const EntryPtr& link) const { return link ? link.get() : &header(); }

  // Takes e out of the order list and hands back its predecessor's link to it.
  EntryPtr UnlinkLocked(Entry* e) {
    Node* prev = e->link_prev_;
    EntryPtr next = std::move(e->link_next_);
    Target(next)->link_prev_ = prev;
    e->link_prev_ = nullptr;
    return std::exchange(prev->link_next_, std::move(next));
  }

  void LinkAfterLocked(Node* prev, EntryPtr e) {
    Target(prev->link_next_)->link_prev_ = e.get();
    e->link_prev_ = prev;
    e->link_next_ = std::move(prev->link_next_);
    prev->link_next_ = std::move(e);
  }

  // Made with the table and never replaced; walks and entries hold it as well.
  const std::shared_ptr<Core> core_;
  const float load_factor_;
  size_t buckets_;  // the bucket count, also before the table is made
  // Bucket heads, empty until the map first holds more than kOrderScanMost entries; the order
  // list owns the entries.
  std::vector<Entry*> table_;
  FastMod bucket_;  // index of a hash in table_
  // Bit h mod 64 set for the hash h of every entry put since the last clear: most keys new to a
  // map without buckets are told absent without the walk.
  uint64_t hash_bits_ = 0;
  int64_t threshold_;
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> max_{0};  // 0 or less: unbounded
};

}  // namespace korvex::baselib::util::hmap
