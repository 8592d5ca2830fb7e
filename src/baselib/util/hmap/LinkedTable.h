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
//      Optionally `static uint64_t QuickBit(K)` (one bit of 64, the same for equal keys, far
//      cheaper than the hash): a read into an empty map then leaves its keys unhashed until the
//      bucket table is made.
//   2. The stored value type: std::shared_ptr<V> for maps of objects, the number for numeric and
//      counting maps, NoValue for sets. The entry keeps it in an AtomicCell (std::atomic for
//      numbers), so enumerators read it without the lock.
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
// a SpinCell), and an enumerator holds the entry it stands at and the header. An entry removed
// while an enumerator holds it stays alive with its links cleared, so the walk ends after it.
// Bucket chains and link_prev are raw pointers touched only under the lock.
//
// Entries of a batch of puts into a map of objects share one EntryBlock (EntryBlock.h): a link
// from an entry to another of the same block borrows (no count), every other link owns. A run of
// a block's entries in the order list is thus entered by a link that owns the block, which keeps
// the whole run alive; an enumerator that steps along a borrowed link shares the count of the
// entry it leaves. A value made beside its entry is borrowed likewise and lent out as owning.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "baselib/util/hmap/EntryBlock.h"
#include "baselib/util/hmap/TableMutex.h"
#include "baselib/util/hmap/hmap.h"

namespace korvex::baselib::util::hmap {

// The stored value of a set's entries.
struct NoValue {
  bool operator==(const NoValue&) const = default;
};

template <class T>
inline constexpr bool kIsSharedPtr = false;
template <class T>
inline constexpr bool kIsSharedPtr<std::shared_ptr<T>> = true;

// The block field of entries that are never made in one.
struct NoBlock {};

// A table no enumerator can reach is torn down without the order list's flags, after a fence.
// ThreadSanitizer does not model fences, so under it every table takes the locked path.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnlockedTeardown = false;
#else
inline constexpr bool kUnlockedTeardown = true;
#endif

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

// A shared_ptr (or any non-trivial value) read and replaced by several threads. The critical
// section is a pointer copy, so a spin flag with acquire/release ordering serves; the old value
// is dropped after the flag is released.
template <class T>
class SpinCell {
 public:
  SpinCell() = default;
  explicit SpinCell(T v) : v_(std::move(v)) {}
  SpinCell(const SpinCell&) = delete;
  SpinCell& operator=(const SpinCell&) = delete;

  T load() const {
    Lock();
    T copy = v_;
    Unlock();
    return copy;
  }
  void store(T v) { (void)exchange(std::move(v)); }
  // The value without the flag, for a writer that alone changes it (under the map's lock):
  // other threads only read it, so reading beside them is safe.
  const T& PeekLocked() const { return v_; }
  // Moves this cell's value into `behind` and takes `v` in one step, so a reader sees either the
  // old value or `v` with `behind` already set. `behind` is the cell of the entry `v` holds; its
  // flag is skipped when that entry is new, as no other thread can reach it yet.
  void SpliceLocked(SpinCell& behind, T v, bool behind_is_new) {
    if (!behind_is_new) behind.Lock();
    Lock();
    behind.v_ = std::move(v_);
    v_ = std::move(v);
    Unlock();
    if (!behind_is_new) behind.Unlock();
  }
  // The value moved out without the flag, for an owner that alone can reach the cell.
  T TakeAlone() { return std::move(v_); }
  // exchange for a cell no other thread can reach.
  T ExchangeAlone(T v) {
    std::swap(v_, v);
    return v;
  }
  // For a cell no other thread can reach: its value, this cell's value moved into `to` (this one
  // left null), a pointer that owns nothing stored.
  T& Alone() { return v_; }
  void MoveAlone(SpinCell& to) { to.v_ = std::move(v_); }
  template <class U>
  void BorrowAlone(U* p) requires kIsSharedPtr<T> {
    v_ = T(T(), p);
  }
  // SpliceLocked for cells no other thread can reach yet.
  void SpliceAlone(SpinCell& behind, T v) {
    behind.v_ = std::move(v_);
    v_ = std::move(v);
  }
  T exchange(T v) {
    Lock();
    std::swap(v_, v);
    Unlock();
    return v;
  }

