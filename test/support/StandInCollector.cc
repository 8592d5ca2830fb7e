#include "test/support/StandInCollector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/ParamPack.h"
#include "baselib/lang/pack/ProfilePack.h"
#include "baselib/lang/pack/StatTransactionPack1.h"
#include "baselib/lang/pack/ZipEnvelope.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/service/TxRecord.h"
#include "error/error.h"
#include "test/support/StandInCipher.h"

namespace korvex::test::support {
namespace {

namespace pack = korvex::baselib::lang::pack;
using korvex::baselib::io::DataInputX;
using korvex::baselib::io::DataOutputX;

constexpr uint8_t kNetPrepareAgent = 252;
constexpr uint8_t kNetKeyExtension = 253;
constexpr uint8_t kNetTimeSync = 254;
constexpr uint8_t kNetKeyReset = 255;
constexpr size_t kHeaderSize = 22;  // source, flag, pcode 8, oid 4, key 4, length 4
constexpr char kGreeting[] = "hello";
// Gunzipped zip records beyond this are refused.
constexpr size_t kMaxUnzipped = 64u << 20;
constexpr int kSendTimeoutMs = 5000;

std::string ErrnoText(const char* what) {
  return std::string(what) + ": " + korvex::ErrnoText(errno);
}

uint32_t LoadU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

int64_t SystemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Random 32-bit number whose four bytes are all non-zero, so that a key never leaves a byte as
// it was (a missing hide or a zero transfer key cannot pass unnoticed).
int32_t RandomKey() {
  uint8_t b[4];
  do {
    if (RAND_bytes(b, sizeof(b)) != 1) throw std::runtime_error("RAND_bytes failed");
  } while (b[0] == 0 || b[1] == 0 || b[2] == 0 || b[3] == 0);
  return static_cast<int32_t>(LoadU32(b));
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return out;
}

// The gzip stream's data, bounded by kMaxUnzipped.
std::vector<uint8_t> Gunzip(std::span<const uint8_t> in) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2 failed");
  std::vector<uint8_t> out;
  uint8_t chunk[64 * 1024];
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = chunk;
    zs.avail_out = sizeof(chunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw std::runtime_error("gunzip failed: " + std::string(zs.msg ? zs.msg : "truncated"));
    }
    out.insert(out.end(), chunk, chunk + (sizeof(chunk) - zs.avail_out));
    if (out.size() > kMaxUnzipped) {
      inflateEnd(&zs);
      throw std::runtime_error("gunzipped records over the limit");
    }
  }
  const bool rest = zs.avail_in != 0;
  inflateEnd(&zs);
  if (rest) throw std::runtime_error("bytes after the gzip stream");
  return out;
}

struct FrameHeader {
  uint8_t source = 0;
  uint8_t flag = 0;
  int64_t pcode = 0;
  int32_t oid = 0;
  uint32_t key = 0;
  int32_t length = 0;
};

FrameHeader ParseHeader(const uint8_t* p) {
  FrameHeader h;
  h.source = p[0];
  h.flag = p[1];
  h.pcode = static_cast<int64_t>((uint64_t{LoadU32(p + 2)} << 32) | LoadU32(p + 6));
  h.oid = static_cast<int32_t>(LoadU32(p + 10));
  h.key = LoadU32(p + 14);
  h.length = static_cast<int32_t>(LoadU32(p + 18));
  return h;
}

std::string Hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "0x%08X", v);
  return buf;
}

}  // namespace

// One accepted connection. `fd` is closed only by its serving thread, under write_mu, so a
// writer holding write_mu never sees the descriptor reused.
struct StandInCollector::Conn {
  int number = 0;
  std::mutex write_mu;
  int fd = -1;
  // Written by the serving thread before `info.answered` is set under the collector's lock; read
  // by senders only after seeing it.
  std::shared_ptr<const StandInCipher> session;
  ConnectionInfo info;  // guarded by the collector's mu_
};

StandInCollector::StandInCollector(StandInOptions options)
    : options_(std::move(options)), level_(options_.cypher_level), misbehave_(options_.misbehave) {}

StandInCollector::~StandInCollector() { Stop(); }

bool StandInCollector::Start() {
  in_addr addr{};
  if (inet_pton(AF_INET, options_.address.c_str(), &addr) != 1 ||
      (ntohl(addr.s_addr) >> 24) != 127) {
    std::fprintf(stderr, "stand-in collector: %s is not a loopback address\n",
                 options_.address.c_str());
    return false;
  }
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (wake_fd_ < 0 || listen_fd_ < 0) {
    std::fprintf(stderr, "stand-in collector: %s\n", ErrnoText("socket").c_str());
    return false;
  }
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Set before listening, so that the accepted connections take it from their handshake on.
  if (options_.receive_buffer > 0) {
    setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer,
               sizeof(options_.receive_buffer));
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = addr;
  sa.sin_port = htons(options_.port);
  // A full accept queue drops a connection's last handshake packet, and the kernel resends it
  // only after seconds: the queue takes what a burst of clients (a forwarder's fifty, an agent's
  // reconnects) brings at once, as a real collector's does.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      listen(listen_fd_, SOMAXCONN) != 0) {
    std::fprintf(stderr, "stand-in collector: %s:%u: %s\n", options_.address.c_str(), options_.port,
                 ErrnoText("bind").c_str());
    return false;
  }
  socklen_t len = sizeof(sa);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void StandInCollector::Stop() {
  if (stopping_.exchange(true)) return;
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));  // stays readable: every poll wakes
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> servers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    servers.swap(servers_);
  }
  for (auto& t : servers) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

