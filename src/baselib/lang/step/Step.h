#pragma once

#include <cstdint>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"

namespace korvex::baselib::lang::step {

namespace io = korvex::baselib::io;

/// One item of a transaction's profile. On the wire a step is its type code (one byte, written
/// by WriteStep) followed by the body that Write appends; the body opens with the common head.
class Step {
 public:
  virtual ~Step() = default;

  virtual bool GetDrop() const = 0;
  /// Milliseconds; 0 for kinds without a duration.
  virtual int32_t GetElapsed() const = 0;
  virtual int32_t GetIndex() const = 0;
  virtual int32_t GetParent() const = 0;
  virtual int32_t GetStartTime() const = 0;
  virtual uint8_t GetStepType() const = 0;
  /// (Opt AND flag) is not 0.
  virtual bool IsTrue(uint8_t flag) const = 0;
  /// Fills the step from its body; bytes that end early raise korvex::Error.
  virtual void Read(io::DataInputX& in) = 0;
  virtual void SetDrop(bool drop) = 0;
  virtual void SetIndex(int32_t index) = 0;
  virtual void SetParent(int32_t parent) = 0;
  virtual void SetStartTime(int32_t startTime) = 0;
  /// Opt becomes Opt OR flag.
  virtual void SetTrue(uint8_t flag) = 0;
  /// Appends the body.
  virtual void Write(io::DataOutputX& out) const = 0;
};

}  // namespace korvex::baselib::lang::step
