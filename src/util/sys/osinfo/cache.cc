#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "util/sys/osinfo/osinfo.h"

namespace korvex::util::sys::osinfo {

namespace {

std::mutex cache_mu;
std::map<std::string, std::any, std::less<>>& Cache() {
  static auto* cache = new std::map<std::string, std::any, std::less<>>;
  return *cache;
}

}  // namespace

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

}  // namespace korvex::util::sys::osinfo
