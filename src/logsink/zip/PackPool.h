#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "baselib/lang/pack/LogSinkPack.h"
#include "baselib/util/pool/Pool.h"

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
  /// Packs a thread keeps of its own, and moves to or from the shared list at once: a watcher's
  /// pass batch.
  static constexpr size_t OWN_PACKS = 256;
  static constexpr size_t MAX_CONTENT = 4096;
  static constexpr int64_t MAX_TAGS = 16;

  /// Moves up to n packs to the end of out: how many.
  size_t Take(std::vector<PackPtr>& out, size_t n);
  /// Keeps the packs up to the bound, and releases the others and those grown large; packs ends
  /// empty. Each pack given is the giver's alone: the zip thread gives the packs it took from its
  /// queue, which the watchers handed over keeping none.
  void Give(std::vector<PackPtr>& packs);

 private:
  // Packs are kept in the batches they were given in, so that a batch moves between the threads
  // whole, without a step for each pack.
  using Batch = std::unique_ptr<std::vector<PackPtr>>;
  struct Batches {
    using Item = Batch;
    static constexpr size_t kOwn = OWN_PACKS;
    static constexpr size_t kBatch = OWN_PACKS;
    static constexpr size_t kShared = MAX_PACKS;
    static size_t Weight(const Item& b) { return b->size(); }
  };
  korvex::baselib::util::pool::Pool<Batches> kept_;
};

/// The process's pool, shared by the log-file watchers and the zip thread. Never destroyed.
PackPool& GetPackPool();

}  // namespace korvex::logsink::zip
