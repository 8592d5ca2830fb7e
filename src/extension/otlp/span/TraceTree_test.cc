/*
 * Feeds small trees spans in chosen orders and checks what a detachment returns and what stays
 * behind. Steps writes the returned nodes as one string, so a comparison covers their order, their
 * numbers and their parents' numbers. Other tests fill a tree to its limits, hold their own
 * pointers to nodes to see how they leave, and build parent links that form cycles.
 */
#include "extension/otlp/span/TraceTree.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "extension/otlp/span/span.h"

namespace korvex::extension::otlp::span {
namespace {

std::shared_ptr<Node> N(std::string id, std::string pid, uint64_t start = 0, uint64_t end = 0) {
  auto n = std::make_shared<Node>();
  n->ID = std::move(id);
  n->PID = std::move(pid);
  n->StartTimestamp = start;
  n->EndTimestamp = end;
  return n;
}

std::string Id(int i) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", i);
  return buf;
}

// "id:step/parent" of each detached node.
std::string Steps(const std::vector<std::shared_ptr<Node>>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    if (!out.empty()) out += " ";
    out += n->ID + ":" + std::to_string(n->StepID) + "/" + std::to_string(n->PStepID);
  }
  return out;
}

TEST(TraceTreeTest, LinksAndDetachesInPreOrder) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<Node>> spans;  // put in order; "r" is put as root last
    std::string want;
  };
  // In the second case g waits for a, and a adopts it while itself waiting for r. The root then
  // takes a and b, oldest first, so the walk gives a 0, g 10 with parent step 0, and b 20.
  const Case cases[] = {
      {"children first, parent later", {N("c", "r"), N("d", "r")}, "c:0/-1 d:10/-1"},
      {"grandchild before its parent",
       {N("g", "a"), N("a", "r"), N("b", "r")},
       "a:0/-1 g:10/0 b:20/-1"},
      {"nested, first child's children before the second child",
       {N("a", "r"), N("a1", "a"), N("a2", "a"), N("b", "r"), N("b1", "b")},
       "a:0/-1 a1:10/0 a2:20/0 b:30/-1 b1:40/30"},
      {"blanks around ids are trimmed", {N(" c ", "r  ")}, "c:0/-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceTree t("t");
    for (const auto& s : c.spans) t.Put(s);
    // No start time lies between 1 and 0, so the root takes orphans by parent id alone.
    t.PutRoot(N("r", "", 1, 0));
    EXPECT_EQ(t.Orphans(), 0);
    EXPECT_EQ(Steps(t.GetAndClear("r")), c.want);
    EXPECT_EQ(t.Size(), 0);
  }
}

