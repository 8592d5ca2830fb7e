/*
 * Tests endpoints from the bottom up: the hash and equality of a link, the splitting and resolving
 * of address texts, and the exact bytes of a whole node.
 */
#include <gtest/gtest.h>

#include "baselib/lang/topology/IPO.h"
#include "baselib/lang/topology/LINK.h"
#include "baselib/lang/topology/NODE.h"
#include "baselib/lang/value/value.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::topology {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;

TEST(LinkTest, HashIsTheAddressCrcOrThePort) {
  // CRC-32 of 0A 00 00 05 is 0x3E93CBF7 (taken as int32, then OR the port).
  const LINK a({10, 0, 0, 5}, 0x40);
  // The low byte 0xF7 already has the bits of 0x40 and 0x41 set, so `a` and `other_port` hash
  // alike and only Equals tells them apart.
  EXPECT_EQ(a.Hash(), static_cast<uint64_t>(int64_t{static_cast<int32_t>(0x3E93CBF7u | 0x40u)}));
  const LINK same({10, 0, 0, 5}, 0x40), other_port({10, 0, 0, 5}, 0x41),
      other_ip({10, 0, 0, 6}, 0x40);
  EXPECT_TRUE(a.Equals(&same));
  EXPECT_FALSE(a.Equals(&other_port));
  EXPECT_FALSE(a.Equals(&other_ip));
  EXPECT_FALSE(a.Equals(nullptr));
}

TEST(LinkTest, SplitsAndResolvesAddresses) {
  struct Split {
    std::string text;
    std::optional<std::pair<std::string, std::string>> want;
  };
  for (const Split& c : std::vector<Split>{{"10.0.0.5:8080", {{"10.0.0.5", "8080"}}},
                                           {":::22", {{"::", "22"}}},
                                           {"0.0.0.0:*", {{"0.0.0.0", "*"}}},
                                           {"10.0.0.5.8080", {{"10.0.0.5", "8080"}}},
                                           {"nothing", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    const auto got = getIPPORT(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(std::make_pair(got->IP, got->Port), *c.want);
    }
  }
  EXPECT_EQ(ParsePort("8080"), 8080);
  EXPECT_EQ(ParsePort("*"), 0);
  EXPECT_EQ(ParsePort("80x"), 0);

  struct Resolve {
    std::string host;
    std::string want;
  };
  // The last two rows differ in the port: an address without an IPv4 form keeps 7, a failed lookup
  // drops it to 0. Names under .invalid are reserved and do not resolve.
  for (const Resolve& c : std::vector<Resolve>{{"10.1.2.3", "10.1.2.3:7"},
                                               {"::ffff:10.1.2.3", "10.1.2.3:7"},
                                               {"::1", "0.0.0.0:7"},
                                               {"no-such-host.invalid", "0.0.0.0:0"}}) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(CreateLINK(c.host, 7)->ToString(), c.want);
  }
}

TEST(NodeTest, ByteForm) {
  NODE empty;
  // The leading 0, an empty map as type code 50 and count 0, then two empty link sets.
  EXPECT_EQ(ToHex(empty.ToBytes()), ToHex(Hex("00 | 50 00 | 00 | 00")));

  NODE n;
  n.Attr.PutString("type", "php");
  n.Attr.PutLong("pid", 300);
  korvex::baselib::util::hmap::StringSet none;
  // The set of local addresses can be empty because it is read only for an any address.
  n.AddListen(none, "10.0.0.5:8080");
  // Local port 40000 is not the listening 8080, so this counts as outgoing.
  n.AddOutter("10.0.0.5:40000", "10.1.2.3:5432");
  n.AddOutter("10.0.0.5:40001", "10.1.2.3:5432");  // the same remote end: once
  // Attributes keep insertion order. 300 is the decimal 02 01 2C, whereas ports take four fixed
  // bytes: 8080 is 00 00 1F 90 and 5432 is 00 00 15 38.
  const auto want =
      Hex("00 | 50 01 02 | 04 74 79 70 65 | 32 03 70 68 70 | 03 70 69 64 | 14 02 01 2C |"
          "01 01 | 04 0A 00 00 05 | 00 00 1F 90 |"
          "01 01 | 04 0A 01 02 03 | 00 00 15 38");
  EXPECT_EQ(ToHex(n.ToBytes()), ToHex(want));
}

}  // namespace
}  // namespace korvex::baselib::lang::topology
