/*
 * Closes the held descriptor, then stores its successor.
 */
#include "logsink/watch/Descriptor.h"

#include <unistd.h>

namespace korvex::logsink::watch {

void Descriptor::Reset(int fd) {
  // Zero is a valid descriptor; negative means none.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace korvex::logsink::watch
