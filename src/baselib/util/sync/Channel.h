#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace korvex::baselib::util::sync {

/// A bounded blocking hand-off between threads, as a Go channel with a buffer: Send waits while
/// it is full, Receive while it is empty; both end at once when the channel is closed. After
/// Close() nothing more is taken in and receivers still get what was buffered before the end.
///
/// The waits that take a stop condition also end when it holds; it is looked at when a waiter is
/// woken, so the stopper calls Notify() (a LoopThread does so through its wake action).
template <class T>
class Channel {
 public:
  /// capacity below 1 holds one element.
  explicit Channel(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  /// Waits for room; false when the channel is or becomes closed (v is dropped).
  [[nodiscard]] bool Send(T v) {
    return Send(std::move(v), [] { return false; });
  }
  /// As Send; also false, v dropped, once stop() holds.
  template <class Stop>
  [[nodiscard]] bool Send(T v, Stop&& stop) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || stop(); });
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }
  /// Sends the elements in order as Send does, waking a receiver once for each stretch that
  /// fits instead of once an element; how many were taken in (the rest stay where they are once
  /// the channel is closed or stop() holds).
  template <class Stop>
  size_t SendAll(std::span<T> vs, Stop&& stop) {
    size_t sent = 0;
    std::unique_lock lock(mu_);
    while (sent < vs.size()) {
      not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || stop(); });
      if (closed_ || items_.size() >= capacity_) break;
      while (sent < vs.size() && items_.size() < capacity_) items_.push_back(std::move(vs[sent++]));
      lock.unlock();
      not_empty_.notify_one();
      lock.lock();
    }
    return sent;
  }

  /// Without waiting: false when full or closed.
  [[nodiscard]] bool TrySend(T v) {
    std::unique_lock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  /// Waits for an element; none once the channel is closed and empty.
  [[nodiscard]] std::optional<T> Receive() {
    return ReceiveFor(std::chrono::milliseconds::max(), [] { return false; });
  }
  /// Waits at most `timeout` for an element; none at the time-out, once closed and empty, or once
  /// stop() holds.
  template <class Stop>
  [[nodiscard]] std::optional<T> ReceiveFor(std::chrono::milliseconds timeout, Stop&& stop) {
    std::unique_lock lock(mu_);
    const auto ready = [&] { return !items_.empty() || closed_ || stop(); };
    if (timeout == std::chrono::milliseconds::max()) {
      not_empty_.wait(lock, ready);
    } else {
      not_empty_.wait_for(lock, timeout, ready);
    }
    return TakeLocked(lock);
  }
  [[nodiscard]] std::optional<T> ReceiveFor(std::chrono::milliseconds timeout) {
    return ReceiveFor(timeout, [] { return false; });
  }
  /// Waits as ReceiveFor does for at least one element, then appends to out up to max of them in
  /// order; how many.
  template <class Stop>
  size_t ReceiveSome(std::vector<T>& out, size_t max, Stop&& stop) {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return !items_.empty() || closed_ || stop(); });
    size_t n = 0;
    for (; n < max && !items_.empty(); n++) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    lock.unlock();
    if (n > 0) not_full_.notify_all();
    return n;
  }

  /// Without waiting.
  [[nodiscard]] std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    return TakeLocked(lock);
  }

  /// Ends every wait; later sends are refused. Idempotent.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  /// Wakes every waiter to look at its stop condition again.
  void Notify() {
    { std::lock_guard lock(mu_); }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> TakeLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace korvex::baselib::util::sync
