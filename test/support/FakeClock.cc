/*
 * A manually driven clock whose time, sleep log and read counts live in one shared Source,
 * installed as the process-wide time source while the FakeClock exists. Code under test reaches
 * the Source through dateutil, and the test reaches it through FakeClock's forwarding methods. A
 * sleeper logs its request and waits on a condition variable until the time is moved far enough or
 * the clock is closed. The same condition variable tells a waiting test that a sleep has begun, so
 * a test can wait for the sleeper first and move the time afterwards.
 */
#include "test/support/FakeClock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "baselib/util/dateutil/dateutil.h"

namespace korvex::test::support {

namespace dateutil = korvex::baselib::util::dateutil;

// The clock's state, shared by the clock and by every thread inside one of its calls.
class FakeClock::Source final : public dateutil::TimeSource {
 public:
  explicit Source(int64_t start_millis) : now_(start_millis) {}

  int64_t NowMillis() noexcept override {
    reads_.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(reads_mu_);
      ++reads_of_[std::this_thread::get_id()];
    }
    return now_.load(std::memory_order_acquire);
  }

  void SleepMillis(int64_t ms) override {
    std::unique_lock lock(mu_);
    Record(ms);
    // The wake-up time is fixed here: 100 ms asked for at 1000 wakes at 1100, so an advance of 99
    // leaves the thread asleep and one more ends it.
    WaitLocked(lock, dateutil::detail::WrapAdd(now_.load(std::memory_order_relaxed), ms));
  }

  void SleepUntil(int64_t millis) {
    std::unique_lock lock(mu_);
    // A time already passed is logged as a sleep of 0: at 1200, a target of 1100 adds 0, not -100.
    Record(std::max<int64_t>(0, millis - now_.load(std::memory_order_relaxed)));
    WaitLocked(lock, millis);
  }

  void SleepUntil(int64_t millis, const std::function<bool()>& interrupted) override {
    std::unique_lock lock(mu_);
    Record(std::max<int64_t>(0, millis - now_.load(std::memory_order_relaxed)));
    cv_.notify_all();
    // The predicate is not asked at all when the time has already come or the clock is closed.
    while (!closed_ && now_.load(std::memory_order_relaxed) < millis) {
      // The predicate may take other locks: read it without this one.
      lock.unlock();
      const bool stop = interrupted();
      lock.lock();
      if (stop) return;
      // Nothing notifies cv_ when the predicate turns true, so it is polled. The short wait also
      // picks up an advance made while the lock was released.
      cv_.wait_for(lock, std::chrono::milliseconds(1));
    }
  }

  void Set(int64_t millis) {
    std::lock_guard lock(mu_);
    // Stored under mu_ although atomic: otherwise the change and its notification could fall
    // between a sleeper's check and its wait, and be missed.
    now_.store(millis, std::memory_order_release);
    cv_.notify_all();
  }

  void Advance(int64_t millis) {
    std::lock_guard lock(mu_);
    now_.store(dateutil::detail::WrapAdd(now_.load(std::memory_order_relaxed), millis),
               std::memory_order_release);
    cv_.notify_all();
  }

