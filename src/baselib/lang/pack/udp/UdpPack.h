#pragma once

#include <cstdint>
#include <string>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"

namespace korvex::baselib::lang::pack::udp {

namespace io = korvex::baselib::io;

/// One datagram pack from a probe. Packs are pooled per type (CreatePack, ClosePack); one thread
/// uses a pack from taking it to closing it.
class UdpPack {
 public:
  virtual ~UdpPack() = default;

  /// Back to the state of a new pack: version 50100, empty texts, zero numbers, no derived
  /// values, the type's flush flag.
  virtual void Clear() = 0;
  virtual uint8_t GetPackType() const = 0;
  virtual int32_t GetVersion() const = 0;
  virtual bool IsFlush() const = 0;
  /// Derives the computed fields from those read; called once after Read.
  virtual void Process() = 0;
  /// The body for the pack's version; a body that ends early raises korvex::Error.
  virtual void Read(io::DataInputX& in) = 0;
  virtual void SetFlush(bool flush) = 0;
  virtual void SetVersion(int32_t ver) = 0;
  /// The body for the pack's version.
  virtual void Write(io::DataOutputX& out) = 0;
  /// A debug text of the fields.
  virtual std::string ToString() const = 0;

 protected:
  UdpPack() = default;
  UdpPack(const UdpPack&) = default;
  UdpPack(UdpPack&&) = default;
  UdpPack& operator=(const UdpPack&) = default;
  UdpPack& operator=(UdpPack&&) = default;
};

}  // namespace korvex::baselib::lang::pack::udp
