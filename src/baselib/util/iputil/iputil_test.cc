/*
 * Checks the address conversions against fixed examples, the socket text on addresses built by
 * hand, and the host's address list. That list differs from machine to machine, so it is checked
 * only for what it must not contain.
 */
#include "baselib/util/iputil/iputil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include "baselib/util/stringutil/stringutil.h"

namespace korvex::baselib::util::iputil {
namespace {

TEST(IputilTest, Conversions) {
  // 192.168.0.1 is negative as a signed 32-bit integer.
  const int32_t ip = static_cast<int32_t>(0xC0A80001u);
  EXPECT_EQ(ToStringInt(ip), "192.168.0.1");
  EXPECT_EQ(ToStringFrInt(ip), "192.168.0.1");
  const std::vector<uint8_t> bytes = {192, 168, 0, 1};
  EXPECT_EQ(ToInt(bytes), ip);
  EXPECT_EQ(ToString(bytes), "192.168.0.1");
  EXPECT_EQ(ToString({}), "0.0.0.0");
  // Too few bytes give 0 here, whereas ToString fills up the missing ones.
  EXPECT_EQ(ToInt(std::vector<uint8_t>{1, 2}), 0);

  // Out-of-range numbers keep their low eight bits: 999 - 3 * 256 = 231. A piece that does not
  // parse, such as "x" or " 7", costs only its own byte, while a wrong number of pieces zeroes all
  // four.
  struct Case {
    std::string text;
    std::array<uint8_t, 4> want;
  } cases[] = {
      {"10.1.2.3", {10, 1, 2, 3}},
      {"10.0.0", {0, 0, 0, 0}},
      {"1.2.3.4.5", {0, 0, 0, 0}},
      {"", {0, 0, 0, 0}},
      {"300.1.2.3", {44, 1, 2, 3}},
      {"-1.x. 7.255", {255, 0, 0, 255}},
      {"1.2.3.4.", {0, 0, 0, 0}},
      {"...", {0, 0, 0, 0}},
      {".1.2.3", {0, 1, 2, 3}},
      // Pieces of one to three digits are read in one pass; the others as before.
      {"255.255.255.255", {255, 255, 255, 255}},
      {"007.08.9.010", {7, 8, 9, 10}},
      {"999.256.0.1", {231, 0, 0, 1}},
      {"1000.0.0.1", {232, 0, 0, 1}},
      {"+1.2.3.4", {1, 2, 3, 4}},
      {"1.2..4", {1, 2, 0, 4}},
      {"1.2.3.4 ", {1, 2, 3, 0}},
      {"1.2.3.", {1, 2, 3, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ToBytes(c.text), c.want);
  }
}

TEST(IputilTest, AddressTextOfASocketAddress) {
  sockaddr_storage ss{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(ss);
  v4.sin_family = AF_INET;
  v4.sin_port = htons(6600);
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(AddressText(ss), "127.0.0.1:6600");
  // Clears the IPv4 fields before the same storage is used for IPv6.
  ss = {};
  auto& v6 = reinterpret_cast<sockaddr_in6&>(ss);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(65535);
  v6.sin6_addr = in6addr_loopback;
  EXPECT_EQ(AddressText(ss), "::1:65535");
  // A zeroed family is neither IPv4 nor IPv6, so host and port keep their initial values.
  ss = {};
  EXPECT_EQ(AddressText(ss), ":0");
}

TEST(IputilTest, HostAddressesLeaveOutLoopback) {
  const std::string ips = GetIPsToString();
  for (const auto& ip : stringutil::Split(ips, ",")) {
    // A machine with loopback alone rightly gives an empty list, which has no address to check.
    if (ips.empty()) break;
    EXPECT_FALSE(ip.empty()) << ips;
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ips;
    EXPECT_NE(ip, "::1") << ips;
  }
}

}  // namespace
}  // namespace korvex::baselib::util::iputil
