#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "baselib/lang/pack/AbstractPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/step/step.h"

namespace korvex::baselib::lang::pack {

/// Type 0x0801: the steps and stack around an error. Body: Seq as int64, Profile and Stack as
/// blobs, AppendType as one byte, AppendHash as decimal.
class ErrorSnapPack1 final : public AbstractPack {
 public:
  int16_t GetPackType() const override { return PACK_ERROR_SNAP_1; }
  void Write(io::DataOutputX& out) override {
    AbstractPack::Write(out);
    out.WriteLong(Seq).WriteBlob(Profile).WriteBlob(Stack).WriteByte(AppendType);
    out.WriteDecimal(AppendHash);
  }
  void Read(io::DataInputX& in) override {
    AbstractPack::Read(in);
    Seq = in.ReadLong();
    Profile = in.ReadBlob();
    Stack = in.ReadBlob();
    AppendType = in.ReadByte();
    AppendHash = static_cast<int32_t>(in.ReadDecimal());
  }

  /// Profile becomes the step block of the range (pointers to steps).
  template <class Range>
  void SetProfile(const Range& steps) {
    Profile = korvex::baselib::lang::step::ToBytesStep(steps);
  }
  /// Stack becomes the bytes of an int array of the list.
  void SetStack(std::span<const int32_t> stack) {
    io::DataOutputX out;
    out.WriteIntArray(stack);
    Stack = out.TakeByteArray();
  }

  int64_t Seq = 0;
  std::vector<uint8_t> Profile;  // a step block
  std::vector<uint8_t> Stack;    // an int array's bytes
  uint8_t AppendType = 0;
  int32_t AppendHash = 0;
};

}  // namespace korvex::baselib::lang::pack
