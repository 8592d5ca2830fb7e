#include "util/sys/sys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "test/support/TempDir.h"

namespace korvex::util::sys {
namespace {

using korvex::test::support::TempDir;

TEST(GetCPUTypeTest, TakesTheFirstModelName) {
  TempDir dir;
  dir.Write("cpuinfo",
            "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel\t\t: 85\n"
            "model name\t: Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz\n\n"
            "processor\t: 1\nmodel name\t: Other\n");
  dir.Write("arm", "processor\t: 0\nBogoMIPS\t: 50.00\n");
  std::string err;
  EXPECT_EQ(GetCPUTypeFrom((dir.Path() / "cpuinfo").string(), &err),
            "Intel(R) Xeon(R) Gold 6230 CPU @ 2.10GHz");
  EXPECT_EQ(GetCPUTypeFrom((dir.Path() / "arm").string(), &err), std::nullopt);
  EXPECT_NE(err.find("no processor model"), std::string::npos);
  EXPECT_EQ(GetCPUTypeFrom((dir.Path() / "missing").string(), &err), std::nullopt);
}

TEST(GetMemorySizeTest, ReportsThisHostsMemory) {
  auto size = GetMemorySize();
  ASSERT_TRUE(size.has_value());
  EXPECT_GT(*size, int64_t{1} << 20);
}

TEST(GetProcessInfoByPidTest, NamesTheProcessOrGivesEmpty) {
  TempDir proc;
  proc.Write("42/comm", "python3\n");
  proc.Write("43/status", "no comm file\n");
  struct Case {
    int32_t pid;
    const char* want;
  };
  for (const Case& c : {Case{42, "python3"}, Case{43, ""}, Case{44, ""}, Case{-1, ""}}) {
    SCOPED_TRACE(c.pid);
    EXPECT_EQ(GetProcessInfoByPidFrom(proc.Path().string(), c.pid), c.want);
  }
  EXPECT_FALSE(GetProcessInfoByPid(static_cast<int32_t>(::getpid())).empty());
}

}  // namespace
}  // namespace korvex::util::sys
