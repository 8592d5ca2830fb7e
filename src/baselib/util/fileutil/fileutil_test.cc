/*
 * Runs the file helpers against a real file system: bounded reads, replacement with a backup,
 * atomic placement, clean-up of leftovers and group lookup. Each test that touches files makes its
 * own TempDir, one per case in the tables of permissions and placements, so no case sees files of
 * another. Tests of writing compare the content at the target, and several then call TempNames to
 * show that no temporary file stayed in the directory. Tables of cases carry the expected results,
 * and SCOPED_TRACE names the case that failed.
 */
#include "baselib/util/fileutil/fileutil.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "test/support/TempDir.h"

namespace korvex::baselib::util::fileutil {
namespace {

namespace fs = std::filesystem;
using korvex::test::support::TempDir;

// Looks for the marker anywhere in the name, so a temporary file counts whatever its target or
// process id.
std::vector<std::string> TempNames(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.find(".korvex-tmp-") != std::string::npos) out.push_back(name);
  }
  return out;
}

TEST(ReadFileTest, BoundedReads) {
  TempDir dir;
  std::string data(10000, '\0');
  // The pattern holds zero bytes and bytes above 127, so a read that stopped at a NUL or changed a
  // byte would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string big = dir.Write("big", data).string();
  std::string empty = dir.Write("empty", "").string();

  // The limit lies below, above, at and under zero against a file of 10000 bytes: 5000 cuts it,
  // 20000 gives all 10000, and 0 or -1 gives an empty vector that still counts as success.
  struct Case {
    std::string path;
    int64_t max;
    size_t want;
  } cases[] = {
      {big, 5000, 5000}, {big, 4096, 4096}, {big, 20000, 10000},
      {big, 0, 0},       {big, -1, 0},      {empty, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.max));
    std::string err;
    auto got = ReadFile(c.path, c.max, &err);
    ASSERT_TRUE(got.has_value()) << err;
    ASSERT_EQ(got->size(), c.want);
    EXPECT_EQ(std::string(got->begin(), got->end()), data.substr(0, c.want));
  }
}

TEST(ReadFileTest, FailuresAreReported) {
  TempDir dir;
  std::string err;
  EXPECT_FALSE(ReadFile((dir.Path() / "missing").string(), 10, &err).has_value());
  EXPECT_THAT(err, testing::HasSubstr("open "));
  // A directory, a FIFO: refused at once, never read as an empty file nor waited on.
  err.clear();
  EXPECT_FALSE(ReadFile(dir.Path().string(), 10, &err).has_value());
  EXPECT_THAT(err, testing::HasSubstr("is not a regular file"));
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain
  // blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir.Path() / "fifo").c_str(), 0600), 0);
  // Cleared so that the message of the directory case cannot satisfy the check for the FIFO.
  err.clear();
  EXPECT_FALSE(ReadFile((dir.Path() / "fifo").string(), 10, &err).has_value());
  EXPECT_THAT(err, testing::HasSubstr("is not a regular file"));
}

TEST(ReplaceFileTest, KeepsOldFileAndLeavesNoTemporary) {
  TempDir dir;
  fs::path path = dir.Write("app.conf", "v1");

  ASSERT_TRUE(ReplaceFileWithOldBackup(path.string(), "v2"));
  EXPECT_EQ(dir.Read("app.conf"), "v2");
  EXPECT_EQ(dir.Read("app.conf.old"), "v1");

  // A second replacement must overwrite the existing backup: after v1, v2 and v3 only the latest
  // two remain, v3 at the path and v2 in the backup.
  ASSERT_TRUE(ReplaceFileWithOldBackup(path.string(), "v3"));
  EXPECT_EQ(dir.Read("app.conf"), "v3");
  EXPECT_EQ(dir.Read("app.conf.old"), "v2");
  EXPECT_THAT(TempNames(dir.Path()), testing::IsEmpty());
}

TEST(ReplaceFileTest, NoBackupWithoutAnEarlierFile) {
  TempDir dir;
  fs::path path = dir.Path() / "new.conf";
  std::string err;
  // Empty content is a valid file, so the checks below ask for existence and size 0 apart.
  ASSERT_TRUE(ReplaceFileWithOldBackup(path.string(), "", &err)) << err;
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_FALSE(fs::exists(dir.Path() / "new.conf.old"));
  EXPECT_THAT(TempNames(dir.Path()), testing::IsEmpty());
}

TEST(ReplaceFileTest, FailuresKeepThePathAndLeaveNoTemporary) {
  TempDir dir;
  std::string err;
  // The temporary file belongs in the target's directory, so a missing directory already fails the
  // first step, as the prefix of the message shows.
  EXPECT_FALSE(ReplaceFileWithOldBackup((dir.Path() / "no-such-dir" / "f").string(), "x", &err));
  EXPECT_THAT(err, testing::StartsWith("Failed to create temporary file: "));

  // A directory at the path cannot be backed up; it stays, and the temporary file goes.
  fs::create_directory(dir.Path() / "d");
  dir.Write("d/inner", "keep");
  err.clear();
  EXPECT_FALSE(ReplaceFileWithOldBackup((dir.Path() / "d").string(), "x", &err));
  EXPECT_THAT(err, testing::StartsWith("Failed to back up existing files: "));
  EXPECT_EQ(dir.Read("d/inner"), "keep");
  EXPECT_THAT(TempNames(dir.Path()), testing::IsEmpty());
}

