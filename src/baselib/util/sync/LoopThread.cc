#include "baselib/util/sync/LoopThread.h"

#include <algorithm>
#include <utility>

#include "error/Error.h"

namespace korvex::baselib::util::sync {
namespace {

// Started loop threads, for WakeAll. Never destroyed: threads may leave during exit. mu is held
// only for the lists, never while a thread is woken: wake actions take other locks, and a
// thread holding one of those may be starting a loop thread.
struct Registry {
  std::mutex mu;
  std::condition_variable unpinned;
  std::vector<LoopThread*> threads;  // guarded by mu
  std::vector<LoopThread*> pinned;   // guarded by mu: being woken, once per WakeAll in progress
};

Registry& GetRegistry() {
  static Registry* const r = new Registry();
  return *r;
}

thread_local LoopThread* current = nullptr;

}  // namespace

LoopThread::LoopThread(Body body, Options options, bool once)
    : body_(std::move(body)), options_(std::move(options)), once_(once) {
  if (!options_.Failed) throw Error("a thread needs a guard for what its body throws");
}

LoopThread::~LoopThread() {
  {
    // Out of WakeAll's reach first: what the wake actions name may already be gone.
    std::lock_guard lock(start_mu_);
    if (registered_) {
      Registry& r = GetRegistry();
      std::unique_lock rl(r.mu);
      std::erase(r.threads, this);
      r.unpinned.wait(rl, [&] { return std::ranges::find(r.pinned, this) == r.pinned.end(); });
      registered_ = false;
    }
  }
  Stop();
  Join();
}

bool LoopThread::Start() {
  std::lock_guard lock(start_mu_);
  if (thread_.joinable() || done_.load()) return false;
  if (!registered_) {
    Registry& r = GetRegistry();
    std::lock_guard rl(r.mu);
    r.threads.push_back(this);
    registered_ = true;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void LoopThread::Stop() {
  stop_requested_.store(true);
  Wake();
}

void LoopThread::Join() {
  std::thread t;
  {
    std::lock_guard lock(start_mu_);
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    t = std::move(thread_);
  }
  t.join();
}

bool LoopThread::Stopping() const {
  if (stop_requested_.load()) return true;
  return ConditionHolds();
}

bool LoopThread::ConditionHolds() const noexcept {
  if (!options_.Stop) return false;
  try {
    return options_.Stop();
  } catch (...) {
    Report(std::current_exception());
    return false;
  }
}

bool LoopThread::Wait(std::chrono::milliseconds d) {
  return WaitUntil(std::chrono::steady_clock::now() + d);
}

bool LoopThread::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return WaitLocked(lock, deadline, false, wakes_);
}

uint64_t LoopThread::Wakes() const {
  std::lock_guard lock(mu_);
  return wakes_;
}

bool LoopThread::WaitUntilWoken(std::chrono::system_clock::time_point deadline, uint64_t seen) {
  std::unique_lock lock(mu_);
  return WaitLocked(lock, deadline, true, seen);
}

template <class TimePoint>
bool LoopThread::WaitLocked(std::unique_lock<std::mutex>& lock, TimePoint deadline,
                            bool end_on_wake, uint64_t seen) {
  for (;;) {
    if (stop_requested_.load()) return false;
    const bool woken = end_on_wake && wakes_ != seen;
    if (!woken) {
      seen = wakes_;
      if (!cv_.wait_until(lock, deadline,
                          [&] { return stop_requested_.load() || wakes_ != seen; })) {
        return true;
      }
      if (stop_requested_.load()) return false;
    }
    // Woken to look at the condition; it is read without the lock, since it may take others.
    lock.unlock();
    const bool stop = ConditionHolds();
    lock.lock();
    if (stop) return false;
    if (end_on_wake) return true;
  }
}

void LoopThread::Wake() {
  bool done;
  {
    std::lock_guard lock(mu_);
    ++wakes_;
    // A thread that has left its loop waits on nothing, and what its actions name (a queue of a
    // service reset since) need not outlive it: a stop from its owner's destructor, or a
    // reload's WakeAll, must not reach it. Otherwise it is not done before these actions are.
    done = done_.load();
    if (!done) ++waking_;
  }
  cv_.notify_all();
  if (done) return;
  for (const auto& action : wake_actions_) {
    try {
      action();
    } catch (...) {
      Report(std::current_exception());
    }
  }
  bool last;
  {
    std::lock_guard lock(mu_);
    last = --waking_ == 0;
  }
  if (last) cv_.notify_all();
}

void LoopThread::OnWake(std::function<void()> action) {
  wake_actions_.push_back(std::move(action));
}

void LoopThread::WakeAll() {
  Registry& r = GetRegistry();
  std::vector<LoopThread*> threads;
  {
    std::lock_guard lock(r.mu);
    threads = r.threads;
    r.pinned.insert(r.pinned.end(), threads.begin(), threads.end());
  }
  for (LoopThread* t : threads) t->Wake();
  {
    std::lock_guard lock(r.mu);
    for (LoopThread* t : threads) r.pinned.erase(std::ranges::find(r.pinned, t));
  }
  r.unpinned.notify_all();
}

LoopThread* LoopThread::Current() { return current; }

void LoopThread::Run() {
  current = this;
  while (!Stopping()) {
    try {
      body_(*this);
    } catch (...) {
      Report(std::current_exception());
    }
    if (once_) break;
  }
  if (options_.OnExit) {
    try {
      options_.OnExit();
    } catch (...) {
      Report(std::current_exception());
    }
  }
  // Whoever sees the thread done may reset what the actions of a wake under way name.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return waking_ == 0; });
  done_.store(true);
}

void LoopThread::Report(std::exception_ptr e) const noexcept {
  try {
    options_.Failed(std::move(e));
  } catch (...) {
    // The guard itself failed; nothing is left to tell.
  }
}

}  // namespace korvex::baselib::util::sync
