#include "extension/otlp/ReceiveTurns.h"

#include <algorithm>
#include <utility>

namespace korvex::extension::otlp {

using korvex::baselib::util::sync::LoopThread;

ReceiveTurns::ReceiveTurns(Options o) : o_(std::move(o)) {
  keeper_ = std::make_unique<LoopThread>([this](LoopThread& self) { keep(self); },
                                         LoopThread::Options::Guarded(o_.Failed));
  keeper_->OnWake([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  keeper_->Start();
}

ReceiveTurns::~ReceiveTurns() { keeper_.reset(); }

void ReceiveTurns::Run(Calls& calls) {
  for (auto& [go, told] : calls) go(told);
  calls.clear();
}

void ReceiveTurns::Enter(uint64_t& ticket, const std::string& connection, Go go) {
  Calls calls;
  {
    std::lock_guard lock(mu_);
    ticket = ++next_;
    if (closed_) {
      calls.emplace_back(std::move(go), Told::kClosed);
    } else {
      Connection& c = connections_[connection];
      if (c.waiting.empty()) {
        rotation_.push_back(connection);
        c.since = Clock::now();
      }
      c.waiting.push_back({ticket, std::move(go), Clock::now()});
      waiting_.emplace(ticket, connection);
      passLocked(calls);
      if (!waiting_.empty()) {
        // A slow connection's turn goes at once to a call of another; others once their patience
        // is over, which the keeper watches from now on. Otherwise it wakes only at the calls'
        // limits, none of them later than this one's.
        if (takeLocked(Clock::now(), calls)) passLocked(calls);
        if (!keeper_watches_) cv_.notify_all();
      }
    }
  }
  Run(calls);
}

bool ReceiveTurns::Leave(uint64_t ticket, bool delivered) {
  Calls calls;
  bool waited = false;
  {
    std::lock_guard lock(mu_);
    const auto h = std::find_if(holders_.begin(), holders_.end(),
                                [ticket](const Holder& x) { return x.ticket == ticket; });
    if (h != holders_.end()) {
      const std::string key = std::move(h->connection);
      const Clock::time_point since = h->since;
      holders_.erase(h);
      Connection& c = connections_[key];
      c.holding--;
      if (delivered) {
        c.slow = false;
        delivered_ = Clock::now();
        recent_[recent_at_++ % recent_.size()] = delivered_ - since;
      }
      dropIfIdleLocked(key);
      passLocked(calls);
    } else if (const auto w = waiting_.find(ticket); w != waiting_.end()) {
      const std::string key = std::move(w->second);
      waiting_.erase(w);
      Connection& c = connections_[key];
      std::erase_if(c.waiting, [ticket](const Waiter& x) { return x.ticket == ticket; });
      if (c.waiting.empty()) std::erase(rotation_, key);
      dropIfIdleLocked(key);
      waited = true;
    }
  }
  Run(calls);
  return waited;
}

void ReceiveTurns::Close() {
  Calls calls;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [key, c] : connections_) {
      for (Waiter& w : c.waiting) calls.emplace_back(std::move(w.go), Told::kClosed);
    }
    for (Holder& h : holders_) calls.emplace_back(std::move(h.go), Told::kClosed);
    connections_.clear();
    rotation_.clear();
    waiting_.clear();
    holders_.clear();
  }
  Run(calls);
}

void ReceiveTurns::Open() {
  std::lock_guard lock(mu_);
  closed_ = false;
}

size_t ReceiveTurns::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

ReceiveTurns::Connection* ReceiveTurns::nextLocked(std::string* key) {
  // A connection that holds no turn before one that does, one not slow before a slow one, each
  // kind in rotation; but every other turn that goes to a connection holding none and not slow
  // goes to the one that began to wait last, so that a client behind a crowd of silent connections
  // does not wait for each of theirs to be taken, while the one waiting longest is never starved.
  const auto rank = [this](const std::string& k) {
    const Connection& c = connections_[k];
    return (c.holding > 0 ? 2 : 0) + (c.slow ? 1 : 0);
  };
  auto best = rotation_.end();
  for (auto it = rotation_.begin(); it != rotation_.end(); ++it) {
    if (best == rotation_.end() || rank(*it) < rank(*best)) best = it;
    if (rank(*best) == 0) break;
  }
  if (best == rotation_.end()) return nullptr;
  if (rank(*best) == 0 && (newest_next_ = !newest_next_)) {
    for (auto it = best; it != rotation_.end(); ++it) {
      if (rank(*it) == 0 && connections_[*it].since > connections_[*best].since) best = it;
    }
  }
  *key = std::move(*best);
  rotation_.erase(best);
  return &connections_[*key];
}

void ReceiveTurns::passLocked(Calls& calls) {
  std::string key;
  while (holders_.size() < o_.Slots) {
    Connection* c = nextLocked(&key);
    if (c == nullptr) return;
    Waiter w = std::move(c->waiting.front());
    c->waiting.pop_front();
    waiting_.erase(w.ticket);
    c->holding++;
    // Behind the others that wait.
    if (!c->waiting.empty()) rotation_.push_back(key);
    holders_.push_back({w.ticket, key, w.go, w.entered, Clock::now()});
    calls.emplace_back(std::move(w.go), Told::kTurn);
  }
}

bool ReceiveTurns::takeLocked(Clock::time_point now, Calls& calls) {
  if (waiting_.empty() || holders_.size() < o_.Slots) return false;
  // Turns are taken for connections that hold none, which the turn then goes to: whether one
  // waits that is not slow (`fresh`), or any.
  const auto waits = [this](bool fresh) {
    return std::any_of(rotation_.begin(), rotation_.end(), [&](const std::string& k) {
      const Connection& c = connections_[k];
      return c.holding == 0 && !(fresh && c.slow);
    });
  };
  const bool fresh = waits(true);
  const bool any = fresh || waits(false);
  if (!any) return false;
  // One not slow takes the turn of a slow connection at once, and any held past its patience
  // while no message has come for as long (turns that go on being delivered free themselves); a
  // slow one only a slow one's, past its patience. The oldest turn first.
  const Clock::duration patience = patienceLocked();
  const bool stalled = now - delivered_ >= patience;
  const auto h = std::find_if(holders_.begin(), holders_.end(), [&](const Holder& x) {
    const bool slow = connections_[x.connection].slow;
    const bool patient = stalled && now - x.since >= patience;
    return fresh ? slow || patient : slow && patient;
  });
  if (h == holders_.end()) return false;
  Holder taken = std::move(*h);
  holders_.erase(h);
  Connection& c = connections_[taken.connection];
  c.holding--;
  c.slow = true;
  dropIfIdleLocked(taken.connection);
  calls.emplace_back(std::move(taken.go), Told::kTaken);
  // The turn goes to the connection that began to wait last: most likely the one it was taken
  // for, not another of a crowd that came before it.
  newest_next_ = false;
  return true;
}

ReceiveTurns::Clock::duration ReceiveTurns::patienceLocked() const {
  // Twice what the slowest of the last messages took to come and be checked, so that what they
  // take on this machine, busy or slow, is not taken for silence; within half the limit.
  const Clock::duration slowest = *std::max_element(recent_.begin(), recent_.end());
  return std::clamp<Clock::duration>(2 * slowest, o_.Patience, o_.Limit / 2);
}

void ReceiveTurns::dropIfIdleLocked(const std::string& key) {
  const auto it = connections_.find(key);
  if (it != connections_.end() && it->second.waiting.empty() && it->second.holding == 0) {
    connections_.erase(it);
  }
}

void ReceiveTurns::keep(LoopThread& self) {
  Calls calls;
  {
    std::unique_lock lock(mu_);
    while (!self.Stopping()) {
      const auto now = Clock::now();
      // With no call to watch, a look once a limit: a call that enters meanwhile reaches its
      // limit no sooner than that.
      auto until = now + o_.Limit;
      for (auto it = holders_.begin(); it != holders_.end();) {
        if (now - it->entered < o_.Limit) {
          until = std::min(until, it->entered + o_.Limit);
          ++it;
          continue;
        }
        Connection& c = connections_[it->connection];
        c.holding--;
        c.slow = true;
        calls.emplace_back(std::move(it->go), Told::kLate);
        const std::string key = std::move(it->connection);
        it = holders_.erase(it);
        dropIfIdleLocked(key);
      }
      for (auto it = connections_.begin(); it != connections_.end();) {
        Connection& c = it->second;
        while (!c.waiting.empty() && now - c.waiting.front().entered >= o_.Limit) {
          waiting_.erase(c.waiting.front().ticket);
          calls.emplace_back(std::move(c.waiting.front().go), Told::kLate);
          c.waiting.pop_front();
        }
        if (!c.waiting.empty()) until = std::min(until, c.waiting.front().entered + o_.Limit);
        if (c.waiting.empty()) std::erase(rotation_, it->first);
        it = c.waiting.empty() && c.holding == 0 ? connections_.erase(it) : std::next(it);
      }
      while (takeLocked(now, calls)) {
      }
      passLocked(calls);
      if (!calls.empty()) break;
      // Turns that may be taken once their patience is over.
      keeper_watches_ = !waiting_.empty() && holders_.size() >= o_.Slots;
      if (keeper_watches_) {
        const Clock::duration patience = patienceLocked();
        for (const Holder& h : holders_) {
          until = std::min(until, std::max(h.since, delivered_) + patience);
        }
      }
      cv_.wait_until(lock, until);
      keeper_watches_ = false;
    }
  }
  Run(calls);
}

}  // namespace korvex::extension::otlp
