#pragma once

#include <chrono>
#include <thread>

namespace korvex::test::support {

/// Polls `pred` every 2 ms until it holds or `timeout` passes; whether it held. For state that
/// another thread changes without telling anyone (thread counts, flags of a loop).
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace korvex::test::support
