/*
 * Checks the PATH search against a temporary directory tree holding several files named
 * nvidia-smi, only some of them executable.
 */
#include "thirdparty/nvidiasmi/nvidiasmi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "baselib/util/envutil/envutil.h"
#include "test/support/TempDir.h"

namespace korvex::thirdparty::nvidiasmi {
namespace {

namespace envutil = korvex::baselib::util::envutil;

TEST(FindNvidiaSmiTest, TakesTheFirstExecutableOnThePath) {
  korvex::test::support::TempDir dir;
  const auto plain = dir.Write("a/nvidia-smi", "not executable");
  const auto exec1 = dir.Write("b/nvidia-smi", "#!/bin/sh\n");
  const auto exec2 = dir.Write("c/nvidia-smi", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(exec1.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(exec2.c_str(), 0755), 0);
  const std::string d = dir.Path().string();
  // The cases that run after this one start their stand-in tools along the PATH.
  const auto saved = envutil::Lookup("PATH");
  // The search must pass over a directory that does not exist and a file without execute
  // permission, then stop at b before reaching c.
  envutil::Set("PATH", d + "/missing:" + d + "/a:" + d + "/b:" + d + "/c");
  EXPECT_EQ(FindNvidiaSmi(), exec1.string());
  envutil::Set("PATH", d + "/missing:" + d + "/a");
  EXPECT_EQ(FindNvidiaSmi(), std::nullopt);
  // A PATH that was unset at the start is unset again, not left empty.
  saved ? envutil::Set("PATH", *saved) : envutil::Unset("PATH");
}

}  // namespace
}  // namespace korvex::thirdparty::nvidiasmi
