#pragma once

// Memory for the steps and extra fields the dispatcher makes. A step is made on the processing
// thread and let go on a profile worker once its profile is written (the extra fields on the zip
// thread); through the C library's allocator every such free lands in the maker's arena and takes
// its lock against the maker's next allocations. Here the other thread keeps the blocks it frees
// and hands them back, a batch under one lock take, to the thread that makes them.

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace korvex::agent::trace::internal {

/// Free blocks of one size. Each thread keeps up to 2 * kBatch of its own; beyond that kBatch of
/// them go to the shared list, which keeps at most kMaxBatches batches and frees the rest.
template <size_t Size, size_t Align>
class BlockPool {
 public:
  static constexpr size_t kBatch = 64;
  static constexpr size_t kMaxBatches = 8;

  static void* Take() {
    std::vector<void*>* mine = Own();
    if (mine != nullptr && mine->empty()) {
      Shared& s = TheShared();
      std::lock_guard lock(s.mu);
      if (!s.batches.empty()) {
        mine->swap(s.batches.back());
        s.batches.pop_back();
      }
    }
    if (mine == nullptr || mine->empty()) return ::operator new (Size, std::align_val_t{Align});
    void* p = mine->back();
    mine->pop_back();
    return p;
  }

  static void Give(void* p) noexcept {
    std::vector<void*>* mine = Own();
    if (mine == nullptr) return Free(p);
    try {
      if (mine->size() >= 2 * kBatch) {
        std::vector<void*> batch(mine->end() - kBatch, mine->end());
        mine->resize(mine->size() - kBatch);
        Shared& s = TheShared();
        std::unique_lock lock(s.mu);
        if (s.batches.size() < kMaxBatches) {
          s.batches.push_back(std::move(batch));
        } else {
          lock.unlock();
          for (void* b : batch) Free(b);
        }
      }
      mine->push_back(p);
    } catch (...) {  // no memory for the lists: the block goes back to the C library
      Free(p);
    }
  }

  /// Blocks on the shared list (for tests).
  static size_t SharedBlocks() {
    Shared& s = TheShared();
    std::lock_guard lock(s.mu);
    size_t n = 0;
    for (const auto& b : s.batches) n += b.size();
    return n;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::vector<std::vector<void*>> batches;
  };

  static void Free(void* p) noexcept { ::operator delete (p, std::align_val_t{Align}); }
  static Shared& TheShared() {
    // Never destroyed: threads may give blocks back while the process exits.
    static auto* shared = new Shared();
    return *shared;
  }
  // The calling thread's blocks; null once its exit has freed them (a step let go later, by
  // another thread-local or static object, goes straight back to the C library).
  static std::vector<void*>* Own() {
    struct Reaper {
      ~Reaper() {
        gone = true;
        if (own == nullptr) return;
        for (void* b : *own) Free(b);
        delete own;
        own = nullptr;
      }
    };
    if (own == nullptr && !gone) {
      thread_local Reaper reaper;
      own = new std::vector<void*>();
    }
    return own;
  }
  // Plain values: still readable while the thread's other objects are destroyed.
  static thread_local inline std::vector<void*>* own = nullptr;
  static thread_local inline bool gone = false;
};

/// Allocator for std::allocate_shared: single objects from the pool of their size.
template <class T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() = default;
  template <class U>
  explicit PoolAllocator(const PoolAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n != 1) return std::allocator<T>().allocate(n);
    return static_cast<T*>(BlockPool<sizeof(T), alignof(T)>::Take());
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n != 1) return std::allocator<T>().deallocate(p, n);
    BlockPool<sizeof(T), alignof(T)>::Give(p);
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
