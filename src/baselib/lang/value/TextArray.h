#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "baselib/lang/value/SequenceValue.h"
#include "baselib/lang/value/value.h"

namespace korvex::baselib::lang::value {

/// Type code 73: 16-bit count, then each element as a text.
class TextArray final
    : public SequenceValue<std::vector<std::string>, ARRAY_TEXT, codec::TextArray> {
 public:
  using SequenceValue::SequenceValue;
};

inline std::shared_ptr<TextArray> NewTextArray(std::vector<std::string> v) {
  return std::make_shared<TextArray>(std::move(v));
}

}  // namespace korvex::baselib::lang::value
