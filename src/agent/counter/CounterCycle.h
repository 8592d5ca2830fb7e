#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
  };

  /// interval: _counter_interval as configured (raised to 5000 ms).
  CounterCycle(int64_t interval, korvex::baselib::lang::AppType type,
               std::vector<std::unique_ptr<Task>> tasks, Hooks hooks);
  /// Stops and joins the cycle's thread and its workers.
  ~CounterCycle();
  CounterCycle(const CounterCycle&) = delete;
  CounterCycle& operator=(const CounterCycle&) = delete;

  void Start();
  /// True once the cycle thread has ended (shutdown seen).
  bool Done() const { return thread_.Done(); }
  int64_t Interval() const { return interval_; }

 private:
  struct Job;

  void Body(korvex::baselib::util::sync::LoopThread& t);
  void WaitForSlot(korvex::baselib::util::sync::LoopThread& t);
  void Pass(int64_t slot, const korvex::agent::config::Config& conf);
  std::unique_ptr<korvex::baselib::lang::pack::CounterPack1> RunWithTimeout(
      std::unique_ptr<korvex::baselib::lang::pack::CounterPack1> p, int64_t timeout);
  // Sets ApType and runs every task no other thread is running; with a job, commits a copy of
  // the pack after each task and stops once the job is sealed.
  void RunTasks(korvex::baselib::lang::pack::CounterPack1& p, Job* job);
  // How many tasks a late worker is still running, and their names.
  std::pair<size_t, std::string> BusyTasks();
  void Shutdown();
  // Sleeps towards `boundary` of the slot clock; may end early.
  void SleepToSlot(korvex::baselib::util::sync::LoopThread& t, int64_t boundary);

  const int64_t interval_;
  const korvex::baselib::lang::AppType type_;
  const std::vector<std::unique_ptr<Task>> tasks_;
  Hooks hooks_;

  // Cycle thread only.
  bool started_ = false;
  int64_t stime_ = 0;  // start of the measuring period, clock without correction

  std::mutex busy_mu_;
  std::vector<bool> busy_;  // guarded by busy_mu_: per task, whether a thread is running it
  // Room for the late workers, the pass's own and the last pass's, which may still be leaving.
  korvex::baselib::util::sync::Workers workers_;
  korvex::baselib::util::sync::LoopThread thread_;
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
