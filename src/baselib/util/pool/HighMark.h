#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace korvex::baselib::util::pool {

/// What a holder of room that grows with bursts (a writer's buffer, the heap behind a hand-off)
/// keeps once a burst is over: the most its uses needed over the last one to two windows, and half
/// again. The rest is given back only once it comes to `slack` or more, so that a steady load
/// never gives back what it takes again at once. Not thread-safe: its holder's lock guards it.
class HighMark {
 public:
  /// Room held beyond what recent uses need: give back [keep, held).
  struct Excess {
    size_t keep;
    size_t held;
  };

  HighMark(int64_t window_millis, size_t slack) : window_(window_millis), slack_(slack) {}

  /// Notes that a use needed n at `now` (milliseconds). The excess when the room held since the
  /// last give-back is larger than what is kept by `slack` or more: the holder gives it back now,
  /// and from then on holds what is kept. None otherwise.
  std::optional<Excess> Note(size_t n, int64_t now) {
    held_ = std::max(held_, n);
    if (now - since_ >= 2 * window_) {
      last_ = 0;
      peak_ = 0;
      since_ = now;
    } else if (now - since_ >= window_) {
      last_ = peak_;
      peak_ = 0;
      since_ = now;
    }
    peak_ = std::max(peak_, n);
    const size_t need = std::max(peak_, last_);
    const size_t keep = need + need / 2;
    if (held_ < keep + slack_) return std::nullopt;
    const Excess e{keep, held_};
    held_ = keep;
    return e;
  }

  /// Whether room would be given back once uses need nothing: a holder whose uses stop notes a
  /// use of nothing within two windows all the same.
  bool Pending() const { return held_ >= slack_; }
  /// The room held was freed whole.
  void Forget() { held_ = 0; }

 private:
  const int64_t window_;
  const size_t slack_;
  size_t held_ = 0;    // the most room held since it was last given back
  size_t peak_ = 0;    // the most a use needed in the current window
  size_t last_ = 0;    // and in the window before
  int64_t since_ = 0;  // the current window's start
};

}  // namespace korvex::baselib::util::pool
