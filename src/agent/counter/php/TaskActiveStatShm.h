#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/config/Config.h"
#include "agent/counter/php/KorvexShm.h"
#include "agent/data/PackSink.h"
#include "baselib/lang/pack/CounterPack1.h"
#include "baselib/util/sync/LoopThread.h"

namespace korvex::agent::counter::php {

/// The PHP member of the counter cycle. Its reader thread exchanges the block with the
/// extension every ext.active_stack_shm_time_interval ms; process turns what was read into the
/// counter pack's active statistics and decides when the extension's active counts are reset.
/// The transaction counters of every pass are summed until the next process, which takes them,
/// so none is lost between two cycles.
class TaskActiveStatShm {
 public:
  struct Hooks {
    std::function<std::shared_ptr<const korvex::agent::config::Config>()> Config;
    /// The project code and object id written into the block.
    std::function<std::pair<int64_t, int32_t>()> Identity;
    korvex::agent::data::PackSink* Sink = nullptr;
    /// Waits ms on the reader thread; false when the thread is stopping.
    std::function<bool(korvex::baselib::util::sync::LoopThread&, int64_t ms)> Wait;
  };
  static Hooks DefaultHooks();

  /// The transaction counters summed over the passes since the last process.
  struct TxCounters {
    uint64_t TpsCount = 0;
    uint64_t SatisfiedCount = 0;
    uint64_t ToleratedCount = 0;
    uint64_t ReqCount = 0;
    uint64_t RespSum = 0;
    uint64_t BasetimeCount = 0;
    uint64_t IgnoreCount = 0;
    uint64_t IgnoreRespSum = 0;
  };

  /// Creates the task; the reader starts with Start().
  explicit TaskActiveStatShm(Hooks hooks);
  /// Stops and joins the reader.
  ~TaskActiveStatShm();
  TaskActiveStatShm(const TaskActiveStatShm&) = delete;
  TaskActiveStatShm& operator=(const TaskActiveStatShm&) = delete;

  /// Starts the reader thread (loopProcessShm).
  void Start() { reader_.Start(); }

  /// One pass of the reader: attach, exchange under one hold of the semaphore, detach.
  void processShm();
  /// The counter task on the cycle's counter pack.
  void process(korvex::baselib::lang::pack::CounterPack1& p);
  /// Whether the extension's active counts are to be reset, given the agent's active
  /// transactions and the extension's sum; the first call only starts the clock.
  bool isReset(int32_t atx, int32_t astat);

  /// The last active counts read (method, httpc, sql, dbc, socket).
  std::vector<int64_t> ActiveCounts() const;
  /// The summed transaction counters not yet taken by process.
  TxCounters PendingTxCounters() const;
  /// The flag words last written (config, config1, config2).
  std::vector<uint64_t> LastConfigs() const;
  bool ResetPending() const;

 private:
  struct Avg {
    int64_t Time;
    double Tps;
    double Rtime;
  };
  void TxFields(korvex::baselib::lang::pack::CounterPack1& p, const TxCounters& tx, bool debug);
  void SendMetrics(const korvex::baselib::lang::pack::CounterPack1& p, const TxCounters& tx);

  Hooks hooks_;

  mutable std::mutex lock_;
  ShmValues copy_;                  // guarded: active counts of the last read
  TxCounters pending_;              // guarded: summed since the last process
  uint64_t LastConfig_ = 0;         // guarded
  uint64_t LastConfig1_ = 0;        // guarded
  uint64_t LastConfig2_ = 0;        // guarded
  bool isResetActiveStat_ = false;  // guarded
  int64_t LastResetTime_ = 0;       // guarded: agent clock ms of the last reset write

  // Reader thread only: shm_group as last read, and its id.
  std::string group_name_;
  std::optional<gid_t> group_;

  // Counter thread only.
  bool isStart_ = false;
  std::vector<Avg> avg30_;  // at most 6, oldest first

  korvex::baselib::util::sync::LoopThread reader_;
};

/// Creates the task and starts its reader; the counter cycle calls it once for the PHP type.
std::unique_ptr<TaskActiveStatShm> NewTaskActiveStatShm();

}  // namespace korvex::agent::counter::php
