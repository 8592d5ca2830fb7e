#pragma once

// Memory for the steps and extra fields the dispatcher makes. A step is made on the processing
// thread and let go on a profile worker once its profile is written (the extra fields on the zip
// thread); through the C library's allocator every such free lands in the maker's arena and takes
// its lock against the maker's next allocations. Here the other thread keeps the blocks it frees
// and hands them back, a batch under one lock take, to the thread that makes them.

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "baselib/util/pool/Pool.h"

namespace korvex::agent::trace::internal {

/// Free blocks of one size: a thread keeps up to 2 * kBatch of its own, and the shared list
/// kMaxBatches batches.
template <size_t Size, size_t Align>
struct Blocks {
  struct Free {
    void operator()(void* p) const noexcept { ::operator delete (p, std::align_val_t{Align}); }
  };
  using Item = std::unique_ptr<void, Free>;
  static constexpr size_t kBatch = 64;
  static constexpr size_t kMaxBatches = 8;
  static constexpr size_t kOwn = 2 * kBatch;
  static constexpr size_t kShared = kMaxBatches * kBatch;

  // Created on first use and never destroyed: threads may give blocks back while the process
  // exits.
  static korvex::baselib::util::pool::Pool<Blocks>& Kept() {
    static auto* pool = new korvex::baselib::util::pool::Pool<Blocks>();
    return *pool;
  }
};

/// Allocator for std::allocate_shared: single objects from the pool of their size.
template <class T>
struct PoolAllocator {
  using value_type = T;
  using Kind = Blocks<sizeof(T), alignof(T)>;
  PoolAllocator() = default;
  template <class U>
  explicit PoolAllocator(const PoolAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n != 1) return std::allocator<T>().allocate(n);
    void* p = Kind::Kept().Take().release();
    if (p == nullptr) p = ::operator new (sizeof(T), std::align_val_t{alignof(T)});
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n != 1) return std::allocator<T>().deallocate(p, n);
    Kind::Kept().Give(typename Kind::Item(p));
  }
  template <class U>
  bool operator==(const PoolAllocator<U>&) const noexcept {
    return true;
  }
};

/// A new T, its memory (with the count of its owners) from the pool.
template <class T, class... Args>
std::shared_ptr<T> MakePooled(Args&&... args) {
  return std::allocate_shared<T>(PoolAllocator<T>(), std::forward<Args>(args)...);
}

}  // namespace korvex::agent::trace::internal