TEST(TraceTreeTest, RootAdoptsOrphansStartingWithinItsTimeBothEndsIncluded) {
  struct Case {
    uint64_t start;
    bool adopted;
  } cases[] = {{999, false}, {1000, true}, {1500, true}, {2000, true}, {2001, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    TraceTree t("t");
    // The parent it names never comes, so only its start time can bring it below the root.
    t.Put(N("o", "elsewhere", c.start));
    t.PutRoot(N("r", "", 1000, 2000));
    EXPECT_EQ(t.IsOrphan("o"), !c.adopted);
    EXPECT_EQ(t.GetAndClear("r").size(), c.adopted ? 1u : 0u);
  }
}

TEST(TraceTreeTest, DetachReturnsAtMost1025AndRemovesAll) {
  struct Case {
    bool chain;  // each span below the one before, else all below the root
  } cases[] = {{false}, {true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chain ? "chain" : "flat");
    TraceTree t("t");
    t.PutRoot(N("r", ""));
    // The root is already here, so each span is linked as it is put.
    for (int i = 0; i < 1100; i++) t.Put(N(Id(i), c.chain && i > 0 ? Id(i - 1) : "r"));
    EXPECT_EQ(t.Size(), 1101);
    const auto got = t.GetAndClear("r");
    ASSERT_EQ(got.size(), 1025u);
    EXPECT_EQ(got.front()->StepID, 0);
    // The 1025th node gets step 1024 * 10 = 10240. In the chain its parent is the node before it,
    // 10230; in the flat case it is the root, which counts as -1.
    EXPECT_EQ(got.back()->StepID, 10240);
    EXPECT_EQ(got.back()->PStepID, c.chain ? 10230 : -1);
    EXPECT_EQ(t.Size(), 0);
  }
}

TEST(TraceTreeTest, KeepsTheLast2048Spans) {
  TraceTree t("t");
  for (int i = 0; i < 2049; i++) t.Put(N(Id(i), "missing"));
  EXPECT_EQ(t.Size(), DEFAULT_SPAN_SIZE);
  // The 2049th put finds the tree full and pushes out the span put first.
  EXPECT_FALSE(t.Holds(Id(0)));
  EXPECT_TRUE(t.Holds(Id(1)));
  EXPECT_TRUE(t.Holds(Id(2048)));
  EXPECT_EQ(t.Orphans(), DEFAULT_SPAN_SIZE);
}

TEST(TraceTreeTest, APushedOutParentLeavesItsChildrenAsOrphans) {
  TraceTree t("t");
  t.Put(N("p", ""));
  for (int i = 0; i < 2046; i++) t.Put(N(Id(i), "x", 10));
  // p, the 2046 spans and c make 2048, so the tree is now full, with c linked below p.
  t.Put(N("c", "p"));
  t.Put(N("last", "x", 10));  // pushes out p
  EXPECT_FALSE(t.Holds("p"));
  EXPECT_TRUE(t.IsOrphan("c"));
  // The tree is still full, so this put pushes out Id(0). The other spans start at 10, outside the
  // root's time of 0 to 0, and stay orphans.
  t.PutRoot(N("p", ""));  // the same id again adopts it
  EXPECT_EQ(Steps(t.GetAndClear("p")), "c:0/-1");
}

TEST(TraceTreeTest, ASpanPutAgainTakesOverTheEarlierOnesChildren) {
  TraceTree t("t");
  t.PutRoot(N("r", ""));
  t.Put(N("a", "r"));
  t.Put(N("c", "a"));
  // Dropping the first a makes c an orphan; the new a is linked below r and then adopts c by its
  // parent id.
  t.Put(N("a", "r"));
  EXPECT_EQ(t.Size(), 3);
  EXPECT_EQ(Steps(t.GetAndClear("r")), "a:0/-1 c:10/0");
}

// However a node leaves its tree, it leaves unmarked and with no links of its own: the spans
// converter takes such a node for its next span. The nodes a detachment returns keep their links
// among themselves for their caller.
TEST(TraceTreeTest, ANodeLeavesItsTreeUnmarkedAndWithoutLinks) {
  const auto gone = [](const Node& n) {
    return !n.InTree && n.Parent == nullptr && n.Tail == nullptr && n.Child == nullptr &&
           n.Next == nullptr;
  };
  {
    SCOPED_TRACE("replaced by a span with its id");
    TraceTree t("t");
    const auto r = N("r", ""), a = N("a", "r"), c = N("c", "a"), d = N("d", "r");
    for (const auto& n : {r, a, c, d}) t.Put(n);
    ASSERT_TRUE(a->InTree && a->Child != nullptr && a->Next != nullptr);
    const auto again = N("a", "r");
    t.Put(again);
    EXPECT_TRUE(gone(*a));
    for (const auto& n : {r, again, c, d}) EXPECT_TRUE(n->InTree) << n->ID;
  }
  {
    SCOPED_TRACE("pushed out as the oldest");
    TraceTree t("t");
    const auto first = N("p", "");
    t.Put(first);
    t.Put(N("c", "p"));
    // p, c and the first 2046 of these fill the tree; the last one pushes out p.
    for (int i = 0; i < DEFAULT_SPAN_SIZE - 1; i++) t.Put(N(Id(i), "x"));
    EXPECT_TRUE(gone(*first));
    EXPECT_TRUE(t.IsOrphan("c"));
  }
  {
    SCOPED_TRACE("detached, returned or past the nodes returned");
    TraceTree t("t");
    const auto root = N("r", "");
    // Keeps the nodes alive, so those not returned can still be examined after the detachment.
    std::vector<std::shared_ptr<Node>> chain;
    t.PutRoot(root);
    for (int i = 0; i < 1100; i++) {
      chain.push_back(N(Id(i), i > 0 ? Id(i - 1) : "r"));
      t.Put(chain.back());
    }
    const auto got = t.GetAndClear("r");
    ASSERT_EQ(got.size(), 1025u);
    EXPECT_TRUE(gone(*root));
    // Returned nodes may keep Child, Next and Tail, so only the mark and Parent are checked.
    for (const auto& n : got) EXPECT_TRUE(!n->InTree && n->Parent == nullptr) << n->ID;
    EXPECT_EQ(got[0]->Child, got[1]);
    for (size_t i = got.size(); i < chain.size(); i++) EXPECT_TRUE(gone(*chain[i])) << i;
  }
  {
    SCOPED_TRACE("cleared with its tree");
    auto t = std::make_unique<TraceTree>("t");
    const auto r = N("r", ""), a = N("a", "r"), o = N("o", "missing");
    for (const auto& n : {r, a, o}) t->Put(n);
    t.reset();
    for (const auto& n : {r, a, o}) EXPECT_TRUE(gone(*n)) << n->ID;
  }
}

TEST(TraceTreeTest, HostileParentLinksNeverLoop) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<Node>> spans;
    const char* root;
  } cases[] = {
      {"self-parent", {N("a", "a")}, "a"},
      {"cycle of three", {N("a", "c"), N("b", "a"), N("c", "b")}, "a"},
      {"cycle of three, detached at the last", {N("a", "c"), N("b", "a"), N("c", "b")}, "c"},
      {"root inside a cycle", {N("a", "r"), N("r", "a")}, "r"},
  };
  // In the cycle of three, b goes below a and c below b; a names c but is the topmost node above
  // it, so it stays an orphan. Detaching a returns b and c; detaching c returns nothing and leaves
  // a and b for z.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceTree t("t");
    for (const auto& s : c.spans) t.Put(s);
    auto got = t.GetAndClear(c.root);
    EXPECT_LE(got.size(), c.spans.size());
    for (const auto& n : got) EXPECT_NE(n->ID, c.root);
    // What is left is still a forest a root can take.
    t.PutRoot(N("z", "", 0, ~0ull));
    const auto rest = t.GetAndClear("z");
    // z covers all start times, so it takes each orphan left, whatever parent it names. A larger
    // sum would mean that a span came out twice.
    EXPECT_LE(got.size() + rest.size(), c.spans.size());
  }
}

TEST(TraceTreeTest, UnknownOrBlankRootChangesNothing) {
  TraceTree t("t");
  t.Put(N("a", "r"));
  for (const char* root : {"", "  ", "nope"}) {
    SCOPED_TRACE(root);
    EXPECT_TRUE(t.GetAndClear(root).empty());
    EXPECT_EQ(t.Size(), 1);
    EXPECT_TRUE(t.IsOrphan("a"));
  }
}

TEST(TraceTreeTest, DeepTreeIsFreedWithoutRecursion) {
  // A chain of spans as deep as a tree allows, freed with the tree.
  auto t = std::make_unique<TraceTree>("t");
  t->PutRoot(N(Id(0), ""));
  for (int i = 1; i < DEFAULT_SPAN_SIZE; i++) t->Put(N(Id(i), Id(i - 1)));
  EXPECT_EQ(t->Size(), DEFAULT_SPAN_SIZE);
  // The tree takes the links off its nodes before its map lets them go, so each is freed on its
  // own.
  t.reset();
}

}  // namespace
}  // namespace korvex::extension::otlp::span
