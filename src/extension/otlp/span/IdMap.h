#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

namespace korvex::extension::otlp::span {

/// Values by the id each one holds (KeyOf), oldest first, for one thread at a time (SetMax and
/// Size from any): a put of a held id replaces the value in its place; a new id beyond the
/// maximum first pushes out the oldest values. The id is read from the held value at every
/// lookup, so a value's id must not change while it is held. No entry allocates on its own:
/// the values sit in one slot array, linked in their order, found through an open-addressed
/// index of slot numbers. Ptr owns a value: shared, or unique where the map is its one owner.
template <class V, std::string_view (*KeyOf)(const V&), class Ptr = std::shared_ptr<V>>
class IdMap {
 public:
  IdMap() = default;
  IdMap(const IdMap&) = delete;
  IdMap& operator=(const IdMap&) = delete;

  /// The value held for id, or null.
  const Ptr& Get(std::string_view id) const {
    const uint32_t at = Find(id, Hash(id));
    return at == kNil ? None() : slots_[index_[at]].value;
  }
  bool Contains(std::string_view id) const { return Find(id, Hash(id)) != kNil; }

  /// Puts v (not null) under its id: the value it replaces, or null for a new id.
  Ptr Put(Ptr v) {
    const std::string_view id = KeyOf(*v);
    const uint64_t hash = Hash(id);
    if (const uint32_t at = Find(id, hash); at != kNil) {
      Ptr old = std::move(slots_[index_[at]].value);
      slots_[index_[at]].value = std::move(v);
      return old;
    }
    // The values pushed out are dropped after the new one is in.
    Ptr evicted;
    if (const int64_t max = max_.load(std::memory_order_relaxed); max > 0) {
      while (Size() >= max && head_ != kNil) evicted = RemoveSlot(head_);
    }
    if ((Size() + 1) * 2 > static_cast<int64_t>(index_.size())) Grow();
    uint32_t s = free_;
    if (s != kNil) {
      free_ = slots_[s].next;
    } else {
      if (slots_.capacity() == 0) slots_.reserve(kFirstIndex / 2);
      s = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    Slot& slot = slots_[s];
    slot.value = std::move(v);
    slot.hash = hash;
    slot.next = kNil;
    slot.prev = tail_;
    if (tail_ != kNil) {
      slots_[tail_].next = s;
    } else {
      head_ = s;
    }
    tail_ = s;
    const uint32_t mask = static_cast<uint32_t>(index_.size()) - 1;
    uint32_t i = static_cast<uint32_t>(hash) & mask;
    while (index_[i] != kNil) i = (i + 1) & mask;
    index_[i] = s;
    count_.store(Size() + 1, std::memory_order_relaxed);
    return nullptr;
  }

  /// The removed value, or null.
  Ptr Remove(std::string_view id) {
    const uint32_t at = Find(id, Hash(id));
    return at == kNil ? nullptr : RemoveSlot(index_[at]);
  }
  /// Removes v when it is the value held under its id.
  void RemoveHeld(const V& v) {
    const std::string_view id = KeyOf(v);
    const uint32_t at = Find(id, Hash(id));
    if (at != kNil && slots_[index_[at]].value.get() == &v) (void)RemoveSlot(index_[at]);
  }
  /// The oldest value, removed; null when empty.
  Ptr RemoveFirst() { return head_ == kNil ? nullptr : RemoveSlot(head_); }

  /// fn(const Ptr&) for each value, oldest first; fn must not change the map.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (uint32_t s = head_; s != kNil; s = slots_[s].next) fn(slots_[s].value);
  }

  /// Oldest first, removes each value for which pick(const V&) holds and hands it to
  /// take(Ptr); neither may change the map.
  template <class Pick, class Take>
  void RemoveEach(Pick&& pick, Take&& take) {
    for (uint32_t s = head_; s != kNil;) {
      const uint32_t next = slots_[s].next;
      if (pick(*slots_[s].value)) take(RemoveSlot(s));
      s = next;
    }
  }

