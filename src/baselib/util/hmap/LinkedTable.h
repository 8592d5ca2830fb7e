#pragma once

// The machinery of the linked hash family: a table of bucket chains for lookup plus a circular
// doubly linked order list through a sentinel header, giving insertion order, put modes, an
// optional maximum with eviction from either end, growth and sorting by rebuilding.
//
// Building another member (numeric, counting or key-object map, linked set) on it:
//   1. A traits struct: `using Key`; `static uint64_t BucketHash(const Key&)` (the member's bucket
//      hash, stored in the entry and reused by growth); `static uint64_t EntryHash(const Key&)`
//      (the entry's HashCode; `EntryHash(key, value)` makes the value part of the identity);
//      `template <class K> static bool Same(const Key&, const K&)` (key match within a chain; K is
//      the lookup type, e.g. std::string_view); `static std::string KeyText(const Key&)`.
//   2. The stored value type: std::shared_ptr<V> for maps of objects, the number for numeric and
//      counting maps, NoValue for sets. The entry keeps it in an AtomicCell (std::atomic for
//      numbers, a GuardedCell for objects), so enumerators read it without the lock.
//   3. Own a LinkedTable<Traits, Stored>. Every operation the member locks holds `mutex()` and
//      calls the *Locked steps. Removal and eviction take the member's "cleared" value (null for
//      objects, NONE for numbers), which the removed entry keeps.
//   4. The member states only its edge results (Any<...> of Any.h, or NONE) and its enumerators'
//      end values; its enumerators walk with LinkedCursor, which needs no lock and steps before
//      it hands out an entry, so a caller may remove the key it was just given and walk on.
// Members whose record keeps no hash (the numeric maps, IntLinkedSet) still get it stored here:
// it is a function of the key, so buckets and growth come out the same. ObjectLinkedMap.h (maps
// of objects), NumberLinkedMap.h (maps of numbers) and LinkedSetBase.h (sets) are the families
// built this way.
//
// Memory safety of unlocked walks: the order list owns its entries (link_next is a shared_ptr in
// a GuardedCell), and an enumerator holds the entry it stands at and the header. An entry removed
// while an enumerator holds it stays alive with its links cleared, so the walk ends after it.
// Bucket chains and link_prev are raw pointers touched only under the lock. The header counts the
// walks that stand in the list; while it counts none, and under the lock none can begin, the
// links are written without their cells' mutexes.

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

#include "baselib/util/hmap/GuardedCell.h"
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

// Numbers and other trivially copyable values are plain atomics; objects use a GuardedCell.
template <class T>
using AtomicCell =
    std::conditional_t<std::is_trivially_copyable_v<T>, std::atomic<T>, GuardedCell<T>>;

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

template <class Traits, class Stored>
class LinkedTable;
template <class Entry>
class LinkedCursor;
template <class Entry>
struct LinkedHeader;

/// Equals, HashCode and ToString of an entry E (with GetKey and GetValue) of every table of the
/// package. Traits that hash the value too (EntryHash(key, value)) count it in an entry's
/// identity: Equals then also compares the values. A set's entry (NoValue) is its key.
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
      return Traits::KeyText(self().GetKey());
    } else {
      return Traits::KeyText(self().GetKey()) + "=" + ValueText(self().GetValue());
    }
  }

 private:
  static constexpr bool kValueInIdentity =
      requires(const typename Traits::Key& k, const Stored& v) {
    Traits::EntryHash(k, v);
  };
  const E& self() const { return static_cast<const E&>(*this); }
};

/// One entry of a linked map or set. Key and hash never change; the value is atomic so that an
/// enumerator may read it while the owner replaces it under the lock.
template <class Traits, class StoredT>
class LinkedEntry : public EntryIdentity<LinkedEntry<Traits, StoredT>, Traits, StoredT> {
 public:
  using Key = typename Traits::Key;
  using Stored = StoredT;

  LinkedEntry(Key&& key, uint64_t key_hash, Stored value)
      : key_(std::move(key)), key_hash_(key_hash), value_(std::move(value)) {}