// The replaced file keeps its permission; a new file is the owner's alone.
TEST(ReplaceFileTest, KeepsThePermissionOfTheFileItReplaces) {
  struct Case {
    const char* name;
    std::optional<mode_t> before;
    mode_t after;
  } cases[] = {{"0644", 0644, 0644},
               {"0640", 0640, 0640},
               {"0600", 0600, 0600},
               {"new", std::nullopt, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path path = dir.Path() / "app.conf";
    if (c.before) {
      dir.Write("app.conf", "v1");
      // Set by chmod, which the umask does not affect, so the file starts with exactly the mode of
      // the case.
      ASSERT_EQ(::chmod(path.c_str(), *c.before), 0);
    }
    ASSERT_TRUE(ReplaceFileWithOldBackup(path.string(), "v2"));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so these must be
    // clear too.
    EXPECT_EQ(st.st_mode & 07777, c.after);
  }
}

// Put in place with or without replacing: a reader finds the old file or the whole new one, the
// temporary name never stays, and a file that is there is kept when it may not be replaced.
TEST(AtomicFileTest, PlacesTheWholeFileOnceAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    const char* before;  // null: no file
    bool replace;
    bool placed;
    const char* after;
    int err;
  } cases[] = {
      {"rename over a file", "old", true, true, "new", 0},
      {"rename where none is", nullptr, true, true, "new", 0},
      {"link where none is", nullptr, false, true, "new", 0},
      {"link refused by a file", "old", false, false, "old", EEXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.Path() / "f.conf";
    if (c.before != nullptr) dir.Write("f.conf", c.before);
    {
      // The block ends the object's life before the final checks. In the refused case nothing was
      // placed, and it is the destructor that must remove the temporary file.
      AtomicFile file(path.string());
      std::string err;
      ASSERT_TRUE(file.Create(0600, &err)) << err;
      // The mode differs from the 0600 given to Create, so the 0640 found at the end can only come
      // from Write.
      ASSERT_TRUE(file.Write("new", 0640, &err)) << err;
      // Until Place runs, the target keeps its old content, or reads as empty where there was no
      // file.
      EXPECT_EQ(dir.Read("f.conf"), c.before != nullptr ? c.before : "");
      // Reset so that an EEXIST seen below was set by Place and not by an earlier call.
      errno = 0;
      EXPECT_EQ(file.Place(c.replace, &err), c.placed) << err;
      if (!c.placed) {
        EXPECT_EQ(errno, c.err);
      }
    }
    EXPECT_EQ(dir.Read("f.conf"), c.after);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // A refused placement leaves the old file, whose mode this test never set, so the mode is
    // compared only after a placement.
    if (c.placed) {
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    EXPECT_THAT(TempNames(dir.Path()), testing::IsEmpty());
  }
}

// Leftovers of a process that no longer runs go; those of a running one, and files named
// otherwise, stay.
TEST(RemoveStaleTempsTest, RemovesOnlyTheLeftoversOfEndedProcesses) {
  TempDir dir;
  const std::string self = std::to_string(::getpid());
  // Beyond any pid_max: no such process.
  const std::vector<std::pair<std::string, bool>> files = {
      {".korvex.conf.korvex-tmp-2147483647-17", false},
      {".fluent.conf.korvex-tmp-2147483647-3", false},
      {".korvex.conf.korvex-tmp-" + self + "-5", true},
      {".korvex.conf.korvex-tmp-1-5", true},  // init runs
      {".korvex.conf.korvex-tmp-x-5", true},
      {"korvex.conf.korvex-tmp-2147483647-5", true},
      {"temp-12.tmp", true},
      {"korvex.conf", true},
  };
  // The flag tells whether the file must survive. Besides files of running processes, names with a
  // process id that is no number, without the leading dot or without the marker stay.
  for (const auto& [name, kept] : files) dir.Write(name, "accesskey=x\n");
  // Just the two names with process id 2147483647 count.
  EXPECT_EQ(RemoveStaleTemps(dir.Path().string()), 2);
  for (const auto& [name, kept] : files) EXPECT_EQ(fs::exists(dir.Path() / name), kept) << name;
  std::string name;
  // Ties the names that CreateTempBeside makes to the pattern used above; if the two drifted
  // apart, leftovers would no longer be recognised.
  const int fd = CreateTempBeside((dir.Path() / "korvex.conf").string(), &name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(
      fs::path(name).filename().string().starts_with(".korvex.conf.korvex-tmp-" + self + "-"))
      << name;
}

TEST(ReplaceFileTest, BareNameUsesTheWorkingDirectory) {
  TempDir dir;
  fs::path before = fs::current_path();
  fs::current_path(dir.Path());
  bool ok = ReplaceFileWithOldBackup("bare.conf", "b");
  // The working directory belongs to the whole process. It is restored before the assertion, since
  // a failing ASSERT returns at once and would leave later tests in the temporary directory.
  fs::current_path(before);
  ASSERT_TRUE(ok);
  EXPECT_EQ(dir.Read("bare.conf"), "b");
}

TEST(GroupIdTest, ByNameElseByNumber) {
  const gid_t own = ::getegid();
  // Null when the group has no entry, as can happen in a container; the first case then uses the
  // number in place of the name.
  const struct group* g = ::getgrgid(own);
  struct Case {
    std::string name;
    std::optional<gid_t> id;
  };
  // A number must fill the whole text and fit a group id: "12a" and "-1" give none, and 9999999999
  // is above the 32-bit maximum 4294967295.
  const Case cases[] = {
      {g != nullptr ? g->gr_name : std::to_string(own), own},
      {std::to_string(own), own},
      {"4000000", 4000000},  // a number no group has yet
      {"", std::nullopt},
      {"no-such-group-of-korvex", std::nullopt},
      {"12a", std::nullopt},
      {"-1", std::nullopt},
      {"9999999999", std::nullopt},  // past a group id
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GroupId(c.name), c.id);
  }
}

}  // namespace
}  // namespace korvex::baselib::util::fileutil