 private:
  void Lock() const {
    while (busy_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  void Unlock() const { busy_.clear(std::memory_order_release); }

  mutable std::atomic_flag busy_;
  T v_{};
};

// Numbers and other trivially copyable values are plain atomics; objects use a SpinCell.
template <class T>
using AtomicCell = std::conditional_t<std::is_trivially_copyable_v<T>, std::atomic<T>, SpinCell<T>>;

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
  // The key made straight from its lookup form (a text from its view), the value set later.
  template <class K>
  LinkedEntry(std::in_place_t, K&& key, uint64_t key_hash)
      : key_(std::forward<K>(key)), key_hash_(key_hash) {}

  const Key& GetKey() const { return key_; }
  Stored GetValue() const { return Lend(value_.load()); }
  // GetValue for a reader that holds the map's lock: every writer of a value in the map holds it
  // too, so the cell's flag is not needed.
  Stored GetValueLocked() const {
    if constexpr (std::is_same_v<AtomicCell<Stored>, SpinCell<Stored>>) {
      return Lend(value_.PeekLocked());
    } else {
      return value_.load(std::memory_order_relaxed);
    }
  }
  // Stores v and returns the old value. Called under the map's lock, or on an entry that no map
  // holds any more: readers under the lock read the value without the cell's flag.
  Stored SetValue(Stored v) { return Lend(value_.exchange(std::move(v))); }
  // The object held, for a reader that holds the map's lock and lets go of the object before it
  // gives the lock back: no count is taken.
  const auto* ValueObjectLocked() const requires kIsSharedPtr<Stored> {
    return value_.PeekLocked().get();
  }

 private:
  friend class LinkedTable<Traits, Stored>;
  friend class LinkedCursor<LinkedEntry>;
  static constexpr bool kBlocks = kIsSharedPtr<Stored>;

  // A value borrowed from the entry's block made to own it, for anyone outside the entry.
  Stored Lend(const Stored& v) const {
    if constexpr (kBlocks) {
      if (IsBorrowed(v)) return block_->Own(v);
    }
    return v;
  }
  Stored Lend(Stored&& v) const {
    if constexpr (kBlocks) {
      if (IsBorrowed(v)) return block_->Own(v);
    }
    return std::move(v);
  }

  const Key key_;
  // Set once, under the map's lock: at the put, or for an entry of a read run when the map first
  // needs it (see hashes_pending_).
  uint64_t key_hash_;
  AtomicCell<Stored> value_;
  // The block the entry was made in; null for an entry of its own. Set once, before the entry is
  // linked.
  [[no_unique_address]] std::conditional_t<kBlocks, const EntryBlockBase*, NoBlock> block_{};
  LinkedEntry* hash_next_ = nullptr;  // guarded by the map's lock
  LinkedEntry* link_prev_ = nullptr;  // guarded by the map's lock
  // Owns the next entry; written under the lock, read by enumerators without it.
  SpinCell<std::shared_ptr<LinkedEntry>> link_next_;
};

/// Walks the order list without the lock. It holds the header and the entry it stands at, so the
/// walk stays memory-safe while other threads change the map or after the map is gone.
template <class Entry>
class LinkedCursor {
 public:
  // A null header is a map that never held an entry: the walk is empty.
  explicit LinkedCursor(std::shared_ptr<Entry> header)
      : header_(std::move(header)), entry_(header_ ? header_->link_next_.load() : nullptr) {}

  bool HasMore() const { return entry_ != nullptr && entry_ != header_; }

  // Precondition: HasMore(). Steps first, so the caller may remove the entry it gets and go on.
  std::shared_ptr<Entry> Next() {
    std::shared_ptr<Entry> cur = std::move(entry_);
    entry_ = cur->link_next_.load();
    // A borrowed link stays inside cur's block, which cur's count keeps.
    if (IsBorrowed(entry_)) entry_ = std::shared_ptr<Entry>(cur, entry_.get());
    return cur;
  }

 private:
  std::shared_ptr<Entry> header_;
  std::shared_ptr<Entry> entry_;
};

template <class Traits, class Stored>
class LinkedTable {
 public:
  using Key = typename Traits::Key;
  using Entry = LinkedEntry<Traits, Stored>;
  using EntryPtr = std::shared_ptr<Entry>;

 private:
  // Maps of objects take batches of puts into EntryBlocks.
  static constexpr bool kBlocks = kIsSharedPtr<Stored>;

