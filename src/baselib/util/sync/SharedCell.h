#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace korvex::baselib::util::sync {

/// An immutable record published as a whole: readers copy the pointer and never see a
/// half-replaced value, nor wait for anything but that copy.
///
/// libstdc++ 12 builds atomic<shared_ptr> on a lock bit whose relaxed unlock ThreadSanitizer
/// flags, so a plain mutex guards the pointer and race checking stays meaningful.
template <class T>
class SharedCell {
 public:
  explicit SharedCell(std::shared_ptr<const T> v = nullptr) : value_(std::move(v)) {}
  SharedCell(const SharedCell&) = delete;
  SharedCell& operator=(const SharedCell&) = delete;

  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  void store(std::shared_ptr<const T> v) {
    {
      std::lock_guard lock(mu_);
      value_.swap(v);
    }
    // The previous record is released here, outside the lock: its destructor may read the cell.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
};

}  // namespace korvex::baselib::util::sync
