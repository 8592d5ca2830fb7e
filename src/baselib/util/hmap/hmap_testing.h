#pragma once

#include <memory>
#include <string>

namespace korvex::baselib::util::hmap {

// Values for the maps under test.
inline std::shared_ptr<std::string> T(const std::string& s) {
  return std::make_shared<std::string>(s);
}
inline std::shared_ptr<std::string> T(int i) { return T(std::to_string(i)); }

}  // namespace korvex::baselib::util::hmap
