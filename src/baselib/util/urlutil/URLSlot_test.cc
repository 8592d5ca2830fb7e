#include "baselib/util/urlutil/URLSlot.h"

#include <gtest/gtest.h>

#include <string>

namespace korvex::baselib::util::urlutil {
namespace {

void ExpectSameFields(const URL& got, const URL& want) {
  EXPECT_EQ(got.Url, want.Url);
  EXPECT_EQ(got.Protocol, want.Protocol);
  EXPECT_EQ(got.Host, want.Host);
  EXPECT_EQ(got.RawPath, want.RawPath);
  EXPECT_EQ(got.Path, want.Path);
  EXPECT_EQ(got.RawPort, want.RawPort);
  EXPECT_EQ(got.Port, want.Port);
  EXPECT_EQ(got.RawQuery, want.RawQuery);
  EXPECT_EQ(got.Query, want.Query);
  EXPECT_EQ(got.File, want.File);
}

// A slot that held a URL with every part reads the next one exactly as a new URL would: no
// protocol, port, query or file is left over from the one before.
TEST(URLSlotTest, RefilledSlotLeavesNothingOfTheUrlBefore) {
  const char* texts[] = {"",          "/a/b",          "h",      "http://h",    "h:9000/a",
                         "https://h", "http://h/a%zz", "h/p?q=", "h/p?a=%2541", "?x"};
  for (const char* before : {"https://u:9/a/b%20c?x=1+2", "http://h/p%zz?q=%zz"}) {
    for (const char* text : texts) {
      SCOPED_TRACE(std::string(before) + " then " + text);
      URLSlot slot;
      slot.Set(before);
      slot = URLSlot{};
      EXPECT_FALSE(slot.has_value());
      slot.Set(before);
      const URL& got = slot.Set(text);
      ASSERT_TRUE(slot);
      ExpectSameFields(got, NewURL(text));
      ExpectSameFields(*slot, NewURL(text));
    }
  }
}

TEST(URLSlotTest, WrittenTextIsCutLikeASetOne) {
  URLSlot slot;
  slot.Set("https://old:1/x?y");
  slot.SetWritten([](std::string& s) {
    EXPECT_TRUE(s.empty());
    s += "h";
    s += "/p?q=1";
  });
  ExpectSameFields(*slot, NewURL("h/p?q=1"));
}

// Emptied by assignment (as a pooled record is cleared), the slot keeps its strings' storage up
// to the bound; past it the storage goes back.
TEST(URLSlotTest, EmptiedSlotKeepsStorageUpToTheBound) {
  struct Case {
    size_t len;
    bool kept;
  };
  const Case cases[] = {{200, true}, {URLSlot::MAX_KEPT, true}, {URLSlot::MAX_KEPT + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    URLSlot slot;
    slot.Set("h/" + std::string(c.len - 2, 'p'));
    const URLSlot empty;
    slot = empty;
    EXPECT_FALSE(slot.has_value());
    if (c.kept) {
      EXPECT_GE((*slot).Url.capacity(), c.len);
      EXPECT_GE((*slot).Path.capacity(), c.len - 1);
    } else {
      EXPECT_LE((*slot).LargestRoom(), URLSlot::MAX_KEPT);
    }
    slot.Set("h/q");
    ExpectSameFields(*slot, NewURL("h/q"));
  }
}

TEST(URLSlotTest, CopiesAreIndependent) {
  URLSlot a;
  a.Set("http://h:8/p?x=1");
  URLSlot b = a;
  a.Set("q");
  ExpectSameFields(*b, NewURL("http://h:8/p?x=1"));
  b = a;
  ExpectSameFields(*b, NewURL("q"));
  EXPECT_TRUE(b.has_value());
}

}  // namespace
}  // namespace korvex::baselib::util::urlutil
