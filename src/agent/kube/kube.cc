#include "agent/kube/kube.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "baselib/util/envutil/envutil.h"
#include "error/error.h"

namespace korvex::agent::kube {

namespace envutil = korvex::baselib::util::envutil;
namespace fs = std::filesystem;

std::string ContainerConfDir() {
  for (const char* name : {"KORVEX_CONTAINER_CONF_PATH", "KORVEX_HOME"}) {
    if (std::string dir = envutil::Get(name); !dir.empty()) return dir;
  }
  return ".";
}

namespace {

// Creates every missing directory of the path with 0755 (before the umask).
std::error_code MakeDirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::path partial;
  for (const fs::path& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return {errno, std::generic_category()};
    }
  }
  if (!fs::is_directory(dir, ec)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

}  // namespace

std::optional<std::string> CreateContainerConf(const std::string& containerID) {
  const fs::path dir = ContainerConfDir();
  if (std::error_code ec = MakeDirs(dir)) {
    return "failed to create directory " + dir.string() + ": " + korvex::ErrnoText(ec.value());
  }
  const std::string content = "container_id=" + containerID + "\n";
  const fs::path file = dir / "container.conf";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "failed to write container.conf: " + std::string(korvex::ErrnoText(errno));
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return "failed to write container.conf: " + std::string(korvex::ErrnoText(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    return "failed to write container.conf: " + std::string(korvex::ErrnoText(errno));
  }
  return std::nullopt;
}

}  // namespace korvex::agent::kube