 public:
  // The members check their own arguments; here capacity >= 1 and load_factor > 0. A capacity
  // no table can hold is still refused here, where the table used to be allocated.
  LinkedTable(int64_t capacity, float load_factor)
      : load_factor_(load_factor),
        buckets_(static_cast<size_t>(capacity)),
        threshold_(ThresholdOf(capacity, load_factor)) {
    if (buckets_ > table_.max_size()) throw std::length_error("LinkedTable: capacity too large");
  }

  ~LinkedTable() {
    if (!header_) return;
    // The buckets go with the table: no need to clear them. With no enumerator left and none to
    // come, the links are cut without flags.
    if (LinksAloneLocked()) {
      // The ring's link back to the header goes first, so that the header's count is not changed
      // twice in a row (here and by header_ as it goes): a count just stored is slow to read
      // again.
      (void)header_->link_prev_->link_next_.TakeAlone();
      CutRing(header_->link_next_.TakeAlone(), [](Entry* e) { return e->link_next_.TakeAlone(); });
      return;
    }
    UnlinkAllLocked();
    header_->link_next_.store(nullptr);  // the empty ring is the header owning itself
    header_->link_prev_ = nullptr;
  }

  LinkedTable(const LinkedTable&) = delete;
  LinkedTable& operator=(const LinkedTable&) = delete;

  TableMutex& mutex() const { return mutex_; }

  using Block = EntryBlock<Entry>;
  // A block for a batch of puts; a map that has no order-list header yet makes it in the same
  // memory, which the header then holds (not the block's entries and values).
  std::shared_ptr<Block> MakeBlockLocked(size_t slots, size_t value_bytes) requires kBlocks {
    if (header_) return Block::Make(slots, value_bytes);
    auto block = Block::Make(slots, value_bytes, kHeaderBytes, [&](SharedBlock* memory) {
      header_ = MakeShared<Entry>(memory, Key{}, 0, Stored{});
    });
    LinkHeaderToItselfLocked();
    header_in_block_ = true;
    return block;
  }
  // A batch of puts under one lock take: its entries are made in `block` (null: ordinary memory).
  void BeginBatchLocked(std::shared_ptr<Block> block) requires kBlocks {
    block_ = block.get();
    anchor_ = std::move(block);
  }
  void EndBatchLocked() requires kBlocks {
    block_ = nullptr;
    anchor_.reset();
  }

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

  // Under the lock, so that a change that finds no enumerator holding the header knows that none
  // begins before it is done (LinksAloneLocked).
  LinkedCursor<Entry> Begin() const {
    std::lock_guard lock(mutex_);
    return LinkedCursor<Entry>(header_);
  }

  template <class K>
  Entry* FindLocked(const K& key) const {
    if (hashes_pending_) return FindByKeyLocked(key);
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
      Stored old = e->value_.exchange(AdoptLocked(e, std::move(value)));
      MoveByModeLocked(e, mode);
      return e->Lend(std::move(old));
    }
    InsertLocked(std::move(key), hash, std::move(value), mode, cleared);
    return std::nullopt;
  }

  // PutLocked(key, make(room), PUT_LAST) whose result nobody reads. The first put into a map
  // without a header makes a block of its own for its first few new keys, each entry with its
  // value made by make(room) beside it (a value made elsewhere leaves the room empty). A present
  // key's value takes memory of its own, so that values replaced again and again are not kept.
  template <class Make>
  void PutMadeLocked(Key&& key, size_t value_bytes, Make&& make) requires kBlocks {
    const uint64_t hash = Traits::BucketHash(key);
    if (Entry* e = FindLocked(key, hash)) {
      ValueRoom none;
      (void)e->value_.exchange(make(none));
      return;
    }
    if (!header_ && block_ == nullptr && Max() <= 0) {
      own_anchor_ = MakeBlockLocked(kOwnBlockSlots, value_bytes);
      own_block_ = own_anchor_.get();
    }
    Block* const own = own_block_;
    if (own == nullptr || block_ != nullptr || Max() > 0) {
      ValueRoom none;
      (void)InsertLocked(std::move(key), hash, make(none), PUT_LAST, Stored{});
      return;
    }
    ValueRoom room = own->NextRoom();
    block_ = own;
    anchor_ = std::move(own_anchor_);
    struct End {
      LinkedTable& t;
      ~End() {
        t.block_ = nullptr;
        t.own_anchor_ = std::move(t.anchor_);
        if (!t.own_block_->HasRoom()) DropOwnBlock(t);  // its entries hold it
      }
    } end{*this};
    AppendInBlockLocked(block_->TakeEntryRoom(), std::move(key), hash, [&] { return make(room); });
  }