uint16_t StandInCollector::Port() const { return port_; }
const std::string& StandInCollector::Address() const { return options_.address; }

std::string StandInCollector::AccessKey() const {
  return EncodeAccessKey(options_.pcode, options_.master_key);
}

size_t StandInCollector::Connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return conns_.size();
}

std::vector<ConnectionInfo> StandInCollector::ConnectionInfos() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ConnectionInfo> out;
  out.reserve(conns_.size());
  for (const auto& c : conns_) out.push_back(c->info);
  return out;
}

std::vector<ReceivedFrame> StandInCollector::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

int64_t StandInCollector::CountedFrames() const {
  return counted_frames_.load(std::memory_order_acquire);
}

int64_t StandInCollector::CountedPayloadBytes() const {
  return counted_bytes_.load(std::memory_order_relaxed);
}

bool StandInCollector::WaitFor(const std::function<bool(const std::vector<ReceivedFrame>&)>& pred,
                               std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return pred(received_); });
}

bool StandInCollector::WaitWhileArriving(
    const std::function<bool(const std::vector<ReceivedFrame>&)>& pred,
    std::chrono::milliseconds still, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    const size_t seen = received_.size();
    bool held = false;
    (void)changed_.wait_for(lock, still, [&] {
      held = pred(received_);
      return held || received_.size() != seen;
    });
    if (held) return true;
    if (received_.size() == seen || std::chrono::steady_clock::now() >= end) return false;
  }
}

bool StandInCollector::WaitForConnections(
    const std::function<bool(const std::vector<ConnectionInfo>&)>& pred,
    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    std::vector<ConnectionInfo> infos;
    infos.reserve(conns_.size());
    for (const auto& c : conns_) infos.push_back(c->info);
    return pred(infos);
  });
}

void StandInCollector::SetMisbehaviour(Misbehaviour m) { misbehave_ = m; }
void StandInCollector::SetReading(bool reading) { reading_ = reading; }
void StandInCollector::SetReadDelay(std::chrono::microseconds per_frame) {
  read_delay_us_ = per_frame.count();
}
void StandInCollector::SetCypherLevel(int level) { level_ = level; }

void StandInCollector::StopAccepting() {
  accepting_ = false;
  // The listener stops listening, which wakes the accept loop.
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
}

void StandInCollector::CloseConnections() { ShutdownConnections(SHUT_RDWR); }

void StandInCollector::HalfCloseConnections() { ShutdownConnections(SHUT_WR); }

void StandInCollector::ShutdownConnections(int how) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conns = conns_;
  }
  for (auto& c : conns) {
    std::lock_guard<std::mutex> lock(c->write_mu);
    if (c->fd >= 0) shutdown(c->fd, how);
  }
}

size_t StandInCollector::CutConnections(Cut how, std::chrono::milliseconds timeout) {
  std::vector<int> numbers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& c : conns_) {
      if (c->info.open && c->info.answered) numbers.push_back(c->number);
    }
  }
  if (numbers.empty()) return 0;
  cut_upto_ = *std::max_element(numbers.begin(), numbers.end());
  cut_ = 1 + static_cast<int>(how);
  reading_ = false;
  size_t cut = 0;
  (void)WaitForConnections(
      [&](const std::vector<ConnectionInfo>& infos) {
        cut = 0;
        for (const auto& i : infos) {
          if (std::find(numbers.begin(), numbers.end(), i.number) != numbers.end() && !i.open) {
            cut++;
          }
        }
        return cut == numbers.size();
      },
      timeout);
  cut_ = 0;
  reading_ = true;
  return cut;
}

std::string StandInCollector::EncodeAccessKey(int64_t pcode, std::span<const uint8_t> key) {
  DataOutputX out;
  out.WriteDecimal(pcode).WriteBlob(key);
  std::vector<uint8_t> bytes = out.TakeByteArray();
  bytes.resize((bytes.size() + 7) / 8 * 8, 0);
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 8) {
    uint64_t v = (uint64_t{LoadU32(&bytes[i])} << 32) | LoadU32(&bytes[i + 4]);
    if (i > 0) text += '-';
    if (static_cast<int64_t>(v) >= 0) {
      text += std::to_string(v);
      continue;
    }
    // "-" separates the parts, so a negative part is "z" and the base-32 magnitude.
    uint64_t m = 0 - v;
    std::string digits;
    do {
      digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuv"[m & 31]);
      m >>= 5;
    } while (m != 0);
    text += 'z' + digits;
  }
  return text;
}

