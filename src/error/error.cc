#include "error/error.h"

#include <cstring>

namespace korvex {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU form: returns the text, in buf or in a static table.
  return ::strerror_r(err, buf, sizeof buf);
}

}  // namespace korvex
