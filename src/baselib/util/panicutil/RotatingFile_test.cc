/*
 * Runs the rotating log in a temporary directory with a scripted clock, then checks which files
 * remain and what they hold. The clock makes backup names and ages predictable without waiting.
 */
#include "baselib/util/panicutil/RotatingFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "test/support/TempDir.h"

namespace korvex::baselib::util::panicutil {
namespace {

namespace fs = std::filesystem;
using korvex::test::support::TempDir;

// Sorted because directory iteration has no defined order.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class RotatingFileTest : public testing::Test {
 protected:
  // 2026-12-13 10:00:00 UTC, advanced one second per reading.
  std::timespec Tick() { return {1797156000 + seconds_++, 5000000}; }
  // Each rotation reads the clock twice, once for the name and once for the age cutoff, so
  // successive backups are two seconds apart.
  int64_t seconds_ = 0;
  TempDir dir_;
};

// Each line is 60 bytes, so every write after the first would reach 120 and rotates. Four backups
// are made, and those of a and b are pruned.
TEST_F(RotatingFileTest, StartsANewFileAtTheSizeLimitAndKeepsTwoBackups) {
  RotatingFile file((dir_.Path() / "dbg.log").string(), {100, 2, 37});
  file.SetClock([this] { return Tick(); });
  for (char c : std::string("abcde")) ASSERT_TRUE(file.Write(std::string(59, c) + "\n"));

  std::vector<std::string> names = Names(dir_.Path());
  ASSERT_EQ(names.size(), 3u);
  // A dash sorts before a dot, which puts the live log after its backups.
  EXPECT_EQ(names[2], "dbg.log");
  EXPECT_THAT(names[0], testing::MatchesRegex("dbg-2026-12-13T10-00-0[0-9]\\.005\\.log"));
  EXPECT_EQ(dir_.Read("dbg.log"), std::string(59, 'e') + "\n");
  // The newest backup holds the line before.
  EXPECT_EQ(dir_.Read(names[1]), std::string(59, 'd') + "\n");
}

TEST_F(RotatingFileTest, RemovesBackupsPastTheAgeLimit) {
  dir_.Write("dbg-2026-10-01T00-00-00.000.log", "old");
  dir_.Write("dbg-2026-12-01T00-00-00.000.log", "recent");
  dir_.Write("dbg-notastamp.log", "other");
  // The cutoff falls on 6 November, between the two dated files. Five allowed backups keep the
  // count limit out of play.
  RotatingFile file((dir_.Path() / "dbg.log").string(), {10, 5, 37});
  file.SetClock([this] { return Tick(); });
  // Ten bytes fill the file exactly without rotating; the four that follow trigger it.
  ASSERT_TRUE(file.Write("0123456789"));
  ASSERT_TRUE(file.Write("next"));
  EXPECT_THAT(Names(dir_.Path()), testing::ElementsAre("dbg-2026-12-01T00-00-00.000.log",
                                                       "dbg-2026-12-13T10-00-00.005.log",
                                                       "dbg-notastamp.log", "dbg.log"));
}

TEST_F(RotatingFileTest, UnwritableDirectoryReportsFailure) {
  dir_.Write("blocker", "a file where the directory should be");
  // The parent path is a regular file, so opening fails whatever the user's permissions.
  RotatingFile file((dir_.Path() / "blocker" / "dbg.log").string(), {});
  EXPECT_FALSE(file.Write("x"));
}

}  // namespace
}  // namespace korvex::baselib::util::panicutil
