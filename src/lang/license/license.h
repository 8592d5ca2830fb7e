#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace korvex::lang::license {

struct AccessKey {
  int64_t PCODE = 0;
  std::vector<uint8_t> SECURE_KEY;
};

/// Takes an access key apart. Its "-"-separated parts are 64-bit numbers (decimal, or base 32
/// after "x", negative base 32 after "z"), laid end to end as 8 bytes big-endian each; that
/// string holds the project code as a decimal and then the master key bytes as a blob. Bytes
/// after the blob are ignored. Throws korvex::Error when the string ends before the blob.
AccessKey Parse(std::string_view access_key);

}  // namespace korvex::lang::license
