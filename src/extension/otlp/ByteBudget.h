#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

namespace korvex::extension::otlp {

/// The bytes of the requests the receiver holds, from the handler that took one to the end of
/// its conversion, against one bound for the three signals: memory follows the requests' size,
/// not their number. gRPC's quota cannot do this: it counts only its own buffers (not a request
/// inflated here), and answers no call for the size of its request.
class ByteBudget {
 public:
  /// Bytes taken from a budget and given back when it ends; empty as made by default. The
  /// budget must outlive it.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept
        : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        Release();
        budget_ = std::exchange(o.budget_, nullptr);
        bytes_ = std::exchange(o.bytes_, 0);
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Release(); }

    explicit operator bool() const { return budget_ != nullptr; }
    int64_t Bytes() const { return bytes_; }

   private:
    friend class ByteBudget;
    Lease(ByteBudget* budget, int64_t bytes) : budget_(budget), bytes_(bytes) {}
    void Release() {
      if (budget_ != nullptr) budget_->Give(bytes_);
      budget_ = nullptr;
      bytes_ = 0;
    }

    ByteBudget* budget_ = nullptr;
    int64_t bytes_ = 0;
  };

  explicit ByteBudget(int64_t max) : max_(max) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  /// n more bytes, or an empty lease when they do not fit beside those held.
  [[nodiscard]] Lease Take(int64_t n) {
    std::lock_guard lock(mu_);
    if (n < 0 || n > max_ - held_) return {};
    held_ += n;
    peak_ = std::max(peak_, held_);
    return {this, n};
  }
  /// The most held at once since the last call (or since made), however briefly: a request held
  /// only until it is found bad counts too.
  int64_t TakePeak() {
    std::lock_guard lock(mu_);
    return std::exchange(peak_, held_);
  }
  /// Applies from the next Take on; leases held stay.
  void SetMax(int64_t max) {
    std::lock_guard lock(mu_);
    max_ = max;
  }
  int64_t Max() const {
    std::lock_guard lock(mu_);
    return max_;
  }
  int64_t Held() const {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  void Give(int64_t n) {
    std::lock_guard lock(mu_);
    held_ -= n;
  }

  mutable std::mutex mu_;
  int64_t max_;       // guarded by mu_
  int64_t held_ = 0;  // guarded by mu_
  int64_t peak_ = 0;  // guarded by mu_
};

}  // namespace korvex::extension::otlp
