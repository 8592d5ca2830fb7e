#pragma once

#include <cstdint>
#include <string>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/Pack.h"

namespace korvex::baselib::lang::pack {

/// The common header every pack body opens with, and the identity accessors of Pack. A pack
/// record derives from it and begins its own Write and Read by calling AbstractPack's.
///
/// Short form (Okind and Onode both 0): decimal Pcode, int32 Oid, int64 Time.
/// Long form: byte 9, decimal Pcode, int32 Oid, int32 Okind, int32 Onode, int64 Time.
class AbstractPack : public Pack {
 public:
  int64_t GetPCODE() const final { return Pcode; }
  int64_t GetTime() const final { return Time; }
  void SetOID(int32_t oid) final { Oid = oid; }
  void SetOKIND(int32_t okind) final { Okind = okind; }
  void SetONODE(int32_t onode) final { Onode = onode; }
  void SetPCODE(int64_t pcode) final { Pcode = pcode; }
  void SetTime(int64_t time) final { Time = time; }

  /// The header alone.
  void Write(io::DataOutputX& out) override;
  /// The header alone. The short form leaves Okind and Onode as they were.
  void Read(io::DataInputX& in) override;
  /// "\nPcode= 1 ,Oid= 2 ,Okind= 0 ,ONode= 0 ,Time= 3" and a line end.
  std::string ToString() const;

  int64_t Pcode = 0;
  int32_t Oid = 0;
  int32_t Okind = 0;
  int32_t Onode = 0;
  int64_t Time = 0;
};

}  // namespace korvex::baselib::lang::pack
