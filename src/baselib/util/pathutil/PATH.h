#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvex::baselib::util::pathutil {

// Cursor over the segments of one insertion or search.
struct PATH {
  std::vector<std::string> Nodes;
  int64_t Level = 0;

  const std::string& Node() const { return Nodes[static_cast<size_t>(Level)]; }
  bool HasChild() const { return static_cast<size_t>(Level) + 1 < Nodes.size(); }
};

}  // namespace korvex::baselib::util::pathutil