std::vector<uint8_t> StandInCollector::Frame(uint8_t flag, int64_t pcode, int32_t oid,
                                             int32_t transfer_key, std::span<const uint8_t> payload,
                                             uint8_t source) {
  DataOutputX out;
  out.Reserve(kHeaderSize + payload.size());
  out.WriteByte(source).WriteByte(flag).WriteLong(pcode).WriteInt(oid).WriteInt(transfer_key);
  out.WriteInt(static_cast<int32_t>(payload.size())).WriteBytes(payload);
  return out.TakeByteArray();
}

std::vector<uint8_t> StandInCollector::KeyResetReply(int32_t transfer_key,
                                                     std::span<const uint8_t> secure_key,
                                                     int32_t hide_key, uint32_t public_ip) {
  DataOutputX out;
  out.WriteInt(transfer_key).WriteBlob(secure_key).WriteInt(hide_key);
  out.WriteInt(static_cast<int32_t>(public_ip));
  return out.TakeByteArray();
}

void StandInCollector::AcceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "stand-in collector: %s\n", ErrnoText("poll").c_str());
      return;
    }
    if (fds[1].revents != 0 || !accepting_) return;
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;  // the agent gave up meanwhile; the next one may come
    const timeval tv{kSendTimeoutMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    conn->info.peer_ip = ntohl(peer.sin_addr.s_addr);
    static std::atomic<uint64_t> accepted{0};
    conn->info.sequence = accepted.fetch_add(1) + 1;
    std::lock_guard<std::mutex> lock(mu_);
    conns_.push_back(conn);
    conn->number = conn->info.number = static_cast<int>(conns_.size());
    try {
      servers_.emplace_back([this, conn] { Serve(conn); });
    } catch (const std::system_error& e) {
      close(fd);
      conn->fd = -1;
      conn->info.open = false;
      conn->info.error = e.what();
    }
    changed_.notify_all();
  }
}

namespace {

// A pack as the collector reads it: the pack factory, and the service statistics the agent
// sends but never reads back, so the factory does not build them.
std::unique_ptr<pack::Pack> ReadCollectorPack(DataInputX& in) {
  const int16_t code = in.ReadShort();
  std::unique_ptr<pack::Pack> p = code == pack::PACK_STAT_SERVICE_1
                                      ? std::make_unique<pack::StatTransactionPack1>()
                                      : pack::CreatePack(code);
  if (p == nullptr) throw std::runtime_error("unknown pack type " + std::to_string(code));
  p->Read(in);
  return p;
}

// Steps over a profile pack at in, which reads bytes (type code, header, then the record's format
// mark and the record and the step block, both framed by their lengths), decoding only the
// record's Txid, which it returns; nothing, with in untouched, for any other pack.
std::optional<int64_t> FrameProfile(std::span<const uint8_t> bytes, DataInputX& in) {
  const size_t at = bytes.size() - static_cast<size_t>(in.Available());
  if (bytes.size() - at < 2) return std::nullopt;
  const auto code = static_cast<int16_t>((bytes[at] << 8) | bytes[at + 1]);
  if (code != pack::PACK_PROFILE) return std::nullopt;
  (void)in.ReadShort();
  pack::ProfilePack header;
  header.pack::AbstractPack::Read(in);
  const int64_t txid = korvex::baselib::lang::service::TxRecord::Skip(in);
  (void)in.ReadBlobView();  // the steps
  return txid;
}

// Up to n bytes as soon as some arrive; 0 at the end of the stream, on an error or when woken
// to stop.
size_t RecvSome(int fd, int wake_fd, uint8_t* p, size_t n) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (fds[1].revents != 0) return 0;
    const ssize_t r = recv(fd, p, n, 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return 0;
  }
}

// Reads exactly n bytes; false at the end of the stream, on an error or when woken to stop.
bool ReadFull(int fd, int wake_fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const size_t r = RecvSome(fd, wake_fd, p, n);
    if (r == 0) return false;
    p += r;
    n -= r;
  }
  return true;
}

// Reads the socket in large pieces, so that one call takes the headers and payloads of many
// small frames; used where payloads are only counted.
class ChunkReader {
 public:
  ChunkReader(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd), buf_(kChunk) {}

  // False at the end of the stream, on an error or when woken to stop.
  bool Read(uint8_t* p, size_t n) {
    return Take(n, [&](const uint8_t* from, size_t k) {
      std::memcpy(p, from, k);
      p += k;
    });
  }
  bool Skip(size_t n) {
    return Take(n, [](const uint8_t*, size_t) {});
  }

 private:
  static constexpr size_t kChunk = 256 * 1024;

