#pragma once

#include <cstdint>
#include <string>

namespace korvex::agent::trace {

/// A statement as the profile and statistics name it: its kind, the name hash of its normalised
/// text and the literals cut out of it.
struct ParsedSql {
  uint8_t Type = 0;
  int32_t Sql = 0;
  std::string Param;

  bool operator==(const ParsedSql&) const = default;
};

}  // namespace korvex::agent::trace
