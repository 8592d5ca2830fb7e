#include "agent/topology/StatusDetector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "baselib/lang/value/value.h"
#include "test/support/ConfigFixture.h"
#include "test/support/Loopback.h"

namespace korvex::agent::topology {
namespace {

namespace topo = korvex::baselib::lang::topology;

std::vector<std::string> Texts(const std::vector<std::shared_ptr<const topo::LINK>>& links) {
  std::vector<std::string> out;
  for (const auto& l : links) out.push_back(l->ToString());
  std::sort(out.begin(), out.end());
  return out;
}

constexpr char kHeader[] =
    "Active Internet connections (servers and established)\n"
    "Proto Recv-Q Send-Q Local Address           Foreign Address         State      \n";

TEST(ParseNetStatTest, ListenAndOuterLinks) {
  korvex::baselib::util::hmap::StringSet local;
  (void)local.Put("10.0.0.5");
  (void)local.Put("192.168.1.2");
  struct Case {
    std::string name;
    std::string lines;
    std::vector<std::string> listen;
    std::vector<std::string> outter;
  };
  const Case cases[] = {
      {"any address",
       "tcp        0      0 0.0.0.0:8080            0.0.0.0:*     LISTEN\n",
       {"10.0.0.5:8080", "192.168.1.2:8080"},
       {}},
      {"loopback listener", "tcp        0      0 127.0.0.1:631   0.0.0.0:*     LISTEN\n", {}, {}},
      {"tcp6 any address",
       "tcp6       0      0 :::22           :::*          LISTEN\n",
       {"10.0.0.5:22", "192.168.1.2:22"},
       {}},
      {"one address", "tcp\t0\t0\t10.0.0.5:9000\t0.0.0.0:*\tLISTEN\n", {"10.0.0.5:9000"}, {}},
      {"accepted connection",
       "tcp        0      0 0.0.0.0:8080            0.0.0.0:*     LISTEN\n"
       "tcp        0      0 10.0.0.5:8080   10.9.9.9:51000   ESTABLISHED\n",
       {"10.0.0.5:8080", "192.168.1.2:8080"},
       {}},
      {"outgoing, shared",
       "tcp        0      0 10.0.0.5:40000  10.1.2.3:5432    ESTABLISHED\n"
       "tcp        0      0 10.0.0.5:40001  10.1.2.3:5432    TIME_WAIT\r\n",
       {},
       {"10.1.2.3:5432"}},
      {"remote loopback",
       "tcp        0      0 10.0.0.5:40002  127.0.0.1:6600   ESTABLISHED\n",
       {},
       {}},
      {"IPv6 connection",
       "tcp6       0      0 ::1:6600        ::1:40000        ESTABLISHED\n",
       {},
       {}},
      {"short and other lines",
       "tcp        0      0 10.0.0.5:1 10.1.1.1:2\nudp 0 0 0.0.0.0:68 0.0.0.0:* x y\n",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    topo::NODE node;
    ParseNetStat(node, local, std::string(kHeader) + c.lines);
    EXPECT_EQ(Texts(node.Listen()), c.listen);
    EXPECT_EQ(Texts(node.Outter()), c.outter);
  }
}

class StatusDetectorTest : public korvex::test::support::ConfigFixture {};

TEST_F(StatusDetectorTest, WithoutNetstatTheNodeHasItsAttributesOnly) {
  Load("app_process_name=shop\n", 3);
  SetEnv("PATH", home_.Path().string());
  const auto node = StatusDetector().Process();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Attr.Size(), 6);
  EXPECT_EQ(node->Attr.GetString("type"), "python");
  EXPECT_EQ(node->Attr.GetString("was"), "shop");
  EXPECT_EQ(node->Attr.GetLong("pid"), ::getpid());
  EXPECT_GT(node->Attr.GetLong("time"), 0);
  EXPECT_NE(node->Attr.GetString("pnam"), "");
  const auto bytes = node->ToBytes();
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 80);
  EXPECT_EQ(bytes[bytes.size() - 2], 0);
  EXPECT_EQ(bytes[bytes.size() - 1], 0);
}

// Command 27 waits for netstat on the control handler's thread, and every later command behind it.
TEST_F(StatusDetectorTest, ANetstatThatHangsOrFloodsLeavesTheNodeWithoutLinks) {
  Load("", 3);
  SetEnv("PATH", home_.Path().string() + ":/usr/bin:/bin");
  for (const char* body : {"exec sleep 100", "exec yes 'tcp 0 0 10.0.0.5:80 0.0.0.0:* LISTEN'"}) {
    SCOPED_TRACE(body);
    const auto netstat = home_.Write("netstat", std::string("#!/bin/sh\n") + body + "\n");
    ASSERT_EQ(::chmod(netstat.c_str(), 0755), 0);
    const auto start = std::chrono::steady_clock::now();
    const auto node =
        StatusDetector({.Deadline = std::chrono::milliseconds(300), .OutputCap = 64 << 10})
            .Process();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(node->Attr.Size(), 6);
    EXPECT_TRUE(node->Listen().empty());
    EXPECT_TRUE(node->Outter().empty());
  }
}

TEST_F(StatusDetectorTest, ReadsThisMachinesNetstat) {
  Load("", 8);
  uint16_t any_port = 0, loop_port = 0;
  const int any = korvex::test::support::ListenTcp(INADDR_ANY, any_port);
  const int loop = korvex::test::support::ListenTcp(INADDR_LOOPBACK, loop_port);
  const auto node = StatusDetector().Process();
  ::close(any);
  ::close(loop);

  EXPECT_EQ(node->Attr.GetString("type"), "golang");
  std::vector<std::string> want;
  const auto local = LocalIPs();
  for (auto e = local->Keys(); e.HasMoreElements();) {
    want.push_back(e.NextString() + ":" + std::to_string(any_port));
  }
  std::sort(want.begin(), want.end());
  std::vector<std::string> got;
  for (const auto& l : node->Listen()) {
    EXPECT_NE(l->Port, loop_port) << l->ToString();
    if (l->Port == any_port) got.push_back(l->ToString());
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace korvex::agent::topology
