#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "baselib/util/sync/LoopThread.h"

namespace korvex::extension::otlp {

/// Calls take turns to receive their message, at most `slots` at once, so that what gRPC holds of
/// messages being received stays bounded. The calls waiting for a turn are lined up by
/// connection, and the connections take the free turns in rotation, those holding none first, so
/// that one connection's many calls do not stand before another's (every other such turn goes to
/// the connection that began to wait last). No call holds a thread while
/// it waits: each is told when its turn comes, and told again if its turn is taken from it.
///
/// What a silent or slow sender costs falls on its own connection: while a connection that holds
/// no turn waits, every turn is held and no message has come for the patience (`patience`, or
/// twice what the slowest of the last messages took, whichever is longer), a turn held that long
/// is taken and the call ended, and its connection is slow: it goes behind the others, and its
/// turns go at once to a connection that is not, until one of its calls brings its message. A call
/// whose message has not come `limit` after it entered is ended, waiting or receiving. A keeper
/// thread takes those turns.
class ReceiveTurns {
 public:
  enum class Told {
    kTurn,    // receive now
    kClosed,  // the line closed: end the call
    kLate,    // its message has not come within the limit: end the call
    kTaken,   // its turn was given on, the message not come within the patience: end the call
  };
  /// Runs for a call that entered: once with kTurn, kClosed or kLate while it waits; after
  /// kTurn, once more at most, with kClosed, kLate or kTaken. Never under the line's lock.
  using Go = std::function<void(Told)>;

  struct Options {
    size_t Slots = 1;
    std::chrono::milliseconds Patience{200};
    std::chrono::milliseconds Limit{10000};
    /// The keeper's guard, which logs what an iteration threw.
    std::function<void(std::exception_ptr)> Failed;
  };

  explicit ReceiveTurns(Options o);
  /// Stops the keeper; the calls still waiting are not told.
  ~ReceiveTurns();
  ReceiveTurns(const ReceiveTurns&) = delete;
  ReceiveTurns& operator=(const ReceiveTurns&) = delete;

  /// Puts a call of the connection at the end of its line, its ticket set before go can run. A
  /// free turn is given at once, and a closed line refuses at once, both on this thread.
  void Enter(uint64_t& ticket, const std::string& connection, Go go);
  /// The call is done with its turn (`delivered`: its message came), or leaves the line before
  /// it: true when it was still waiting, so that go will never run for it. A turn taken from the
  /// call is gone already.
  bool Leave(uint64_t ticket, bool delivered);
  /// Tells every call, waiting or with a turn, and refuses each one that enters until Open.
  void Close();
  void Open();

  /// The calls waiting for their turn.
  size_t Waiting() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiter {
    uint64_t ticket;
    Go go;
    Clock::time_point entered;
  };
  struct Connection {
    std::deque<Waiter> waiting;
    Clock::time_point since;  // when its calls began to wait, the first of them
    size_t holding = 0;
    // A turn of the connection was taken; cleared when one of its calls brings its message.
    bool slow = false;
  };
  struct Holder {
    uint64_t ticket;
    std::string connection;
    Go go;
    Clock::time_point entered, since;
  };
  // What runs outside the lock once a change is made.
  using Calls = std::vector<std::pair<Go, Told>>;

  // Gives the free turns to the waiting calls, the connections not slow first, each in
  // rotation.
  void passLocked(Calls& calls);
  // The waiting connection the next turn goes to, or null.
  Connection* nextLocked(std::string* key);
  // Takes a turn for a waiting connection where one may be taken: whether one was.
  bool takeLocked(Clock::time_point now, Calls& calls);
  Clock::duration patienceLocked() const;
  void dropIfIdleLocked(const std::string& key);
  // Ends the calls past their limit, takes turns held past their patience; the keeper's
  // iteration.
  void keep(korvex::baselib::util::sync::LoopThread& self);
  static void Run(Calls& calls);

  const Options o_;
  mutable std::mutex mu_;
  std::condition_variable cv_;  // the keeper waits for a change to watch
  // Guarded by mu_: the connections with calls waiting or receiving, and the order in which the
  // waiting ones take turns.
  std::unordered_map<std::string, Connection> connections_;
  std::deque<std::string> rotation_;
  std::unordered_map<uint64_t, std::string> waiting_;  // guarded by mu_: ticket to connection
  std::vector<Holder> holders_;                        // guarded by mu_, oldest turn first
  uint64_t next_ = 0;                                  // guarded by mu_
  bool newest_next_ = false;                           // guarded by mu_
  Clock::time_point delivered_;  // guarded by mu_: when a call last brought its message
  // Guarded by mu_: how long the last turns that brought their message lasted.
  std::array<Clock::duration, 16> recent_{};
  size_t recent_at_ = 0;
  bool closed_ = false;  // guarded by mu_
  // Guarded by mu_: the keeper waits for a turn's patience to end, not only for the limits.
  bool keeper_watches_ = false;
  // Declared last: it stops before what it reads goes.
  std::unique_ptr<korvex::baselib::util::sync::LoopThread> keeper_;
};

}  // namespace korvex::extension::otlp