  // PutLocked(key, value, PUT_LAST) of a batch, whose results nobody reads.
  void PutBatchLocked(Key&& key, Stored&& value) requires kBlocks {
    PutReadLocked(std::move(key), [&] { return std::move(value); });
  }

  // PutBatchLocked of a key (or its lookup form, such as a view valid only until read() is
  // called) and of the value read() makes next. A new key's entry is made in the block from the
  // key before the value is read, and goes last; its links inside the block take no counts.
  template <class K, class Read>
  void PutReadLocked(K&& key, Read&& read) requires kBlocks {
    const uint64_t hash = Traits::BucketHash(key);
    if (Entry* e = FindLocked(key, hash)) {
      Stored v = read();
      (void)e->value_.exchange(AdoptLocked(e, std::move(v)));
      return;
    }
    void* at = block_ != nullptr && Max() <= 0 ? block_->TakeEntryRoom() : nullptr;
    if (at == nullptr) {
      Key k(std::forward<K>(key));
      Stored v = read();
      (void)InsertLocked(std::move(k), hash, std::move(v), PUT_LAST, Stored{});
      return;
    }
    AppendInBlockLocked(at, std::forward<K>(key), hash, std::forward<Read>(read));
  }

  // The first puts of the batch under way as PutReadLocked makes them, read_key() giving a key's
  // lookup form and read_value(room, out) storing its value in out, while the map has no maximum,
  // no bucket table and no growth ahead and no walk holds its header: new keys are made in the
  // block's slots in turn and linked behind one another without counts. Returns how many puts it
  // made.
  template <class ReadKey, class ReadValue>
  int64_t ReadRunLocked(int64_t n, ReadKey& read_key, ReadValue& read_value) requires kBlocks {
    Block* const block = block_;
    if (!header_ || Max() > 0 || !table_.empty() || !LinksAloneLocked()) return 0;
    const int64_t most = std::min(
        {n, static_cast<int64_t>(block->Slots()), kOrderScanMost - Size(), threshold_ - Size()});
    // The order list's tail, the hash bits and the count are kept in registers through the run
    // and stored at its end, also when a read raises: no other thread looks at them meanwhile.
    struct Run {
      LinkedTable& t;
      Entry* tail;
      uint64_t bits;
      int64_t count;
      ~Run() {
        t.header_->link_prev_ = tail;
        t.hash_bits_ = bits;
        t.count_.store(count, std::memory_order_relaxed);
      }
    } run{*this, header_->link_prev_, hash_bits_, Size()};
    // Into an empty map, the keys' hashes wait until the map needs them (hashes_pending_): a
    // decoded pack is mostly read by name, which a walk this short answers by comparing keys.
    // A key seen twice is then told by a cheap sketch of the keys, and a walk where it matches.
    constexpr bool kQuick = requires(decltype(read_key()) k) { Traits::QuickBit(k); };
    const bool lazy = kQuick && run.count == 0;
    uint64_t seen = 0;
    int64_t i = 0;
    for (; i < most; ++i) {
      void* at;
      ValueRoom room = block->OpenSlot(static_cast<size_t>(i), &at);
      auto key = read_key();
      uint64_t hash = 0;
      Entry* found = nullptr;
      if constexpr (kQuick) {
        if (lazy) {
          const uint64_t bit = Traits::QuickBit(key);
          if ((seen & bit) != 0) found = FindByKeyLocked(key);
          seen |= bit;
        }
      }
      if (!lazy) {
        hash = Traits::BucketHash(key);
        found = FindInOrderLocked(key, hash, run.bits);
      }
      if (found != nullptr) {
        Stored v;
        read_value(room, v);
        (void)found->value_.exchange(AdoptLocked(found, std::move(v)));
        continue;
      }
      // Should read_value raise, the entry goes with the block, never linked.
      Entry* e = ::new (at) Entry(std::in_place, key, hash);
      Block::EntryMadeAt(at);
      e->block_ = block;
      // e is in the block, so a value borrowed from it stays borrowed.
      read_value(room, e->value_.Alone());
      if (lazy) {
        hashes_pending_ = true;
      } else {
        run.bits |= uint64_t{1} << (hash & 63);
      }
      Entry* const tail = run.tail;
      if (tail->block_ == block) {
        // The tail's link (to the header, owning) moves to e; the tail's link to e borrows.
        e->link_prev_ = tail;
        tail->link_next_.MoveAlone(e->link_next_);
        tail->link_next_.BorrowAlone(e);
      } else {
        LinkAfterLocked(tail, LinkInto(tail, e), true);
      }
      run.tail = e;
      ++run.count;
    }
    return i;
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
        if (e->value_.PeekLocked() != value) (void)e->value_.exchange(value);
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
    EntryPtr e = NewEntryLocked(std::move(key), hash, std::move(value));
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
        LinkAfterLocked(header_.get(), UnlinkLocked(e));
      }
    } else if (mode == PUT_FORCE_LAST) {
      if (header_->link_prev_ != e) LinkAfterLocked(header_->link_prev_, UnlinkLocked(e));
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
    Stored old = e->Lend(e->value_.exchange(cleared));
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
    hashes_pending_ = false;
    count_.store(0, std::memory_order_relaxed);
    if constexpr (kBlocks) {
      DropOwnBlock(*this);
      // A header made in a block's memory holds that memory: the next put makes a new one, and
      // the old one goes with the last walk that holds it.
      if (header_in_block_) {
        header_->link_next_.store(nullptr);  // the empty ring is the header owning itself
        header_->link_prev_ = nullptr;
        header_.reset();
        header_in_block_ = false;
      }
    }
  }

