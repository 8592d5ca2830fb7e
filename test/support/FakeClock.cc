#include "test/support/FakeClock.h"

#include <algorithm>

#include "baselib/util/dateutil/dateutil.h"

namespace korvex::test::support {

FakeClock::FakeClock(int64_t start_millis) : now_(start_millis) {
  previous_ = korvex::baselib::util::dateutil::SetTimeSource(this);
}

FakeClock::~FakeClock() { korvex::baselib::util::dateutil::SetTimeSource(previous_); }

int64_t FakeClock::NowMillis() noexcept {
  reads_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(reads_mu_);
    ++reads_of_[std::this_thread::get_id()];
  }
  return now_.load(std::memory_order_acquire);
}

void FakeClock::SleepMillis(int64_t ms) {
  std::unique_lock lock(mu_);
  Record(ms);
  WaitLocked(lock, korvex::baselib::util::dateutil::detail::WrapAdd(
                       now_.load(std::memory_order_relaxed), ms));
}

void FakeClock::SleepUntil(int64_t millis) {
  std::unique_lock lock(mu_);
  Record(std::max<int64_t>(0, millis - now_.load(std::memory_order_relaxed)));
  WaitLocked(lock, millis);
}

void FakeClock::SleepUntil(int64_t millis, const std::function<bool()>& interrupted) {
  std::unique_lock lock(mu_);
  Record(std::max<int64_t>(0, millis - now_.load(std::memory_order_relaxed)));
  cv_.notify_all();
  while (now_.load(std::memory_order_relaxed) < millis) {
    // The predicate may take other locks: read it without this one.
    lock.unlock();
    const bool stop = interrupted();
    lock.lock();
    if (stop) return;
    cv_.wait_for(lock, std::chrono::milliseconds(1));
  }
}

void FakeClock::Record(int64_t ms) {
  sleeps_.push_back(ms);
  sleepers_.push_back(std::this_thread::get_id());
}

size_t FakeClock::CountOf(std::thread::id thread) const {
  return static_cast<size_t>(std::count(sleepers_.begin(), sleepers_.end(), thread));
}

void FakeClock::WaitLocked(std::unique_lock<std::mutex>& lock, int64_t wake) {
  cv_.notify_all();
  // Bounded real-time waits only so that a lost test never parks a thread without a wake-up check.
  while (now_.load(std::memory_order_relaxed) < wake) {
    cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void FakeClock::Set(int64_t millis) {
  std::lock_guard lock(mu_);
  now_.store(millis, std::memory_order_release);
  cv_.notify_all();
}

void FakeClock::Advance(int64_t millis) {
  std::lock_guard lock(mu_);
  now_.store(korvex::baselib::util::dateutil::detail::WrapAdd(now_.load(std::memory_order_relaxed),
                                                              millis),
             std::memory_order_release);
  cv_.notify_all();
}

bool FakeClock::WaitForSleeps(size_t count, std::chrono::milliseconds real_timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, real_timeout, [&] { return sleeps_.size() >= count; });
}

std::vector<int64_t> FakeClock::Sleeps() {
  std::lock_guard lock(mu_);
  return sleeps_;
}

bool FakeClock::WaitForSleepsOf(std::thread::id thread, size_t count,
                                std::chrono::milliseconds real_timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, real_timeout, [&] { return CountOf(thread) >= count; });
}

std::vector<int64_t> FakeClock::SleepsOf(std::thread::id thread) {
  std::lock_guard lock(mu_);
  std::vector<int64_t> out;
  for (size_t i = 0; i < sleeps_.size(); ++i) {
    if (sleepers_[i] == thread) out.push_back(sleeps_[i]);
  }
  return out;
}

bool FakeClock::WaitForReads(uint64_t count, std::chrono::milliseconds real_timeout) {
  // Reads take no lock, so they notify no one: look every real millisecond.
  const auto deadline = std::chrono::steady_clock::now() + real_timeout;
  while (reads_.load(std::memory_order_relaxed) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

uint64_t FakeClock::ReadsOf(std::thread::id thread) {
  std::lock_guard lock(reads_mu_);
  const auto it = reads_of_.find(thread);
  return it == reads_of_.end() ? 0 : it->second;
}

bool FakeClock::WaitForReadsOf(std::thread::id thread, uint64_t count,
                               std::chrono::milliseconds real_timeout) {
  const auto deadline = std::chrono::steady_clock::now() + real_timeout;
  while (ReadsOf(thread) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace korvex::test::support
