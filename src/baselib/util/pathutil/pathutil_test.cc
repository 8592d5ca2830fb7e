/*
 * Runs Join over a table of element lists and compares each result with the wanted string, both
 * for joins returned as built and for those that need cleaning.
 */
#include "baselib/util/pathutil/pathutil.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace korvex::baselib::util::pathutil {
namespace {

// Joins that are clean as made are returned at once; the rest are cleaned element by element.
TEST(JoinTest, Table) {
  struct Case {
    // Only refers to its array, which lives as long as the table because the table is
    // brace-initialized in place; a copied Case would not extend that.
    std::initializer_list<std::string_view> elems;
    std::string want;
  };
  const Case cases[] = {
      {{"", "/", "GET /api/orders"}, "/GET /api/orders"},
      {{"", "/", "/api/orders/{id}"}, "/api/orders/{id}"},
      {{"/", "//", "///a"}, "/a"},
      {{"shop.example", "/", "checkout"}, "shop.example/checkout"},
      {{"shop.example", "/", "/a/b"}, "shop.example/a/b"},
      {{"/"}, "/"},
      {{"a/", "/", "/b/"}, "a/b"},
      {{"", "/", "/"}, "/"},
      {{"/", "/", "x"}, "/x"},
      {{"a", "./b", "c/."}, "a/b/c"},
      {{"/a", "..", "b"}, "/b"},
      {{"/", ".."}, "/"},
      {{"..", "a"}, "../a"},
      {{"a", ".."}, "."},
      {{"a", ".x", "..y"}, "a/.x/..y"},
      {{"", ""}, ""},
  };
  for (const Case& c : cases) {
    // Brackets keep empty elements visible in a failure: {"", "/"} shows as "[][/]".
    std::string name;
    for (std::string_view e : c.elems) name += "[" + std::string(e) + "]";
    SCOPED_TRACE(name);
    EXPECT_EQ(Join(c.elems), c.want);
  }
}

}  // namespace
}  // namespace korvex::baselib::util::pathutil
