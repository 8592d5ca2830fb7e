#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace korvex::extension::otlp {

/// Calls take turns, in the order they came, to receive their message: one at a time, so that
/// gRPC holds one request being received beside those the byte budget holds, and the budget sees
/// the requests in the order they came. A turn held longer than the limit (a slow sender) is left
/// to end on its own and the next call takes its turn, so that one sender cannot stall the rest.
class ReceiveTurns {
 public:
  /// This call's turn until it is destroyed; empty as made by default. The turns must outlive it.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& o) noexcept
        : turns_(std::exchange(o.turns_, nullptr)), id_(std::exchange(o.id_, 0)) {}
    Turn& operator=(Turn&& o) noexcept {
      if (this != &o) {
        Leave();
        turns_ = std::exchange(o.turns_, nullptr);
        id_ = std::exchange(o.id_, 0);
      }
      return *this;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { Leave(); }

    explicit operator bool() const { return turns_ != nullptr; }
    void Leave() {
      if (turns_ != nullptr) turns_->leave(id_);
      turns_ = nullptr;
      id_ = 0;
    }

   private:
    friend class ReceiveTurns;
    Turn(ReceiveTurns* turns, uint64_t id) : turns_(turns), id_(id) {}

    ReceiveTurns* turns_ = nullptr;
    uint64_t id_ = 0;
  };

  explicit ReceiveTurns(std::chrono::milliseconds limit) : limit_(limit) {}
  ReceiveTurns(const ReceiveTurns&) = delete;
  ReceiveTurns& operator=(const ReceiveTurns&) = delete;

  /// Waits, behind the calls that came before, for this call's turn; an empty turn when `wait`
  /// passes first or once stop() holds (its stopper calls Notify).
  [[nodiscard]] Turn Take(std::chrono::milliseconds wait, const std::function<bool()>& stop) {
    const auto end = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(mu_);
    const uint64_t id = ++next_;
    waiting_.push_back(id);
    while (true) {
      const auto now = std::chrono::steady_clock::now();
      const bool first = waiting_.front() == id;
      if (first && (holder_ == 0 || now - since_ >= limit_)) {
        waiting_.pop_front();
        holder_ = id;
        since_ = now;
        // The next in line waits for this turn's limit from now on.
        cv_.notify_all();
        return {this, id};
      }
      if (now >= end || (stop && stop())) {
        std::erase(waiting_, id);
        if (first) cv_.notify_all();
        return {};
      }
      cv_.wait_until(lock, first ? std::min(end, since_ + limit_) : end);
    }
  }

  /// The calls waiting for their turn.
  size_t Waiting() const {
    std::lock_guard lock(mu_);
    return waiting_.size();
  }

  /// Wakes every waiter to look at its stop condition.
  void Notify() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

 private:
  void leave(uint64_t id) {
    std::lock_guard lock(mu_);
    // A turn past its limit may have gone to the next call already.
    if (holder_ != id) return;
    holder_ = 0;
    cv_.notify_all();
  }

  const std::chrono::milliseconds limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint64_t> waiting_;                 // guarded by mu_, in the order the calls came
  uint64_t next_ = 0;                            // guarded by mu_
  uint64_t holder_ = 0;                          // guarded by mu_; 0 while no call has the turn
  std::chrono::steady_clock::time_point since_;  // guarded by mu_
};

}  // namespace korvex::extension::otlp
