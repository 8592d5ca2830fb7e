#pragma once

// One piece of memory each thread keeps for its next object of the same kind (Kind tags the
// kind): objects made and dropped over and over, such as a batch's block or a pack read from the
// wire, then skip the allocator. A thread keeps at most one piece a kind, the larger of those
// given back to it.

#include <cstddef>
#include <utility>

namespace korvex::baselib::util::hmap {

template <class Kind>
class KeptMemory {
 public:
  /// The piece the thread keeps when it has at least `bytes` (its size in *room), else null.
  static void* Take(size_t bytes, size_t* room) {
    Slot& kept = kept_;
    if (kept.raw == nullptr || kept.room < bytes) return nullptr;
    *room = kept.room;
    return std::exchange(kept.raw, nullptr);
  }
  /// `raw` (of `room` bytes, from ::operator new) kept unless the thread keeps a piece as large;
  /// what is not kept is freed.
  static void Keep(void* raw, size_t room) noexcept {
    Slot& kept = kept_;
    if (!kept.closed) {
      static thread_local const Release release;  // frees what the thread keeps at its exit
      if (kept.raw == nullptr || kept.room < room) {
        std::swap(kept.raw, raw);
        kept.room = room;
      }
    }
    if (raw != nullptr) ::operator delete(raw);
  }

 private:
  // Trivially destructible, so that it is still there for objects that the thread's other
  // thread-local objects drop as they go.
  struct Slot {
    void* raw = nullptr;
    size_t room = 0;
    bool closed = false;
  };
  // At the thread's exit, frees what it keeps and keeps nothing more.
  struct Release {
    ~Release() {
      Slot& kept = kept_;
      kept.closed = true;
      ::operator delete(std::exchange(kept.raw, nullptr));
    }
  };

  static inline thread_local Slot kept_;
};

}  // namespace korvex::baselib::util::hmap
