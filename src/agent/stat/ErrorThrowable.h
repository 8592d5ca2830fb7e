#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvex::agent::stat {

/// An error as the error sites describe it.
struct ErrorThrowable {
  int32_t ErrorType = 0;
  std::string ErrorClassName;
  int64_t ErrorCode = 0;
  std::string ErrorMessage;
  std::vector<int32_t> ErrorStack;  // text-dictionary hashes of the stack lines
};

}  // namespace korvex::agent::stat
