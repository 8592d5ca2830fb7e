#include "test/support/Loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace korvex::test::support {
namespace {

// A TCP socket's bind, or connect, to the loopback port: 0 or the errno.
int Try(uint16_t port, bool connect) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const auto* sa = reinterpret_cast<const sockaddr*>(&a);
  const int r = connect ? ::connect(fd, sa, sizeof a) : ::bind(fd, sa, sizeof a);
  const int err = r == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// An agent retries a refusing collector port for the whole of its test: no listener of another
// test may be given that port meanwhile.
TEST(ClosedPortTest, RefusesConnectsAndIsGivenToNoOtherSocket) {
  const uint16_t port = ClosedPort();
  ASSERT_NE(port, 0);
  EXPECT_EQ(Try(port, /*connect=*/true), ECONNREFUSED);
  EXPECT_EQ(Try(port, /*connect=*/false), EADDRINUSE);
}

}  // namespace
}  // namespace korvex::test::support
