#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "baselib/lang/pack/AbstractPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/service/TxRecord.h"
#include "baselib/lang/step/step.h"

namespace korvex::baselib::lang::pack {

/// Type 0x0300: one transaction's record and its steps. Body: the TxRecord's form, then Steps
/// (a step block) as a blob.
class ProfilePack final : public AbstractPack {
 public:
  int16_t GetPackType() const override { return PACK_PROFILE; }
  void Write(io::DataOutputX& out) override {
    // The record takes a few hundred bytes; the step block is most of the pack.
    out.Reserve(out.ToByteArray().size() + Steps.size() + 512);
    AbstractPack::Write(out);
    WriteBody(out, Transaction, Steps);
  }
  /// The body after the header, for a record and a step block written apart from a pack.
  static void WriteBody(io::DataOutputX& out, const korvex::baselib::lang::service::TxRecord& tx,
                        std::span<const uint8_t> steps) {
    tx.Write(out);
    out.WriteBlob(steps);
  }
  void Read(io::DataInputX& in) override {
    AbstractPack::Read(in);
    Transaction.Read(in);
    Steps = in.ReadBlob();
  }

  /// Steps becomes the step block of the range (pointers to steps).
  template <class Range>
  void SetProfile(const Range& steps) {
    Steps = korvex::baselib::lang::step::ToBytesStep(steps);
  }

  korvex::baselib::lang::service::TxRecord Transaction;
  std::vector<uint8_t> Steps;
};

}  // namespace korvex::baselib::lang::pack
