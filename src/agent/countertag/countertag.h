#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvex::agent::countertag {

/// Builds the tag tasks and starts the tag-counter cycle once; returns at once.
void StartTagCounterManager();

/// A configured command line as an argument vector: split at blanks; a part in double or
/// single quotes keeps its blanks. No shell ever sees it.
std::vector<std::string> SplitCommand(const std::string& line);

}  // namespace korvex::agent::countertag
