#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace korvex::agent::secure {

/// A record published as a whole: readers copy the pointer and never see a half-replaced
/// value, nor wait for anything but that copy. (libstdc++ 12 builds atomic<shared_ptr> on a lock
/// bit whose relaxed unlock ThreadSanitizer rightly flags, so a plain mutex guards the pointer.)
template <class T>
class SharedCell {
 public:
  explicit SharedCell(std::shared_ptr<const T> v = nullptr) : value_(std::move(v)) {}

  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void store(std::shared_ptr<const T> v) {
    {
      std::lock_guard lock(mu_);
      value_.swap(v);
    }
    // The previous record is released outside the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
};

}  // namespace korvex::agent::secure
