#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/config/Config.h"
#include "agent/counter/Task.h"
#include "agent/data/PackSink.h"
#include "baselib/lang/AppType.h"
#include "baselib/lang/pack/CounterPack1.h"
#include "baselib/util/sync/LoopThread.h"
#include "baselib/util/sync/Workers.h"

namespace korvex::agent::counter {

/// The counter cycle: once per interval slot of the agent clock with the server-time correction,
/// a counter pack filled by the task list and sent; the measured period (CollectIntervalMs) is
/// taken on the clock without the correction. No pack goes out before the agent knows its
/// project code and object id.
///
/// With counter_timeout set every pass runs the tasks on a thread of its own and the cycle waits
/// at most that long. A late task never writes into the pack being sent: the worker copies the
/// pack after each finished task, and at the time-out the cycle seals the job and sends the last
/// copy; the late task finishes on its own and the tasks after it are left for the next cycle.
/// Until it returns, later passes run every other task and skip it. While kMaxLateWorkers
/// workers are held by tasks that have not returned, no thread is made: the pass is skipped and
/// its period goes on into the next pack.
///
/// Without a time-out the pass runs on the thread that waits for the slots, the runner, at no
/// cost beyond the tasks'. A watcher that wakes about once a minute leaves a pass that has not
/// ended after Hooks::PassLimit to its task (KX300-02 naming it) and makes a new runner, which
/// goes on from the next slot as the passes after a time-out do. The pack of that pass is not
/// sent (the task may still write into it), and the runner left behind ends once its task
/// returns; it counts among the kMaxLateWorkers.
class CounterCycle {
 public:
  static constexpr size_t kMaxLateWorkers = 3;

  struct Hooks {
    korvex::agent::data::PackSink* Sink = nullptr;
    /// The project code and object id.
    std::function<std::pair<int64_t, int32_t>()> Identity;
    /// After every send: the parameter-hiding key is reloaded.
    std::function<void()> AfterSend;
    /// At shutdown, after the KX211-03 line: the meters the cycle drains are cleared.
    std::function<void()> ClearMeters;
    /// Sleeps ms of the slot clock; none: the thread's own wait, which a stop or a new
    /// correction of the slot clock ends at once.
    std::function<void(int64_t)> Sleep;
    /// How long a pass without a time-out may run before it is left to its task.
    std::chrono::milliseconds PassLimit = std::chrono::minutes(1);
  };

  /// interval: _counter_interval as configured (raised to 5000 ms).
  CounterCycle(int64_t interval, korvex::baselib::lang::AppType type,
               std::vector<std::unique_ptr<Task>> tasks, Hooks hooks);
  /// Stops and joins the cycle's thread and its workers.
  ~CounterCycle();
  CounterCycle(const CounterCycle&) = delete;
  CounterCycle& operator=(const CounterCycle&) = delete;

  void Start();
  /// True once the cycle has ended (shutdown seen).
  bool Done() const;
  int64_t Interval() const { return interval_; }

 private:
  struct Job;
  struct Runner;
  // The pass a runner runs without a time-out.
  struct InlinePass {
    int64_t slot = 0;
    std::chrono::steady_clock::time_point start;
    size_t task = 0;  // the task it runs
  };

  // Makes a runner and starts it. Under run_mu_.
  void StartRunnerLocked();
  void Body(Runner& r);
  // The watcher's step: leaves a hung inline pass to its task, then sleeps until the running
  // pass reaches the limit or for the limit.
  void Watch(korvex::baselib::util::sync::LoopThread& w);
  void WaitForSlot(korvex::baselib::util::sync::LoopThread& t);
  void Pass(int64_t slot, const korvex::agent::config::Config& conf, Runner& r);
  std::unique_ptr<korvex::baselib::lang::pack::CounterPack1> RunWithTimeout(
      std::unique_ptr<korvex::baselib::lang::pack::CounterPack1> p, int64_t timeout,
      korvex::baselib::util::sync::LoopThread& t);
  // Sets ApType and runs every task no other thread is running; with a job, commits a copy of
  // the pack after each task and stops once the job is sealed; with a runner, notes the task it
  // runs and stops once the runner is left behind.
  void RunTasks(korvex::baselib::lang::pack::CounterPack1& p, Job* job, Runner* r);
  // How many tasks a late worker or a runner left behind is still running, and their names.
  std::pair<size_t, std::string> BusyTasks();
  void Shutdown();
  // Sleeps towards `boundary` of the slot clock; may end early.
  void SleepToSlot(korvex::baselib::util::sync::LoopThread& t, int64_t boundary);

  const int64_t interval_;
  const korvex::baselib::lang::AppType type_;
  const std::vector<std::unique_ptr<Task>> tasks_;
  Hooks hooks_;

  // The current runner only; a new runner follows the one it replaces.
  bool started_ = false;
  int64_t stime_ = 0;  // start of the measuring period, clock without correction

  std::mutex busy_mu_;
  std::vector<bool> busy_;  // guarded by busy_mu_: per task, whether a thread is running it
  // Room for the late workers, the pass's own and the last pass's, which may still be leaving.
  korvex::baselib::util::sync::Workers workers_;
  mutable std::mutex run_mu_;
  // Guarded by run_mu_: the current runner last, before it those left behind by a hung task.
  std::vector<std::unique_ptr<Runner>> runners_;
  std::optional<InlinePass> inline_;  // guarded by run_mu_: the current runner's, while it runs
  korvex::baselib::util::sync::LoopThread watch_;
};

/// The application type the tasks write: 6 for the partner types 20 to 22.
korvex::baselib::lang::AppType CounterApType(korvex::baselib::lang::AppType type);

/// Sets ApType (6 for the partner types 20 to 22) and runs every task in order on the pack.
void ExecuteTasks(korvex::baselib::lang::pack::CounterPack1& p,
                  const std::vector<std::unique_ptr<Task>>& tasks,
                  korvex::baselib::lang::AppType type);

/// A copy of the pack, every field included.
std::unique_ptr<korvex::baselib::lang::pack::CounterPack1> CopyCounterPack(
    korvex::baselib::lang::pack::CounterPack1& p);

}  // namespace korvex::agent::counter
