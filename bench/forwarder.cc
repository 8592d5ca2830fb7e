// Relay throughput of the forwarder on loopback (client -> forwarder -> sink), beside a plain
// copy loop between the same sockets (client -> one read/write thread -> sink). Each iteration
// writes 8 MiB and waits until the sink has read all of it.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "baselib/io/DataOutputX.h"
#include "bench/RatioReporter.h"
#include "extension/fowarder/TcpFowarder.h"
#include "test/support/Loopback.h"
#include "test/support/StandInCollector.h"

namespace {

// A whole multiple of kChunk (8 MiB / 128 KiB = 64 writes). Pump steps by kChunk, so with any
// other size it would write more than the kIteration it adds to its target, and its wait would end
// early.
constexpr size_t kIteration = 8u << 20;
constexpr size_t kChunk = 128 * 1024;

int Dial(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into a
// false result instead of a SIGPIPE that would end the process.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Accepts one connection and counts what it reads.
struct Sink {
  // Must stay declared before listen_fd, whose initializer passes it to ListenTcp; callers then
  // dial the port found here.
  uint16_t port = 0;
  int listen_fd = korvex::test::support::ListenTcp(INADDR_LOOPBACK, port);
  std::atomic<uint64_t> bytes{0};
  // Starts during construction and uses listen_fd and bytes, so it has to remain the last member.
  std::thread reader{[this] {
    const int fd = ::accept(listen_fd, nullptr, nullptr);
    std::vector<uint8_t> buf(kChunk);
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
      bytes.fetch_add(static_cast<uint64_t>(n), std::memory_order_release);
    }
    ::close(fd);
  }};
  // The join returns only after the reader has met end of stream or an error, so the sending side
  // must be closed before a Sink is destroyed.
  ~Sink() {
    reader.join();
    ::close(listen_fd);
  }
};

// The target is a running total on top of what the sink has already counted: from 0, the second
// iteration waits for 16777216 bytes.
void Pump(benchmark::State& state, int client, Sink& sink) {
  std::vector<uint8_t> chunk(kChunk, 0x5A);
  uint64_t total = sink.bytes.load();
  for (auto _ : state) {
    for (size_t off = 0; off < kIteration; off += kChunk) {
      if (!WriteAll(client, chunk.data(), kChunk)) std::abort();
    }
    total += kIteration;
    while (sink.bytes.load(std::memory_order_acquire) < total) std::this_thread::yield();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kIteration));
}

void BM_ForwarderRelay(benchmark::State& state) {
  auto sink = std::make_unique<Sink>();
  auto fwd = korvex::extension::fowarder::NewTcpFowarder({});
  const std::string address = "127.0.0.1:" + std::to_string(sink->port);
  fwd->conf.Collectors = [address] { return std::vector<std::string>{address}; };
  fwd->conf.Host = "127.0.0.1";
  if (!fwd->Open(0)) std::abort();
  std::thread serve([&] { fwd->Serve(); });

  const int client = Dial(static_cast<uint16_t>(fwd->conf.Port));
  korvex::baselib::io::DataOutputX block;
  block.WriteText(address).WriteText(
      korvex::test::support::StandInCollector::EncodeAccessKey(77, std::vector<uint8_t>(16, 1)));
  korvex::baselib::io::DataOutputX req;
  req.WriteByte(1).WriteByte(0x90).WriteIntBytes(block.ToByteArray());
  WriteAll(client, req.ToByteArray().data(), req.ToByteArray().size());
  // The 34 bytes may arrive in pieces, so they are read to the last one, which also keeps this
  // exchange out of the timed loop.
  uint8_t answer[6 + 8 + 4 + 16];
  for (size_t got = 0; got < sizeof answer;) {
    const ssize_t n = ::read(client, answer + got, sizeof answer - got);
    if (n <= 0) std::abort();
    got += static_cast<size_t>(n);
  }

  Pump(state, client, *sink);
  ::close(client);
  // Waits for the end of stream to pass through the forwarder, which must therefore still be
  // serving; Cancel comes after.
  sink.reset();
  fwd->Cancel();
  serve.join();
}

void BM_PlainCopyLoop(benchmark::State& state) {
  auto sink = std::make_unique<Sink>();
  uint16_t relay_port = 0;
  const int relay_listen = korvex::test::support::ListenTcp(INADDR_LOOPBACK, relay_port);
  std::thread relay([&] {
    const int in = ::accept(relay_listen, nullptr, nullptr);
    const int out = Dial(sink->port);
    std::vector<uint8_t> buf(kChunk);
    for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;) {
      if (!WriteAll(out, buf.data(), static_cast<size_t>(n))) break;
    }
    ::close(in);
    ::close(out);
  });
  const int client = Dial(relay_port);
  Pump(state, client, *sink);
  ::close(client);
  // The relay thread reads sink->port through a reference, so it has to end before the sink is
  // destroyed.
  relay.join();
  sink.reset();
  ::close(relay_listen);
}

// Wall time, because much of the copying runs on other threads, whose work the CPU time of the
// benchmark's own thread would miss.
BENCHMARK(BM_ForwarderRelay)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PlainCopyLoop)->UseRealTime()->MinTime(1.0);

}  // namespace

// Here a higher ratio is better: 800 MiB/s against 1000 MiB/s prints 0.80, just at the goal.
int main(int argc, char** argv) {
  return korvex::bench::RunWithRatio(argc, argv,
                                     {.ours = "BM_ForwarderRelay",
                                      .baseline = "BM_PlainCopyLoop",
                                      .counter = "bytes_per_second",
                                      .label = "forwarder relay / plain copy loop",
                                      .scale = 1 << 20,
                                      .unit = " MiB/s",
                                      .goal = 0.8});
}
