/*
 * Plays the sending side of an agent's protocol so that tests can feed it made-up transactions. A
 * Connect call picks the route: datagrams over UDP or a unix socket, or a TCP session relayed by a
 * forwarder. Run then sends Transaction's packs, or one encrypted ProfileFrame per transaction
 * once ConnectForwarder has set relay_. The one socket in fd_ is shared by these routes, so a new
 * connection replaces the old one. Over UDP, Refused tells afterwards which transactions met a
 * closed port.
 */
#include "test/support/ProbeSimulator.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/ProfilePack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/pack/udp/UdpTxEndPack.h"
#include "baselib/lang/pack/udp/UdpTxHttpcPack.h"
#include "baselib/lang/pack/udp/UdpTxMessagePack.h"
#include "baselib/lang/pack/udp/UdpTxMethodPack.h"
#include "baselib/lang/pack/udp/UdpTxSqlPack.h"
#include "baselib/lang/pack/udp/UdpTxStartEndPack.h"
#include "baselib/lang/pack/udp/UdpTxStartPack.h"
#include "baselib/lang/pack/udp/udp.h"
#include "error/error.h"
#include "test/support/StandInCipher.h"
#include "test/support/StandInCollector.h"

namespace korvex::test::support {

namespace io = korvex::baselib::io;
namespace udp = korvex::baselib::lang::pack::udp;

namespace {

constexpr int64_t kBaseTime = 1765584000000;  // 2025-12-13 00:00 UTC

// The forwarder's request and answer, and the frames of the collector session behind it.
constexpr uint8_t kSourceAgent = 1;
constexpr uint8_t kRequestForwarder = 0x90;
constexpr uint8_t kSourceForwarder = 0x28;
constexpr uint8_t kAnswerForwarder = 0x91;
constexpr uint8_t kAnswerForwarderIp = 0x92;
constexpr uint8_t kKeyReset = 255;  // announces level 128
constexpr uint8_t kSecureCypher = 2;
// Source, kind and a 4-byte length. ReadHeaded relies on the length being the last field of a
// head, here and in kFrameHead.
constexpr size_t kAnswerHead = 6;
constexpr size_t kFrameHead = 22;
// Larger answers and key-reset replies are refused: both are a few dozen bytes.
constexpr int32_t kBlockMax = 4096;
constexpr int32_t kRelayOid = 1001;  // the object id the relayed session claims
constexpr char kRelayOname[] = "kx_probe_sim";
constexpr char kKeyResetGreeting[] = "hello";

// Derives the common fields from txid and step alone, so the same call gives the same pack. For
// txid 5 and step 2 the time is kBaseTime + 52, the elapsed time 4 and the CPU value 200.
// Transactions start 10 ms apart, so long ones overlap in time.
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

// Cycles through SQL, HTTP call, method and message packs, so four steps cover each kind once. The
// header gets i + 1 because step 0 belongs to the start pack.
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
      // Differs between the HTTP steps of a transaction: txid 7 with i = 5 gives 705.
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

// Reads exactly n bytes; false with the reason at the end of the stream, an error or the
// socket's time-out.
bool ReadExactly(int fd, uint8_t* p, size_t n, std::string* err) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    // A signal is no failure; the read resumes with p and n as they stand.
    if (r < 0 && errno == EINTR) continue;
    if (err != nullptr) {
      *err = r == 0 ? "closed by the peer" : korvex::ErrnoText(errno);
    }
    return false;
  }
  return true;
}

// A head of `head` bytes that ends with the length of what follows (int32), and what follows;
// false with the reason as ReadExactly gives it, or for a length outside 0 to kBlockMax.
bool ReadHeaded(int fd, size_t head, std::vector<uint8_t>* out, std::string* err) {
  out->resize(head);
  if (!ReadExactly(fd, out->data(), head, err)) return false;
  const uint8_t* p = &(*out)[head - 4];
  // Big-endian: 00 00 01 2C is 300. The bytes are widened to unsigned first so that a high top
  // byte does not shift into a sign bit; FF FF FF FF then becomes -1 and is refused below.
  const auto length = static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
                                           (uint32_t{p[2]} << 8) | p[3]);
  // Checked before the resize, so a wrong length cannot cause a huge allocation or a long wait for
  // bytes.
  if (length < 0 || length > kBlockMax) {
    if (err != nullptr) *err = "a length of " + std::to_string(length);
    return false;
  }
  out->resize(head + static_cast<size_t>(length));
  return ReadExactly(fd, &(*out)[head], static_cast<size_t>(length), err);
}

}  // namespace

ProbeSimulator::~ProbeSimulator() {
  if (fd_ >= 0) ::close(fd_);
}

// Builds the packs in sending order first, then frames them. kStartEnd has no start pack and
// closes with one that carries the request fields and the result together; the other modes put a
// start pack in front and an end pack behind. With 3 steps the start is step 0, the steps are 1 to
// 3 and the last pack is 4.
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
    // kSplit yields one datagram per pack, so 3 steps give 5 datagrams; the other modes gather the
    // frames into a single one.
    if (options_.Spread == Mode::kSplit) out.push_back(w.TakeByteArray());
  }
  if (options_.Spread != Mode::kSplit) out.push_back(w.TakeByteArray());
  return out;
}

