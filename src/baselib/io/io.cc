/*
 * Builds writers and readers, and turns single values into new byte vectors. Each multi-byte
 * conversion first becomes an unsigned 64-bit word, whose low bytes BE then stores.
 */
#include "baselib/io/io.h"

#include <bit>

namespace korvex::baselib::io {
namespace {

// Bytes above the low n are dropped: 0x12345678 with n = 3 gives 34 56 78.
std::vector<uint8_t> BE(uint64_t v, int n) {
  std::vector<uint8_t> out(static_cast<size_t>(n));
  detail::StoreBE(out.data(), v, n);
  return out;
}

}  // namespace

DataOutputX NewDataOutputX() { return DataOutputX(); }
DataInputX NewDataInputX(std::span<const uint8_t> buf) { return DataInputX(buf); }
DataInputX NewDataInputNet(Connection& conn, int32_t limit) { return DataInputX(conn, limit); }

std::vector<uint8_t> ToBytesBool(bool v) { return {static_cast<uint8_t>(v ? 1 : 0)}; }
// The cast to the unsigned type of the same width keeps the bit pattern, so -2 becomes 0xFFFE and
// then FF FE.
std::vector<uint8_t> ToBytesShort(int16_t v) { return BE(static_cast<uint16_t>(v), 2); }
std::vector<uint8_t> ToBytesUShort(uint16_t v) { return BE(v, 2); }
std::vector<uint8_t> ToBytesInt3(int32_t v) { return BE(static_cast<uint32_t>(v), 3); }
std::vector<uint8_t> ToBytesInt(int32_t v) { return BE(static_cast<uint32_t>(v), 4); }
std::vector<uint8_t> ToBytesLong5(int64_t v) { return BE(static_cast<uint64_t>(v), 5); }
std::vector<uint8_t> ToBytesLong(int64_t v) { return BE(static_cast<uint64_t>(v), 8); }
// The bits are copied, not the number converted: 1.0f is stored as 3F 80 00 00.
std::vector<uint8_t> ToBytesFloat(float v) { return BE(std::bit_cast<uint32_t>(v), 4); }
std::vector<uint8_t> ToBytesDouble(double v) { return BE(std::bit_cast<uint64_t>(v), 8); }

}  // namespace korvex::baselib::io