  const Key& GetKey() const { return key_; }
  Stored GetValue() const { return value_.load(); }
  // GetValue for a reader that holds the map's lock: every writer of a value in the map holds it
  // too, so the cell's mutex is not needed.
  Stored GetValueLocked() const {
    if constexpr (std::is_same_v<AtomicCell<Stored>, GuardedCell<Stored>>) {
      return value_.PeekLocked();
    } else {
      return value_.load(std::memory_order_relaxed);
    }
  }
  // Stores v and returns the old value. Called under the map's lock, or on an entry that no map
  // holds any more: readers under the lock read the value without the cell's mutex.
  Stored SetValue(Stored v) { return value_.exchange(std::move(v)); }
  // The object held, for a reader that holds the map's lock and lets go of the object before it
  // gives the lock back: no count is taken.
  const auto* ValueObjectLocked() const requires kIsSharedPtr<Stored> {
    return value_.PeekLocked().get();
  }

 private:
  friend class LinkedTable<Traits, Stored>;
  friend class LinkedCursor<LinkedEntry>;

  const Key key_;
  const uint64_t key_hash_;
  AtomicCell<Stored> value_;
  LinkedEntry* hash_next_ = nullptr;  // guarded by the map's lock
  LinkedEntry* link_prev_ = nullptr;  // guarded by the map's lock
  // Owns the next entry; written under the lock, read by enumerators without it.
  GuardedCell<std::shared_ptr<LinkedEntry>> link_next_;
};

/// The sentinel of the order list, which also counts the walks that hold it: it outlives the map
/// while a walk stands in the list.
template <class Entry>
struct LinkedHeader final : Entry {
  LinkedHeader() : Entry(typename Entry::Key{}, 0, typename Entry::Stored{}) {}
  std::atomic<int64_t> walks{0};
};

/// Walks the order list without the lock. It holds the header and the entry it stands at, so the
/// walk stays memory-safe while other threads change the map or after the map is gone. Counted in
/// the header from its making, under the map's lock, to its end; a copy is counted too.
template <class Entry>
class LinkedCursor {
  using Header = LinkedHeader<Entry>;

 public:
  LinkedCursor(const LinkedCursor& o) : header_(o.header_), entry_(o.entry_) { Count(); }
  LinkedCursor(LinkedCursor&& o) noexcept = default;
  LinkedCursor& operator=(LinkedCursor o) noexcept {
    std::swap(header_, o.header_);
    std::swap(entry_, o.entry_);
    return *this;
  }
  ~LinkedCursor() {
    // Pairs with the map's look at the count: this walk's reads come before its next change.
    if (header_) header_->walks.fetch_sub(1, std::memory_order_release);
  }

  bool HasMore() const { return entry_ != nullptr && entry_.get() != header_.get(); }

  // Precondition: HasMore(). Steps first, so the caller may remove the entry it gets and go on.
  std::shared_ptr<Entry> Next() {
    std::shared_ptr<Entry> cur = std::move(entry_);
    entry_ = cur->link_next_.load();
    return cur;
  }

 private:
  template <class Traits, class Stored>
  friend class LinkedTable;

  // Made under the map's lock. A null header is a map that never held an entry: the walk is
  // empty.
  explicit LinkedCursor(std::shared_ptr<Header> header)
      : header_(std::move(header)), entry_(header_ ? header_->link_next_.load() : nullptr) {
    Count();
  }
  void Count() {
    if (header_) header_->walks.fetch_add(1, std::memory_order_relaxed);
  }

  std::shared_ptr<Header> header_;
  std::shared_ptr<Entry> entry_;
};

template <class Traits, class Stored>
class LinkedTable {
 public:
  using Key = typename Traits::Key;
  using Entry = LinkedEntry<Traits, Stored>;
  using EntryPtr = std::shared_ptr<Entry>;
  using Header = LinkedHeader<Entry>;

  // The members check their own arguments; here capacity >= 1 and load_factor > 0. A capacity
  // no table can hold is still refused here, where the table used to be allocated.
  LinkedTable(int64_t capacity, float load_factor)
      : load_factor_(load_factor),
        buckets_(static_cast<size_t>(capacity)),
        threshold_(ThresholdOf(capacity, load_factor)) {
    if (buckets_ > table_.max_size()) throw std::length_error("LinkedTable: capacity too large");
  }

