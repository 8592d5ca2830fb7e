#pragma once

// Memory for a batch of objects made together and then owned one by one, such as the entries and
// values of a map read from the wire: one allocation for the batch instead of one per object. Each
// object made through a BlockAllocator keeps the block, which is freed when the batch is closed and
// the last of its objects is gone; an object that no longer fits takes ordinary memory.
//
// Objects are made by the thread that opened the block, until it closes it; they may be dropped
// by any thread at any time. While the batch is open its count carries a large bias, so the
// objects made are counted without atomics and added once at the close.
//
// A block of a batch of ten entries is past the size the allocator keeps per thread for quick
// reuse, so each thread keeps one block it freed (the larger, of at most kKeptMost bytes) for
// its next batch that fits in it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "baselib/util/hmap/KeptMemory.h"

namespace korvex::baselib::util::hmap {

class alignas(alignof(std::max_align_t)) SharedBlock {
 public:
  struct Closer {
    void operator()(SharedBlock* b) const noexcept { b->Close(); }
  };
  using Batch = std::unique_ptr<SharedBlock, Closer>;

  // A block of `bytes` for the calling thread's batch; the batch ends when it is dropped.
  static Batch Open(size_t bytes) {
    size_t room = 0;
    void* raw = KeptMemory<SharedBlock>::Take(sizeof(SharedBlock) + bytes, &room);
    if (raw == nullptr) {
      room = sizeof(SharedBlock) + bytes;
      raw = ::operator new(room);
    }
    return Batch(new (raw) SharedBlock(bytes, room - sizeof(SharedBlock)));
  }

  static constexpr size_t kKeptMost = 16 * 1024;

  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;

  // Memory for one object, counted as a holder of the block; null when it does not fit, and the
  // object still counts (its memory comes from elsewhere but gives itself back here).
  void* Take(size_t n, size_t align) {
    if (open_) {
      ++made_;
    } else {
      refs_.fetch_add(1, std::memory_order_relaxed);
    }
    return TakeInside(n, align);
  }
  // Memory inside the batch for what lives and dies within an object made through Take, so not
  // counted itself; null when it does not fit or the batch is closed.
  void* TakeInside(size_t n, size_t align) {
    const auto at = (reinterpret_cast<uintptr_t>(next_) + (align - 1)) & ~(uintptr_t{align} - 1);
    if (!open_ || at + n > reinterpret_cast<uintptr_t>(end_)) return nullptr;
    next_ = reinterpret_cast<unsigned char*>(at + n);
    return reinterpret_cast<void*>(at);
  }
  bool Holds(const void* p) const {
    const auto* b = static_cast<const unsigned char*>(p);
    return b >= Data() && b < end_;
  }
  // An object made through Take is gone.
  void Give() noexcept {
    // The last holder is alone: no other can count itself in any more, so it takes no atomic step.
    if (refs_.load(std::memory_order_acquire) == 1 ||
        refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      Free();
    }
  }
  // Ends the batch of `batch`, none of whose objects has been dropped yet or reached another
  // thread but through a lock: its count is stored instead of added.
  static void CloseAlone(Batch batch) noexcept {
    SharedBlock* b = batch.release();
    b->open_ = false;
    const int64_t live = b->refs_.load(std::memory_order_relaxed) - kOpenBias + b->made_;
    if (live == 0) {
      b->Free();
      return;
    }
    b->refs_.store(live, std::memory_order_relaxed);
  }

 private:
  static constexpr int64_t kOpenBias = int64_t{1} << 62;

  // A block holds what it was opened for, in memory of `room` bytes.
  SharedBlock(size_t bytes, size_t room) : next_(Data()), end_(Data() + bytes), room_(room) {}

  unsigned char* Data() { return reinterpret_cast<unsigned char*>(this + 1); }
  const unsigned char* Data() const { return reinterpret_cast<const unsigned char*>(this + 1); }

  void Close() noexcept {
    open_ = false;
    const int64_t add = made_ - kOpenBias;
    if (refs_.fetch_add(add, std::memory_order_acq_rel) + add == 0) Free();
  }
  void Free() noexcept {
    const size_t room = room_;
    this->~SharedBlock();
    void* raw = static_cast<void*>(this);
    if (room <= kKeptMost) {
      KeptMemory<SharedBlock>::Keep(raw, sizeof(SharedBlock) + room);
    } else {
      ::operator delete(raw);
    }
  }

  std::atomic<int64_t> refs_{kOpenBias};
  int64_t made_ = 0;  // by the opening thread while open
  bool open_ = true;
  unsigned char* next_;
  unsigned char* const end_;
  const size_t room_;
};

/// Takes its objects' memory from a SharedBlock (for std::allocate_shared).
template <class T>
class BlockAllocator {
 public:
  using value_type = T;

  explicit BlockAllocator(SharedBlock* block) noexcept : block_(block) {}
  template <class U>
  BlockAllocator(const BlockAllocator<U>& other) noexcept : block_(other.Block()) {}

  T* allocate(size_t n) {
    if (void* p = block_->Take(n * sizeof(T), alignof(T))) return static_cast<T*>(p);
    try {
      return std::allocator<T>().allocate(n);
    } catch (...) {
      block_->Give();
      throw;
    }
  }
  void deallocate(T* p, size_t n) noexcept {
    // The block outlives every object counted in it, so asking it here is safe.
    SharedBlock* block = block_;
    if (!block->Holds(p)) std::allocator<T>().deallocate(p, n);
    block->Give();
  }

  SharedBlock* Block() const noexcept { return block_; }
  friend bool operator==(const BlockAllocator& a, const BlockAllocator& b) noexcept {
    return a.block_ == b.block_;
  }

 private:
  SharedBlock* block_;
};

/// A new T in the block, or through make_shared when there is none.
template <class T, class... Args>
std::shared_ptr<T> MakeShared(SharedBlock* block, Args&&... args) {
  if (block == nullptr) return std::make_shared<T>(std::forward<Args>(args)...);
  return std::allocate_shared<T>(BlockAllocator<T>(block), std::forward<Args>(args)...);
}

}  // namespace korvex::baselib::util::hmap
