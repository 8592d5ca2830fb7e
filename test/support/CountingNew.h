#pragma once

// Replaces the global operator new and delete of a test program to count live allocations and
// note the largest one. Include in exactly one source file of the program.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace korvex::test::support {

inline std::atomic<int64_t> g_live_allocations{0};
inline std::atomic<size_t> g_largest_allocation{0};

}  // namespace korvex::test::support

__attribute__((noinline)) void* operator new(std::size_t n) {
  auto& largest = korvex::test::support::g_largest_allocation;
  size_t seen = largest.load(std::memory_order_relaxed);
  while (n > seen && !largest.compare_exchange_weak(seen, n)) {
  }
  korvex::test::support::g_live_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Out of line: inlined into callers, the free looks mismatched to the compiler.
__attribute__((noinline)) void operator delete(void* p) noexcept {
  if (p != nullptr) {
    korvex::test::support::g_live_allocations.fetch_sub(1, std::memory_order_relaxed);
  }
  std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
