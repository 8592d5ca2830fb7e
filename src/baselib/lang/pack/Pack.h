#pragma once

#include <cstdint>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"

namespace korvex::baselib::lang::pack {

namespace io = korvex::baselib::io;

/// A record sent to or received from the collector. On the wire a pack is its 16-bit type code
/// (written by WritePack) followed by the body that Write appends. A pack is used by one thread
/// at a time: its builder hands it over through a queue and no longer touches it.
class Pack {
 public:
  virtual ~Pack() = default;

  virtual int64_t GetPCODE() const = 0;
  virtual int16_t GetPackType() const = 0;
  virtual int64_t GetTime() const = 0;
  /// Fills the pack from the reader (header, then body); a short or malformed input raises
  /// korvex::Error.
  virtual void Read(io::DataInputX& in) = 0;
  virtual void SetOID(int32_t oid) = 0;
  virtual void SetOKIND(int32_t okind) = 0;
  virtual void SetONODE(int32_t onode) = 0;
  virtual void SetPCODE(int64_t pcode) = 0;
  virtual void SetTime(int64_t time) = 0;
  /// Appends the header and the body. Not const: some packs compute a hash on their first write.
  virtual void Write(io::DataOutputX& out) = 0;
};

}  // namespace korvex::baselib::lang::pack
