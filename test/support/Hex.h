#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::test::support {

// Bytes from hex written by hand: "00 0A ff" or "000aff"; blanks, line ends and '|' are ignored so
// a layout can be written field by field. Throws std::invalid_argument on anything else.
std::vector<uint8_t> Hex(std::string_view text);

// Upper-case hex with a blank between bytes, the form test failures print.
std::string ToHex(const std::vector<uint8_t>& bytes);
std::string ToHex(const uint8_t* data, size_t size);

}  // namespace korvex::test::support
