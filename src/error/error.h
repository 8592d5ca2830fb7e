#pragma once

#include <string>
#include <utility>

namespace korvex {

// Gives a reported failure's reason to a caller that asked for it (err may be null); false, so
// that a failing path can end in `return SetError(err, ...);`.
inline bool SetError(std::string* err, std::string text) {
  if (err != nullptr) *err = std::move(text);
  return false;
}

// The text of an errno value, as strerror gives it, safe from any thread (strerror and
// std::error_code::message share one static buffer on this toolchain).
std::string ErrnoText(int err);

}  // namespace korvex
