// Transactions a second from probe-simulator senders through a real loopback UDP socket: the
// agent's readers, hand-off, processing thread and dispatch up to the ended transactions on the
// profile queue, beside a plain receiver that only drains the same datagrams with recvmmsg.
#include "extension/udp/Intake.h"

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "agent/config/config.h"
#include "agent/trace/trace.h"
#include "baselib/util/envutil/envutil.h"
#include "extension/UdpSession.h"
#include "test/support/ProbeSimulator.h"
#include "test/support/TempDir.h"

namespace {

using korvex::test::support::ProbeSimulator;
using Clock = std::chrono::steady_clock;

constexpr int kSenders = 2;
constexpr auto kSendTime = std::chrono::seconds(2);

// One transaction (start, SQL, HTTP call, method, message, end) in one datagram; every frame's
// body begins with the transaction id, patched per send.
struct Template {
  std::vector<uint8_t> bytes;
  std::vector<size_t> txid_at;
};
Template MakeTemplate() {
  Template t;
  t.bytes = ProbeSimulator().Transaction(1).at(0);
  for (size_t off = 0; off + 9 <= t.bytes.size();) {
    t.txid_at.push_back(off + 9);
    const size_t len = (size_t{t.bytes[off + 5]} << 24) | (size_t{t.bytes[off + 6]} << 16) |
                       (size_t{t.bytes[off + 7]} << 8) | t.bytes[off + 8];
    off += 9 + len;
  }
  return t;
}

// Senders blasting distinct transactions at the port for kSendTime.
void Send(uint16_t port, std::atomic<int64_t>& next_txid) {
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; s++) {
    threads.emplace_back([&] {
      Template t = MakeTemplate();
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      const auto end = Clock::now() + kSendTime;
      while (Clock::now() < end) {
        const int64_t txid = next_txid.fetch_add(1);
        for (size_t at : t.txid_at) {
          for (int i = 0; i < 8; i++) t.bytes[at + i] = static_cast<uint8_t>(txid >> (56 - 8 * i));
        }
        (void)::send(fd, t.bytes.data(), t.bytes.size(), 0);
      }
      ::close(fd);
    });
  }
  for (auto& th : threads) th.join();
}

void Report(benchmark::State& state, int64_t done, int64_t sent, Clock::time_point begin,
            Clock::time_point last) {
  const double secs = std::chrono::duration<double>(last - begin).count();
  state.counters["tx_per_s"] = static_cast<double>(done) / secs;
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["received"] = static_cast<double>(done);
}

void BM_PlainRecvmmsg(benchmark::State& state) {
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int size = 2097152;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::atomic<int64_t> next{1};
    std::atomic<int64_t> got{0};
    Clock::time_point last;
    std::thread reader([&] {
      std::vector<uint8_t> buf(16 * 65536);
      std::vector<mmsghdr> msgs(16);
      std::vector<iovec> iovs(16);
      for (;;) {
        for (size_t i = 0; i < 16; i++) {
          iovs[i] = {buf.data() + i * 65536, 65536};
          msgs[i].msg_hdr = {};
          msgs[i].msg_hdr.msg_iov = &iovs[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(fd, msgs.data(), 16, MSG_WAITFORONE, nullptr);
        if (n <= 0) break;  // 200 ms without a datagram: the senders are done
        got.fetch_add(n);
        last = Clock::now();
      }
    });
    const auto begin = Clock::now();
    Send(ntohs(a.sin_port), next);
    reader.join();
    ::close(fd);
    Report(state, got.load(), next.load() - 1, begin, last);
  }
}
BENCHMARK(BM_PlainRecvmmsg)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AgentIntake(benchmark::State& state) {
  namespace trace = korvex::agent::trace;
  korvex::test::support::TempDir home;
  korvex::baselib::util::envutil::Set("KORVEX_HOME", home.Path().string());
  (void)korvex::agent::config::GetConfig();
  for (auto _ : state) {
    korvex::extension::UdpSession::Options so;
    so.Port = 0;
    korvex::extension::UdpSession session(so);
    session.Open();
    korvex::extension::udp::Intake::Options o;
    o.QueueSize = 2048;
    korvex::extension::udp::Intake intake(o, session);
    intake.Start();
    std::atomic<int64_t> next{1};
    std::atomic<int64_t> ended{0};
    std::atomic<bool> stop{false};
    Clock::time_point last;
    std::thread drain([&] {
      auto& q = trace::GetProfileQueue();
      auto idle_since = Clock::now();
      while (!stop.load() || Clock::now() - idle_since < std::chrono::milliseconds(200)) {
        if (q.GetWait(50) != nullptr) {
          ended.fetch_add(1);
          last = idle_since = Clock::now();
        }
      }
    });
    const auto begin = Clock::now();
    Send(session.Port(), next);
    stop = true;
    drain.join();
    Report(state, ended.load() + trace::ProfileQueueDropped(), next.load() - 1, begin, last);
    state.counters["handed_off"] = static_cast<double>(intake.HandedOff());
  }
}
BENCHMARK(BM_AgentIntake)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
