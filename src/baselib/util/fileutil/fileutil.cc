/*
 * Reads files up to a limit and replaces files so that a path shows either its old or its new
 * content. AtomicFile works in a fixed order: Create() opens a temporary file beside the target,
 * Write() fills, syncs and closes it, and Place() puts it at the target; the destructor removes a
 * temporary name still left. ReplaceFileWithOldBackup() runs these steps and saves the previous
 * file just before the last one. RemoveStaleTemps() finds what dead processes left by the process
 * id in the temporary names.
 */
#include "baselib/util/fileutil/fileutil.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "baselib/util/keygen/keygen.h"
#include "error/error.h"

namespace korvex::baselib::util::fileutil {

namespace keygen = korvex::baselib::util::keygen;

namespace {

// The constant false lets a caller report and return in one statement; err may be null.
bool Fail(std::string* err, std::string text) {
  if (err != nullptr) *err = std::move(text);
  return false;
}

std::string Cause(const char* op, const std::string& path, int code) {
  return std::string(op) + " " + path + ": " + korvex::ErrnoText(code);
}

// Closes on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Clearing fd_ keeps the destructor from closing the same number again, which by then may belong
  // to another open file.
  int Close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// `old` becomes the file now at `path`. A hard link leaves `path` in place; where the file system
// has no hard links, a copy does the same.
bool Backup(const std::string& path, const std::string& old, std::string* cause) {
  // link() fails on an existing name, so the former backup goes first. ENOENT only means there was
  // none.
  if (::unlink(old.c_str()) != 0 && errno != ENOENT) {
    *cause = Cause("remove", old, errno);
    return false;
  }
  // Both names now refer to one file. The later rename replaces `path` alone, so `old` keeps the
  // former content.
  if (::link(path.c_str(), old.c_str()) == 0) return true;
  std::error_code ec;
  std::filesystem::copy_file(path, old, std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) return true;
  *cause = "copy " + path + " " + old + ": " + korvex::ErrnoText(ec.value());
  return false;
}

// A rename changes the directory, so the directory itself has to be synced for the new entry to
// survive a power loss.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // best effort: the rename itself has already happened
  ::close(fd);
}

}  // namespace

std::optional<std::vector<uint8_t>> ReadFile(const std::string& path, int64_t maxlength,
                                             std::string* err) {
  // O_NONBLOCK keeps open() from waiting for a writer when the path is a FIFO, which the
  // regular-file check then rejects.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    Fail(err, Cause("open", path, errno));
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    Fail(err, Cause("stat", path, errno));
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    Fail(err, path + " is not a regular file");
    return std::nullopt;
  }
  std::vector<uint8_t> out;
  // A limit of 0 or less gives an empty result, but the file must still open and be regular.
  uint64_t want = maxlength > 0 ? static_cast<uint64_t>(maxlength) : 0;
  while (out.size() < want) {
    // Grows with what read() delivers instead of relying on st_size, which is 0 for many files
    // under /proc. With a limit of 5000 the chunks are 4096 and 904.
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(4096, want - out.size()));
    size_t at = out.size();
    out.resize(at + chunk);
    ssize_t n = ::read(fd.get(), out.data() + at, chunk);
    if (n < 0) {
      if (errno == EINTR) {
        // Drops the chunk that was not filled; otherwise its zero bytes would stay in the result.
        out.resize(at);
        continue;
      }
      Fail(err, Cause("read", path, errno));
      return std::nullopt;
    }
    out.resize(at + static_cast<size_t>(n));
    if (n == 0) break;
  }
  return out;
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  // After a link this removes only the second name; the target keeps the content.
  if (!tmp_.empty() && !placed_) ::unlink(tmp_.c_str());
}

bool AtomicFile::Create(mode_t mode, std::string* err) {
  fd_ = CreateTempBeside(target_, &tmp_, mode);
  if (fd_ < 0) {
    // Building the text may change errno, so the code is kept and put back for the caller.
    const int code = errno;
    Fail(err, Cause("open", tmp_, code));
    tmp_.clear();  // not ours: nothing to remove
    errno = code;
    return false;
  }
  return true;
}

// Stops at the first step that fails but closes the descriptor in either case, so one object can
// be written once. The sync must come before Place(), or a crash could leave the target's name on
// incomplete data.
bool AtomicFile::Write(std::string_view content, std::optional<mode_t> mode, std::string* err) {
  const char* op = nullptr;
  // fchmod() is not subject to the umask. The mask drops the file type that st_mode carries:
  // 0100644 becomes 0644.
  if (mode && ::fchmod(fd_, *mode & 07777) != 0) {
    op = "chmod";
  } else if (!WriteAll(fd_, content)) {
    op = "write";
  } else if (::fsync(fd_) != 0) {
    op = "sync";
  }
  // Saved before close() can overwrite it. A failed close counts only when no earlier step failed.
  int code = errno;
  if (::close(fd_) != 0 && op == nullptr) {
    op = "close";
    code = errno;
  }
  fd_ = -1;
  if (op == nullptr) return true;
  Fail(err, Cause(op, tmp_, code));
  errno = code;
  return false;
}

