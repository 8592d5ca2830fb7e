/*
 * Exercises the metadata client against loopback servers: the zone prefix, the time limit, the
 * failure texts and the body limit. The address is process-wide state, so the fixture saves and
 * restores it around each test to keep the tests independent.
 */
#include "baselib/util/openstack/openstack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "test/support/Loopback.h"

namespace korvex::baselib::util::openstack {
namespace {

using korvex::test::support::ClosedPort;
using korvex::test::support::HttpStub;

// Points the metadata address at a loopback server for one test and puts the old value back.
class OpenstackTest : public testing::Test {
 protected:
  void SetUp() override { saved_ = GetMetadataAddress(); }
  void TearDown() override { SetMetadataAddress(saved_); }
  std::string saved_;
};

// `saved_` was read in SetUp before this test could change anything, so it shows the built-in
// default.
TEST_F(OpenstackTest, DefaultAddressIsTheLinkLocalService) { EXPECT_EQ(saved_, "169.254.169.254"); }

TEST_F(OpenstackTest, IsKICByZonePrefix) {
  struct Case {
    std::string status, body;
    bool want;
  } cases[] = {
      {"200 OK", "kr-central-1", true},
      {"200 OK", "kr-central-1a", true},
      {"200 OK", "kr-central-2", false},
      {"200 OK", "kr-central-", false},
      {"200 OK", "", false},
      // The status is not examined.
      {"404 Not Found", "kr-central-1b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + " " + c.body);
    // A new server for each case ties the request line checked below to that case alone.
    HttpStub server(c.status, c.body);
    SetMetadataAddress(server.Address());
    EXPECT_EQ(IsKIC(), c.want);
    EXPECT_EQ(server.LastRequestLine(),
              "GET /latest/meta-data/placement/availability-zone HTTP/1.1");
  }
}

// The lower bound shows that the call really waited instead of failing at once; the upper one
// leaves a second of slack over the 1000 ms limit.
TEST_F(OpenstackTest, SilentServerTimesOutWithinASecond) {
  HttpStub server("200 OK", "kr-central-1", /*silent=*/true);
  SetMetadataAddress(server.Address());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(IsKIC());
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
}

TEST_F(OpenstackTest, FailuresAreReported) {
  // Nothing listens on this port, so the connection itself fails and the error must still name the
  // URL.
  SetMetadataAddress("127.0.0.1:" + std::to_string(ClosedPort()));
  std::string err;
  EXPECT_FALSE(GetAvailabilityZone(&err).has_value());
  EXPECT_THAT(err, testing::StartsWith("Get \"http://127.0.0.1:"));
  EXPECT_FALSE(IsKIC());

  // One byte over the limit is enough to be refused.
  HttpStub huge("200 OK", std::string(MAX_BODY_SIZE + 1, 'k'));
  err.clear();
  EXPECT_FALSE(GetStringContents("http://" + huge.Address() + "/", &err).has_value());
  EXPECT_THAT(err, testing::HasSubstr("response body too large"));

  HttpStub ok("200 OK", "zone-a");
  EXPECT_EQ(GetStringContents("http://" + ok.Address() + "/x"), "zone-a");
  // The file scheme is not among the allowed protocols, so this fails whether or not the file
  // exists.
  EXPECT_FALSE(GetStringContents("file:///etc/hostname").has_value());
}

}  // namespace
}  // namespace korvex::baselib::util::openstack
