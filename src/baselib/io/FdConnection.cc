/*
 * Reads from a descriptor by polling for input and then reading once, going back to the poll if
 * the read finds nothing. Failures and time-outs give nullopt, with the reason passed to SetError.
 */
#include "baselib/io/FdConnection.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "error/error.h"

namespace korvex::baselib::io {

FdConnection::FdConnection(int fd, std::chrono::milliseconds read_timeout)
    : fd_(fd), timeout_(read_timeout) {}

std::optional<size_t> FdConnection::Read(std::span<uint8_t> dst, std::string* err) {
  using Clock = std::chrono::steady_clock;
  if (dst.empty()) return 0;
  const bool bounded = timeout_.count() > 0;
  // Fixed once per call, so interrupted or repeated waits share one time limit.
  const auto deadline = Clock::now() + timeout_;
  for (;;) {
    // Waiting in poll rather than a blocking read keeps the time-out working on any descriptor.
    int wait_ms = -1;
    if (bounded) {
      // Rounding up turns 0.4 ms left into 1, not a premature 0; the clamp keeps an overrun from
      // going negative, which poll takes as no limit.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      korvex::SetError(err, korvex::ErrnoText(errno));
      return std::nullopt;
    }
    if (ready == 0) {
      korvex::SetError(err, "i/o timeout");
      return std::nullopt;
    }
    ssize_t n;
    do {
      n = ::read(fd_, dst.data(), dst.size());
    } while (n < 0 && errno == EINTR);
    // Zero here means end of stream, since an empty dst returned earlier.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
    korvex::SetError(err, korvex::ErrnoText(errno));
    return std::nullopt;
  }
}

}  // namespace korvex::baselib::io
