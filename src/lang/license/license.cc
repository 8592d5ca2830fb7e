/*
 * Joins the key's dash-separated numbers into one byte string and reads the project code, then the
 * key bytes, from its front.
 */
#include "lang/license/license.h"

#include "baselib/io/DataInputX.h"
#include "baselib/util/hexa32/hexa32.h"

namespace korvex::lang::license {

AccessKey Parse(std::string_view access_key) {
  std::vector<uint8_t> raw;
  raw.reserve((access_key.size() / 2 + 1) * 8);
  size_t start = 0;
  while (true) {
    const size_t dash = access_key.find('-', start);
    const auto part =
        access_key.substr(start, dash == std::string_view::npos ? dash : dash - start);
    const auto v = static_cast<uint64_t>(baselib::util::hexa32::ToLong32(part));
    for (int shift = 56; shift >= 0; shift -= 8) raw.push_back(static_cast<uint8_t>(v >> shift));
    // Tested after the push, so a key without a dash, even an empty one, still gives one part of 8
    // bytes.
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  baselib::io::DataInputX in(raw);
  AccessKey out;
  out.PCODE = in.ReadDecimal();
  out.SECURE_KEY = in.ReadBlob();
  return out;
}

}  // namespace korvex::lang::license
