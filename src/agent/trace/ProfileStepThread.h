#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "agent/config/Config.h"
#include "agent/trace/StepSplit.h"
#include "baselib/lang/pack/Pack.h"
#include "baselib/lang/pack/ProfileStepSplitPack.h"
#include "baselib/util/queue/QueueWorker.h"
#include "lang/conf/Runnable.h"

namespace korvex::agent::trace {

/// Turns the chunks of the chunking collectors into step-split packs for the profile zip thread.
/// Observer "ProfileStepThread": a reload applies trace_txsplit_queue_size to the queue.
class ProfileStepThread final
    : public korvex::lang::conf::Runnable,
      public korvex::baselib::util::queue::QueueWorker<std::shared_ptr<StepSplit>> {
 public:
  using ChunkPtr = std::shared_ptr<StepSplit>;
  using PackPtr = std::shared_ptr<korvex::baselib::lang::pack::Pack>;

  struct Hooks {
    std::function<std::shared_ptr<const korvex::agent::config::Config>()> Config;
    // The profile zip thread's Add.
    std::function<void(PackPtr)> ToZip;
    // Project code and object id of the agent.
    std::function<int64_t()> Pcode;
    std::function<int32_t()> Oid;
  };
  /// The process's configuration, identity and profile zip thread.
  static Hooks DefaultHooks();

  /// The queue takes trace_txsplit_queue_size chunks. The thread, once started, waits up to a
  /// second for each chunk until shutdown or Stop; queued chunks are dropped at the end.
  explicit ProfileStepThread(Hooks hooks);
  /// Stops and joins the thread.
  ~ProfileStepThread() override;
  ProfileStepThread(const ProfileStepThread&) = delete;
  ProfileStepThread& operator=(const ProfileStepThread&) = delete;

  /// Queues a chunk; false, the chunk dropped, when the queue is full.
  [[nodiscard]] bool Put(ChunkPtr chunk) { return Queue.Put(std::move(chunk)); }
  /// Observer: the queue takes trace_txsplit_queue_size chunks from now on.
  void Run() override;

  /// The step-split pack of a chunk, with the agent's project code and object id.
  std::shared_ptr<korvex::baselib::lang::pack::ProfileStepSplitPack> ToPack(
      const StepSplit& chunk) const;

 private:
  Hooks hooks_;
};

/// The process's step-split thread: the first call creates it, registers it as configuration
/// observer "ProfileStepThread" and starts its thread. Never destroyed.
ProfileStepThread& GetInstanceProfileStepThread();

}  // namespace korvex::agent::trace
