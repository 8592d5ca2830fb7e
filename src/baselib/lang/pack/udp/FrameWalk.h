#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvex::baselib::lang::pack::udp {

/// One pack's frame inside a datagram; Body points into the datagram.
struct Frame {
  uint8_t Type = 0;
  int32_t Version = 0;
  std::span<const uint8_t> Body;

  /// The first 8 body bytes as a big-endian int64 (a transaction pack's id); 0 for a shorter
  /// body.
  int64_t Txid() const;
};

/// Walks the frames of one datagram: type (1 byte), version (int32), body length (int32), body;
/// the next frame follows the body. A frame is taken when its header and 8 more bytes fit into
/// the rest of the datagram and its length lies within that rest; the first frame that does not
/// ends the walk.
class FrameWalk {
 public:
  explicit FrameWalk(std::span<const uint8_t> datagram) : data_(datagram) {}

  /// The next frame into `f`; false at the end of the datagram or at a frame that does not fit.
  bool Next(Frame& f);
  /// True once the walk ended on bytes that are no whole frame.
  bool Damaged() const { return damaged_; }
  /// Bytes of the datagram walked so far.
  size_t Offset() const { return pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  bool damaged_ = false;
};

}  // namespace korvex::baselib::lang::pack::udp
