#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "baselib/util/queue/queue.h"

namespace korvex::baselib::util::queue {

/// A first-in-first-out array of slots used in a circle, grown by doubling when full. It has no
/// lock of its own: its owner's lock guards every call except Size(). A queue passing elements
/// between threads through it allocates nothing per element and touches one slot per element.
template <typename T>
class Ring {
  static_assert(std::default_initializable<T> && std::movable<T>);

 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  /// Read without the owner's lock.
  int64_t Size() const { return size_.load(std::memory_order_relaxed); }
  /// Slots held, used or not.
  size_t Slots() const { return slots_; }

  void AddLast(T v) {
    AddLastWith([&v](T& slot) { slot = std::move(v); });
  }

  /// As AddLast, with the element made in its slot by fill(T&): the slot is empty (T{}), and the
  /// element is counted once fill returns.
  template <typename Fill>
  void AddLastWith(Fill&& fill) {
    Reserve(count_ + 1);
    fill(Slot(count_));
    SetCount(count_ + 1);
    FetchAhead();
  }

  /// Moves every element of vs to the end, in order. Room is made before the first move, so an
  /// allocation that fails leaves both the ring and vs as they were.
  void AddLastAll(std::span<T> vs) {
    if (vs.empty()) return;
    Reserve(count_ + vs.size());
    for (size_t i = 0; i < vs.size(); ++i) Slot(count_ + i) = std::move(vs[i]);
    SetCount(count_ + vs.size());
    FetchAhead();
  }

  /// Moves every element of vs to the front, in order: the first of vs becomes the oldest.
  void AddFirstAll(std::span<T> vs) {
    if (vs.empty()) return;
    Reserve(count_ + vs.size());
    head_ = (head_ - vs.size()) & (slots_ - 1);
    for (size_t i = 0; i < vs.size(); ++i) Slot(i) = std::move(vs[i]);
    SetCount(count_ + vs.size());
  }

  /// The oldest element, or T{} when empty.
  T RemoveFirst() {
    if (count_ == 0) return T{};
    T v = TakeSlot(head_);
    head_ = (head_ + 1) & (slots_ - 1);
    SetCount(count_ - 1);
    return v;
  }

  /// Moves up to max of the oldest elements to the end of out: how many.
  size_t RemoveFirstInto(std::vector<T>& out, size_t max) {
    const size_t n = std::min(max, count_);
    out.reserve(out.size() + n);
    for (size_t i = 0; i < n; ++i) out.push_back(TakeSlot((head_ + i) & (slots_ - 1)));
    if (n > 0) {
      head_ = (head_ + n) & (slots_ - 1);
      SetCount(count_ - n);
    }
    return n;
  }

  /// As RemoveFirstInto, stopping before the first element that more(element) refuses.
  template <typename More>
  size_t RemoveFirstWhile(std::vector<T>& out, size_t max, More&& more) {
    const size_t most = std::min(max, count_);
    size_t n = 0;
    while (n < most && more(std::as_const(Slot(n)))) ++n;
    return RemoveFirstInto(out, n);
  }

  /// Releases the slots when the ring is empty and holds more than keep of them, so a burst
  /// through a queue without bound does not keep its peak for good.
  void Trim(size_t keep) {
    if (count_ == 0 && slots_ > keep) Release();
  }

  void Clear() {
    Release();
    SetCount(0);
  }

 private:
  static constexpr size_t kMinSlots = 16;

  T& Slot(size_t i) { return slots_data_[(head_ + i) & (slots_ - 1)]; }

  // Free slots two lines past the next one to fill, fetched at each add.
  static constexpr size_t kAhead = (128 + sizeof(T) - 1) / sizeof(T);
  // The free slots were last written by the taker, which empties every slot it takes: fetched for
  // writing a few adds ahead, a slot's line is this core's by the time an add fills it, instead of
  // being waited for under the owner's lock. Slots that hold elements are never fetched so.
  void FetchAhead() {
    if (count_ + kAhead < slots_) PrefetchForWrite(&Slot(count_ + kAhead), sizeof(T));
  }

  // Leaves the slot empty, so the ring holds nothing its owner has taken.
  T TakeSlot(size_t at) {
    T v = std::move(slots_data_[at]);
    slots_data_[at] = T{};
    return v;
  }

  void Reserve(size_t need) {
    if (need <= slots_) return;
    const size_t n = std::bit_ceil(std::max(need, kMinSlots));
    auto grown = std::make_unique<T[]>(n);
    for (size_t i = 0; i < count_; ++i) grown[i] = std::move(Slot(i));
    slots_data_ = std::move(grown);
    slots_ = n;
    head_ = 0;
  }

  void Release() {
    slots_data_.reset();
    slots_ = 0;
    head_ = 0;
  }

  void SetCount(size_t n) {
    count_ = n;
    // Only the owner's lock holder writes it: a plain store, no locked add.
    size_.store(static_cast<int64_t>(n), std::memory_order_relaxed);
  }

  std::unique_ptr<T[]> slots_data_;
  size_t slots_ = 0;  // 0 or a power of two
  size_t head_ = 0;   // slot of the oldest element
  size_t count_ = 0;
  std::atomic<int64_t> size_{0};  // count_, for readers without the lock
};

}  // namespace korvex::baselib::util::queue
