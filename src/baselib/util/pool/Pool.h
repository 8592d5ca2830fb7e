#pragma once

// Objects made and dropped over and over (datagram packs, a transaction's steps, send elements)
// kept for their next use instead of going back to the allocator, within bounds. Each thread keeps
// a few of its own, taken and given without a lock; a thread that gives more than it keeps hands
// its oldest over to a list that all threads share, and a thread that has none left takes a batch
// from that list, one lock take a batch. Objects made on one thread and dropped on another (a step
// made by the dispatcher and let go on a profile worker) thus flow back to their maker in batches
// instead of landing one by one in the maker's arena of the C library.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace korvex::baselib::util::pool {

/// Kept objects of one kind. `Kind` states:
///   using Item = ...;                   the owner of one object (std::unique_ptr, std::shared_ptr
///                                       that nothing else holds): a default Item is empty, and
///                                       dropping one frees its object
///   static constexpr size_t kOwn;       weight a thread keeps of its own
///   static constexpr size_t kBatch;     weight moved to or from the shared list at once (at least
///                                       one object)
///   static constexpr size_t kShared;    weight the shared list keeps; what is given over it is
///                                       freed
///   static size_t Weight(const Item&);  optional: what an object weighs; 1 when absent
/// A thread keeps objects of one pool of a kind at a time: turning to another pool of the kind (a
/// test's) frees what it kept of the first. A pool outlives the threads that use it; what a thread
/// keeps is freed when it exits.
template <class Kind>
class Pool {
 public:
  using Item = typename Kind::Item;

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  /// A kept object, the last given first; an empty Item when none is kept.
  Item Take() {
    Own* own = Mine();
    if (own == nullptr) return TakeShared();
    if (own->slots.empty()) Refill(*own);
    if (own->slots.empty()) return Item();
    Slot s = std::move(own->slots.back());
    own->slots.pop_back();
    own->weight -= s.weight;
    return std::move(s.item);
  }

  /// Keeps `item` where there is room; frees it otherwise.
  void Give(Item item) noexcept {
    if (!item) return;
    const size_t weight = WeightOf(item);
    Slot s{std::move(item), weight};
    Own* own = Mine();
    if (own == nullptr || weight > Kind::kOwn) {
      GiveShared(std::move(s));
      return;
    }
    if (own->weight + weight > Kind::kOwn) Spill(*own, weight);
    try {
      own->slots.push_back(std::move(s));
      own->weight += weight;
    } catch (...) {  // no memory for the list: the object is freed, as one past the bounds is
    }
  }

  /// Frees what the shared list keeps over `weight`, the oldest first.
  void Trim(size_t weight) {
    std::vector<Slot> freed;  // after the lock
    std::lock_guard lock(mu_);
    size_t cut = 0;
    while (cut < shared_.size() && weight_ > weight) weight_ -= shared_[cut++].weight;
    freed.assign(std::make_move_iterator(shared_.begin()),
                 std::make_move_iterator(shared_.begin() + static_cast<ptrdiff_t>(cut)));
    shared_.erase(shared_.begin(), shared_.begin() + static_cast<ptrdiff_t>(cut));
    if (shared_.empty()) shared_.shrink_to_fit();
  }

  /// The weight the shared list keeps.
  size_t SharedWeight() const {
    std::lock_guard lock(mu_);
    return weight_;
  }

 private:
  struct Slot {
    Item item;
    size_t weight;
  };
  // A thread's own objects: those of the pool numbered `pool`.
  struct Own {
    uint64_t pool = 0;
    std::vector<Slot> slots;  // the last given last
    size_t weight = 0;
  };

  static size_t WeightOf(const Item& item) {
    if constexpr (requires { Kind::Weight(item); }) {
      return Kind::Weight(item);
    } else {
      return 1;
    }
  }

  // The calling thread's objects of this pool; null once the thread's exit has freed them (an
  // object given later, by another of its thread-local or static objects, goes to the shared
  // list).
  Own* Mine() {
    struct Reaper {
      ~Reaper() {
        gone_ = true;
        delete std::exchange(own_, nullptr);
      }
    };
    if (own_ == nullptr) {
      if (gone_) return nullptr;
      thread_local Reaper reaper;
      // Without one, the thread uses the shared list. A plain new, paired with the plain delete
      // above, also where a program replaces the allocation functions.
      try {
        own_ = new Own();
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
    }
    if (own_->pool != id_) {
      own_->slots.clear();
      own_->weight = 0;
      own_->pool = id_;
    }
    return own_;
  }

  // The shared list's last given objects, up to a batch's weight, into the thread's empty list, in
  // their order.
  void Refill(Own& own) {
    std::lock_guard lock(mu_);
    size_t from = shared_.size();
    size_t w = 0;
    while (from > 0 && (w == 0 || w + shared_[from - 1].weight <= Kind::kBatch)) {
      w += shared_[--from].weight;
    }
    const auto first = shared_.begin() + static_cast<ptrdiff_t>(from);
    own.slots.assign(std::make_move_iterator(first), std::make_move_iterator(shared_.end()));
    shared_.erase(first, shared_.end());
    weight_ -= w;
    own.weight = w;
  }

  // The thread's oldest objects, a batch's weight at least and enough for `room` more, to the
  // shared list; those past its bound are freed, after the lock.
  void Spill(Own& own, size_t room) noexcept {
    size_t cut = 0;
    size_t w = 0;
    while (cut < own.slots.size() && (w < Kind::kBatch || own.weight - w + room > Kind::kOwn)) {
      w += own.slots[cut++].weight;
    }
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < cut; ++i) KeepLocked(own.slots[i]);
    }
    own.slots.erase(own.slots.begin(), own.slots.begin() + static_cast<ptrdiff_t>(cut));
    own.weight -= w;
  }

  Item TakeShared() {
    std::lock_guard lock(mu_);
    if (shared_.empty()) return Item();
    Slot s = std::move(shared_.back());
    shared_.pop_back();
    weight_ -= s.weight;
    return std::move(s.item);
  }
  // s, when not kept, is freed as this returns, after the lock.
  void GiveShared(Slot s) noexcept {
    std::lock_guard lock(mu_);
    KeepLocked(s);
  }

  // Moves s into the shared list if it fits; else leaves it to its caller to free.
  void KeepLocked(Slot& s) noexcept {
    if (weight_ + s.weight > Kind::kShared) return;
    try {
      shared_.push_back(std::move(s));
      weight_ += shared_.back().weight;
    } catch (...) {  // no memory for the list: left to be freed, as one past the bound is
    }
  }

  static inline std::atomic<uint64_t> next_id_{1};
  // Plain values: still readable while the thread's other objects are destroyed.
  static thread_local inline Own* own_ = nullptr;
  static thread_local inline bool gone_ = false;

  const uint64_t id_ = next_id_.fetch_add(1, std::memory_order_relaxed);
  mutable std::mutex mu_;
  std::vector<Slot> shared_;  // guarded by mu_, the last given last
  size_t weight_ = 0;         // of shared_, guarded by mu_
};

}  // namespace korvex::baselib::util::pool