 private:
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

  // Empties the order list; the bucket heads still point at the entries it let go.
  void UnlinkAllLocked() {
    EntryPtr first = header_->link_next_.exchange(header_);
    header_->link_prev_ = header_.get();
    CutRing(std::move(first), [](Entry* e) {
      e->link_prev_ = nullptr;
      e->hash_next_ = nullptr;
      return e->link_next_.exchange(nullptr);
    });
  }

  // Takes the links of the entries from `first` on, one by one (take(e) gives e's link), so that a
  // long list is never freed recursively. A borrowed link is followed while the last owning one
  // still keeps its block.
  template <class Take>
  void CutRing(EntryPtr first, Take&& take) {
    EntryPtr keep = std::move(first);
    Entry* cur = keep.get();
    while (cur != nullptr && cur != header_.get()) {
      EntryPtr next = take(cur);
      cur = next.get();
      if constexpr (kBlocks) {
        if (IsBorrowed(next)) continue;
        if constexpr (kUnlockedTeardown) EntryBlockBase::BeforeLastRelease(keep, keep->block_);
      }
      keep = std::move(next);
    }
  }

 public:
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
    // Owning pointers: the clear below may let go of the last link that keeps a block.
    for (EntryPtr e = header_->link_next_.load(); e != header_;) {
      EntryPtr next = e->link_next_.load();
      if (IsBorrowed(next)) next = EntryPtr(e, next.get());
      entries.push_back(std::move(e));
      e = std::move(next);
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
  // Room for the header made in a block's memory, with its control block.
  static constexpr size_t kHeaderBytes = sizeof(Entry) + 64;
  // New keys that a map's own block takes: a pack made to be sent holds a few entries.
  static constexpr size_t kOwnBlockSlots = 4;

  template <class K>
  Entry* FindInOrderLocked(const K& key, uint64_t hash) const {
    return FindInOrderLocked(key, hash, hash_bits_);
  }
  // With the hash bits the caller holds for the map.
  template <class K>
  Entry* FindInOrderLocked(const K& key, uint64_t hash, uint64_t hash_bits) const {
    if (hashes_pending_) return FindByKeyLocked(key);
    if ((hash_bits >> (hash & 63) & 1) == 0) return nullptr;
    return FirstInOrderLocked(
        [&](const Entry& e) { return e.key_hash_ == hash && Traits::Same(e.key_, key); });
  }

  // The walk of a map whose entries' hashes wait: keys compared alone.
  template <class K>
  Entry* FindByKeyLocked(const K& key) const {
    if (!header_) return nullptr;
    return FirstInOrderLocked([&](const Entry& e) { return Traits::Same(e.key_, key); });
  }
  // The first entry in the order list that matches; the map has its header.
  template <class Match>
  Entry* FirstInOrderLocked(Match&& match) const {
    for (Entry* e = header_->link_next_.PeekLocked().get(); e != header_.get();
         e = e->link_next_.PeekLocked().get()) {
      if (match(*e)) return e;
    }
    return nullptr;
  }
  // Gives every entry its hash, before the bucket table is made from them.
  void SettleHashesLocked() {
    if (!hashes_pending_) return;
    hashes_pending_ = false;
    uint64_t bits = 0;
    ForEachLocked([&](Entry& e) {
      e.key_hash_ = Traits::BucketHash(e.key_);
      bits |= uint64_t{1} << (e.key_hash_ & 63);
    });
    hash_bits_ = bits;
  }

  // The order list's header, made at the first put: many maps (a decoded pack's optional fields)
  // stay empty.
  void MakeHeaderLocked() {
    header_ = std::make_shared<Entry>(Key{}, 0, Stored{});
    LinkHeaderToItselfLocked();
  }
  void LinkHeaderToItselfLocked() {
    // Enumerators take the header under the lock: none reaches this one before it is given back.
    header_->link_next_.Alone() = header_;
    header_->link_prev_ = header_.get();
  }

  // A new key's entry made at `at` in the block under way from the key (or its lookup form) and
  // given the value read() makes next, then put last. Should read() raise, the entry goes with
  // the block, never linked.
  template <class K, class Read>
  void AppendInBlockLocked(void* at, K&& key, uint64_t hash, Read&& read) requires kBlocks {
    Entry* e = ::new (at) Entry(std::in_place, std::forward<K>(key), hash);
    block_->EntryMade();
    e->block_ = block_;
    // e is in the block, so a value borrowed from it stays borrowed.
    e->value_.Alone() = read();
    AppendMadeLocked(e);
  }

  // Each chain as puts in the order list's order would have made it, the last at its head.
  void BuildBucketsLocked() {
    SettleHashesLocked();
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

  // The rest of InsertLocked(PUT_LAST) with no maximum, for an entry made in the batch's block.
  void AppendMadeLocked(Entry* e) requires kBlocks {
    if (!header_) MakeHeaderLocked();
    if (Size() >= threshold_) GrowLocked();
    if (table_.empty() && Size() >= kOrderScanMost) BuildBucketsLocked();
    if (!table_.empty()) PushToBucketLocked(e);
    hash_bits_ |= uint64_t{1} << (e->key_hash_ & 63);
    Entry* const tail = header_->link_prev_;
    if (tail->block_ == e->block_ && LinksAloneLocked()) {
      // The tail's link (to the header, owning) moves to e; the tail's link to e borrows.
      e->link_prev_ = tail;
      tail->link_next_.SpliceAlone(e->link_next_, EntryPtr(EntryPtr(), e));
      header_->link_prev_ = e;
    } else {
      LinkAfterLocked(tail, LinkInto(tail, e), true);
    }
    count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // No enumerator stands in the order list and none begins while the lock is held (Begin takes
  // it), so no other thread reads the links: they are set without the order list's flags. Every
  // enumerator holds the header, which is otherwise held here and by the ring.
  bool LinksAloneLocked() const {
    if constexpr (kUnlockedTeardown) {
      if (header_.use_count() == 2) {
        std::atomic_thread_fence(std::memory_order_acquire);  // pairs with the enumerators' release
        return true;
      }
    }
    return false;
  }

  // An entry for a new key: in the batch's block while it has room for this put, else of its own.
  EntryPtr NewEntryLocked(Key&& key, uint64_t hash, Stored value) {
    if constexpr (kBlocks) {
      if (block_ != nullptr) {
        if (void* at = block_->TakeEntryRoom()) {
          Entry* e = ::new (at) Entry(std::move(key), hash, std::move(value));
          block_->EntryMade();
          e->block_ = block_;
          return EntryPtr(EntryPtr(), e);
        }
        value = AdoptLocked(nullptr, std::move(value));
      }
    }
    return std::make_shared<Entry>(std::move(key), hash, std::move(value));
  }

  // A link from prev to e, new in the block under way: from outside that block, the block's count
  // that anchor_ still holds moves into it; else it borrows, and LinkAfterLocked counts it where
  // it must.
  EntryPtr LinkInto(const Entry* prev, Entry* e) requires kBlocks {
    if (anchor_ && anchor_.get() == e->block_ && prev->block_ != e->block_) {
      return EntryPtr(std::move(anchor_), e);
    }
    return EntryPtr(EntryPtr(), e);
  }

  // Once its first entry is linked, the map's own block is alive only while no entry has left the
  // order list since: any unlink lets go of it.
  static void DropOwnBlock(LinkedTable& t) requires kBlocks {
    t.own_block_ = nullptr;
    t.own_anchor_.reset();
  }

  // A value for entry e (null: a new entry of its own): one borrowed from the batch's block owns
  // it unless e is in that block.
  Stored AdoptLocked(const Entry* e, Stored value) {
    if constexpr (kBlocks) {
      if (IsBorrowed(value) && (e == nullptr || e->block_ != block_)) return block_->Own(value);
    }
    return value;
  }

  void Store(Entry* e, EntryPtr p, bool alone) {
    (void)(alone ? e->link_next_.ExchangeAlone(std::move(p))
                 : e->link_next_.exchange(std::move(p)));
  }

  // Takes e out of the order list and hands back prev's link to it; e's links become null.
  EntryPtr UnlinkLocked(Entry* e) {
    if constexpr (kBlocks) DropOwnBlock(*this);
    Entry* prev = e->link_prev_;
    const bool alone = LinksAloneLocked();
    EntryPtr next = alone ? e->link_next_.ExchangeAlone(nullptr) : e->link_next_.exchange(nullptr);
    next->link_prev_ = prev;
    e->link_prev_ = nullptr;
    if constexpr (kBlocks) {
      // A link borrowed inside e's block: prev's link to e owns that block unless prev is in it.
      if (IsBorrowed(next) && prev->block_ != next->block_) {
        next = EntryPtr(prev->link_next_.PeekLocked(), next.get());
      }
    }
    return alone ? prev->link_next_.ExchangeAlone(std::move(next))
                 : prev->link_next_.exchange(std::move(next));
  }

  void LinkAfterLocked(Entry* prev, EntryPtr e, bool is_new = false) {
    Entry* raw = e.get();
    raw->link_prev_ = prev;
    if constexpr (kBlocks) {
      // prev's link to raw, and raw's to what followed prev, own their block unless they stay in
      // it.
      if (IsBorrowed(e) && prev->block_ != raw->block_) e = raw->block_->Own(e);
      const EntryPtr& after = prev->link_next_.PeekLocked();
      if (IsBorrowed(after) && after->block_ != raw->block_) {
        Store(prev, after->block_->Own(after), LinksAloneLocked());
      }
    }
    if (LinksAloneLocked()) {
      prev->link_next_.SpliceAlone(raw->link_next_, std::move(e));
    } else {
      prev->link_next_.SpliceLocked(raw->link_next_, std::move(e), is_new);
    }
    raw->link_next_.PeekLocked()->link_prev_ = raw;
  }

  mutable TableMutex mutex_;
  const float load_factor_;
  size_t buckets_;  // the bucket count, also before the table is made
  // Bucket heads, empty until the map first holds more than kOrderScanMost entries; the order
  // list owns the entries.
  std::vector<Entry*> table_;
  FastMod bucket_;  // index of a hash in table_
  // Bit h mod 64 set for the hash h of every entry put since the last clear: most keys new to a
  // map without buckets are told absent without the walk.
  uint64_t hash_bits_ = 0;
  // Entries of a read run into an empty map have no hash yet (0), and hash_bits_ does not count
  // them: lookups walk the order list comparing keys, and the hashes are computed when the bucket
  // table is made.
  bool hashes_pending_ = false;
  int64_t threshold_;
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> max_{0};  // 0 or less: unbounded
  // Null until the first put; then set once and kept until the table is gone.
  EntryPtr header_;
  // The batch under way; guarded by the map's lock.
  [[no_unique_address]] std::conditional_t<kBlocks, Block*, NoBlock> block_{};
  // The count of block_ that no link holds yet; guarded by the map's lock.
  [[no_unique_address]] std::conditional_t<kBlocks, std::shared_ptr<Block>, NoBlock> anchor_{};
  // The block the map's first puts make, while it has room; guarded by the map's lock. Its count
  // is own_anchor_'s until a link takes it (see DropOwnBlock).
  [[no_unique_address]] std::conditional_t<kBlocks, Block*, NoBlock> own_block_{};
  [[no_unique_address]] std::conditional_t<kBlocks, std::shared_ptr<Block>, NoBlock> own_anchor_{};
  // header_ was made in a block's memory.
  bool header_in_block_ = false;
};

}  // namespace korvex::baselib::util::hmap
