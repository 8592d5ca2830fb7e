#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <utility>
#include <vector>

#include "baselib/util/queue/RequestQueue.h"
#include "baselib/util/sync/LoopThread.h"

namespace korvex::baselib::util::queue {

/// A bounded queue and the one thread that works it off. Each step takes up to TakeMost elements
/// in queue order, waiting up to the milliseconds wait() gives (on the clock behind SystemNow()),
/// and hands them to work(), with none when the wait ended empty. Producers put into Queue
/// themselves, so that its policy shows where they do. A wait also ends at every Wake() of the
/// thread: a stop, and a configuration reload, which wakes every loop thread, so that work that
/// reads the configuration sees a reload at once. The wait's condition reads no configuration: it
/// runs under the queue's lock, and a reload wakes the queue under the configuration's. What a
/// step takes while the thread stops is not worked, nor is what the queue still holds: the exit
/// action may take both (TakeLeft), or they are dropped.
///
/// A class deriving from it stops and joins the thread in its own destructor, before the members
/// its work uses are gone.
template <Nullable T>
class QueueWorker {
 public:
  struct Options {
    /// Of the queue; 0 or less leaves it unbounded.
    int64_t Capacity = 0;
    size_t TakeMost = 1;
    /// How long a take watches the emptied queue after a large take (RequestQueue::SetTakeSpin).
    int64_t TakeSpinMicros = 0;
    /// The thread's stop condition, the guard of each step and the thread's last line.
    sync::LoopThread::Options Loop;
  };
  /// The longest wait of the thread's next take.
  using Wait = std::function<int64_t()>;
  /// The elements one step took within `wait` ms, in queue order; it may move them out.
  using Work = std::function<void(std::vector<T>& taken, int64_t wait)>;

  QueueWorker(Options options, Wait wait, Work work)
      : Queue(options.Capacity),
        take_most_(options.TakeMost < 1 ? 1 : options.TakeMost),
        wait_(std::move(wait)),
        work_(std::move(work)),
        failed_(options.Loop.Failed),
        loop_([this](sync::LoopThread&) { RunStep(wait_()); }, std::move(options.Loop)) {
    Queue.SetTakeSpin(options.TakeSpinMicros);
    loop_.OnWake([this] { Queue.Notify(); });
  }
  ~QueueWorker() {
    Stop();
    Join();
  }
  QueueWorker(const QueueWorker&) = delete;
  QueueWorker& operator=(const QueueWorker&) = delete;

  /// Starts the thread: steps until its stop condition holds or Stop(). A second call does
  /// nothing.
  void Start() {
    started_.store(true);
    loop_.Start();
  }
  /// Ends the thread after its current step; does not block.
  void Stop() { loop_.Stop(); }
  void Join() { loop_.Join(); }
  /// True from Start() until the thread has left its loop.
  bool Running() const { return started_.load() && !loop_.Done(); }
  /// True once Stop() was called or the stop condition holds: for work that waits on its own.
  bool Stopping() const { return loop_.Stopping(); }
  /// One step on the caller's thread, while the thread does not run: the elements a take within
  /// wait ms brings go to work(), guarded as on the thread.
  void Step(int64_t wait) {
    try {
      RunStep(wait);
    } catch (...) {
      if (failed_) failed_(std::current_exception());
    }
  }

  /// In the exit action (or while the thread does not run): closes the queue, so that later puts
  /// are refused, and appends to out what the last step took as the thread stopped, then what the
  /// queue holds, in queue order.
  void TakeLeft(std::vector<T>& out) {
    Queue.Close();
    std::move(taken_.begin(), taken_.end(), std::back_inserter(out));
    taken_.clear();
    (void)Queue.TakeBatchTimeout(out, SIZE_MAX, 0, [] { return true; });
  }

  RequestQueue<T> Queue;

 private:
  void RunStep(int64_t wait) {
    taken_.clear();
    (void)Queue.TakeBatchTimeout(taken_, take_most_, wait,
                                 [this] { return loop_.Wakes() != seen_wakes_; });
    // Noted before the work reads the configuration: a reload after this ends the next wait.
    seen_wakes_ = loop_.Wakes();
    if (loop_.Stopping()) return;  // kept for TakeLeft
    try {
      work_(taken_, wait);
    } catch (...) {
      // Worked or lost with the failure: never left for TakeLeft.
      taken_.clear();
      throw;
    }
    // Let go here, on the thread that worked them, rather than at the next take.
    taken_.clear();
  }

  const size_t take_most_;
  const Wait wait_;
  const Work work_;
  const std::function<void(std::exception_ptr)> failed_;
  std::vector<T> taken_;     // the step's, on the thread alone
  uint64_t seen_wakes_ = 0;  // the thread's Wakes() when its last take ended
  std::atomic<bool> started_{false};
  sync::LoopThread loop_;  // last: ends before what it uses goes
};

}  // namespace korvex::baselib::util::queue
