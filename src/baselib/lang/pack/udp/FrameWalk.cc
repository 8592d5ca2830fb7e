#include "baselib/lang/pack/udp/FrameWalk.h"

#include "baselib/io/io.h"
#include "baselib/lang/pack/udp/udp.h"

namespace korvex::baselib::lang::pack::udp {

namespace io = korvex::baselib::io;

int64_t Frame::Txid() const { return Body.size() < 8 ? 0 : io::ToLong(Body, 0); }

bool FrameWalk::Next(Frame& f) {
  if (damaged_ || pos_ == data_.size()) return false;
  const size_t rest = data_.size() - pos_;
  // The receiver reads the transaction id before it decodes, so a frame needs 8 bytes more.
  if (rest < UDP_PACKET_HEADER_SIZE + 8) {
    damaged_ = true;
    return false;
  }
  const std::span<const uint8_t> p = data_.subspan(pos_);
  const int32_t len = io::ToInt(p, UDP_PACKET_HEADER_LEN_POS);
  if (len < 0 || static_cast<size_t>(len) > rest - UDP_PACKET_HEADER_SIZE) {
    damaged_ = true;
    return false;
  }
  f.Type = p[UDP_PACKET_HEADER_TYPE_POS];
  f.Version = io::ToInt(p, UDP_PACKET_HEADER_VER_POS);
  f.Body = data_.subspan(pos_ + UDP_PACKET_HEADER_SIZE, static_cast<size_t>(len));
  pos_ += UDP_PACKET_HEADER_SIZE + static_cast<size_t>(len);
  return true;
}

}  // namespace korvex::baselib::lang::pack::udp
