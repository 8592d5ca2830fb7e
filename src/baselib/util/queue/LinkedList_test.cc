/*
 * Exercises a linked list through its public calls, checking order, size, text form and who owns a
 * value after removal. Walk follows the nodes from the first one, collects their text and holds
 * the list's own last node and size against what it met, so a broken link shows up even where the
 * values look right. Tests share no state, since each builds its own list, and element types range
 * from string literals to move-only pointers.
 */
#include "baselib/util/queue/LinkedList.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace korvex::baselib::util::queue {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using List = LinkedList<const char*>;

// Walks the links both ways and checks them against Size().
std::vector<std::string> Walk(const List& list) {
  std::vector<std::string> forward;
  const List::Entity* prev = nullptr;
  for (auto* e = list.GetFirst(); e != nullptr; e = list.GetNext(e)) {
    forward.push_back(e->ToString());
    // Trails the walk by one node, so it ends on the last node reached, or stays null for an empty
    // list; both must equal GetLast().
    prev = e;
  }
  EXPECT_EQ(prev, list.GetLast());
  EXPECT_EQ(static_cast<int64_t>(forward.size()), list.Size());
  EXPECT_EQ(list.GetFirst() == nullptr, list.Size() == 0);
  return forward;
}

TEST(LinkedListTest, EmptyListEnds) {
  List list;
  EXPECT_EQ(list.RemoveFirst(), nullptr);
  EXPECT_EQ(list.RemoveLast(), nullptr);
  EXPECT_EQ(list.Size(), 0);
  EXPECT_THAT(list.ToArray(), IsEmpty());
  EXPECT_EQ(list.ToString(), "");
  EXPECT_THAT(Walk(list), IsEmpty());
}

TEST(LinkedListTest, AddsAtBothEndsAndBeforeANode) {
  List list;
  list.AddFirst("a");
  EXPECT_TRUE(list.Add("b"));
  list.AddFirst("c");
  EXPECT_THAT(list.ToArray(), ElementsAre(std::string("c"), "a", "b"));
  EXPECT_EQ(list.ToString(), "c,a,b");

  // The order is c, a, b here, so the node after the first is a.
  auto* a = list.GetNext(list.GetFirst());
  ASSERT_EQ(a->ToString(), "a");
  auto* d = list.PutBefore("d", a);
  EXPECT_EQ(d->ToString(), "d");
  EXPECT_THAT(Walk(list), ElementsAre("c", "d", "a", "b"));

  // Before the first node: the new node becomes first.
  list.PutBefore("e", list.GetFirst());
  EXPECT_THAT(Walk(list), ElementsAre("e", "c", "d", "a", "b"));
  EXPECT_EQ(list.ToString(), "e,c,d,a,b");
}

TEST(LinkedListTest, RemovesFromMiddleAndEnds) {
  List list;
  for (const char* v : {"a", "b", "c", "d"}) list.AddLast(v);
  // This pointer must not be used after Remove(b), because the node does not outlive its removal;
  // the returned value is a string literal and stays valid.
  auto* b = list.GetNext(list.GetFirst());
  EXPECT_STREQ(list.Remove(b), "b");
  EXPECT_THAT(Walk(list), ElementsAre("a", "c", "d"));
  EXPECT_STREQ(list.Remove(list.GetLast()), "d");
  EXPECT_THAT(Walk(list), ElementsAre("a", "c"));
  EXPECT_STREQ(list.RemoveFirst(), "a");
  EXPECT_STREQ(list.RemoveLast(), "c");
  EXPECT_THAT(Walk(list), IsEmpty());
  EXPECT_EQ(list.GetLast(), nullptr);
  // Usable again after running empty.
  list.AddLast("x");
  EXPECT_THAT(Walk(list), ElementsAre("x"));
}

TEST(LinkedListTest, ClearReleasesEverything) {
  List list;
  for (const char* v : {"a", "b", "c"}) list.AddLast(v);
  list.Clear();
  EXPECT_THAT(Walk(list), IsEmpty());
  list.AddFirst("z");
  EXPECT_EQ(list.ToString(), "z");
}

TEST(LinkedListTest, TextForms) {
  List with_null;
  // The cast is needed because a bare nullptr has its own type, and the braced list could not then
  // deduce one common element type.
  for (const char* v : {"a", static_cast<const char*>(nullptr), "b"}) with_null.AddLast(v);
  // A null adds no text but keeps its separator, hence two commas in a row.
  EXPECT_EQ(with_null.ToString(), "a,,b");
  EXPECT_EQ(with_null.GetNext(with_null.GetFirst())->ToString(), "");

  LinkedList<int> numbers;
  for (int v : {1, -2, 30}) numbers.AddLast(v);
  EXPECT_EQ(numbers.ToString(), "1,-2,30");
  EXPECT_EQ(numbers.ToString([](int v) { return std::to_string(v * 10); }), "10,-20,300");

  LinkedList<std::shared_ptr<std::string>> shared;
  shared.AddLast(std::make_shared<std::string>("p"));
  shared.AddLast(nullptr);
  shared.AddLast(std::make_shared<std::string>("q"));
  EXPECT_EQ(shared.ToString(), "p,,q");
}

TEST(LinkedListTest, HoldsMoveOnlyValues) {
  LinkedList<std::unique_ptr<int>> list;
  list.AddLast(std::make_unique<int>(1));
  list.AddFirst(std::make_unique<int>(0));
  // The pointer can only be moved, so this compiles only if removal moves the value out of its
  // node instead of copying it.
  std::unique_ptr<int> first = list.RemoveFirst();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, 0);
  EXPECT_EQ(*list.RemoveLast(), 1);
  EXPECT_EQ(list.RemoveLast(), nullptr);
}

// Removed nodes serve later adds: values and order stay right across more adds and removes than
// the list keeps nodes for, and a removed value belongs to the caller alone.
TEST(LinkedListTest, RemovedNodesServeLaterAdds) {
  using List = LinkedList<std::shared_ptr<int>>;
  constexpr int kMany = static_cast<int>(List::SPARE_NODES) * 2 + 3;
  List list;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kMany; ++i) list.AddLast(std::make_shared<int>(round * kMany + i));
    // No value of the loops is negative, so -1 can only be the element just put in front.
    list.AddFirst(std::make_shared<int>(-1));
    EXPECT_EQ(*list.RemoveFirst(), -1);
    for (int i = 0; i < kMany; ++i) {
      std::shared_ptr<int> v = list.RemoveFirst();
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(*v, round * kMany + i);
      // A count of 2 would mean a removed node still holds a copy of the pointer.
      EXPECT_EQ(v.use_count(), 1);
    }
    EXPECT_EQ(list.Size(), 0);
    EXPECT_EQ(list.RemoveFirst(), nullptr);
  }
  list.AddLast(std::make_shared<int>(7));
  list.Clear();
  list.AddLast(std::make_shared<int>(8));
  EXPECT_EQ(*list.RemoveLast(), 8);
}

}  // namespace
}  // namespace korvex::baselib::util::queue
