/*
 * Checks that changes stay in the copy and leave libc's environment as it was, that an empty value
 * differs from an unset one, and that threads can use the copy at once. The copy is shared by all
 * tests of the process, so each test writes variable names of its own.
 */
#include "baselib/util/envutil/envutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace korvex::baselib::util::envutil {
namespace {

TEST(EnvutilTest, StartsFromProcessEnvironmentAndNeverWritesIt) {
  ASSERT_NE(std::getenv("PATH"), nullptr);
  EXPECT_EQ(Get("PATH"), std::getenv("PATH"));

  Set("korvex.oname", "Python-30-40-api");
  EXPECT_EQ(Lookup("korvex.oname"), "Python-30-40-api");
  EXPECT_EQ(std::getenv("korvex.oname"), nullptr);

  Set("KX_EMPTY", "");
  EXPECT_EQ(Lookup("KX_EMPTY"), "");
  Unset("KX_EMPTY");
  EXPECT_EQ(Lookup("KX_EMPTY"), std::nullopt);
  EXPECT_EQ(Get("KX_EMPTY"), "");
}

TEST(EnvutilTest, EnvironListsNameValuePairs) {
  Set("KX_CHILD_VAR", "a=b");
  auto env = Environ();
  EXPECT_NE(std::find(env.begin(), env.end(), "KX_CHILD_VAR=a=b"), env.end());
}

TEST(EnvutilTest, ConcurrentReadersAndWriters) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        Set("korvex.oid", std::to_string(t * 10000 + i));
        (void)Get("korvex.oid");
        (void)Environ().size();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Which thread writes last depends on scheduling, so only the presence of a value can be
  // checked.
  EXPECT_FALSE(Get("korvex.oid").empty());
}

}  // namespace
}  // namespace korvex::baselib::util::envutil
