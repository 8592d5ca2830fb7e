/*
 * Checks JoinPath against a table of pairs and getLock against real files in a temporary
 * directory. The lock tests need no second process, since flock refuses a second open of a locked
 * file within the same one. They probe whether a lock is held by calling getLock again and looking
 * for null.
 */
#include "main/Lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test/support/TempDir.h"

namespace korvex::main {
namespace {

using korvex::test::support::TempDir;

TEST(JoinPathTest, PlainPartsCleaned) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  };
  // The parts are joined before cleaning, so ".." in the second climbs out of the first:
  // "/h/../k.pid" becomes "/k.pid".
  for (const Case& c :
       {Case{".", "korvex.pid", "korvex.pid"}, Case{"/h", "k.pid", "/h/k.pid"},
        Case{"/h/", "/var/run/k.pid", "/h/var/run/k.pid"}, Case{"/h", "../k.pid", "/k.pid"},
        Case{"", "k.pid", "k.pid"}, Case{"/h", "", "/h"}}) {
    SCOPED_TRACE(std::string(c.a) + " + " + c.b);
    EXPECT_EQ(JoinPath(c.a, c.b), c.want);
  }
}

TEST(GetLockTest, CreatesLocksRefusesASecondOpenAndReleases) {
  TempDir dir;
  const std::string path = (dir.Path() / "korvex.pid").string();
  std::string err;
  // Kept in a variable, because a discarded result would release the lock at the end of the
  // statement.
  auto first = getLock(path, &err);
  ASSERT_NE(first, nullptr) << err;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "created 0600";

  // A second open of the same file is refused even within one process.
  EXPECT_EQ(getLock(path, &err), nullptr);
  EXPECT_NE(err.find("already locked"), std::string::npos) << err;

  first->Release();
  EXPECT_NE(getLock(path, &err), nullptr) << err;
  EXPECT_EQ(::access(path.c_str(), F_OK), 0) << "the file stays";
}

TEST(GetLockTest, TakesTheLockThroughADescriptorOfTheSameFile) {
  TempDir dir;
  const std::string path = (dir.Path() / "korvex.pid").string();
  // The daemon holds its PID file locked through this descriptor.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  std::string err;
  EXPECT_EQ(getLock(path, &err), nullptr) << "a second open is refused";

  auto same = getLock(path, &err, fd);
  ASSERT_NE(same, nullptr) << err;
  // This lock borrowed fd, so Release neither closes nor unlocks it, and the next open is still
  // refused.
  same->Release();
  EXPECT_EQ(getLock(path, &err), nullptr) << "the descriptor still holds the lock";

  // Another file is locked on its own even when a descriptor is given.
  EXPECT_NE(getLock((dir.Path() / "other.pid").string(), &err, fd), nullptr) << err;
  ::close(fd);
  // Closing fd, the last descriptor of that open file, dropped its lock, so a fresh open now
  // succeeds.
  EXPECT_NE(getLock(path, &err), nullptr) << err;
}

TEST(GetLockTest, ReportsAFileThatCannotBeOpened) {
  TempDir dir;
  std::string err;
  // O_CREAT creates the file but not its parent directory, so the open itself fails.
  EXPECT_EQ(getLock((dir.Path() / "missing" / "k.pid").string(), &err), nullptr);
  EXPECT_EQ(err.rfind("open ", 0), 0u) << err;
}

}  // namespace
}  // namespace korvex::main
