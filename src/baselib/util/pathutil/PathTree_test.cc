/*
 * Exercises PathTree through its public methods, with values of type string or int that are cast
 * back after a search. The tests cover matching with "*", the refusal of some insertions, node
 * counting, walking and inserting from several threads. The order of insertions matters to the
 * walk, since a new segment goes in front of its siblings unless it is "*".
 */
#include "baselib/util/pathutil/PathTree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace korvex::baselib::util::pathutil {
namespace {

// The value found, or "null".
std::string Found(const PathTree& tree, std::string_view path) {
  std::any v = tree.Find(path);
  // The cast throws unless a string was stored, so trees with int values are read directly.
  return v.has_value() ? std::any_cast<std::string>(v) : "null";
}

TEST(PathTreeTest, WildcardAndExactSegments) {
  PathTree tree;
  EXPECT_FALSE(tree.Insert("/api/*", std::string("P1")).has_value());
  EXPECT_FALSE(tree.Insert("/api/list", std::string("P2")).has_value());
  // "/api/" ends in an empty segment, which "*" does not cover; "/api" is an inner node without a
  // value; "api/list" lacks the leading empty segment.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/api/list", "P2"},  {"/api/7", "P1"},     {"/api/", "null"}, {"/api", "null"},
      {"/api/7/x", "null"}, {"api/list", "null"}, {"", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Found(tree, c.path), c.want);
  }
}

TEST(PathTreeTest, ExactBranchIsNeverLeftForTheWildcard) {
  PathTree tree;
  tree.Insert("/a/x/c", std::string("V1"));
  tree.Insert("/a/*/d", std::string("V2"));
  // The search enters "x", finds no "d" below it and does not go back to "*".
  EXPECT_EQ(Found(tree, "/a/x/d"), "null");
  EXPECT_EQ(Found(tree, "/a/y/d"), "V2");
  EXPECT_EQ(Found(tree, "/a/x/c"), "V1");
  // Inserted before the exact one, the wildcard still ends up last among its siblings.
  PathTree reversed;
  reversed.Insert("/a/*/d", std::string("V2"));
  reversed.Insert("/a/x/c", std::string("V1"));
  EXPECT_EQ(Found(reversed, "/a/x/d"), "null");
  EXPECT_EQ(Found(reversed, "/a/x/c"), "V1");
}

TEST(PathTreeTest, RefusalsAndReplacement) {
  PathTree tree;
  EXPECT_FALSE(tree.Insert("abc", std::string("v")).has_value());
  EXPECT_FALSE(tree.Insert("", std::string("v")).has_value());
  EXPECT_FALSE(tree.Insert("/x", std::any()).has_value());
  EXPECT_FALSE(tree.InsertArray({}, std::string("v")).has_value());
  EXPECT_EQ(tree.Size(), 0);

  EXPECT_FALSE(tree.Insert("/", std::string("root")).has_value());
  // "/" splits into two empty segments, hence two nodes.
  EXPECT_EQ(tree.Size(), 2);
  EXPECT_EQ(Found(tree, "/"), "root");

  std::any old = tree.Insert("/", std::string("again"));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(std::any_cast<std::string>(old), "root");
  EXPECT_EQ(tree.Size(), 2);
  EXPECT_EQ(Found(tree, "/"), "again");
}

TEST(PathTreeTest, SizeCountsNodesBelowTheRoot) {
  PathTree tree;
  tree.Insert("/a/b", 1);
  EXPECT_EQ(tree.Size(), 3);
  tree.Insert("/a/b/c", 2);
  EXPECT_EQ(tree.Size(), 4);
  tree.Insert("/a/d", 3);
  EXPECT_EQ(tree.Size(), 5);
  // "x//y" starts beside the leading "" and shares no node, so "x", "" and "y" add three.
  tree.Insert("x//y", 4);
  EXPECT_EQ(tree.Size(), 8);
  EXPECT_EQ(std::any_cast<int>(tree.Find("x//y")), 4);
}

TEST(PathTreeTest, EnumeratorsWalkInPreOrder) {
  PathTree tree;
  tree.Insert("/a/b", std::string("ab"));
  tree.Insert("/a/*", std::string("a*"));
  tree.Insert("/c/d", std::string("cd"));

  std::vector<std::string> paths;
  for (PathTreeEnumer e = tree.Paths(); e.HasMoreElements();) {
    auto segs = std::any_cast<std::vector<std::string>>(e.NextElement(tree.Top()));
    std::string joined;
    for (size_t i = 0; i < segs.size(); ++i) joined += (i ? "/" : "") + segs[i];
    paths.push_back(joined);
  }
  // New ordinary segments go first among siblings, "*" last.
  EXPECT_THAT(paths, testing::ElementsAre("", "/c", "/c/d", "/a", "/a/b", "/a/*"));

  std::vector<std::string> values;
  for (PathTreeEnumer e = tree.Values(); e.HasMoreElements();) {
    std::any v = e.NextElement(tree.Top());
    // The nodes "", "/c" and "/a" hold no value and are skipped.
    if (v.has_value()) values.push_back(std::any_cast<std::string>(v));
  }
  EXPECT_THAT(values, testing::ElementsAre("cd", "ab", "a*"));

  PathTreeEnumer entries = tree.Entries();
  const auto* first = std::any_cast<const ENTRY*>(entries.NextElement(tree.Top()));
  EXPECT_EQ(first->Node(), "");
  // A null top lets the climb run through the root, which adds one more empty segment in front.
  EXPECT_THAT(first->Child()->Path(nullptr), testing::ElementsAre("", "", "c"));

  // The temporary tree is gone after this line, but an empty tree gives a null cursor, so nothing
  // of it is touched.
  PathTreeEnumer empty = PathTree().Values();
  EXPECT_FALSE(empty.HasMoreElements());
  EXPECT_FALSE(empty.NextElement(nullptr).has_value());
}

TEST(PathTreeTest, ConcurrentInsertsKeepEveryNode) {
  PathTree tree;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&tree, t] {
      for (int i = 0; i < 200; ++i)
        tree.Insert("/t" + std::to_string(t) + "/" + std::to_string(i), i);
    });
  }
  // Searches take no lock, so the lookup waits until the insertions are over.
  for (auto& th : threads) th.join();
  // One root segment "", four "tN" nodes, 800 leaves.
  EXPECT_EQ(tree.Size(), 1 + 4 + 800);
  EXPECT_EQ(std::any_cast<int>(tree.Find("/t3/199")), 199);
}

}  // namespace
}  // namespace korvex::baselib::util::pathutil
