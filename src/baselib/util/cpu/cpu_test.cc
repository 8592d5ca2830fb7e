/*
 * Checks the detected features against the flags Linux reports in /proc/cpuinfo, and skips where
 * there is nothing to compare with.
 */
#include "baselib/util/cpu/cpu.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace korvex::baselib::util::cpu {
namespace {

// The kernel's own reading of the processor, from the first "flags" line of /proc/cpuinfo.
std::set<std::string> KernelFlags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    // The text after the colon splits at whitespace into whole words, so "avx2" cannot match
    // within a longer flag.
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> flags;
    for (std::string w; words >> w;) flags.insert(w);
    return flags;
  }
  return {};
}

TEST(CpuTest, AgreesWithTheKernelsFlags) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the features are asked only on x86-64";
#endif
  const std::set<std::string> flags = KernelFlags();
  if (flags.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  EXPECT_EQ(Get().avx2, flags.count("avx2") == 1);
  // The kernel spells these flags differently from the compiler's "pclmul" and "sse4.1".
  EXPECT_EQ(Get().clmul, flags.count("pclmulqdq") == 1 && flags.count("sse4_1") == 1);
}

}  // namespace
}  // namespace korvex::baselib::util::cpu