bool ProbeSimulator::ConnectLoopback(int type, uint16_t port, std::string* err) {
  // A relay belongs to the connection it was agreed on. Dropping it also makes Run go back to
  // plain packs.
  relay_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the descriptor stays in fd_, to be closed by the next connect or the destructor.
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (err != nullptr)
      *err = "127.0.0.1:" + std::to_string(port) + ": " + korvex::ErrnoText(errno);
    return false;
  }
  return true;
}

bool ProbeSimulator::ConnectUdp(uint16_t port, std::string* err) {
  // Ids gathered on an earlier connection must not be reported for this one.
  refused_.clear();
  if (!ConnectLoopback(SOCK_DGRAM, port, err)) return false;
  // Each datagram a closed port refuses comes back in the socket's error queue (Refused).
  const int on = 1;
  if (::setsockopt(fd_, SOL_IP, IP_RECVERR, &on, sizeof on) != 0) {
    if (err != nullptr) *err = "IP_RECVERR: " + korvex::ErrnoText(errno);
    return false;
  }
  return true;
}

bool ProbeSimulator::ConnectUnix(const std::string& path, std::string* err) {
  sockaddr_un addr{};
  // The path must leave room for the terminating zero that the cleared address supplies. Testing
  // this before the old socket is closed means a path that is too long leaves the current
  // connection as it was.
  if (path.size() >= sizeof addr.sun_path) {
    if (err != nullptr) *err = "unix socket path too long: " + path;
    return false;
  }
  relay_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (err != nullptr) *err = korvex::ErrnoText(errno);
    return false;
  }
  return true;
}

std::vector<uint8_t> ProbeSimulator::ForwarderRequest(std::string_view collector,
                                                      std::string_view accesskey) {
  io::DataOutputX block;
  block.WriteText(collector).WriteText(accesskey);
  io::DataOutputX out;
  out.WriteByte(kSourceAgent).WriteByte(kRequestForwarder).WriteIntBytes(block.ToByteArray());
  return out.TakeByteArray();
}

// Reads the fields strictly in wire order and throws on a mismatch; ConnectForwarder turns the
// exception into its error text. The local address is present just for kind 0x92, so reading it
// for 0x91 would take the key's bytes for text.
ProbeSimulator::ForwarderAnswer ProbeSimulator::ParseForwarderAnswer(
    std::span<const uint8_t> answer) {
  io::DataInputX in(answer);
  const uint8_t source = static_cast<uint8_t>(in.ReadByte());
  const uint8_t kind = static_cast<uint8_t>(in.ReadByte());
  if (source != kSourceForwarder || (kind != kAnswerForwarder && kind != kAnswerForwarderIp)) {
    throw std::runtime_error("not a forwarder's answer: source " + std::to_string(source) +
                             ", kind " + std::to_string(kind));
  }
  const int32_t length = in.ReadInt();
  // The block has to fill the rest of the answer exactly: a shorter one would leave stray bytes, a
  // longer one would be cut off.
  if (length < 0 || length != in.Available()) {
    throw std::runtime_error("answer block of " + std::to_string(length) + " bytes, " +
                             std::to_string(in.Available()) + " follow");
  }
  ForwarderAnswer a;
  a.pcode = in.ReadLong();
  if (kind == kAnswerForwarderIp) a.local_ip = in.ReadText();
  a.key = in.ReadIntBytes();
  if (in.Available() != 0) throw std::runtime_error("bytes after the answer's key");
  return a;
}

