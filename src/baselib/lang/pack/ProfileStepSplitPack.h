#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "baselib/lang/pack/AbstractPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/step/step.h"

namespace korvex::baselib::lang::pack {

/// Type 0x0302: one piece of a transaction's steps in the tracer's split mode. Body: a reserved
/// byte 0, Txid as int64, Inx as decimal, Steps as a blob. CreatePack does not build it.
class ProfileStepSplitPack final : public AbstractPack {
 public:
  int16_t GetPackType() const override { return PACK_PROFILE_STEP_SPLIT; }
  void Write(io::DataOutputX& out) override;
  void Read(io::DataInputX& in) override;

  /// Steps becomes the step block of the range (pointers to steps).
  template <class Range>
  ProfileStepSplitPack& SetProfile(const Range& steps) {
    Steps = korvex::baselib::lang::step::ToBytesStep(steps);
    return *this;
  }

  /// "Step ", the header text, " time=" and the date-time, " inx=", " step_bytes=".
  std::string ToString() const;

  int64_t Txid = 0;
  int32_t Inx = 0;  // piece number
  std::vector<uint8_t> Steps;
};

}  // namespace korvex::baselib::lang::pack
