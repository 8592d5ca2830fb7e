/*
 * Follows trees through the collector: one stays while a span waits in it, the one made first
 * gives way to a new trace, and an emptied one is taken again. Ordinary spans here start at 100
 * and roots cover only time 0, so a root gathers spans by the parent id they name alone.
 */
#include "extension/otlp/span/SpanCollector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace korvex::extension::otlp::span {
namespace {

std::shared_ptr<Node> SpanNode(std::string id, std::string pid) {
  auto n = std::make_shared<Node>();
  n->StartTimestamp = n->EndTimestamp = 100;  // no root adopts it by time
  n->ID = std::move(id);
  n->PID = std::move(pid);
  return n;
}

// A transaction's span whose time holds no other span.
std::shared_ptr<Node> Root(std::string id) {
  auto n = std::make_shared<Node>();
  n->ID = std::move(id);
  return n;
}

TEST(SpanCollectorTest, ATreeLivesUntilItsLastSpanIsDetached) {
  SpanCollector c;
  c.Put("t", SpanNode("a", "r"));
  // Names a parent other than r, so it stays behind when r is detached and keeps the tree in the
  // collector.
  c.Put("t", SpanNode("x", "other"));
  c.PutRoot("t", Root("r"));
  EXPECT_TRUE(c.GetAndClear("t", "").empty());
  EXPECT_TRUE(c.GetAndClear("", "r").empty());
  EXPECT_TRUE(c.GetAndClear("u", "r").empty());
  EXPECT_EQ(c.GetAndClear("t", "r").size(), 1u);
  ASSERT_NE(c.Tree("t"), nullptr);  // x still waits
  c.PutRoot("t", Root("other"));
  EXPECT_EQ(c.GetAndClear("t", "other").size(), 1u);
  EXPECT_EQ(c.Tree("t"), nullptr);
  EXPECT_EQ(c.Size(), 0);
}

TEST(SpanCollectorTest, ANewTraceBeyondTheMaximumPushesOutTheOldest) {
  SpanCollector c;
  c.SetMax(2);
  c.Put("t1", SpanNode("a", "r"));
  c.Put("t2", SpanNode("a", "r"));
  c.Put("t1", SpanNode("b", "r"));  // an existing trace does not move
  // t1 got the latest span but was made first, so it is the one to go.
  c.Put("t3", SpanNode("a", "r"));
  EXPECT_EQ(c.Size(), 2);
  EXPECT_EQ(c.Tree("t1"), nullptr);
  EXPECT_NE(c.Tree("t2"), nullptr);
  EXPECT_NE(c.Tree("t3"), nullptr);
}

// An emptied tree serves the next new trace, with nothing of the one before.
TEST(SpanCollectorTest, AnEmptiedTreeServesTheNextTraceAsNew) {
  SpanCollector c;
  c.Put("t", SpanNode("a", "r"));
  c.Put("t", SpanNode("o", "missing"));
  c.PutRoot("t", Root("r"));
  const TraceTree* first = c.Tree("t");
  ASSERT_EQ(c.GetAndClear("t", "r").size(), 1u);
  c.PutRoot("t", Root("missing"));
  ASSERT_EQ(c.GetAndClear("t", "missing").size(), 1u);
  ASSERT_EQ(c.Tree("t"), nullptr);

  c.Put("u", SpanNode("b", "q"));
  const TraceTree* next = c.Tree("u");
  // The same address shows that the spare was taken instead of a new tree being made.
  ASSERT_EQ(next, first);
  EXPECT_EQ(next->TraceID(), "u");
  EXPECT_EQ(next->Size(), 1);
  // b waits for q; an orphan left from the first trace would make this 2.
  EXPECT_EQ(next->Orphans(), 1);
  EXPECT_FALSE(next->Holds("a"));
  EXPECT_FALSE(next->Holds("o"));
}

}  // namespace
}  // namespace korvex::extension::otlp::span
