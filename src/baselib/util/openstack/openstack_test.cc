#include "baselib/util/openstack/openstack.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace korvex::baselib::util::openstack {
namespace {

// A one-thread HTTP/1.1 server on 127.0.0.1 that answers every request with a fixed status and
// body, or, when `silent`, accepts and never answers.
class TinyHttpServer {
 public:
  TinyHttpServer(std::string status, std::string body, bool silent = false)
      : status_(std::move(status)), body_(std::move(body)), silent_(silent) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TinyHttpServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string LastRequestLine() {
    std::lock_guard lock(mu_);
    return request_line_;
  }

 private:
  void Serve() {
    std::vector<int> held;  // a silent server keeps its clients open until it stops
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[1024];
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 2000) <= 0) break;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        request_line_ = req.substr(0, req.find("\r\n"));
      }
      if (silent_) {
        held.push_back(c);
        continue;
      }
      std::string resp = "HTTP/1.1 " + status_ +
                         "\r\nContent-Length: " + std::to_string(body_.size()) +
                         "\r\nConnection: close\r\n\r\n" + body_;
      (void)send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      close(c);
    }
    for (int c : held) close(c);
  }

  std::string status_, body_;
  bool silent_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string request_line_;
  std::thread thread_;
};

// Points the metadata address at a loopback server for one test and puts the old value back.
class OpenstackTest : public testing::Test {
 protected:
  void SetUp() override { saved_ = GetMetadataAddress(); }
  void TearDown() override { SetMetadataAddress(saved_); }
  std::string saved_;
};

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
    TinyHttpServer server(c.status, c.body);
    SetMetadataAddress(server.HostPort());
    EXPECT_EQ(IsKIC(), c.want);
    EXPECT_EQ(server.LastRequestLine(),
              "GET /latest/meta-data/placement/availability-zone HTTP/1.1");
  }
}

TEST_F(OpenstackTest, SilentServerTimesOutWithinASecond) {
  TinyHttpServer server("200 OK", "kr-central-1", /*silent=*/true);
  SetMetadataAddress(server.HostPort());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(IsKIC());
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
}

TEST_F(OpenstackTest, FailuresAreReported) {
  // A port with nothing listening: bind one, note it, close it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  SetMetadataAddress("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  std::string err;
  EXPECT_FALSE(GetAvailabilityZone(&err).has_value());
  EXPECT_THAT(err, testing::StartsWith("Get \"http://127.0.0.1:"));
  EXPECT_FALSE(IsKIC());

  TinyHttpServer huge("200 OK", std::string(MAX_BODY_SIZE + 1, 'k'));
  err.clear();
  EXPECT_FALSE(GetStringContents("http://" + huge.HostPort() + "/", &err).has_value());
  EXPECT_THAT(err, testing::HasSubstr("response body too large"));

  TinyHttpServer ok("200 OK", "zone-a");
  EXPECT_EQ(GetStringContents("http://" + ok.HostPort() + "/x"), "zone-a");
  EXPECT_FALSE(GetStringContents("file:///etc/hostname").has_value());
}

}  // namespace
}  // namespace korvex::baselib::util::openstack
