/*
 * Hands the split into key and value on to stringutil, which does the searching and trimming for
 * ParamKV.
 */
#include "baselib/util/paramtext/paramtext.h"

#include "baselib/util/stringutil/stringutil.h"

namespace korvex::baselib::util::paramtext {

namespace stringutil = korvex::baselib::util::stringutil;

std::pair<std::string, std::string> ToPair(std::string_view s, std::string_view sep) {
  return stringutil::ToPair(s, sep);
}

}  // namespace korvex::baselib::util::paramtext
