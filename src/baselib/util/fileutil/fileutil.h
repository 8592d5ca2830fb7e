#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::baselib::util::fileutil {

// The first at most `maxlength` bytes of the file (none for `maxlength` <= 0). Empty, with the
// cause in `*err`, when the file cannot be opened, is not a regular file (a FIFO would block the
// reader for ever, a device never end) or a read fails part-way.
std::optional<std::vector<uint8_t>> ReadFile(const std::string& path, int64_t maxlength,
                                             std::string* err = nullptr);

// Writes all of `data` to the descriptor, going on after interrupted writes; false on an error.
bool WriteAll(int fd, std::string_view data);

// A file that readers see whole or not at all: its content goes to a temporary file beside the
// target (see CreateTempBeside), which is synced and then put at the target in one step, after
// which the directory is synced. The temporary file goes with the object unless it was placed.
// Each step returns false with errno set and the cause ("op path: text") in `*err`.
class AtomicFile {
 public:
  explicit AtomicFile(std::string target) : target_(std::move(target)) {}
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary file with `mode` before the umask.
  bool Create(mode_t mode, std::string* err = nullptr);
  // Writes `content`, gives the file the permission bits `mode` when there is one, syncs and
  // closes it.
  bool Write(std::string_view content, std::optional<mode_t> mode, std::string* err = nullptr);
  // Renames the file over the target; with `replace` false links it in only where no file is
  // (EEXIST otherwise), so a file that appeared meanwhile is never replaced.
  bool Place(bool replace, std::string* err = nullptr);

 private:
  std::string target_;
  std::string tmp_;
  int fd_ = -1;
  bool placed_ = false;
};

// Writes `content` to `path`, keeping the previous file as `path` + ".old". The new file is an
// AtomicFile with the permission of the file it replaces (owner read and write only for a new
// one), so the path always holds either the old or the new file. On failure `*err` holds
// "Failed to ...: " and the cause.
bool ReplaceFileWithOldBackup(const std::string& path, const std::string& content,
                              std::string* err = nullptr);

// Creates a temporary file beside `target` with `mode` before the umask (owner read and write
// only unless given), named "." + the target's name + ".korvex-tmp-" + this process id + "-" + a
// random number, so that RemoveStaleTemps can tell the agent's own leftovers. The descriptor, or
// -1 with errno set; `*name` holds the path.
int CreateTempBeside(const std::string& target, std::string* name, mode_t mode = 0600);

// Removes the temporary files of CreateTempBeside in `dir` whose process no longer runs (left by
// a kill during a write; they may hold a whole configuration). The number removed.
int RemoveStaleTemps(const std::string& dir);

// The id of the group `name` names, by name or else by number, for the files and IPC objects the
// agent shares with it; none for an empty name and for a name no group has.
std::optional<gid_t> GroupId(const std::string& name);

}  // namespace korvex::baselib::util::fileutil
