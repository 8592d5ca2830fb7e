/*
 * Checks CreateContainerConf through the files it leaves in a temporary directory: which directory
 * is chosen, the exact content and permission bits, replacement of an existing file, and the error
 * text when a step fails. The environment is shared by the whole process, so the fixture clears
 * both variables before and after each test.
 */
#include "agent/kube/kube.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iterator>

#include "baselib/util/envutil/envutil.h"
#include "test/support/TempDir.h"

namespace korvex::agent::kube {
namespace {

namespace envutil = korvex::baselib::util::envutil;
using korvex::test::support::TempDir;

class CreateContainerConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    envutil::Unset("KORVEX_CONTAINER_CONF_PATH");
    envutil::Unset("KORVEX_HOME");
  }
  void TearDown() override { SetUp(); }
  TempDir dir_;
};

TEST_F(CreateContainerConfTest, WritesTheOneLineIntoTheChosenDirectory) {
  struct Case {
    const char* name;
    const char* conf_path;  // below the temp dir; null: unset
    const char* home;
    const char* expect_dir;
  };
  // The first case also needs two missing parents created.
  const Case cases[] = {
      {"conf path wins over home", "conf/a/b", "home", "conf/a/b"},
      {"home when no conf path", nullptr, "home2", "home2"},
      {"empty conf path falls back to home", "", "home3", "home3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the variables of the previous case; the second case relies on the conf path being
    // unset.
    SetUp();
    if (c.conf_path != nullptr) {
      envutil::Set("KORVEX_CONTAINER_CONF_PATH",
                   *c.conf_path ? (dir_.Path() / c.conf_path).string() : "");
    }
    envutil::Set("KORVEX_HOME", (dir_.Path() / c.home).string());
    ASSERT_EQ(CreateContainerConf("abc123"), std::nullopt);
    EXPECT_EQ(dir_.Read(std::string(c.expect_dir) + "/container.conf"), "container_id=abc123\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir_.Path() / c.expect_dir / "container.conf").c_str(), &st), 0);
    // umask can be read only by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022 this expects 0644, with 077 it expects 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
  }
}

// The file is replaced in one step and keeps the permission bits it had; no temporary stays.
TEST_F(CreateContainerConfTest, ReplacesALongerFileWhole) {
  envutil::Set("KORVEX_HOME", dir_.Path().string());
  const auto path = dir_.Write("container.conf", "container_id=a-much-longer-identifier\n");
  // 0640 differs from the 0644 of a new file, so the later check shows that the old bits were
  // kept.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(CreateContainerConf("abc123"), std::nullopt);
  EXPECT_EQ(dir_.Read("container.conf"), "container_id=abc123\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // One entry left in the directory means that no temporary file remains beside container.conf.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(CreateContainerConfTest, ReportsADirectoryThatCannotBeMade) {
  // A plain file in the middle of the path makes the mkdir below it fail.
  dir_.Write("plain", "a file where a directory should be");
  envutil::Set("KORVEX_CONTAINER_CONF_PATH", (dir_.Path() / "plain" / "sub").string());
  auto err = CreateContainerConf("abc123");
  ASSERT_TRUE(err.has_value());
  // rfind with position 0 can match only at the start, making this a prefix test; the system's own
  // error text after it is left open.
  EXPECT_EQ(err->rfind(
                "failed to create directory " + (dir_.Path() / "plain" / "sub").string() + ": ", 0),
            0u)
      << *err;
}

TEST_F(CreateContainerConfTest, ReportsAFileThatCannotBeWritten) {
  // container.conf is a directory: the directory exists, the write fails.
  envutil::Set("KORVEX_HOME", dir_.Path().string());
  // Creating a file below container.conf is what turns that name into a directory.
  dir_.Write("container.conf/keep", "");
  auto err = CreateContainerConf("abc123");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->rfind("failed to write container.conf: ", 0), 0u) << *err;
}

}  // namespace
}  // namespace korvex::agent::kube