// Runs the handshake in a fixed order, since each stage needs the one before. The forwarder's
// answer supplies the project code and the master key; the master key encrypts the greeting and
// decrypts the collector's reply; the reply supplies the transfer key and the session cipher that
// ProfileFrame uses. A failure at any stage returns false with the reason in err.
bool ProbeSimulator::ConnectForwarder(uint16_t port, const std::string& collector,
                                      const std::string& accesskey, std::string* err) {
  if (!ConnectLoopback(SOCK_STREAM, port, err)) return false;
  // Beyond the forwarder's own 10 s for its connection to the collector.
  const timeval wait{15, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const auto fail = [&](const std::string& why) {
    if (err != nullptr) *err = why;
    return false;
  };
  std::string why;
  if (!Send(ForwarderRequest(collector, accesskey), &why)) return fail("request: " + why);
  std::vector<uint8_t> answer;
  if (!ReadHeaded(fd_, kAnswerHead, &answer, &why)) {
    return fail("no answer from the forwarder (" + why + "): it relays only to its configured " +
                "collector (korvex.server.host and korvex.server.port), for a valid access key");
  }

  // Filled in locally and moved to relay_ as the last act, so a handshake that breaks off leaves
  // relay_ empty.
  auto relay = std::make_unique<Relay>();
  try {
    const ForwarderAnswer a = ParseForwarderAnswer(answer);
    relay->pcode = a.pcode;
    const StandInCipher master(128, a.key, 0);
    io::DataOutputX hello;
    hello.WriteText(kKeyResetGreeting).WriteText(kRelayOname).WriteInt(0);
    if (!Send(StandInCollector::Frame(kKeyReset, a.pcode, kRelayOid, 0,
                                      master.Encrypt(hello.ToByteArray()), kSourceAgent),
              &why)) {
      return fail("key reset: " + why);
    }
    std::vector<uint8_t> frame;
    if (!ReadHeaded(fd_, kFrameHead, &frame, &why)) {
      return fail("no key-reset reply from the collector (" + why + ")");
    }
    if (frame[1] != kKeyReset)
      return fail("not a key-reset reply: flag " + std::to_string(frame[1]));
    // Just the body is encrypted; the 22 head bytes are skipped.
    const std::vector<uint8_t> plain =
        master.Decrypt(std::span<const uint8_t>(frame).subspan(kFrameHead));
    io::DataInputX reply(plain);
    relay->transfer_key = reply.ReadInt();
    const std::vector<uint8_t> secure_key = reply.ReadBlob();
    const int32_t hide_key = reply.ReadInt();
    relay->cipher = std::make_shared<const StandInCipher>(128, secure_key, hide_key);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  relay_ = std::move(relay);
  return true;
}

// Needs relay_ from a successful ConnectForwarder. Time and elapsed time match what Header gives a
// transaction's last pack: with 3 steps, kBaseTime + txid * 10 + 4 and 6.
std::vector<uint8_t> ProbeSimulator::ProfileFrame(int64_t txid) const {
  namespace pack = korvex::baselib::lang::pack;
  pack::ProfilePack p;
  p.Pcode = relay_->pcode;
  p.Oid = kRelayOid;
  p.Time = kBaseTime + txid * 10 + options_.Steps + 1;
  p.Transaction.Txid = txid;
  p.Transaction.EndTime = p.Time;
  p.Transaction.Elapsed = options_.Steps + 3;
  p.Transaction.Status = 200;
  return StandInCollector::Frame(kSecureCypher, relay_->pcode, kRelayOid, relay_->transfer_key,
                                 relay_->cipher->Encrypt(pack::ToBytesPack(p)), kSourceAgent);
}

bool ProbeSimulator::Send(const std::vector<uint8_t>& datagram, std::string* err) {
  // A datagram goes whole or not at all; a stream may take a frame in pieces.
  for (size_t off = 0; off < datagram.size();) {
    // MSG_NOSIGNAL makes a closed stream return an error instead of ending the test program with
    // SIGPIPE. If 200 of 300 bytes are taken, the next round starts at offset 200.
    const ssize_t n = ::send(fd_, datagram.data() + off, datagram.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (err != nullptr) *err = n < 0 ? korvex::ErrnoText(errno) : "short send";
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// Empties the socket's error queue without waiting and adds to what earlier calls found, so it can
// be called repeatedly during a test. Being a set, refused_ holds a transaction once even when
// several of its datagrams were refused. A report that arrives later is picked up by the next
// call.
std::set<int64_t> ProbeSimulator::Refused() {
  // The refused datagram's bytes follow the ICMP report; its first pack's transaction id is the
  // 8 bytes after the pack's 9-byte header.
  constexpr size_t kTxidAt = 9;
  uint8_t head[64];
  alignas(cmsghdr) char control[256];
  for (;;) {
    iovec iov{head, sizeof head};
    // Built afresh each round because recvmsg overwrites the lengths in it.
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &m, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) return refused_;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
      sock_extended_err e{};
      // Copied out because the control data need not be aligned for the struct.
      std::memcpy(&e, CMSG_DATA(c), sizeof e);
      // Counts port-unreachable reports alone, and just those with at least 17 bytes of the
      // datagram, enough to hold the whole id.
      if (e.ee_origin != SO_EE_ORIGIN_ICMP || e.ee_type != ICMP_DEST_UNREACH ||
          e.ee_code != ICMP_PORT_UNREACH || static_cast<size_t>(n) < kTxidAt + 8) {
        continue;
      }
      uint64_t id = 0;
      // The id is big-endian: bytes ending in 01 02 after zeros give 258.
      for (size_t i = 0; i < 8; i++) id = (id << 8) | head[kTxidAt + i];
      refused_.insert(static_cast<int64_t>(id));
    }
  }
}

// Returns the number of successful sends, not of transactions: 3 transactions of 5 datagrams in
// kSplit mode count 15. The first failed send ends the run with the count so far. A rate of 0 or
// less sends without pauses; at 50 per second, transaction i = 10 is due 200 ms after the start.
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
    if (relay_) {
      if (!Send(ProfileFrame(first_txid + i), err)) return sent;
      sent++;
      continue;
    }
    for (const auto& d : Transaction(first_txid + i)) {
      if (!Send(d, err)) return sent;
      sent++;
    }
  }
  return sent;
}

}  // namespace korvex::test::support
