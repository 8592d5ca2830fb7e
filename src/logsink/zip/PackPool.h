#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "baselib/lang/pack/LogSinkPack.h"

namespace korvex::logsink::zip {

/// Log-sink packs kept for another line once the zip thread has written them. A pack's control
/// block, tag entries and content buffer then serve many lines, instead of being allocated on the
/// reader's thread and freed on the zip thread's for each line. Whoever takes a pack sets every
/// field it sends. Bounded: a pack holding a long content or many tags is released instead.
class PackPool {
 public:
  using PackPtr = std::shared_ptr<korvex::baselib::lang::pack::LogSinkPack>;

  /// Room for every pack of a running road: a full queue of the default size, the batch the zip
  /// thread writes, and a watcher's batch with its spares; fewer would free and allocate packs
  /// all the time while a burst runs.
  static constexpr size_t MAX_PACKS = 2048;
  static constexpr size_t MAX_CONTENT = 4096;
  static constexpr int64_t MAX_TAGS = 16;

  /// Moves up to n packs to the end of out: how many.
  size_t Take(std::vector<PackPtr>& out, size_t n);
  /// Keeps the packs that nobody else holds, up to the bound, and releases the others; packs ends
  /// empty.
  void Give(std::vector<PackPtr>& packs);
  size_t Size() const;

 private:
  // Emptied vectors kept for their capacity, so a hand-over allocates nothing.
  static constexpr size_t MAX_EMPTIES = 16;

  // Keeps v for its capacity if there is room. Caller holds mu_.
  void KeepEmptyLocked(std::vector<PackPtr>&& v);

  mutable std::mutex mu_;
  // Packs are kept in the vectors they were given in: a give or a take of a whole batch moves
  // one vector, not every pointer, and leaves the pointers' cache lines with the thread that
  // wrote them. None is empty.
  std::vector<std::vector<PackPtr>> batches_;  // guarded by mu_
  size_t count_ = 0;                           // packs in batches_; guarded by mu_
  std::vector<std::vector<PackPtr>> empties_;  // guarded by mu_
};

/// The process's pool, shared by the log-file watchers and the zip thread. Never destroyed.
PackPool& GetPackPool();

}  // namespace korvex::logsink::zip