  // Ends every sleep, now and later.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Finished sleeps stay in the log, so the count never falls and a sleep that is already over
  // still satisfies the wait.
  bool WaitForSleeps(size_t count, std::chrono::milliseconds real_timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, real_timeout, [&] { return sleeps_.size() >= count; });
  }

  std::vector<int64_t> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

  bool WaitForSleepsOf(std::thread::id thread, size_t count,
                       std::chrono::milliseconds real_timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, real_timeout, [&] { return CountOf(thread) >= count; });
  }

  std::vector<int64_t> SleepsOf(std::thread::id thread) {
    std::lock_guard lock(mu_);
    std::vector<int64_t> out;
    for (size_t i = 0; i < sleeps_.size(); ++i) {
      if (sleepers_[i] == thread) out.push_back(sleeps_[i]);
    }
    return out;
  }

  bool WaitForReads(uint64_t count, std::chrono::milliseconds real_timeout) {
    // Reads take no lock, so they notify no one: look every real millisecond.
    const auto deadline = std::chrono::steady_clock::now() + real_timeout;
    while (reads_.load(std::memory_order_relaxed) < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  uint64_t ReadsOf(std::thread::id thread) {
    std::lock_guard lock(reads_mu_);
    const auto it = reads_of_.find(thread);
    // A thread that has not read the time counts as 0, and asking adds no entry.
    return it == reads_of_.end() ? 0 : it->second;
  }

 private:
  // mu_ held.
  void Record(int64_t ms) {
    // Both vectors grow together under one lock, so the same index names a sleep and its thread.
    sleeps_.push_back(ms);
    sleepers_.push_back(std::this_thread::get_id());
  }

  size_t CountOf(std::thread::id thread) const {
    return static_cast<size_t>(std::count(sleepers_.begin(), sleepers_.end(), thread));
  }

  // Records nothing; mu_ held.
  void WaitLocked(std::unique_lock<std::mutex>& lock, int64_t wake) {
    // Wakes tests waiting for the sleep just recorded, hence after Record().
    cv_.notify_all();
    // Bounded real-time waits only so that a lost test never parks a thread without a wake-up
    // check.
    while (!closed_ && now_.load(std::memory_order_relaxed) < wake) {
      cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
  }

  std::atomic<int64_t> now_;
  std::atomic<uint64_t> reads_{0};
  // Apart from mu_, so reading the time does not contend with sleepers or with moving the clock.
  std::mutex reads_mu_;
  std::unordered_map<std::thread::id, uint64_t> reads_of_;  // guarded by reads_mu_
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;                    // guarded by mu_
  std::vector<int64_t> sleeps_;            // guarded by mu_
  std::vector<std::thread::id> sleepers_;  // beside sleeps_
};

// source_ is declared before previous_, so it exists by the time it is installed.
FakeClock::FakeClock(int64_t start_millis)
    : source_(std::make_shared<Source>(start_millis)),
      previous_(dateutil::SetTimeSource(source_)) {}

// Puts back the source found at construction, so nested clocks must end in reverse order.
FakeClock::~FakeClock() {
  (void)dateutil::SetTimeSource(std::move(previous_));
  // Closed only after the previous source is back: a thread woken here that sleeps again through
  // dateutil then uses that source, not the closed clock, where sleeps return at once.
  source_->Close();
}

int64_t FakeClock::NowMillis() noexcept { return source_->NowMillis(); }
// Called directly, a sleep of 0 is logged too and returns at once.
void FakeClock::SleepMillis(int64_t ms) { source_->SleepMillis(ms); }
void FakeClock::SleepUntil(int64_t millis) { source_->SleepUntil(millis); }
void FakeClock::Set(int64_t millis) { source_->Set(millis); }
void FakeClock::Advance(int64_t millis) { source_->Advance(millis); }

bool FakeClock::WaitForSleeps(size_t count, std::chrono::milliseconds real_timeout) {
  return source_->WaitForSleeps(count, real_timeout);
}

std::vector<int64_t> FakeClock::Sleeps() { return source_->Sleeps(); }

bool FakeClock::WaitForSleepsOf(std::thread::id thread, size_t count,
                                std::chrono::milliseconds real_timeout) {
  return source_->WaitForSleepsOf(thread, count, real_timeout);
}

std::vector<int64_t> FakeClock::SleepsOf(std::thread::id thread) {
  return source_->SleepsOf(thread);
}

bool FakeClock::WaitForReads(uint64_t count, std::chrono::milliseconds real_timeout) {
  return source_->WaitForReads(count, real_timeout);
}

uint64_t FakeClock::ReadsOf(std::thread::id thread) { return source_->ReadsOf(thread); }

bool FakeClock::WaitForReadsOf(std::thread::id thread, uint64_t count,
                               std::chrono::milliseconds real_timeout) {
  const auto deadline = std::chrono::steady_clock::now() + real_timeout;
  // Tested before the deadline, so a count already reached succeeds even with a zero time-out.
  while (ReadsOf(thread) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace korvex::test::support
