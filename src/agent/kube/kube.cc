/*
 * Checks container ids and writes container.conf. CreateContainerConf validates the id, picks the
 * directory from the environment, creates what is missing and then replaces the file through
 * AtomicFile. A failing step returns its error text and the later steps do not run.
 */
#include "agent/kube/kube.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "baselib/util/envutil/envutil.h"
#include "baselib/util/fileutil/fileutil.h"
#include "error/error.h"

namespace korvex::agent::kube {

namespace envutil = korvex::baselib::util::envutil;
namespace fs = std::filesystem;

bool IsContainerId(std::string_view id) {
  if (id.size() < MIN_CONTAINER_ID || id.size() > MAX_CONTAINER_ID) return false;
  // The unsigned char matters: isalnum is undefined for negative values, which a plain char may
  // hold.
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.';
  });
}

std::string ContainerConfDir() {
  for (const char* name : {"KORVEX_CONTAINER_CONF_PATH", "KORVEX_HOME"}) {
    // A variable set to the empty string counts as unset, so the next name is tried.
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
    // EEXIST is let through because the leading parts usually exist, and another process may
    // create one meanwhile.
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      return {errno, std::generic_category()};
    }
  }
  // EEXIST also comes back for a plain file, so the end result is checked once more.
  if (!fs::is_directory(dir, ec)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

}  // namespace

std::optional<std::string> CreateContainerConf(const std::string& containerID) {
  // Checked before the directories are made, so a refused id leaves nothing behind.
  if (!IsContainerId(containerID)) {
    return "not a container id (" + std::to_string(MIN_CONTAINER_ID) + " to " +
           std::to_string(MAX_CONTAINER_ID) + " letters, digits, '-', '_' and '.')";
  }
  const fs::path dir = ContainerConfDir();
  if (std::error_code ec = MakeDirs(dir)) {
    return "failed to create directory " + dir.string() + ": " + korvex::ErrnoText(ec.value());
  }
  const std::string content = "container_id=" + containerID + "\n";
  // A link named container.conf keeps pointing at the rewritten file.
  std::error_code ec;
  fs::path file = fs::weakly_canonical(dir / "container.conf", ec);
  if (ec) file = dir / "container.conf";
  // A file replaced keeps its permission bits; a new one is 0644 before the umask.
  std::optional<mode_t> mode;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) mode = st.st_mode;
  korvex::baselib::util::fileutil::AtomicFile out(file.string());
  std::string cause;
  // The steps stop at the first failure, and cause holds that step's text.
  if (!out.Create(0644, &cause) || !out.Write(content, mode, &cause) || !out.Place(true, &cause)) {
    return "failed to write container.conf: " + cause;
  }
  return std::nullopt;
}

}  // namespace korvex::agent::kube
