#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/data/ZipBatch.h"
#include "baselib/lang/pack/ZipPack.h"
#include "baselib/util/sync/LoopThread.h"

namespace korvex::agent::data {

/// Compresses sealed envelopes on helper threads, several at once, and gives them back in the
/// order they were handed in: a zip thread that compresses its own envelopes spends most of its
/// time in gzip, while the batch it writes meanwhile waits. The owner hands in and takes back one
/// call at a time (one thread, or callers under one lock of its own); the helpers run until the
/// stage is destroyed, so whatever was handed in can always be taken back, at a stop too.
class ParallelZip {
 public:
  using EnvPtr = std::shared_ptr<korvex::baselib::lang::pack::ZipPack>;
  struct Done {
    EnvPtr Env;
    ZipBatch::Compressed Result;
  };

  /// failed: the helpers' guard (a compression that throws leaves its envelope plain, marked
  /// failed); zip: the compressor (none: gzip).
  ParallelZip(size_t threads, std::function<void(std::exception_ptr)> failed,
              ZipBatch::Compressor zip = {});
  /// Stops and joins the helpers; envelopes not taken back are dropped.
  ~ParallelZip();
  ParallelZip(const ParallelZip&) = delete;
  ParallelZip& operator=(const ParallelZip&) = delete;

  /// Hands a sealed envelope in, to be compressed from minSize bytes on.
  void Put(EnvPtr env, int64_t minSize);
  /// Envelopes handed in and not yet taken back.
  size_t Pending() const { return order_.size(); }
  /// The oldest envelope handed in, once compressed: with wait, waits for it; without, none while
  /// it is still being compressed. None when nothing is pending.
  std::optional<Done> Take(bool wait);

 private:
  struct Job {
    EnvPtr env;
    int64_t minSize = 0;
    ZipBatch::Compressed result;
    bool done = false;  // guarded by mu_
  };
  void step(korvex::baselib::util::sync::LoopThread& self);

  const ZipBatch::Compressor zip_;
  std::deque<std::shared_ptr<Job>> order_;  // the owner's: handed in, not taken back
  std::mutex mu_;
  std::condition_variable work_cv_;        // a job was queued, or a helper stops
  std::condition_variable done_cv_;        // a job was compressed
  std::deque<std::shared_ptr<Job>> todo_;  // guarded by mu_: not yet taken by a helper
  // Last: the helpers end before the members they use.
  std::vector<std::unique_ptr<korvex::baselib::util::sync::LoopThread>> helpers_;
};

}  // namespace korvex::agent::data
