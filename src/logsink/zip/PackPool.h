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
  mutable std::mutex mu_;
  std::vector<PackPtr> free_;  // guarded by mu_
};

/// The process's pool, shared by the log-file watchers and the zip thread. Never destroyed.
PackPool& GetPackPool();

}  // namespace korvex::logsink::zip
