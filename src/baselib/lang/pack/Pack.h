#pragma once

#include <cstdint>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"

namespace korvex::baselib::lang::pack {

namespace io = korvex::baselib::io;

/// What a pack carries, in the units in which the agent counts a loss: a pack lost on its way to
/// the collector adds each figure to its own drop counter.
struct Contents {
  int32_t packs = 0;         // packs of no kind below
  int32_t transactions = 0;  // profiles
  int32_t otlp_records = 0;  // log records and data points an OTLP request carried
  int32_t log_lines = 0;     // lines of watched files
  int32_t datagrams = 0;     // applications' datagrams not yet routed (none travels in a pack)

  Contents& operator+=(const Contents& o) {
    packs += o.packs;
    transactions += o.transactions;
    otlp_records += o.otlp_records;
    log_lines += o.log_lines;
    datagrams += o.datagrams;
    return *this;
  }
  bool operator==(const Contents&) const = default;
};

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
  /// What the pack carries. By its type code, so that every class that writes a pack of a type
  /// counts alike: a profile one transaction, whoever wrote its bytes; any other pack itself,
  /// unless its class says what it carries (a log-sink record, an envelope).
  virtual Contents Carries() const;
};

}  // namespace korvex::baselib::lang::pack
