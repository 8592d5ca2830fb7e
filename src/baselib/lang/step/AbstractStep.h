#pragma once

#include <cstdint>

#include "baselib/lang/step/Step.h"

namespace korvex::baselib::lang::step {

/// The fields every step kind shares. Head on the wire: Parent, Index, StartTime as decimals;
/// Drop and Opt stay in the agent.
class AbstractStep : public Step {
 public:
  bool GetDrop() const final { return Drop; }
  int32_t GetIndex() const final { return Index; }
  int32_t GetParent() const final { return Parent; }
  int32_t GetStartTime() const final { return StartTime; }
  bool IsTrue(uint8_t flag) const final { return (Opt & flag) != 0; }
  void SetDrop(bool drop) final { Drop = drop; }
  void SetIndex(int32_t index) final { Index = index; }
  void SetParent(int32_t parent) final { Parent = parent; }
  void SetStartTime(int32_t startTime) final { StartTime = startTime; }
  void SetTrue(uint8_t flag) final { Opt = static_cast<uint8_t>(Opt | flag); }

  /// The head alone.
  void Write(io::DataOutputX& out) const override {
    out.WriteDecimal(Parent).WriteDecimal(Index).WriteDecimal(StartTime);
  }
  /// The head alone.
  void Read(io::DataInputX& in) override;

  int32_t Parent = 0;
  int32_t Index = 0;
  int32_t StartTime = 0;
  bool Drop = false;
  uint8_t Opt = 0;
};

}  // namespace korvex::baselib::lang::step
