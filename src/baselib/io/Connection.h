#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace korvex::baselib::io {

/// The byte source of a connection reader. Its owner sets any read time-out; the codec sets none.
class Connection {
 public:
  virtual ~Connection() = default;

  /// Reads up to `dst.size()` bytes (at least one on success) and returns how many arrived.
  /// On failure sets `err` to the connection's error text ("EOF" at end of stream) and returns
  /// the bytes this call may still have delivered; the caller does not count them.
  virtual size_t Read(std::span<uint8_t> dst, std::string& err) = 0;
};

}  // namespace korvex::baselib::io
