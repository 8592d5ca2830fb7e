#include "test/support/ProbeSimulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/udp/UdpTxEndPack.h"
#include "baselib/lang/pack/udp/UdpTxHttpcPack.h"
#include "baselib/lang/pack/udp/UdpTxMessagePack.h"
#include "baselib/lang/pack/udp/UdpTxMethodPack.h"
#include "baselib/lang/pack/udp/UdpTxSqlPack.h"
#include "baselib/lang/pack/udp/UdpTxStartEndPack.h"
#include "baselib/lang/pack/udp/UdpTxStartPack.h"
#include "baselib/lang/pack/udp/udp.h"
#include "error/error.h"

namespace korvex::test::support {

namespace io = korvex::baselib::io;
namespace udp = korvex::baselib::lang::pack::udp;

namespace {

constexpr int64_t kBaseTime = 1765584000000;  // 2025-12-13 00:00 UTC

void Header(udp::AbstractPack& p, int32_t ver, int64_t txid, int step) {
  p.Ver = ver;
  p.Txid = txid;
  p.Time = kBaseTime + txid * 10 + step;
  p.Elapsed = step == 0 ? 0 : 2 + step;
  p.Cpu = 100 * step;
  p.Mem = 4096;
  p.Pid = 4242;
  p.ThreadId = 17;
}

void Fill(udp::RequestFields& p, const std::string& uri) {
  p.Host = "shop.example";
  p.Uri = uri;
  p.Ipaddr = "10.0.0.7";
  p.UAgent = "Mozilla/5.0 (X11; Linux x86_64)";
  p.Ref = "https://shop.example/cart";
  p.WClientId = "c-1";
  p.HttpMethod = "POST";
}

std::unique_ptr<udp::AbstractPack> Step(int32_t ver, int64_t txid, int i) {
  switch (i % 4) {
    case 0: {
      auto p = std::make_unique<udp::UdpTxSqlPack>();
      p->Dbc = "mysql://app:secret@db:3306/shop";
      p->Sql = "select id, price from item where cart = ?";
      p->Fetch = 3;
      Header(*p, ver, txid, i + 1);
      return p;
    }
    case 1: {
      auto p = std::make_unique<udp::UdpTxHttpcPack>();
      p->Url = "http://pay.internal:8080/authorize";
      p->StepId = txid * 100 + i;
      Header(*p, ver, txid, i + 1);
      return p;
    }
    case 2: {
      auto p = std::make_unique<udp::UdpTxMethodPack>();
      p->Method = "Cart::checkout";
      Header(*p, ver, txid, i + 1);
      return p;
    }
    default: {
      auto p = std::make_unique<udp::UdpTxMessagePack>();
      p->Hash = "payment";
      p->Value = "approved";
      p->SetHeader({{"content-type", {"application/json"}}});
      Header(*p, ver, txid, i + 1);
      return p;
    }
  }
}

}  // namespace

ProbeSimulator::~ProbeSimulator() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::vector<uint8_t>> ProbeSimulator::Transaction(int64_t txid) const {
  const int32_t ver = options_.Version;
  std::vector<std::unique_ptr<udp::AbstractPack>> packs;
  if (options_.Spread != Mode::kStartEnd) {
    auto start = std::make_unique<udp::UdpTxStartPack>();
    Header(*start, ver, txid, 0);
    Fill(*start, options_.Uri);
    packs.push_back(std::move(start));
  }
  for (int i = 0; i < options_.Steps; i++) packs.push_back(Step(ver, txid, i));
  const int last = options_.Steps + 1;
  if (options_.Spread == Mode::kStartEnd) {
    auto se = std::make_unique<udp::UdpTxStartEndPack>();
    Header(*se, ver, txid, last);
    Fill(*se, options_.Uri);
    se->Status = 200;
    se->McallerTxid = txid - 1;
    se->PeakMem = 1 << 20;
    packs.push_back(std::move(se));
  } else {
    auto end = std::make_unique<udp::UdpTxEndPack>();
    Header(*end, ver, txid, last);
    end->Host = "shop.example";
    end->Uri = options_.Uri;
    end->Status = 200;
    end->McallerTxid = txid - 1;
    end->SetMcallerUrlHash(-1187306512);
    end->PeakMem = 1 << 20;
    packs.push_back(std::move(end));
  }

  std::vector<std::vector<uint8_t>> out;
  io::DataOutputX w;
  for (auto& p : packs) {
    udp::WriteFrame(w, *p);
    if (options_.Spread == Mode::kSplit) out.push_back(w.TakeByteArray());
  }
  if (options_.Spread != Mode::kSplit) out.push_back(w.TakeByteArray());
  return out;
}

bool ProbeSimulator::ConnectUdp(uint16_t port, std::string* err) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (err != nullptr) *err = korvex::ErrnoText(errno);
    return false;
  }
  return true;
}

bool ProbeSimulator::ConnectUnix(const std::string& path, std::string* err) {
  if (fd_ >= 0) ::close(fd_);
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    if (err != nullptr) *err = "unix socket path too long: " + path;
    return false;
  }
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (err != nullptr) *err = korvex::ErrnoText(errno);
    return false;
  }
  return true;
}

bool ProbeSimulator::Send(const std::vector<uint8_t>& datagram, std::string* err) {
  const ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
  if (n == static_cast<ssize_t>(datagram.size())) return true;
  if (err != nullptr) *err = n < 0 ? korvex::ErrnoText(errno) : "short send";
  return false;
}

int64_t ProbeSimulator::Run(int64_t count, double rate, int64_t first_txid, std::string* err) {
  using Clock = std::chrono::steady_clock;
  const auto begin = Clock::now();
  int64_t sent = 0;
  for (int64_t i = 0; i < count; i++) {
    if (rate > 0) {
      // Paced against the start, so a late send does not slow the ones after it.
      std::this_thread::sleep_until(begin + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(i / rate)));
    }
    for (const auto& d : Transaction(first_txid + i)) {
      if (!Send(d, err)) return sent;
      sent++;
    }
  }
  return sent;
}

}  // namespace korvex::test::support
