#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvex::agent::appctx {

/// The entries of a path set: cut at commas, empty pieces dropped, each trimmed.
std::vector<std::string> PathSetEntries(std::string_view set);

}  // namespace korvex::agent::appctx
