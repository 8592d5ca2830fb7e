#pragma once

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

// Writes `content` to `path`, keeping the previous file as `path` + ".old". The new file is
// written to a temporary file beside it (see CreateTempBeside), synced, given the permission of
// the file it replaces (owner read and write only for a new one), and renamed over the path in one
// step, so the path always holds either the old or the new file. On failure `*err` holds
// "Failed to ...: " and the cause.
bool ReplaceFileWithOldBackup(const std::string& path, const std::string& content,
                              std::string* err = nullptr);

// Creates a temporary file beside `target`, owner read and write only, named
// "." + the target's name + ".korvex-tmp-" + this process id + "-" + a random number, so that
// RemoveStaleTemps can tell the agent's own leftovers. The descriptor, or -1 with errno set;
// `*name` holds the path.
int CreateTempBeside(const std::string& target, std::string* name);

// Removes the temporary files of CreateTempBeside in `dir` whose process no longer runs (left by
// a kill during a write; they may hold a whole configuration). The number removed.
int RemoveStaleTemps(const std::string& dir);

}  // namespace korvex::baselib::util::fileutil
