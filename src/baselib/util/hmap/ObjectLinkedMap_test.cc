// The batch puts of the maps of objects: a pack's fields read from the wire, under one lock.

#include "baselib/util/hmap/ObjectLinkedMap.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "baselib/util/hmap/StringKeyLinkedMap.h"
#include "baselib/util/hmap/hmap_testing.h"

namespace korvex::baselib::util::hmap {
namespace {

using CountedMap = StringKeyLinkedMap<Counted>;

std::string Listing(const CountedMap& m) {
  std::string s;
  m.Visit([](int64_t) {}, [&](const auto& e) { s += e.GetKey() + "=" + e.GetValue()->text + " "; });
  return s;
}

class ObjectLinkedMapTest : public ::testing::Test {
 protected:
  void SetUp() override { Counted::Alive() = 0; }
  void TearDown() override { EXPECT_EQ(Counted::Alive(), 0) << "a value was never freed"; }
};

// A repeated key keeps its first place and takes its last value, as one put after another would.
TEST_F(ObjectLinkedMapTest, ABatchIntoAMapThatHoldsEntriesKeepsPlacesAndTakesLastValues) {
  CountedMap m;
  (void)m.Put("b", std::make_shared<Counted>("old b"));
  (void)m.Put("x", std::make_shared<Counted>("x"));
  const std::vector<std::string> keys{"a", "b", "c", "a"};
  size_t i = 0;
  m.PutEach(4, [&] {
    const std::string& k = keys[i];
    auto v = std::make_shared<Counted>(k + "!" + std::to_string(i++));
    return std::pair<std::string, std::shared_ptr<Counted>>(k, std::move(v));
  });
  EXPECT_EQ(Listing(m), "b=b!1 x=x a=a!3 c=c!2 ");
  EXPECT_EQ(Counted::Alive(), 4);  // "old b" and the first a's value are gone
}

TEST_F(ObjectLinkedMapTest, ARaiseInTheBatchKeepsWhatWasPut) {
  CountedMap m;
  int i = 0;
  EXPECT_THROW(m.PutEach(5,
                         [&] {
                           auto v = std::make_shared<Counted>("v" + std::to_string(i));
                           if (i == 3) throw std::runtime_error("short read");
                           return std::pair<std::string, std::shared_ptr<Counted>>(
                               "k" + std::to_string(i++), std::move(v));
                         }),
               std::runtime_error);
  EXPECT_EQ(Listing(m), "k0=v0 k1=v1 k2=v2 ");
  EXPECT_EQ(Counted::Alive(), 3);
}

// A key handed over as a view is copied before its value is read, which may overwrite what it
// viewed (a reader's buffer); a raise while reading the value leaves its key out.
TEST_F(ObjectLinkedMapTest, KeysGivenAsViewsAreTakenBeforeTheirValuesAreRead) {
  CountedMap m;
  (void)m.Put("k1", std::make_shared<Counted>("old"));
  int i = 0;
  std::string buffer;
  EXPECT_THROW(m.ReadEach(
                   5,
                   [&] {
                     buffer = "k" + std::to_string(i);
                     return std::string_view(buffer);
                   },
                   [&] {
                     buffer.assign("the value overwrites the key it follows");
                     if (i == 3) throw std::runtime_error("short read");
                     return std::make_shared<Counted>("v" + std::to_string(i++));
                   }),
               std::runtime_error);
  EXPECT_EQ(Listing(m), "k1=v1 k0=v0 k2=v2 ");
  EXPECT_EQ(Counted::Alive(), 3);
}

}  // namespace
}  // namespace korvex::baselib::util::hmap