  // The links are cut as Clear cuts them, for an enumerator that may still stand in the order
  // list, and the header no longer owns itself. The buckets go with the table.
  ~LinkedTable() {
    if (!header_) return;
    UnlinkAllLocked();
    (void)header_->link_next_.exchange(nullptr, LinksAloneLocked());
    header_->link_prev_ = nullptr;
  }

  LinkedTable(const LinkedTable&) = delete;
  LinkedTable& operator=(const LinkedTable&) = delete;

  std::mutex& mutex() const { return mutex_; }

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
    std::lock_guard lock(mutex_);
    return LinkedCursor<Entry>(header_);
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
      Stored old = e->value_.exchange(std::move(value));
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
      (void)e->value_.exchange(read());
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
        if (e->value_.PeekLocked() != value) e->value_.store(value);
        e = e->link_next_.PeekLocked().get();
      }
      return;
    }
    ClearLocked();
    for (const auto& [key, value] : entries) (void)PutLocked(Key(key), value, PUT_LAST, cleared);
  }

  // New key only: eviction by mode first, growth second, then the entry is linked by mode.
  Entry* InsertLocked(Key&& key, uint64_t hash, Stored value, PUT_MODE mode,
                      const Stored& cleared) {
    if (!header_) MakeHeaderLocked();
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
    LinkAfterLocked(first ? header_.get() : header_->link_prev_, std::move(e), true);
    // Written only under the lock: a store, not a read-modify-write.
    count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return raw;
  }

  void MoveByModeLocked(Entry* e, PUT_MODE mode) {
    if (mode == PUT_FORCE_FIRST) {
      if (header_->link_next_.PeekLocked().get() != e) {
        LinkAfterLocked(header_.get(), UnlinkLocked(e), false);
      }
    } else if (mode == PUT_FORCE_LAST) {
      if (header_->link_prev_ != e) LinkAfterLocked(header_->link_prev_, UnlinkLocked(e), false);
    }
  }

  // Removes the entry completely; it keeps `cleared` as its value and null links.
  Stored RemoveEntryLocked(Entry* e, const Stored& cleared) {
    if (!table_.empty()) {
      Entry** slot = &table_[bucket_(e->key_hash_)];
      while (*slot != nullptr && *slot != e) slot = &(*slot)->hash_next_;
      if (*slot == e) *slot = e->hash_next_;
      e->hash_next_ = nullptr;
    }
    count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    Stored old = e->value_.exchange(cleared);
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
  Entry* FirstLocked() const {
    if (!header_) return nullptr;
    Entry* e = header_->link_next_.PeekLocked().get();
    return e == header_.get() ? nullptr : e;
  }
  Entry* LastLocked() const {
    if (!header_) return nullptr;
    Entry* e = header_->link_prev_;
    return e == header_.get() ? nullptr : e;
  }

  // Buckets keep their count and the threshold stays. Entries are unlinked one by one so that a
  // long list is never freed recursively; an enumerator standing in it ends after its entry.
  void ClearLocked() {
    if (!header_) return;
    UnlinkAllLocked();
    std::fill(table_.begin(), table_.end(), nullptr);
    hash_bits_ = 0;
    count_.store(0, std::memory_order_relaxed);
  }

  template <class Fn>
  void ForEachLocked(Fn&& fn) const {
    if (!header_) return;
    for (Entry* e = header_->link_next_.PeekLocked().get(); e != header_.get();
         e = e->link_next_.PeekLocked().get()) {
      fn(*e);
    }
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
    if (!header_) return;
    std::vector<EntryPtr> entries;
    entries.reserve(static_cast<size_t>(Size()));
    for (EntryPtr e = header_->link_next_.PeekLocked(); e != header_;
         e = e->link_next_.PeekLocked()) {
      entries.push_back(e);
    }
    std::sort(entries.begin(), entries.end(),
              [&](const EntryPtr& a, const EntryPtr& b) { return less(a->key_, b->key_); });
    ClearLocked();
    for (const EntryPtr& e : entries)
      (void)PutLocked(Key(e->key_), e->GetValueLocked(), PUT_LAST, cleared);
  }

 private:
  // Up to this many entries a key is looked for along the order list, comparing stored hashes,
  // and the bucket table is not made: most maps (a decoded pack's fields and tags) stay this
  // small, and making, clearing and freeing a table of the default size costs them more than
  // the walk. The bucket count still grows as if the table were there, so that entries land in
  // the same buckets once it is made.
  static constexpr int64_t kOrderScanMost = 16;

  // The map's keys are those of `entries` ({key, value} pairs), one each, in their order.
  template <class Range>
  bool SameKeysLocked(const Range& entries) const {
    if (!header_ || static_cast<int64_t>(std::size(entries)) != Size()) return false;
    Entry* e = header_->link_next_.PeekLocked().get();
    for (const auto& [key, value] : entries) {
      if (e == header_.get() || !Traits::Same(e->key_, key)) return false;
      e = e->link_next_.PeekLocked().get();
    }
    return true;
  }

  // Empties the order list, taking each entry's link in turn, so that a long list is never freed
  // recursively; the bucket heads still point at the entries it let go.
  void UnlinkAllLocked() {
    const bool alone = LinksAloneLocked();
    EntryPtr e = header_->link_next_.exchange(header_, alone);
    header_->link_prev_ = header_.get();
    while (e != nullptr && e != header_) {
      e->link_prev_ = nullptr;
      e->hash_next_ = nullptr;
      e = e->link_next_.exchange(nullptr, alone);
    }
  }

  // No walk stands in the order list, and none begins while the lock is held (Begin takes it, and
  // only a walk can be copied): no other thread reads the links.
  bool LinksAloneLocked() const {
    // Pairs with the release of the walks gone before: their reads are done.
    return header_->walks.load(std::memory_order_acquire) == 0;
  }

  template <class K>
  Entry* FindInOrderLocked(const K& key, uint64_t hash) const {
    if ((hash_bits_ >> (hash & 63) & 1) == 0 || !header_) return nullptr;
    for (Entry* e = header_->link_next_.PeekLocked().get(); e != header_.get();
         e = e->link_next_.PeekLocked().get()) {
      if (e->key_hash_ == hash && Traits::Same(e->key_, key)) return e;
    }
    return nullptr;
  }

  // The order list's header, made at the first put: many maps (a decoded pack's optional fields)
  // stay empty. Enumerators take the header under the lock: none reaches this one before it is
  // given back.
  void MakeHeaderLocked() {
    header_ = std::make_shared<Header>();
    header_->link_next_.Alone() = header_;
    header_->link_prev_ = header_.get();
  }

  // Each chain as puts in the order list's order would have made it, the last at its head.
  void BuildBucketsLocked() {
    static constexpr FastMod kDefaultBucket(DEFAULT_CAPACITY);
    table_.assign(buckets_, nullptr);
    bucket_ = buckets_ == DEFAULT_CAPACITY ? kDefaultBucket : FastMod(buckets_);
    ForEachLocked([&](Entry& e) { PushToBucketLocked(&e); });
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

  // Takes e out of the order list and hands back prev's link to it. e's own link goes first, so
  // that a walk standing at e ends after it.
  EntryPtr UnlinkLocked(Entry* e) {
    const bool alone = LinksAloneLocked();
    Entry* prev = e->link_prev_;
    EntryPtr next = e->link_next_.exchange(nullptr, alone);
    next->link_prev_ = prev;
    e->link_prev_ = nullptr;
    return prev->link_next_.exchange(std::move(next), alone);
  }

  // Links e after prev. e's own link is set first, so that a walk that reaches e through prev
  // finds its way on; a new entry's, which no other thread can reach yet, without its mutex.
  void LinkAfterLocked(Entry* prev, EntryPtr e, bool is_new) {
    const bool alone = LinksAloneLocked();
    Entry* raw = e.get();
    // Alone, prev's link is moved rather than copied: no count is changed on the way.
    EntryPtr after =
        alone ? prev->link_next_.exchange(nullptr, true) : prev->link_next_.PeekLocked();
    after->link_prev_ = raw;
    raw->link_prev_ = prev;
    (void)raw->link_next_.exchange(std::move(after), alone || is_new);
    (void)prev->link_next_.exchange(std::move(e), alone);
  }

  mutable std::mutex mutex_;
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
  // Null until the first put; then set once and kept until the table is gone.
  std::shared_ptr<Header> header_;
};

}  // namespace korvex::baselib::util::hmap
