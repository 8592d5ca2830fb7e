/*
 * Holds what the probes carry from one pass to the next and reads their files. The rate cache is
 * one map for the whole process behind a mutex, while the files ReadProcFile keeps belong to the
 * calling thread and need no lock.
 */
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "util/sys/osinfo/osinfo.h"

namespace korvex::util::sys::osinfo {

namespace {

// Covers a single load or save. A caller that loads, computes and saves does so under two separate
// locks.
std::mutex cache_mu;
std::map<std::string, std::any, std::less<>>& Cache() {
  // Never destroyed, so a thread still running while the process exits can use the map.
  static auto* cache = new std::map<std::string, std::any, std::less<>>;
  return *cache;
}

}  // namespace

// Returns a copy made under the lock. For a stored shared_ptr that copies the pointer, so the old
// sample lives on after a later SaveCache replaces it.
std::any LoadCache(std::string_view key) {
  std::lock_guard lock(cache_mu);
  auto& cache = Cache();
  const auto it = cache.find(key);
  return it == cache.end() ? std::any() : it->second;
}

void SaveCache(std::string_view key, std::any value) {
  std::lock_guard lock(cache_mu);
  Cache().insert_or_assign(std::string(key), std::move(value));
}

std::optional<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// The most paths one thread keeps open: the host files a pass reads, with room to spare.
constexpr size_t kMaxOpenFiles = 16;

struct OpenFile {
  int fd = -1;  // open only on the proc file system
  std::string text;
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads fd from its start into text; false on an error.
bool ReadFrom(int fd, std::string& text) {
  // Until the final resize, text.size() is the size of the buffer and len the bytes read. Reading
  // 5000 bytes into the first 8192 leaves 3192, below 4096, so the buffer doubles to 16384.
  size_t len = 0;
  for (;;) {
    if (text.size() - len < 4096) text.resize(std::max<size_t>(8192, text.size() * 2));
    const ssize_t n = ::pread(fd, text.data() + len, text.size() - len, static_cast<off_t>(len));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A short count is not the end of the file; only a read of 0 bytes is.
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  text.resize(len);
  return true;
}

}  // namespace

std::optional<std::string_view> ReadProcFile(const std::string& path) {
  thread_local std::map<std::string, std::unique_ptr<OpenFile>, std::less<>> files;
  auto it = files.find(path);
  if (it == files.end()) {
    // Drops all entries at once, and their destructors close the kept descriptors. Paths that are
    // not kept open count towards the limit too.
    if (files.size() >= kMaxOpenFiles) files.clear();
    it = files.emplace(path, std::make_unique<OpenFile>()).first;
  }
  OpenFile& f = *it->second;
  int fd = f.fd;
  if (fd < 0) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct statfs st {};
    if (::fstatfs(fd, &st) == 0 && st.f_type == PROC_SUPER_MAGIC) f.fd = fd;
  }
  // Opens up the whole buffer of the last read, which ReadFrom had cut to the text's length, so it
  // need not grow again.
  f.text.resize(f.text.capacity());
  const bool ok = ReadFrom(fd, f.text);
  // A descriptor that is not kept is closed after its one read. After a failed read a kept one is
  // closed too, and -1 makes the next call open the path again.
  if (f.fd < 0 || !ok) {
    ::close(fd);
    f.fd = -1;
  }
  if (!ok) return std::nullopt;
  return std::string_view(f.text);
}

}  // namespace korvex::util::sys::osinfo
