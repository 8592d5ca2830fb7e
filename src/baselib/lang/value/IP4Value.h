/*
 * Carries an IPv4 address as a fixed array of four bytes, with a codec that moves exactly those
 * bytes and a dotted text form for display.
 */
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "baselib/lang/value/SequenceValue.h"
#include "baselib/lang/value/value.h"

namespace korvex::baselib::lang::value {

namespace codec {
// Exactly 4 bytes, no length.
struct IP4 {
  static std::array<uint8_t, 4> Read(io::DataInputX& in) {
    const std::vector<uint8_t> b = in.ReadBytes(4);
    std::array<uint8_t, 4> a{};
    // Bounded by both sizes, so a shorter result would leave the zeros set above in place: bytes
    // 10, 1 would give 10.1.0.0.
    std::memcpy(a.data(), b.data(), std::min<size_t>(b.size(), 4));
    return a;
  }
  static void Write(io::DataOutputX& out, const std::array<uint8_t, 4>& v) { out.WriteBytes(v); }
};
}  // namespace codec

/// Type code 61: an IPv4 address in network order, 4 bytes without a prefix.
class IP4Value final : public SequenceValue<std::array<uint8_t, 4>, VALUE_IP4ADDR, codec::IP4> {
 public:
  using SequenceValue::SequenceValue;

  std::string ToString() const override {
    // Each byte is converted as a number, not a character: C0 A8 00 01 gives 192.168.0.1.
    return std::to_string(Val[0]) + "." + std::to_string(Val[1]) + "." + std::to_string(Val[2]) +
           "." + std::to_string(Val[3]);
  }
};

inline std::shared_ptr<IP4Value> NewIP4Value(std::array<uint8_t, 4> v) {
  return std::make_shared<IP4Value>(v);
}

}  // namespace korvex::baselib::lang::value
