/*
 * Keeps the raw call addresses when an Error is made and turns them into text only when Stack is
 * called.
 */
#include "error/Error.h"

#include <execinfo.h>

#include <cstdlib>

namespace korvex {

namespace {
// Deeper stacks are cut to the innermost frames.
constexpr int kMaxFrames = 48;
}

Error::Error(const std::string& message) : std::runtime_error(message) {
  void* buf[kMaxFrames];
  int n = ::backtrace(buf, kMaxFrames);
  // Frame 0 is this constructor.
  if (n > 1) frames_.assign(buf + 1, buf + n);
}

std::string Error::Stack() const {
  std::string out;
  if (frames_.empty()) return out;
  char** symbols = ::backtrace_symbols(frames_.data(), static_cast<int>(frames_.size()));
  if (symbols == nullptr) return out;
  for (size_t i = 0; i < frames_.size(); ++i) {
    out += symbols[i];
    out += '\n';
  }
  // The names lie in the same block as the array, so one free releases them all.
  std::free(symbols);
  return out;
}

// Needs a pointer that holds an exception, since it is rethrown.
std::string ExceptionText(const std::exception_ptr& e) {
  // Rethrown only to be read: the caller writes the text.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace korvex
