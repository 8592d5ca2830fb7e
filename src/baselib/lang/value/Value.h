#pragma once

#include <cstdint>
#include <string>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"

namespace korvex::baselib::lang::value {

/// One node of the self-describing value tree carried inside packs. On the wire a value is its
/// type code (one byte) followed by its body; Read and Write handle the body only.
class Value {
 public:
  virtual ~Value() = default;

  /// Order against `other` (null for an absent value); see each kind for its rule.
  virtual int32_t CompareTo(const Value* other) const = 0;
  /// False for an absent value or another type code.
  virtual bool Equals(const Value* other) const = 0;
  virtual uint8_t GetValueType() const = 0;
  virtual void Read(io::DataInputX& in) = 0;
  virtual void Write(io::DataOutputX& out) const = 0;
  /// A diagnostic text of the value (used inside the text forms of maps and packs).
  virtual std::string ToString() const = 0;

 protected:
  // The kind test every CompareTo starts with once `other` is present: the difference of the
  // two type codes modulo 256, 0 when the codes agree.
  int32_t CodeOrder(const Value& other) const {
    return static_cast<uint8_t>(GetValueType() - other.GetValueType());
  }
};

}  // namespace korvex::baselib::lang::value