// rename() overwrites the target in one step. link() fails with EEXIST if the target exists, so
// the form without replacement needs no separate check that another process could outrun.
bool AtomicFile::Place(bool replace, std::string* err) {
  const bool failed = replace ? ::rename(tmp_.c_str(), target_.c_str()) != 0
                              : ::link(tmp_.c_str(), target_.c_str()) != 0;
  if (failed) {
    const int code = errno;
    Fail(err, Cause(replace ? "rename" : "link", tmp_, code));
    errno = code;
    return false;
  }
  // A rename leaves no temporary name; a link leaves it for the destructor.
  placed_ = replace;
  std::filesystem::path dir = std::filesystem::path(target_).parent_path();
  // A bare file name has an empty parent path, which means the current directory.
  SyncDir(dir.empty() ? "." : dir.string());
  return true;
}

bool ReplaceFileWithOldBackup(const std::string& path, const std::string& content,
                              std::string* err) {
  AtomicFile file(path);
  std::string cause;
  if (!file.Create(0600, &cause)) return Fail(err, "Failed to create temporary file: " + cause);
  struct stat st;
  // An existing file passes on its permission bits; without one the mode stays unset and the file
  // keeps what Create() gave it.
  std::optional<mode_t> mode;
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode;
  if (!file.Write(content, mode, &cause)) {
    return Fail(err, "Failed to write temporary file: " + cause);
  }
  if (::stat(path.c_str(), &st) == 0 && !Backup(path, path + ".old", &cause)) {
    return Fail(err, "Failed to back up existing files: " + cause);
  }
  if (!file.Place(true, &cause)) return Fail(err, "Failed to rename temporary file: " + cause);
  return true;
}

namespace {

// Ties CreateTempBeside() to RemoveStaleTemps(), which parses the names it makes. Target a.conf in
// process 1234 gives a name such as .a.conf.korvex-tmp-1234-567.
constexpr std::string_view kTempMark = ".korvex-tmp-";

}  // namespace

// The file lies in the target's own directory because rename() and link() do not work across file
// systems. On failure the result is negative and errno is that of the last open().
int CreateTempBeside(const std::string& target, std::string* name, mode_t mode) {
  const std::filesystem::path p(target);
  std::filesystem::path dir = p.parent_path();
  if (dir.empty()) dir = ".";
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on a literal + string.
  std::string prefix = ".";
  prefix += p.filename().string();
  prefix += kTempMark;
  prefix += std::to_string(::getpid());
  prefix += '-';
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    *name = (dir / (prefix + std::to_string(static_cast<uint32_t>(keygen::Next())))).string();
    fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    // Only a name already taken is worth another number; other errors end the loop at once.
    if (fd < 0 && errno != EEXIST) break;
  }
  return fd;
}

int RemoveStaleTemps(const std::string& dir) {
  int removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t mark = name.find(kTempMark);
    if (name.empty() || name[0] != '.' || mark == std::string::npos) continue;
    const std::string_view rest = std::string_view(name).substr(mark + kTempMark.size());
    const size_t dash = rest.find('-');
    pid_t pid = 0;
    auto [ptr, perr] = std::from_chars(rest.data(), rest.data() + dash, pid);
    if (dash == std::string_view::npos || perr != std::errc() || ptr != rest.data() + dash ||
        pid <= 0) {
      continue;
    }
    // A running process (or one this process may not signal) keeps its file.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code type_ec;
    // symlink_status() does not follow links, so a link or directory with a matching name stays.
    if (it->symlink_status(type_ec).type() != std::filesystem::file_type::regular) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

// write() may take only part of the data: if 6 of 10 bytes go out, the next round sends the other
// 4. On false, errno tells why.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A group with this name comes first; only when none is found is a text of digits taken as the id
// itself.
std::optional<gid_t> GroupId(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::vector<char> buf(4096);
  for (;;) {
    struct group gr {};
    struct group* found = nullptr;
    const int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
    // ERANGE means the buffer is too small for the entry. It doubles from 4096 bytes to at most 1
    // MiB.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr) return found->gr_gid;
    break;
  }
  // Nine digits give at most 999999999, which fits a 32-bit id and keeps stoul() from throwing.
  if (name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) {
    return std::nullopt;
  }
  return static_cast<gid_t>(std::stoul(name));
}

}  // namespace korvex::baselib::util::fileutil
