#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "baselib/util/sync/LoopThread.h"

namespace korvex::extension::otlp {

/// Calls take turns, in the order they came, to receive their message: one at a time, so that
/// gRPC holds one request being received beside those the byte budget holds, and the budget sees
/// the requests in the order they came. No call holds a thread while it waits: each is told when
/// its turn comes. A turn held longer than the limit (a slow or silent sender) is left to end on
/// its own and the next call takes its turn, so that one sender cannot stall the rest; a keeper
/// thread passes such turns on.
class ReceiveTurns {
 public:
  /// Runs once for each call that entered: with true when its turn comes, with false when the
  /// line closes before. It never runs under the line's lock.
  using Go = std::function<void(bool turn)>;

  /// failed: the keeper's guard, which logs what an iteration threw.
  ReceiveTurns(std::chrono::milliseconds limit, std::function<void(std::exception_ptr)> failed);
  /// Stops the keeper; the calls still waiting are not told.
  ~ReceiveTurns();
  ReceiveTurns(const ReceiveTurns&) = delete;
  ReceiveTurns& operator=(const ReceiveTurns&) = delete;

  /// Puts a call at the end of the line, its ticket set before go can run. A free line gives it
  /// the turn at once, and a closed one refuses it at once, both on this thread.
  void Enter(uint64_t& ticket, Go go);
  /// The call is done with its turn, or leaves the line before it: true when it was still
  /// waiting, so that go will never run for it. A turn that went on past its limit is gone
  /// already.
  bool Leave(uint64_t ticket);
  /// Refuses every waiting call and each one that enters until Open.
  void Close();
  void Open();

  /// The calls waiting for their turn.
  size_t Waiting() const;

 private:
  struct Waiter {
    uint64_t ticket;
    Go go;
  };
  // The waiting call the turn goes to now, when the line is open and the turn free; its go is
  // moved into `next`.
  bool passLocked(Go& next);
  // Passes the turns held past the limit on; the keeper's iteration.
  void keep(korvex::baselib::util::sync::LoopThread& self);

  const std::chrono::milliseconds limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;                   // the keeper waits for a turn to watch
  std::deque<Waiter> waiting_;                   // guarded by mu_, in the order the calls came
  uint64_t next_ = 0;                            // guarded by mu_
  uint64_t holder_ = 0;                          // guarded by mu_; 0 while no call has the turn
  std::chrono::steady_clock::time_point since_;  // guarded by mu_
  bool closed_ = false;                          // guarded by mu_
  bool keeper_idle_ = false;                     // guarded by mu_: the keeper waits for a turn
  // Declared last: it stops before what it reads goes.
  std::unique_ptr<korvex::baselib::util::sync::LoopThread> keeper_;
};

}  // namespace korvex::extension::otlp
