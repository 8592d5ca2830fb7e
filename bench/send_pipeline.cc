// Packs from agent/data.Send through stamping, writing, AES-128 and framing to the stand-in
// collector on loopback, beside the same frame bytes appended to one buffer of the agent's write
// buffer size and written to a loopback socket when it fills and at the batch's flush, as the
// agent's writer does. Argument 1 is the pack body size in bytes; argument 2 is 1 for the
// production timings of the sender's take, 0 for shortened ones. The stand-in only counts whole
// frames: its decrypting and decoding thread, not the agent, would otherwise set the pace. The
// baseline runs first; each pipeline line's `ratio` is its packs a second over the baseline's
// frames a second with the same body, the figure the goals are stated in.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/config/config.h"
#include "agent/data/data.h"
#include "baselib/lang/pack/ParamPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/envutil/envutil.h"
#include "net/TcpSession.h"
#include "net/net.h"
#include "test/support/StandInCollector.h"
#include "test/support/TempDir.h"

namespace {

namespace pack = korvex::baselib::lang::pack;
namespace support = korvex::test::support;
namespace envutil = korvex::baselib::util::envutil;

constexpr int kBatch = 4000;
constexpr int kQueue = 2000;
constexpr size_t kWriteBuffer = 8 << 20;  // net_write_buffer_size's default

// One agent session against one stand-in for the whole run.
struct Stand {
  support::TempDir home;
  std::unique_ptr<support::StandInCollector> collector;

  Stand() {
    support::StandInOptions o;
    o.pcode = 4711;
    o.master_key = std::vector<uint8_t>(16, 0x5A);
    o.cypher_level = 128;
    o.keep_received = false;
    o.count_only = true;
    collector = std::make_unique<support::StandInCollector>(o);
    if (!collector->Start()) std::abort();
    home.Write("korvex.conf", "accesskey=" + collector->AccessKey() +
                                  "\nkorvex.server.host=127.0.0.1\nkorvex.server.port=" +
                                  std::to_string(collector->Port()) +
                                  "\ncypher_level=128\nencrypt_level=3\nkorvex.oname=bench-1\n"
                                  "net_send_queue1_size=" +
                                  std::to_string(kQueue) + "\n");
    envutil::Set("KORVEX_HOME", home.Path().string());
    envutil::Set("KORVEX_APP_TYPE", "3");
    korvex::net::StartNet();
  }
};

Stand& GetStand() {
  static Stand* s = new Stand();
  return *s;
}

std::shared_ptr<pack::ParamPack> MakePack(size_t body) {
  auto p = std::make_shared<pack::ParamPack>();
  p->PutString("body", std::string(body, 'x'));
  p->PutLong("n", 1);
  return p;
}

// Frames a second of the one-buffer baseline by body size, for the pipeline's `ratio` (the
// baseline runs first).
std::map<int64_t, double>& BaselineRates() {
  static std::map<int64_t, double> rates;
  return rates;
}

// The frame the agent writes for one pack: header and the AES payload filled to 16 bytes.
int64_t FrameBytes(size_t body) {
  auto p = MakePack(body);
  p->SetPCODE(4711);
  const size_t n = pack::ToBytesPack(*p).size();
  return static_cast<int64_t>(korvex::net::FRAME_HEADER_SIZE + (n + 15) / 16 * 16);
}

void BM_SendPipeline(benchmark::State& state) {
  Stand& s = GetStand();
  const size_t body = static_cast<size_t>(state.range(0));
  // Production: the take's 5 s; shortened: 20 ms, so an emptied queue pauses the run less.
  korvex::net::SetTimingsForTest(state.range(1) != 0 ? korvex::net::Timings{}
                                                     : korvex::net::Timings{20, 200, 200});
  support::StandInCollector& c = *s.collector;
  const int64_t frames0 = c.CountedFrames();
  const int64_t bytes0 = c.CountedPayloadBytes();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const int64_t target = c.CountedFrames() + kBatch;
    for (int i = 0; i < kBatch; i++) {
      // The producer keeps below the queue's capacity: a full queue would drop the pack.
      while (korvex::net::GetTcpQueue()->Size1() >= kQueue - 1) std::this_thread::yield();
      if (i + 1 < kBatch) {
        korvex::agent::data::Send(MakePack(body));
      } else {
        korvex::agent::data::SendFlush(MakePack(body), true);
      }
    }
    while (c.CountedFrames() < target) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // What arrived, headers included; a frame the agent wrote larger than expected shows here.
  const int64_t frames = c.CountedFrames() - frames0;
  const int64_t bytes = c.CountedPayloadBytes() - bytes0 +
                        frames * static_cast<int64_t>(korvex::net::FRAME_HEADER_SIZE);
  if (frames != state.iterations() * kBatch || bytes != frames * FrameBytes(body)) {
    state.SkipWithError("the stand-in counted other frames than the packs sent");
  }
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(bytes);
  // The pipeline's packs a second over the baseline's frames a second in this run.
  if (auto it = BaselineRates().find(static_cast<int64_t>(body));
      it != BaselineRates().end() && seconds > 0) {
    state.counters["ratio"] = static_cast<double>(frames) / seconds / it->second;
  }
}

// The same frame bytes appended to one buffer and written to a loopback socket, whose reader only
// counts them, when the buffer cannot take the next frame and at the batch's last (flushed) one.
void BM_BufferedLoopbackWrite(benchmark::State& state) {
  const size_t body = static_cast<size_t>(state.range(0));
  const int64_t frame = FrameBytes(body);
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(lfd, 1);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int sfd = ::accept(lfd, nullptr, nullptr);
  std::atomic<int64_t> got{0};
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::read(sfd, buf.data(), buf.size());
      if (n <= 0) return;
      got.fetch_add(n);
    }
  });
  const std::vector<uint8_t> bytes(static_cast<size_t>(frame), 0x42);
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> buffer;
  buffer.reserve(kWriteBuffer);
  auto write_out = [&] {
    for (size_t off = 0; off < buffer.size();) {
      ssize_t n = ::send(cfd, buffer.data() + off, buffer.size() - off, MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      off += static_cast<size_t>(n);
    }
    buffer.clear();
  };
  for (auto _ : state) {
    const int64_t target = got.load() + kBatch * frame;
    for (int i = 0; i < kBatch; i++) {
      if (buffer.size() + bytes.size() > kWriteBuffer) write_out();
      buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    }
    write_out();
    while (got.load() < target) std::this_thread::yield();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (seconds > 0) {
    BaselineRates()[static_cast<int64_t>(body)] =
        static_cast<double>(state.iterations() * kBatch) / seconds;
  }
  ::shutdown(cfd, SHUT_WR);
  reader.join();
  ::close(cfd);
  ::close(sfd);
  ::close(lfd);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * frame);
}

BENCHMARK(BM_BufferedLoopbackWrite)
    ->Arg(256)
    ->Arg(4096)
    ->ArgName("body")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SendPipeline)
    ->ArgsProduct({{256, 4096}, {0, 1}})
    ->ArgNames({"body", "production"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
