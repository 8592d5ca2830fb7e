#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <utility>

namespace korvex::baselib::util::hmap {

/// The mutex that guards the cell at `cell`: one of a fixed set, chosen by the address. Held for a
/// pointer copy or swap only, and never with another.
inline std::mutex& CellMutex(const void* cell) {
  struct alignas(64) Stripe {
    std::mutex mu;
  };
  // Constant-initialised and never torn down: maps are dropped during the exit too.
  static_assert(std::is_trivially_destructible_v<std::mutex>);
  static constinit std::array<Stripe, 64> stripes{};
  const auto a = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(cell));
  return stripes[((a >> 4) * 0x9E3779B97F4A7C15u) >> 58].mu;
}

/// A value (a shared pointer) that enumerators read without the map's lock while the map's lock
/// holder replaces it: an order-list link or an entry's object. Every entry has two, so a mutex of
/// its own would double the entry; CellMutex guards them instead.
template <class T>
class GuardedCell {
 public:
  GuardedCell() = default;
  explicit GuardedCell(T v) : v_(std::move(v)) {}
  GuardedCell(const GuardedCell&) = delete;
  GuardedCell& operator=(const GuardedCell&) = delete;

  T load() const {
    std::lock_guard lock(CellMutex(this));
    return v_;
  }
  // The old value is handed back, so that it is released outside the lock: its destructor may
  // drop a map whose cells take the same mutex.
  [[nodiscard]] T exchange(T v) {
    {
      std::lock_guard lock(CellMutex(this));
      v_.swap(v);
    }
    return v;
  }
  // exchange, without the mutex where `alone`: no other thread reads the cell meanwhile.
  [[nodiscard]] T exchange(T v, bool alone) {
    if (!alone) return exchange(std::move(v));
    v_.swap(v);
    return v;
  }
  void store(T v) { (void)exchange(std::move(v)); }
  // The value without the lock, for the map's lock holder: every writer holds that lock, and
  // reading beside other readers is safe.
  const T& PeekLocked() const { return v_; }
  // The value itself, for a cell that no other thread can reach: one not yet linked.
  T& Alone() { return v_; }

 private:
  T v_{};
};

}  // namespace korvex::baselib::util::hmap
