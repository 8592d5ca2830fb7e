#pragma once

#include <memory>
#include <string>

namespace korvex::main {

/// An exclusive advisory lock (flock) on a whole file, held until Release or destruction.
/// flock locks belong to an open file: a second open of a locked file is refused even in the
/// same process, so the daemon's own PID file is locked through the descriptor it already holds.
class Lock {
 public:
  ~Lock() { Release(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  /// Closes the file, which releases the lock; the file stays. A lock taken through a borrowed
  /// descriptor leaves it to its owner.
  void Release();

 private:
  friend std::unique_ptr<Lock> getLock(const std::string&, std::string*, int);
  Lock(int fd, bool owned) : fd_(fd), owned_(owned) {}
  int fd_;
  bool owned_;
};

/// Opens (creating with 0600) the file read-only and takes a non-blocking exclusive lock on it.
/// When `held_fd` is an open descriptor of that same file, the lock is taken through it instead
/// of a second open. Null with the cause in *err when the lock is not held.
std::unique_ptr<Lock> getLock(const std::string& path, std::string* err, int held_fd = -1);

/// Joins two path parts and cleans the result; an absolute second part lands below the first.
std::string JoinPath(const std::string& first, const std::string& second);

}  // namespace korvex::main
