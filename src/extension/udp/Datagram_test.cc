#include "extension/udp/Datagram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvex::extension::udp {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Filled(size_t size, uint8_t first) {
  Bytes b(size);
  for (size_t i = 0; i < size; i++) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

std::vector<Datagram> CopyAll(const std::vector<Bytes>& read) {
  std::vector<Datagram> out;
  Datagram::CopyAll(
      read, [](const Bytes& b) { return std::span<const uint8_t>(b); }, out);
  return out;
}

// Datagrams of one read that share a block lie one after the other in it.
bool SameBlock(const Datagram& a, const Datagram& b) {
  return a.Bytes().data() + a.Size() == b.Bytes().data();
}

TEST(DatagramTest, EachCopyOfAReadHoldsExactlyItsBytes) {
  std::vector<Bytes> read = {Filled(3, 1), {}, Filled(600, 7), Filled(1, 9)};
  std::vector<Datagram> got = CopyAll(read);
  const std::vector<Bytes> want = read;
  for (Bytes& b : read) std::fill(b.begin(), b.end(), 0xee);  // the read buffer is reused
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(got[i] == nullptr);  // an empty datagram is not the null element
    EXPECT_EQ(Bytes(got[i].Bytes().begin(), got[i].Bytes().end()), want[i]);
  }
  EXPECT_TRUE(Datagram() == nullptr);
}

// A block is as large as the datagrams it holds, up to kBlockBytes: at the limit one block,
// one byte past it two; a datagram of a block's size or more stands alone.
TEST(DatagramTest, ABlockHoldsUpToItsLimit) {
  constexpr size_t kHalf = Datagram::kBlockBytes / 2;
  struct Case {
    std::vector<size_t> sizes;
    std::vector<bool> shares_with_previous;
  };
  const Case cases[] = {
      {{kHalf, kHalf}, {false, true}},
      {{kHalf, kHalf + 1}, {false, false}},
      {{10, 20, Datagram::kBlockBytes, 30}, {false, true, false, false}},
      {{65507, 65507}, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sizes.size());
    std::vector<Bytes> read;
    for (size_t s : c.sizes) read.push_back(Filled(s, static_cast<uint8_t>(read.size())));
    const std::vector<Datagram> got = CopyAll(read);
    ASSERT_EQ(got.size(), read.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(Bytes(got[i].Bytes().begin(), got[i].Bytes().end()), read[i]);
      if (i > 0) {
        EXPECT_EQ(SameBlock(got[i - 1], got[i]), c.shares_with_previous[i]) << i;
      }
    }
  }
}

// Datagrams that share a block go their own ways: moved, queued apart, let go in any order.
TEST(DatagramTest, SharedBlockLivesUntilItsLastDatagramIsGone) {
  const std::vector<Bytes> read = {Filled(100, 1), Filled(200, 2), Filled(300, 3)};
  std::vector<Datagram> got = CopyAll(read);
  Datagram last = std::move(got[2]);
  EXPECT_TRUE(got[2] == nullptr);
  Datagram first;
  first = std::move(got[0]);
  got.clear();  // the middle one goes first
  EXPECT_EQ(Bytes(first.Bytes().begin(), first.Bytes().end()), read[0]);
  first = Datagram(std::span<const uint8_t>(read[1]));  // the old one let go by the assignment
  EXPECT_EQ(Bytes(first.Bytes().begin(), first.Bytes().end()), read[1]);
  EXPECT_EQ(Bytes(last.Bytes().begin(), last.Bytes().end()), read[2]);
}

}  // namespace
}  // namespace korvex::extension::udp