  template <class Sink>
  bool Take(size_t n, Sink&& sink) {
    while (n > 0) {
      if (pos_ == end_) {
        pos_ = 0;
        end_ = RecvSome(fd_, wake_fd_, buf_.data(), buf_.size());
        if (end_ == 0) return false;
      }
      const size_t k = std::min(n, end_ - pos_);
      sink(buf_.data() + pos_, k);
      pos_ += k;
      n -= k;
    }
    return true;
  }

  int fd_;
  int wake_fd_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

bool WriteFull(int fd, std::span<const uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t w = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

void StandInCollector::RawStream(uint64_t seed, uint64_t offset, std::span<uint8_t> out) {
  // splitmix64 of the 8-byte word index: any offset can be produced without the bytes before it.
  for (size_t i = 0; i < out.size(); ++i) {
    const uint64_t pos = offset + i;
    uint64_t z = (seed << 40) + pos / 8 + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    out[i] = static_cast<uint8_t>(z >> (8 * (pos % 8)));
  }
}

void StandInCollector::ServeRaw(const std::shared_ptr<Conn>& conn) {
  auto digest = [](EVP_MD_CTX* ctx) {
    std::vector<uint8_t> out(32);
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &n);
    EVP_MD_CTX_free(ctx);
    return out;
  };
  EVP_MD_CTX* sent = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sent, EVP_sha256(), nullptr);
  // The writer runs beside the reader, or two peers that both write first would block each other.
  std::thread writer([&] {
    std::vector<uint8_t> chunk(64 * 1024);
    for (size_t off = 0; off < options_.raw_send_bytes; off += chunk.size()) {
      const size_t n = std::min(chunk.size(), options_.raw_send_bytes - off);
      RawStream(static_cast<uint64_t>(conn->number), off, std::span(chunk.data(), n));
      EVP_DigestUpdate(sent, chunk.data(), n);
      if (!WriteFull(conn->fd, std::span<const uint8_t>(chunk.data(), n))) break;
    }
  });
  EVP_MD_CTX* received = EVP_MD_CTX_new();
  EVP_DigestInit_ex(received, EVP_sha256(), nullptr);
  std::vector<uint8_t> buf(256 * 1024);
  int64_t total = 0;
  for (size_t n; (n = RecvSome(conn->fd, wake_fd_, buf.data(), buf.size())) > 0;) {
    EVP_DigestUpdate(received, buf.data(), n);
    total += static_cast<int64_t>(n);
  }
  writer.join();
  {
    std::lock_guard<std::mutex> lock(conn->write_mu);
    close(conn->fd);
    conn->fd = -1;
  }
  std::lock_guard<std::mutex> lock(mu_);
  conn->info.raw_sent_sha256 = digest(sent);
  conn->info.raw_received_sha256 = digest(received);
  conn->info.raw_received_bytes = total;
  conn->info.open = false;
  changed_.notify_all();
}

// One connection's serving: the handshake, then the frame loop. The misbehaviours a test sets cut
// in at the handshake's steps (see the last group below).
class StandInCollector::Served {
 public:
  Served(StandInCollector& owner, std::shared_ptr<Conn> conn)
      : owner_(owner), conn_(std::move(conn)) {}

  void Run() {
    try {
      CloseIf(Misbehaviour::kCloseOnAccept, "closed on accept");
      s_.level = owner_.level_;
      s_.master = std::make_shared<StandInCipher>(s_.level, owner_.options_.master_key, 0);
      if (Handshake()) {
        if (owner_.options_.count_only) {
          CountFrames();
        } else {
          ReadFrames();
        }
      }
    } catch (const std::exception& e) {
      end_ = e.what();
    } catch (...) {
      end_ = "unknown failure";
    }
    {
      std::lock_guard<std::mutex> lock(conn_->write_mu);
      if (conn_->fd >= 0) close(conn_->fd);
      conn_->fd = -1;
    }
    Update([&](ConnectionInfo& i) {
      i.open = false;
      i.error = end_;
    });
  }

 private:
  // The serving thread's view of the connection while it runs. A member type, not one of the
  // file's anonymous namespace: the class has linkage, so its members' types need it too.
  struct Session {
    int level = 0;
    std::shared_ptr<const StandInCipher> master;
    std::shared_ptr<const StandInCipher> cipher;
    int64_t pcode = 0;  // the agent's identity from its key-reset request
    int32_t oid = 0;
    int32_t transfer_key = 0;
  };

  template <class Fn>
  void Update(Fn&& fn) {
    std::lock_guard<std::mutex> lock(owner_.mu_);
    fn(conn_->info);
    owner_.changed_.notify_all();
  }

  bool Write(const std::vector<uint8_t>& frame) {
    std::lock_guard<std::mutex> lock(conn_->write_mu);
    return conn_->fd >= 0 && WriteFull(conn_->fd, frame);
  }

