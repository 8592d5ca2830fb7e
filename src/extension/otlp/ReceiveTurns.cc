#include "extension/otlp/ReceiveTurns.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace korvex::extension::otlp {

using korvex::baselib::util::sync::LoopThread;

ReceiveTurns::ReceiveTurns(std::chrono::milliseconds limit,
                           std::function<void(std::exception_ptr)> failed)
    : limit_(limit) {
  keeper_ = std::make_unique<LoopThread>([this](LoopThread& self) { keep(self); },
                                         LoopThread::Options::Guarded(std::move(failed)));
  keeper_->OnWake([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  keeper_->Start();
}

ReceiveTurns::~ReceiveTurns() { keeper_.reset(); }

void ReceiveTurns::Enter(uint64_t& ticket, Go go) {
  Go now;
  bool turn = false;
  {
    std::lock_guard lock(mu_);
    ticket = ++next_;
    if (closed_) {
      now = std::move(go);
    } else {
      waiting_.push_back({ticket, std::move(go)});
      turn = passLocked(now);
    }
  }
  if (now) now(turn);
}

bool ReceiveTurns::Leave(uint64_t ticket) {
  Go next;
  bool waited = false;
  {
    std::lock_guard lock(mu_);
    if (holder_ == ticket) {
      holder_ = 0;
      (void)passLocked(next);
    } else {
      const auto it = std::find_if(waiting_.begin(), waiting_.end(),
                                   [ticket](const Waiter& w) { return w.ticket == ticket; });
      if (it != waiting_.end()) {
        waiting_.erase(it);
        waited = true;
      }
    }
  }
  if (next) next(true);
  return waited;
}

void ReceiveTurns::Close() {
  std::vector<Go> refused;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The call that has the turn goes with its server: its late Leave finds nothing.
    holder_ = 0;
    for (Waiter& w : waiting_) refused.push_back(std::move(w.go));
    waiting_.clear();
  }
  for (Go& go : refused) go(false);
}

void ReceiveTurns::Open() {
  std::lock_guard lock(mu_);
  closed_ = false;
}

size_t ReceiveTurns::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

bool ReceiveTurns::passLocked(Go& next) {
  if (closed_ || holder_ != 0 || waiting_.empty()) return false;
  holder_ = waiting_.front().ticket;
  since_ = std::chrono::steady_clock::now();
  next = std::move(waiting_.front().go);
  waiting_.pop_front();
  // A keeper that watches a turn wakes at its limit and then finds this later one: only an idle
  // keeper is woken, not one per call.
  if (keeper_idle_) cv_.notify_all();
  return true;
}

void ReceiveTurns::keep(LoopThread& self) {
  Go next;
  {
    std::unique_lock lock(mu_);
    while (!self.Stopping()) {
      if (holder_ == 0) {
        keeper_idle_ = true;
        cv_.wait(lock);
        keeper_idle_ = false;
        continue;
      }
      const auto end = since_ + limit_;
      if (std::chrono::steady_clock::now() < end) {
        cv_.wait_until(lock, end);
        continue;
      }
      // Past its limit: the call goes on receiving without the turn.
      holder_ = 0;
      if (passLocked(next)) break;
    }
  }
  if (next) next(true);
}

}  // namespace korvex::extension::otlp
