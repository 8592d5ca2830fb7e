#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace korvex::baselib::util::sync {

/// Jobs that run once each, every one on a thread of its own, at most Limit at once: for work that
/// is not a loop (a client served until it closes). A job is guarded as a LoopThread's iteration;
/// the thread of an ended job is joined by the next Spawn or by Join.
class Workers {
 public:
  struct Options {
    /// Jobs running at once; Spawn refuses beyond it.
    size_t Limit = 0;
    /// The guard of each job: logs what it threw. Every job has one.
    std::function<void(std::exception_ptr)> Failed;
  };

  /// Raises korvex::Error without options.Failed.
  explicit Workers(Options options);
  /// Waits for every job; the owner ends them first (closes what they block on).
  ~Workers() { Join(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  /// Starts the job on a thread of its own; false, the job dropped, when Limit jobs run.
  [[nodiscard]] bool Spawn(std::function<void()> job);
  /// Jobs that have not ended.
  size_t Running() const;
  /// Waits until every job, and every job they spawn meanwhile, has ended and its thread is gone.
  /// Not from a job.
  void Join();

 private:
  struct Job {
    std::thread thread;
    bool ended = false;  // guarded by mu_
  };

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::list<Job> jobs_;  // guarded by mu_; the running ones and the ended ones not joined yet
  size_t running_ = 0;   // guarded by mu_
};

}  // namespace korvex::baselib::util::sync
