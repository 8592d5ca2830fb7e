#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/config/Config.h"
#include "agent/trace/ChildTx.h"
#include "baselib/lang/pack/Pack.h"
#include "baselib/lang/pack/ProfilePack.h"
#include "baselib/lang/service/TxRecord.h"
#include "baselib/util/queue/QueueWorker.h"
#include "lang/conf/Runnable.h"

namespace korvex::agent::trace {

class TraceContext;

/// Turns the virtual child transactions of the splitting collectors into profile packs for the
/// profile zip thread. Observer "ProfileVirtualTxThread": a reload applies
/// trace_txsplit_queue_size to the queue.
class ProfileVirtualTxThread final
    : public korvex::lang::conf::Runnable,
      public korvex::baselib::util::queue::QueueWorker<std::shared_ptr<ChildTx>> {
 public:
  using ChildPtr = std::shared_ptr<ChildTx>;
  using PackPtr = std::shared_ptr<korvex::baselib::lang::pack::Pack>;

  struct Hooks {
    std::function<std::shared_ptr<const korvex::agent::config::Config>()> Config;
    // The profile zip thread's Add.
    std::function<void(PackPtr)> ToZip;
    // The text dictionary.
    std::function<void(uint8_t kind, int32_t hash, std::string text)> Text;
    // The service meter's hit map.
    std::function<void(const korvex::baselib::lang::service::TxRecord&)> Meter;
    // Project code and object id of the agent.
    std::function<int64_t()> Pcode;
    std::function<int32_t()> Oid;
  };
  /// The process's configuration, identity, tracer sink, service meter and profile zip thread.
  static Hooks DefaultHooks();

  /// The queue takes trace_txsplit_queue_size children. The thread, once started, waits for each
  /// child until shutdown or Stop; queued children are dropped at the end. A child that cannot be
  /// built is dropped without a word.
  explicit ProfileVirtualTxThread(Hooks hooks);
  /// Stops and joins the thread.
  ~ProfileVirtualTxThread() override;
  ProfileVirtualTxThread(const ProfileVirtualTxThread&) = delete;
  ProfileVirtualTxThread& operator=(const ProfileVirtualTxThread&) = delete;

  /// Queues a child cut at etime (agent clock) from parent, with parent's counters as they are
  /// now; false, the child dropped, when the queue is full.
  [[nodiscard]] bool Add(int64_t etime, std::string service, int64_t childTxid, int32_t childStart,
                         int32_t childElapsed, const TraceContext& parent, StepList steps);
  /// Observer: the queue takes trace_txsplit_queue_size children from now on.
  void Run() override;

  /// The child's profile pack, counted in the service meter. A child without steps raises
  /// korvex::Error. Takes the child's steps' start times as its own (the child is used up).
  std::shared_ptr<korvex::baselib::lang::pack::ProfilePack> ToPack(ChildTx& x) const;

 private:
  Hooks hooks_;
};

/// The process's virtual-transaction thread: the first call creates it, registers it as
/// configuration observer "ProfileVirtualTxThread" and starts its thread. Never destroyed.
ProfileVirtualTxThread& GetInstanceProfileVirtualTxThread();

}  // namespace korvex::agent::trace
