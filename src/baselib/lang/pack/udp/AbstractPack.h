#pragma once

#include <cstdint>
#include <string>

#include "baselib/lang/pack/udp/Fields.h"
#include "baselib/lang/pack/udp/UdpPack.h"

namespace korvex::baselib::lang::pack::udp {

/// The common body header of datagram packs, and what every record shares. On the wire:
/// Txid (8), Time (8), Elapsed (4), Cpu (8), Mem (8), then by version Pid (4), ThreadId (8),
/// Index (4), Parent (4): 48 bytes above 20000; in band 1 36 bytes, 40 from 10101, 48 from
/// 10104 and 56 from 10109.
class AbstractPack : public UdpPack {
 public:
  int32_t GetVersion() const override { return Ver; }
  void SetVersion(int32_t ver) override { Ver = ver; }
  bool IsFlush() const override { return Flush; }
  void SetFlush(bool flush) override { Flush = flush; }
  void Process() override {}
  /// The header where the record carries one, then the record's fields.
  void Read(io::DataInputX& in) override;
  void Write(io::DataOutputX& out) override;

  /// "ver=.. Txid=..,Time=..,Elapsed=..,Cpu=..,Mem=..,Pid=..,Tid=..".
  std::string HeaderString() const;

  int32_t Ver = 50100;  // not on the wire: the frame carries it
  int64_t Txid = 0;
  int64_t Time = 0;
  int32_t Elapsed = 0;
  int64_t Cpu = 0;
  int64_t Mem = 0;
  int32_t Pid = 0;
  int64_t ThreadId = 0;
  int32_t Index = -1;   // -1: not given
  int32_t Parent = -1;  // -1: not given
  bool Flush = false;   // not on the wire

 protected:
  /// The record's own fields after the header, for the pack's version.
  virtual void Body(Fields& f) = 0;
  /// False for the control packs, whose bodies carry no header.
  virtual bool HasHeader() const { return true; }
  /// Before a Clear: gives back the buffers that a reused record must not keep.
  virtual void ReleaseLarge();

 private:
  void Header(Fields& f);

  bool long_text_ = false;  // a text read past the kept capacity since the last Clear
};

/// What each record adds to the header: its type code and flush flag, and a Clear that makes it
/// a new pack again.
template <class Self, uint8_t TYPE, bool FLUSH = false>
class Record : public AbstractPack {
 public:
  static constexpr uint8_t kType = TYPE;

  Record() { Flush = FLUSH; }
  uint8_t GetPackType() const final { return TYPE; }
  // Copying a fresh record leaves nothing behind, derived fields included; unlike assigning a
  // temporary it keeps the texts' buffers, so the next decode into a pooled record allocates
  // only for a text longer than before.
  void Clear() final {
    static const Self kFresh;
    ReleaseLarge();
    static_cast<Self&>(*this) = kFresh;
  }
};

}  // namespace korvex::baselib::lang::pack::udp
