#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvex {

// The one exception type of the agent: decoding failures and broken invariants. It keeps the
// return addresses of the throw site so that a Guard can log where it came from.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message);

  // The throw-site stack as text, one frame a line; computed on demand (symbolising is slow).
  std::string Stack() const;

 private:
  std::vector<void*> frames_;
};

// The text of a caught failure: what() of a standard exception, else "unknown exception".
std::string ExceptionText(const std::exception_ptr& e);

}  // namespace korvex
