/*
 * Checks both URL detectors against configuration text loaded through the fixture. The text has to
 * be loaded before a detector is created, because the constructors build their tables from it. The
 * detectors are local objects, not the registered singletons, so after a Reload the tests call Run
 * themselves where a new list should apply.
 */
#include "agent/trace/ServiceURLPatternDetector.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/trace/URLPatternDetector.h"
#include "test/support/ConfigFixture.h"
#include "test/support/TestLogHome.h"

namespace korvex::agent::trace {
namespace {

struct Case {
  const char* url;
  const char* want;
};

class UrlNormaliseTest : public korvex::test::support::ConfigFixture {
 protected:
  void SetUp() override {
    korvex::test::support::UseProgramLogHome();
    ConfigFixture::SetUp();
  }

  // A template because the detectors share the shape of Normalize but no base class that declares
  // it.
  template <class Detector>
  void Expect(const Detector& d, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.url);
      EXPECT_EQ(d.Normalize(c.url), c.want);
      EXPECT_EQ(d.Normalize(c.url), c.want);  // the second answer comes from the caches
    }
  }
};

TEST_F(UrlNormaliseTest, ServicePatternsAndUrlsNeverRewritten) {
  // Mixes entry forms on purpose: blanks around an entry are trimmed, the blank inside /a b stays,
  // and {} is too short for Build to insert. The one-segment pattern /{x} is expected to take /top
  // but not /users, which is also the literal start of longer patterns.
  Load("trace_normalize_urls=/users/{id}/orders, /users/{id}, /users/me , {}, {id}, /{x}, /a b\n");
  ServiceURLPatternDetector d;
  Expect(d, {
                {"/users/42/orders", "/users/{id}/orders"},
                {"/users/7", "/users/{id}"},
                {"/users/me", "/users/me"},  // kept although /users/{id} covers it
                {"/users/", "/users/"},
                {"/users", "/users"},
                {"/users/42/x", "/users/42/x"},
                {"/top", "/{x}"},
                {"/a b", "/a b"},
                {"", ""},
            });
}

TEST_F(UrlNormaliseTest, SwitchOffLeavesEveryUrl) {
  Load("trace_normalize_enabled=false\ntrace_normalize_urls=/users/{id}\n");
  ServiceURLPatternDetector d;
  Expect(d, {{"/users/7", "/users/7"}});
}

// With the 31-hash, Aa gives 65 * 31 + 97 = 2112 and BB gives 66 * 31 + 66 = 2112. The detectors
// are asked in opposite orders, so each of the two URLs is once the first to be answered.
TEST_F(UrlNormaliseTest, UrlsOfEqualHashNeverShareAnAnswer) {
  // "Aa" and "BB" have the same 31-hash, so /Aa/1 and /BB/1 share their cache key.
  ASSERT_EQ(UrlHash("/Aa/1"), UrlHash("/BB/1"));
  Load("trace_normalize_urls=/Aa/{id}\ntrace_httpc_normalize_urls=/Aa/{id}\n");
  ServiceURLPatternDetector s;
  URLPatternDetector h;
  Expect(s, {{"/Aa/1", "/Aa/{id}"}, {"/BB/1", "/BB/1"}, {"/Aa/1", "/Aa/{id}"}});
  Expect(h, {{"/BB/1", "/BB/1"}, {"/Aa/1", "/Aa/{id}"}, {"/BB/1", "/BB/1"}});
}

TEST_F(UrlNormaliseTest, ConfiguredUrlsOutliveTheAnswerCache) {
  Load("trace_normalize_urls=/users/{id},/users/me\n");
  ServiceURLPatternDetector d;
  // 10001 distinct URLs are one more than the 10000 that NewServiceTable passes as its first
  // argument.
  for (int i = 0; i < 10001; ++i) (void)d.Normalize("/miss/" + std::to_string(i));
  EXPECT_EQ(d.Normalize("/users/me"), "/users/me");
}

TEST_F(UrlNormaliseTest, PatternChangeAppliesAtOnce) {
  Load("trace_normalize_urls=/users/{id}\n");
  ServiceURLPatternDetector d;
  EXPECT_EQ(d.Normalize("/shops/1"), "/shops/1");
  Reload("trace_normalize_urls=/shops/{id}\n");  // well within 10 s of the first build
  d.Run();
  // The unchanged /users/1 shows that the new table replaces the old one and does not add to it.
  Expect(d, {{"/shops/1", "/shops/{id}"}, {"/users/1", "/users/1"}});
}

// Without a pattern every URL is answered as it is; patterns that come with a reload apply at
// once, and going back to none answers as before.
TEST_F(UrlNormaliseTest, PatternsComeAndGoWithTheList) {
  Load("");
  ServiceURLPatternDetector service;
  URLPatternDetector httpc;
  Expect(service, {{"/users/1", "/users/1"}});
  Expect(httpc, {{"/users/1", "/users/1"}});
  Reload("trace_normalize_urls=/users/{id}\ntrace_httpc_normalize_urls=/users/{id}\n");
  service.Run();
  httpc.Run();
  Expect(service, {{"/users/1", "/users/{id}"}});
  Expect(httpc, {{"/users/1", "/users/{id}"}});
  // The service list is not empty here but has no brace, so it holds only a literal and no
  // pattern.
  Reload("trace_normalize_urls=/users/me\ntrace_httpc_normalize_urls=\n");
  service.Run();
  httpc.Run();
  Expect(service, {{"/users/1", "/users/1"}, {"/users/me", "/users/me"}});
  Expect(httpc, {{"/users/1", "/users/1"}});
}

TEST_F(UrlNormaliseTest, HttpCallPatterns) {
  Load("trace_httpc_normalize_urls=/a/{id},/b/{id}/x, /c/{id} ,/lit\n");
  URLPatternDetector d;
  Expect(d, {
                {"/a/1", "/a/{id}"},
                {"/b/2/x", "/b/{id}/x"},
                {"/c/3", "/c/{id}"},  // blanks around an entry are not part of it
                {"/lit", "/lit"},
                {"", ""},
            });
  Reload("trace_httpc_normalize_urls=/d/{id}\n");
  d.Run();
  Expect(d, {{"/d/4", "/d/{id}"}, {"/a/1", "/a/1"}});
  Reload("trace_httpc_normalize_enabled=false\ntrace_httpc_normalize_urls=/d/{id}\n");
  // Run is not called after this reload: the table still holds /d/{id}, and the switch alone, read
  // on each call, leaves the URL as it is.
  Expect(d, {{"/d/4", "/d/4"}});
}

}  // namespace
}  // namespace korvex::agent::trace