  // Header and payload of the next frame; nullopt at the end of the stream (or end_ set).
  std::optional<FrameHeader> ReadFrame() {
    uint8_t head[kHeaderSize];
    if (!ReadFull(conn_->fd, owner_.wake_fd_, head, sizeof(head))) return std::nullopt;
    const FrameHeader h = ParseHeader(head);
    if (!LengthInRange(h)) return std::nullopt;
    payload_.assign(static_cast<size_t>(h.length), 0);
    if (!ReadFull(conn_->fd, owner_.wake_fd_, payload_.data(), payload_.size())) {
      return std::nullopt;
    }
    return h;
  }

  bool LengthInRange(const FrameHeader& h) {
    if (h.length >= 0 && h.length <= kReadMax) return true;
    end_ = "declared payload length " + std::to_string(h.length) + " out of range";
    return false;
  }

  // --- Handshake: optional object-name requests, then the key reset. True once it is answered.

  bool Handshake() {
    for (;;) {
      const auto h = ReadFrame();
      if (!h) return false;
      if (h->flag == kNetPrepareAgent) {
        AnswerObjectName(*h);
        continue;
      }
      if (h->flag != kNetKeyReset && h->flag != kNetKeyExtension) {
        throw std::runtime_error("frame with flag " + std::to_string(h->flag) +
                                 " before the key reset");
      }
      return AnswerKeyReset(*h);
    }
  }

  void AnswerObjectName(const FrameHeader& h) {
    const std::vector<uint8_t> plain = s_.master->Decrypt(payload_);
    DataInputX in(plain);
    std::string pattern = in.ReadText();
    const int32_t ip = in.ReadInt();
    Update([&](ConnectionInfo& i) {
      i.oname_requested = true;
      i.oname_key_word = h.key;
      i.oname_pattern = std::move(pattern);
      i.oname_ip = ip;
    });
    DataOutputX out;
    out.WriteText(owner_.options_.auto_oname);
    (void)Write(Frame(kNetPrepareAgent, owner_.options_.pcode, h.oid, 0,
                      s_.master->Encrypt(out.ToByteArray())));
  }

  // Flag 255 announces level 128; 253 carries 0 (plain) or the bytes 01, L/8, 00, 00.
  static int AnnouncedLevel(const FrameHeader& h) {
    if (h.flag == kNetKeyReset && h.key == 0) return 128;
    if (h.flag == kNetKeyExtension && h.key == 0) return 0;
    if (h.flag == kNetKeyExtension && (h.key & 0xFF00FFFFu) == 0x01000000u) {
      return static_cast<int>((h.key >> 16) & 0xFF) * 8;
    }
    return -1;
  }

  bool AnswerKeyReset(const FrameHeader& h) {
    Update([&](ConnectionInfo& i) {
      i.key_reset_requested = true;
      i.key_reset_flag = h.flag;
      i.key_word = h.key;
      i.pcode = h.pcode;
      i.oid = h.oid;
    });
    if (AnnouncedLevel(h) != s_.level) {
      throw std::runtime_error("key reset with flag " + std::to_string(h.flag) + " and key word " +
                               Hex32(h.key) + " for level " + std::to_string(s_.level));
    }
    if (h.pcode != owner_.options_.pcode) {
      throw std::runtime_error("key reset for project " + std::to_string(h.pcode));
    }
    const std::vector<uint8_t> plain = s_.master->Decrypt(payload_);
    DataInputX in(plain);
    const std::string greeting = in.ReadText();
    if (greeting != kGreeting) throw std::runtime_error("greeting \"" + greeting + "\"");
    std::string oname = in.ReadText();
    const int32_t ip = in.ReadInt();
    Update([&](ConnectionInfo& i) {
      i.oname = std::move(oname);
      i.ip = ip;
    });
    if (WithholdKeyReply()) return false;

    s_.pcode = h.pcode;
    s_.oid = h.oid;
    s_.transfer_key = RandomKey();
    const int32_t hide_key = RandomKey();
    std::vector<uint8_t> secure_key = RandomBytes(s_.level == 0 ? 16 : s_.master->Step());
    s_.cipher = std::make_shared<StandInCipher>(s_.level, secure_key, hide_key);
    conn_->session = s_.cipher;
    const std::vector<uint8_t> reply =
        KeyResetReply(s_.transfer_key, secure_key, hide_key, conn_->info.peer_ip);
    // Published before the reply goes out, for once the agent has it, it may be sent commands;
    // but under the write lock, so that no command reaches the agent ahead of the reply, which
    // it would read as its keys.
    {
      std::lock_guard<std::mutex> lock(conn_->write_mu);
      Update([&](ConnectionInfo& i) {
        i.answered = true;
        i.transfer_key = s_.transfer_key;
        i.secure_key = secure_key;
        i.hide_key = hide_key;
      });
      if (conn_->fd < 0 ||
          !WriteFull(conn_->fd, Frame(h.flag, ReplyPcode(), h.oid, 0, s_.master->Encrypt(reply)))) {
        throw std::runtime_error(ErrnoText("key-reset reply"));
      }
    }
    CloseIf(Misbehaviour::kCloseAfterHandshake, "closed after the handshake");
    return true;
  }

