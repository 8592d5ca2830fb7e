#pragma once

// Objects made and dropped over and over (datagram packs, a transaction's steps, send elements,
// batches of log-sink packs) kept for their next use instead of going back to the allocator,
// within bounds. Each thread keeps a few of its own, taken and given without a lock; a thread
// that gives more than it keeps hands its oldest over, as one batch, to a list of batches that all
// threads share, and a thread that has none left takes the last batch of that list whole: one
// lock take and no walk over the objects a batch, on either side. Objects made on one thread and
// dropped on another (a step made by the dispatcher and let go on a profile worker) thus flow back
// to their maker in batches instead of landing one by one in the maker's arena of the C library.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <new>
#include <span>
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
///                                       freed, the oldest of a batch first
///   static size_t Weight(const Item&);  optional: what an object weighs; 1 when absent
///   static void Ahead(const Item&, int takes);
///                                       optional: fetches the lines of the object that the
///                                       thread's take after `takes` more hands out, one (2) or
///                                       two (1) links deep: an object given on another core is
///                                       then in cache when used, not missed one line at a time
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
    if constexpr (requires { Kind::Ahead(s.item, 1); }) {
      // The next take's lines were fetched one take ago, so what they point at can be read now.
      const size_t n = own->slots.size();
      if (n >= 1) Kind::Ahead(own->slots[n - 1].item, 1);
      if (n >= 2) Kind::Ahead(own->slots[n - 2].item, 2);
    }
    return std::move(s.item);
  }

  /// Keeps `item` where there is room; frees it otherwise.
  void Give(Item item) noexcept { GiveTo(Mine(), std::move(item)); }

  /// Give for each of `items`, with one look at the thread's own objects; each is left empty.
  void GiveAll(std::span<Item> items) noexcept {
    Own* own = Mine();
    for (Item& item : items) GiveTo(own, std::move(item));
  }

  /// Frees what the shared list keeps over `weight`, the oldest first.
  void Trim(size_t weight) {
    std::vector<Batch> freed;  // after the lock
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
  // Objects handed over at once, the last given last.
  struct Batch {
    std::vector<Slot> slots;
    size_t weight = 0;
  };

  void GiveTo(Own* own, Item item) noexcept {
    if (!item) return;
    const size_t weight = WeightOf(item);
    Slot s{std::move(item), weight};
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

  // The shared list's last batch, whole, as the thread's emptied list.
  void Refill(Own& own) {
    Batch b;  // takes the thread's old list, freed after the lock
    {
      std::lock_guard lock(mu_);
      if (shared_.empty()) return;
      b = std::move(shared_.back());
      shared_.pop_back();
      weight_ -= b.weight;
    }
    own.slots.swap(b.slots);
    own.weight = b.weight;
  }

  // The thread's oldest objects, a batch's weight at least and enough for `room` more, to the
  // shared list as one batch.
  void Spill(Own& own, size_t room) noexcept {
    size_t cut = 0;
    size_t w = 0;
    while (cut < own.slots.size() && (w < Kind::kBatch || own.weight - w + room > Kind::kOwn)) {
      w += own.slots[cut++].weight;
    }
    const auto first = own.slots.begin();
    const auto end = first + static_cast<ptrdiff_t>(cut);
    Batch b;
    try {
      b.slots.assign(std::make_move_iterator(first), std::make_move_iterator(end));
      b.weight = w;
    } catch (...) {  // no memory for the batch: its objects are freed, as those past the bound are
    }
    own.slots.erase(first, end);
    own.weight -= w;
    Keep(std::move(b));
  }

  Item TakeShared() {
    Item item;
    Batch emptied;  // freed after the lock
    std::lock_guard lock(mu_);
    if (shared_.empty()) return item;
    Batch& last = shared_.back();
    item = std::move(last.slots.back().item);
    const size_t weight = last.slots.back().weight;
    last.slots.pop_back();
    last.weight -= weight;
    weight_ -= weight;
    if (last.slots.empty()) {
      emptied = std::move(last);
      shared_.pop_back();
    }
    return item;
  }
  // A batch of one: s, when not kept, is freed as this returns, after the lock.
  void GiveShared(Slot s) noexcept {
    Batch b;
    try {
      b.weight = s.weight;
      b.slots.push_back(std::move(s));
    } catch (...) {  // no memory for the batch: the object is freed, as one past the bound is
      return;
    }
    Keep(std::move(b));
  }

  // Puts b last in the shared list, without its oldest objects past the list's bound: those are
  // freed before the lock, by the room seen then; a batch that no longer fits once the lock is
  // held is freed whole, after it.
  void Keep(Batch b) noexcept {
    const size_t room = Kind::kShared - std::min(Kind::kShared, weight_.load());
    size_t cut = 0;
    while (cut < b.slots.size() && b.weight > room) b.weight -= b.slots[cut++].weight;
    b.slots.erase(b.slots.begin(), b.slots.begin() + static_cast<ptrdiff_t>(cut));
    if (b.slots.empty()) return;
    std::lock_guard lock(mu_);
    if (weight_ + b.weight > Kind::kShared) return;
    try {
      shared_.push_back(std::move(b));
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
  std::vector<Batch> shared_;  // guarded by mu_, the last given last
  // Of shared_, changed under mu_ only; read without it for a first look at the room.
  std::atomic<size_t> weight_ = 0;
};

}  // namespace korvex::baselib::util::pool
