/*
 * Checks how NewURL cuts a text into fields, and what HostPort, ParseQuery, the text forms and
 * ParsePort make of the parts. Two tests run a table of URLs with their wanted fields, and
 * SCOPED_TRACE prints the URL of a failing row. Malformed texts have rows of their own, because
 * they still give a filled record and not an error.
 */
#include "baselib/util/urlutil/URL.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "baselib/util/urlutil/urlutil.h"

namespace korvex::baselib::util::urlutil {
namespace {

using Query = std::map<std::string, std::vector<std::string>>;

// RawPath, RawQuery and File keep their escapes, while Path and Query are decoded. A "+" becomes a
// blank in the query: "y=a+b" reads as "y=a b".
TEST(URLTest, SplitsFullUrl) {
  URL u = NewURL("http://h:8080/a/b%20c?x=1&y=a+b");
  EXPECT_EQ(u.Url, "http://h:8080/a/b%20c?x=1&y=a+b");
  EXPECT_EQ(u.Protocol, "http");
  EXPECT_EQ(u.Host, "h");
  EXPECT_EQ(u.RawPort, "8080");
  EXPECT_EQ(u.Port, 8080);
  EXPECT_EQ(u.RawPath, "/a/b%20c");
  EXPECT_EQ(u.Path, "/a/b c");
  EXPECT_EQ(u.RawQuery, "x=1&y=a+b");
  EXPECT_EQ(u.Query, "x=1&y=a b");
  EXPECT_EQ(u.File, "/b%20c");
  EXPECT_EQ(u.HostPort(), "h:8080");
  EXPECT_EQ(u.ParseQuery(), (Query{{"x", {"1"}}, {"y", {"a b"}}}));
}

TEST(URLTest, SplitTable) {
  struct Case {
    std::string url;
    std::string protocol, host, raw_port;
    int64_t port;
    std::string raw_path, path, file, host_port;
  };
  const Case cases[] = {
      {"https://h/p", "https", "h", "", 443, "/p", "/p", "/p", "h"},
      {"http://h:443/p", "http", "h", "443", 443, "/p", "/p", "/p", "h"},
      {"HTTPS://h/p", "HTTPS", "h", "", 80, "/p", "/p", "/p", "h"},
      {"", "", "", "", 80, "", "", "", ""},
      {"h:9000/a", "", "h", "9000", 9000, "/a", "/a", "/a", "h:9000"},
      {"/a/b", "", "", "", 80, "/a/b", "/a/b", "/b", ""},
      {"http://h", "http", "h", "", 80, "", "", "/h", "h"},
      {"http://h:", "http", "h", "", 0, "", "", "/h:", "h"},
      {"http://h/a%zz", "http", "h", "", 80, "/a%zz", "/a%zz", "/a%zz", "h"},
      {"http://h/a%2", "http", "h", "", 80, "/a%2", "/a%2", "/a%2", "h"},
      {"http://h:-5/", "http", "h", "-5", -5, "/", "/", "/", "h"},
      {"http://h:x1/", "http", "h", "x1", 0, "/", "/", "/", "h"},
      {"http://h:+81/", "http", "h", "+81", 81, "/", "/", "/", "h:81"},
      {"http://h:99999999999999999999/", "http", "h", "99999999999999999999", INT64_MAX, "/", "/",
       "/", "h:9223372036854775807"},
      // No special meaning for user information, fragments or IPv6 brackets.
      {"http://u:pw@h/p#f", "http", "u", "pw@h", 0, "/p#f", "/p#f", "/p#f", "u"},
      {"http://[::1]:80/", "http", "[", ":1]:80", 0, "/", "/", "/", "["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    URL u = NewURL(c.url);
    EXPECT_EQ(u.Protocol, c.protocol);
    EXPECT_EQ(u.Host, c.host);
    EXPECT_EQ(u.RawPort, c.raw_port);
    EXPECT_EQ(u.Port, c.port);
    EXPECT_EQ(u.RawPath, c.raw_path);
    EXPECT_EQ(u.Path, c.path);
    EXPECT_EQ(u.File, c.file);
    EXPECT_EQ(u.HostPort(), c.host_port);
  }
}

// ParseQuery splits the text after decoding, so an escaped "&" separates too: "u=a%26b" becomes
// "u=a&b" and gives u with "a" and b with an empty value. One bad part, such as "a;b=1", empties
// the whole map.
TEST(URLTest, QueryDecodingAndParsing) {
  struct Case {
    std::string url;
    std::string query;
    Query parsed;
  };
  const Case cases[] = {
      {"http://h/a?q=%zz", "q=%zz", {}},
      {"http://h/?a;b=1", "a;b=1", {}},
      {"http://h/p?u=a%26b", "u=a&b", {{"u", {"a"}}, {"b", {""}}}},
      {"http://h/p?a=1&&a=2&b", "a=1&&a=2&b", {{"a", {"1", "2"}}, {"b", {""}}}},
      // Decoded once in Query, so an escaped "%" escapes again in ParseQuery.
      {"http://h/p?k=%2541", "k=%41", {{"k", {"A"}}}},
      {"http://h/p?k=%2", "k=%2", {}},
      {"http://h/p", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    URL u = NewURL(c.url);
    EXPECT_EQ(u.Query, c.query);
    EXPECT_EQ(u.ParseQuery(), c.parsed);
  }
}

// String and DomainPath write the decoded path and keep the port 80 that the text spells out,
// while Domain leaves it off.
TEST(URLTest, TextForms) {
  URL u = NewURL("http://h:80/a%20b?x=1");
  EXPECT_EQ(u.String(), "http://h:80/a b?x=1");
  EXPECT_EQ(u.Domain(), "http://h");
  EXPECT_EQ(u.DomainPath(), "http://h:80/a b");

  // Without a protocol no "://" is put in front.
  URL bare = NewURL("h/p");
  EXPECT_EQ(bare.String(), "h/p");
  EXPECT_EQ(bare.Domain(), "h");
  EXPECT_EQ(bare.DomainPath(), "h/p");
}

// Only the first colon splits. Found is what tells "h" from "h:", since Port is empty for both.
TEST(URLTest, ParsePort) {
  HostPortSplit a = ParsePort("h:1:2");
  EXPECT_EQ(a.Host, "h");
  EXPECT_EQ(a.Port, "1:2");
  EXPECT_TRUE(a.Found);
  HostPortSplit b = ParsePort("h");
  EXPECT_EQ(b.Host, "h");
  EXPECT_EQ(b.Port, "");
  EXPECT_FALSE(b.Found);
}

}  // namespace
}  // namespace korvex::baselib::util::urlutil
