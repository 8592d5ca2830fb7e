#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "baselib/lang/value/SequenceValue.h"
#include "baselib/lang/value/value.h"

namespace korvex::baselib::lang::value {

/// Type code 60: a byte array as a blob (length prefix of 1, 3 or 5 bytes).
class BlobValue final : public SequenceValue<std::vector<uint8_t>, VALUE_BLOB, codec::Blob> {
 public:
  using SequenceValue::SequenceValue;
};

inline std::shared_ptr<BlobValue> NewBlobValue(std::vector<uint8_t> v) {
  return std::make_shared<BlobValue>(std::move(v));
}

}  // namespace korvex::baselib::lang::value