  // --- Frame loop: every frame after the handshake.

  // Returns once frames may be read; false when stopping or cut meanwhile.
  bool MayRead() {
    while (!owner_.reading_.load()) {
      if (owner_.stopping_.load()) return false;
      if (const int how = owner_.cut_.load(); how != 0 && conn_->number <= owner_.cut_upto_) {
        CutHere(static_cast<Cut>(how - 1));
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (const int64_t us = owner_.read_delay_us_.load(); us > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
    return true;
  }

  // At a frame's end, reading stopped: once the receive buffer has taken no more for a while
  // (the agent's side is waiting for room), records the whole frames it holds, then ends the
  // connection. Only a cut that reads takes them off the socket: otherwise no room opens for more.
  void CutHere(Cut how) {
    int queued = -1;
    int stable = 0;
    for (int i = 0; i < 500 && stable < 10; i++) {
      int now = 0;
      if (ioctl(conn_->fd, FIONREAD, &now) != 0) break;
      stable = now == queued ? stable + 1 : 0;
      queued = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<uint8_t> held;
    if (how == Cut::kCloseAfterReading) {
      // The agent's side fills on behind the stall: once it holds more than the window it sent
      // into, it only asks for room, which the socket closed below never announces, instead of
      // sending again what that socket dropped, which it would answer with a reset.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      // Ended first, so that no room is announced as it is read, and closed at once, before the
      // agent's side asks for room again: an open socket shut for reading announces the room it
      // has then, and answers what comes into it with a reset.
      std::lock_guard<std::mutex> lock(conn_->write_mu);
      (void)shutdown(conn_->fd, SHUT_RDWR);
      uint8_t chunk[64 * 1024];
      for (ssize_t got; (got = recv(conn_->fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0;) {
        held.insert(held.end(), chunk, chunk + got);
      }
      close(conn_->fd);
      conn_->fd = -1;
    } else {
      held.resize(static_cast<size_t>(std::max(queued, 0)));
      const ssize_t got = held.empty() ? 0 : recv(conn_->fd, held.data(), held.size(), MSG_PEEK);
      held.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    for (size_t at = 0; at + kHeaderSize <= held.size();) {
      const FrameHeader h = ParseHeader(held.data() + at);
      if (h.length < 0 || h.length > kReadMax ||
          held.size() - at - kHeaderSize < static_cast<size_t>(h.length)) {
        break;
      }
      payload_.assign(held.begin() + static_cast<ptrdiff_t>(at + kHeaderSize),
                      held.begin() + static_cast<ptrdiff_t>(at + kHeaderSize + h.length));
      at += kHeaderSize + static_cast<size_t>(h.length);
      ReceivedFrame f = Received(h);
      if (h.flag == kNetTimeSync) {
        owner_.Record(std::move(f));  // not answered: the connection is going
        continue;
      }
      owner_.Decode(std::move(f), s_.level, *s_.cipher, payload_);
    }
    if (how == Cut::kCloseAfterReading) {
      end_ = "cut by a close after reading";
      return;
    }
    std::lock_guard<std::mutex> lock(conn_->write_mu);
    if (how == Cut::kReset) {
      // Dissolves the connection with a reset; the descriptor stays this thread's to close.
      sockaddr unspec{};
      unspec.sa_family = AF_UNSPEC;
      (void)connect(conn_->fd, &unspec, sizeof unspec);
      end_ = "cut by a reset";
    } else {
      (void)shutdown(conn_->fd, SHUT_RDWR);
      end_ = "cut by a close";
    }
  }

  void ReadFrames() {
    while (MayRead()) {
      const auto h = ReadFrame();
      if (!h) return;
      if (h->flag == kNetTimeSync) {
        if (!TimeSync(*h, payload_)) return;
        continue;
      }
      ReceivedFrame f = Received(*h);
      if (h->flag == kNetPrepareAgent || h->flag == kNetKeyExtension || h->flag == kNetKeyReset) {
        f.error += "handshake frame after the handshake";
        owner_.Record(std::move(f));
        continue;
      }
      owner_.Decode(std::move(f), s_.level, *s_.cipher, payload_);
    }
  }

  // count_only: payloads are skipped in large reads and only counted; time sync as ever.
  void CountFrames() {
    ChunkReader reader(conn_->fd, owner_.wake_fd_);
    while (MayRead()) {
      uint8_t head[kHeaderSize];
      if (!reader.Read(head, sizeof(head))) return;
      const FrameHeader h = ParseHeader(head);
      if (!LengthInRange(h)) return;
      if (h.flag == kNetTimeSync) {
        payload_.assign(static_cast<size_t>(h.length), 0);
        if (!reader.Read(payload_.data(), payload_.size()) || !TimeSync(h, payload_)) return;
        continue;
      }
      if (!reader.Skip(static_cast<size_t>(h.length))) return;
      owner_.counted_bytes_.fetch_add(h.length, std::memory_order_relaxed);
      owner_.counted_frames_.fetch_add(1, std::memory_order_release);
    }
  }

  ReceivedFrame Received(const FrameHeader& h) const {
    ReceivedFrame f;
    f.connection = conn_->number;
    f.flag = h.flag;
    f.pcode = h.pcode;
    f.oid = h.oid;
    f.transfer_key = static_cast<int32_t>(h.key);
    f.payload_size = h.length;
    if (s_.level > 0 && f.transfer_key != s_.transfer_key) {
      f.error = "transfer key " + Hex32(h.key) + ", handed out " +
                Hex32(static_cast<uint32_t>(s_.transfer_key)) + "; ";
    }
    if (h.pcode != s_.pcode || h.oid != s_.oid) {
      f.error += "frame for project " + std::to_string(h.pcode) + " object " +
                 std::to_string(h.oid) + "; ";
    }
    return f;
  }

  // Records the time-sync frame and answers it; false when woken to stop meanwhile.
  bool TimeSync(const FrameHeader& h, std::span<const uint8_t> body) {
    ReceivedFrame f = Received(h);
    try {
      DataInputX in(body);
      f.time_sync = in.ReadLong();
      if (in.Available() != 0) f.error += "time sync of " + std::to_string(h.length) + " bytes";
    } catch (const std::exception& e) {
      f.error += std::string("time sync: ") + e.what();
    }
    const int64_t t1 = f.time_sync;
    owner_.Record(std::move(f));
    const StandInOptions& o = owner_.options_;
    if (o.time_sync_delay_ms > 0) {
      pollfd w{owner_.wake_fd_, POLLIN, 0};
      if (poll(&w, 1, o.time_sync_delay_ms) != 0) return false;
    }
    const int64_t t2 = o.clock ? o.clock() : SystemMillis();
    DataOutputX out;
    out.WriteLong(t1).WriteLong(t2);
    (void)Write(Frame(kNetTimeSync, s_.pcode, s_.oid, s_.transfer_key, out.ToByteArray()));
    return true;
  }

  // --- Misbehaviours, each where its step of the handshake is reached.

  void CloseIf(Misbehaviour m, const char* why) const {
    if (owner_.misbehave_ == m) throw std::runtime_error(why);
  }

  // kNoKeyReply: keeps the connection and reads on until the agent gives up.
  bool WithholdKeyReply() {
    if (owner_.misbehave_ != Misbehaviour::kNoKeyReply) return false;
    while (ReadFrame()) {
    }
    return true;
  }

  int64_t ReplyPcode() const {
    const int64_t pcode = owner_.options_.pcode;
    return owner_.misbehave_ == Misbehaviour::kWrongPcode ? pcode + 1 : pcode;
  }

  StandInCollector& owner_;
  std::shared_ptr<Conn> conn_;
  Session s_;
  std::vector<uint8_t> payload_;  // the last frame's
  std::string end_;               // why the connection ended, when this side ended it
};

void StandInCollector::Serve(std::shared_ptr<Conn> conn) {
  if (options_.raw) {
    ServeRaw(conn);
    return;
  }
  Served(*this, std::move(conn)).Run();
}

void StandInCollector::Decode(ReceivedFrame f, int level, const StandInCipher& cipher,
                              std::vector<uint8_t>& payload) {
  const int protection = level == 0 ? 0 : (f.flag & 3);
  std::vector<uint8_t> decrypted;
  std::span<const uint8_t> plain = payload;
  // A zip envelope's records: decoded, or a framed profile's transaction id.
  struct Zipped {
    std::unique_ptr<pack::Pack> pack;
    int64_t txid = 0;
  };
  std::vector<Zipped> records;
  const pack::ZipEnvelope* zip = nullptr;
  try {
    if (protection == 1) cipher.Hide(payload);
    if (protection == 2) plain = decrypted = cipher.Decrypt(payload);
    DataInputX in(plain);
    std::unique_ptr<pack::Pack> p = ReadCollectorPack(in);
    // The cipher's zero fill stays behind the pack; any other payload ends with it.
    const int32_t rest = in.Available();
    const auto tail = plain.subspan(plain.size() - static_cast<size_t>(rest));
    const bool zero = std::all_of(tail.begin(), tail.end(), [](uint8_t b) { return b == 0; });
    if (protection == 2 ? (static_cast<size_t>(rest) >= cipher.Step() || !zero) : rest != 0) {
      f.error += std::to_string(rest) + " bytes after the pack";
    }
    const int16_t type = p->GetPackType();
    f.pack_type = type;
    f.pack = std::move(p);
    if (type == pack::PACK_ZIP || type == pack::PACK_LOGSINK_ZIP) {
      zip = static_cast<const pack::ZipEnvelope*>(f.pack.get());
      std::vector<uint8_t> unzipped;
      std::span<const uint8_t> bytes = zip->Records;
      if (zip->Status == pack::ZIPPED) bytes = unzipped = Gunzip(zip->Records);
      DataInputX rin(bytes);
      // A pack takes at least its two-byte type code.
      if (zip->RecordCount < 0 || zip->RecordCount > static_cast<int64_t>(bytes.size() / 2)) {
        throw std::runtime_error("zip record count " + std::to_string(zip->RecordCount) + " for " +
                                 std::to_string(bytes.size()) + " bytes");
      }
      for (int64_t i = 0; i < zip->RecordCount; i++) {
        if (options_.frame_zipped_profiles) {
          if (const std::optional<int64_t> txid = FrameProfile(bytes, rin)) {
            records.push_back({nullptr, *txid});
            continue;
          }
        }
        std::unique_ptr<pack::Pack> r = ReadCollectorPack(rin);
        r->SetPCODE(zip->Pcode);
        r->SetOID(zip->Oid);
        r->SetOKIND(zip->Okind);
        r->SetONODE(zip->Onode);
        records.push_back({std::move(r)});
      }
      if (rin.Available() != 0) {
        f.error += std::to_string(rin.Available()) + " bytes after the zip records";
      }
    }
  } catch (const std::exception& e) {
    f.error += e.what();
  }
  ReceivedFrame base = f;
  base.pack.reset();
  base.error.clear();
  Record(std::move(f));
  for (Zipped& r : records) {
    ReceivedFrame rf = base;
    rf.in_zip = true;
    rf.pack_type = r.pack != nullptr ? r.pack->GetPackType() : pack::PACK_PROFILE;
    rf.pack = std::move(r.pack);
    rf.txid = r.txid;
    Record(std::move(rf));
  }
}

void StandInCollector::Record(ReceivedFrame frame) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (frame.pack_type == pack::PACK_PARAMETER && !asked_.empty()) {
      auto p = std::dynamic_pointer_cast<pack::ParamPack>(frame.pack);
      if (p != nullptr) {
        if (auto it = asked_.find(p->Response); it != asked_.end() && it->second == nullptr) {
          it->second = std::move(p);
          changed_.notify_all();
        }
      }
    }
    if (options_.keep_received) {
      received_.push_back(frame);
      changed_.notify_all();
    }
  }
  if (options_.on_received) options_.on_received(frame);
}

std::shared_ptr<pack::ParamPack> StandInCollector::Ask(pack::ParamPack& p, uint8_t flag,
                                                       std::chrono::milliseconds timeout) {
  // The id is known before the command goes out, so that an answer cannot come first.
  if (p.Request == 0) p.Request = next_request_++;
  const int64_t id = p.Request;
  {
    std::lock_guard<std::mutex> lock(mu_);
    asked_[id] = nullptr;
  }
  const bool sent = SendCommand(p, flag) != 0;
  std::unique_lock<std::mutex> lock(mu_);
  if (sent) changed_.wait_for(lock, timeout, [&] { return asked_[id] != nullptr; });
  std::shared_ptr<pack::ParamPack> answer = std::move(asked_[id]);
  asked_.erase(id);
  return answer;
}

int64_t StandInCollector::SendCommand(pack::ParamPack& p, uint8_t flag) {
  CommandFrame frame;
  frame.flag = flag;
  return SendCommand(p, frame);
}

int64_t StandInCollector::SendCommand(pack::ParamPack& p, const CommandFrame& frame) {
  std::shared_ptr<Conn> conn;
  ConnectionInfo info;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = conns_.rbegin(); it != conns_.rend(); ++it) {
      if ((*it)->info.answered && (*it)->info.open) {
        conn = *it;
        info = conn->info;
        break;
      }
    }
  }
  if (!conn) return 0;
  if (p.Request == 0) p.Request = next_request_++;
  const StandInCipher& cipher = *conn->session;
  const int protection = cipher.Level() == 0 ? 0 : (frame.flag & 3);
  std::vector<uint8_t> payload = pack::ToBytesPack(p);
  if (protection == 1) cipher.Hide(payload);
  if (protection == 2) payload = cipher.Encrypt(payload);

  std::vector<uint8_t> bytes = Frame(frame.flag, frame.pcode.value_or(info.pcode),
                                     frame.oid.value_or(info.oid), info.transfer_key, payload);
  if (frame.payload_length) {
    const int32_t n = *frame.payload_length;
    if (n < static_cast<int32_t>(payload.size())) return 0;
    bytes.resize(kHeaderSize + static_cast<size_t>(n), 0);
    const auto len = static_cast<uint32_t>(n);
    for (int i = 0; i < 4; i++) bytes[18 + i] = static_cast<uint8_t>(len >> (24 - 8 * i));
  }
  std::lock_guard<std::mutex> lock(conn->write_mu);
  if (conn->fd < 0 || !WriteFull(conn->fd, bytes)) return 0;
  return p.Request;
}

}  // namespace korvex::test::support
