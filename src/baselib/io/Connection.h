#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace korvex::baselib::io {

/// The byte source of a connection reader. Its owner sets any read time-out; the codec sets none.
class Connection {
 public:
  virtual ~Connection() = default;

  /// Reads up to `dst.size()` bytes into a `dst` that is not empty: how many arrived (at least
  /// one), 0 at the end of the stream, or none on failure with the reason in `err`.
  virtual std::optional<size_t> Read(std::span<uint8_t> dst, std::string* err = nullptr) = 0;
};

}  // namespace korvex::baselib::io