  /// Takes effect at the next new id; 0 or less: no bound.
  void SetMax(int64_t max) { max_.store(max, std::memory_order_relaxed); }
  /// A momentary answer from another thread.
  int64_t Size() const { return count_.load(std::memory_order_relaxed); }
  /// The slots and the index keep their room unless it is large.
  void Clear() {
    if (slots_.capacity() > kKeptRoom) {
      std::vector<Slot>().swap(slots_);
      std::vector<uint32_t>().swap(index_);
    } else {
      slots_.clear();
      std::fill(index_.begin(), index_.end(), kNil);
    }
    head_ = tail_ = free_ = kNil;
    count_.store(0, std::memory_order_relaxed);
  }

 private:
  static constexpr uint32_t kNil = UINT32_MAX;
  static constexpr size_t kFirstIndex = 16;
  static constexpr size_t kKeptRoom = 64;

  struct Slot {
    Ptr value;  // null in a free slot
    uint64_t hash = 0;
    uint32_t prev = kNil, next = kNil;  // the order; a free slot's next is the next free one
  };

  static const Ptr& None() {
    static const Ptr none;
    return none;
  }
  // Ids are mostly 16 or 32 hexadecimal digits: they are mixed a word at a time. The seed is
  // drawn once a process, so a peer cannot choose ids that share index positions.
  static uint64_t Hash(std::string_view id) {
    static const uint64_t seed = [] {
      std::random_device rd;
      return (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }();
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    uint64_t h = seed ^ (id.size() * kMul);
    const char* p = id.data();
    size_t n = id.size();
    for (; n >= 8; p += 8, n -= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      h = (h ^ w) * kMul;
      h ^= h >> 32;
    }
    if (n > 0) {
      uint64_t w = 0;
      std::memcpy(&w, p, n);
      h = (h ^ w) * kMul;
      h ^= h >> 32;
    }
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 29);
  }

  // The index position that holds id, or kNil.
  uint32_t Find(std::string_view id, uint64_t hash) const {
    if (Size() == 0) return kNil;
    const uint32_t mask = static_cast<uint32_t>(index_.size()) - 1;
    for (uint32_t i = static_cast<uint32_t>(hash) & mask;; i = (i + 1) & mask) {
      const uint32_t s = index_[i];
      if (s == kNil) return kNil;
      if (slots_[s].hash == hash && KeyOf(*slots_[s].value) == id) return i;
    }
  }

  Ptr RemoveSlot(uint32_t s) {
    Slot& slot = slots_[s];
    const uint32_t mask = static_cast<uint32_t>(index_.size()) - 1;
    uint32_t i = static_cast<uint32_t>(slot.hash) & mask;
    while (index_[i] != s) i = (i + 1) & mask;
    // Backward shift: every later entry of the run that may sit at the hole moves into it, so
    // no lookup stops early at the hole.
    for (uint32_t j = (i + 1) & mask; index_[j] != kNil; j = (j + 1) & mask) {
      const uint32_t home = static_cast<uint32_t>(slots_[index_[j]].hash) & mask;
      const bool between = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (between) continue;
      index_[i] = index_[j];
      i = j;
    }
    index_[i] = kNil;
    if (slot.prev != kNil) {
      slots_[slot.prev].next = slot.next;
    } else {
      head_ = slot.next;
    }
    if (slot.next != kNil) {
      slots_[slot.next].prev = slot.prev;
    } else {
      tail_ = slot.prev;
    }
    Ptr out = std::move(slot.value);
    slot.value = nullptr;
    slot.prev = kNil;
    slot.next = free_;
    free_ = s;
    count_.store(Size() - 1, std::memory_order_relaxed);
    return out;
  }

  void Grow() {
    const size_t size = index_.empty() ? kFirstIndex : index_.size() * 2;
    index_.assign(size, kNil);
    const uint32_t mask = static_cast<uint32_t>(size) - 1;
    for (uint32_t s = head_; s != kNil; s = slots_[s].next) {
      uint32_t i = static_cast<uint32_t>(slots_[s].hash) & mask;
      while (index_[i] != kNil) i = (i + 1) & mask;
      index_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::vector<uint32_t> index_;  // slot numbers; a power of two in size, at most half full
  uint32_t head_ = kNil, tail_ = kNil, free_ = kNil;
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> max_{0};
};

}  // namespace korvex::extension::otlp::span
