#include "extension/DatagramSession.h"

#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/counter/meter/meter.h"
#include "error/Error.h"
#include "error/error.h"
#include "util/logutil/logutil.h"

namespace korvex::extension {

namespace {
namespace logutil = korvex::util::logutil;
using korvex::baselib::util::sync::LoopThread;

constexpr int64_t kRetryMillis = 3000;
}  // namespace

DatagramSession::DatagramSession(size_t slots, size_t slot_bytes, size_t max_clients, Codes codes,
                                 std::chrono::milliseconds check)
    : codes_(codes),
      check_(check),
      buf_(std::make_unique_for_overwrite<uint8_t[]>(slots * slot_bytes)),
      slot_bytes_(slot_bytes),
      msgs_(slots),
      iovs_(slots),
      names_(slots),
      received_(slots),
      clients_(max_clients) {}

DatagramSession::~DatagramSession() { Stop(); }

void DatagramSession::Start() {
  std::lock_guard lock(mu_);
  if (supervisor_ != nullptr || Sealed()) return;
  supervisor_ = std::make_unique<LoopThread>(
      [this](LoopThread& self) { Supervise(self); },
      LoopThread::Options::Guarded(logutil::GuardFailed("KX633", "Supervisor Recover: ")));
  supervisor_->OnWake([this] {
    { std::lock_guard l(mu_); }
    state_cv_.notify_all();
  });
  supervisor_->Start();
}

void DatagramSession::Stop() {
  std::unique_ptr<LoopThread> supervisor;
  {
    std::lock_guard lock(mu_);
    supervisor = std::move(supervisor_);
  }
  supervisor.reset();  // stops and joins
  Close();
}

void DatagramSession::Supervise(LoopThread& self) {
  if (!Open()) {
    (void)self.WaitMillis(kRetryMillis);
    return;
  }
  // Open: nothing to do until a reader or the owner closes the socket, or a look finds it no
  // longer reachable where it was bound.
  bool lost = false;
  {
    std::unique_lock lock(mu_);
    if (state_cv_.wait_for(lock, check_, [&] { return Fd() < 0 || self.Stopping(); })) {
      return;
    }
    lost = !StillBoundLocked();
  }
  // Opened again at the next step.
  if (lost) Close();
}

bool DatagramSession::Open() {
  std::lock_guard lock(mu_);
  if (Fd() >= 0) return true;
  if (Sealed()) return false;
  const int fd = OpenSocket();
  if (fd < 0) return false;
  opened_++;
  fd_.store(fd, std::memory_order_release);
  state_cv_.notify_all();
  return true;
}

void DatagramSession::Close() {
  std::unique_lock lock(mu_);
  const int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  if (fd < 0) return;
  // Wakes a reader blocked on the socket. The descriptor stays open until that read has ended,
  // so that its number names no other socket meanwhile; a read of the next socket does not
  // hold it up.
  (void)::shutdown(fd, SHUT_RDWR);
  state_cv_.notify_all();
  state_cv_.wait(lock, [&] { return reading_fd_ != fd; });
  ::close(fd);
}

void DatagramSession::Seal() {
  // The supervisor first: it would open the socket again, or make the unix file again.
  std::unique_ptr<LoopThread> supervisor;
  {
    std::lock_guard lock(mu_);
    supervisor = std::move(supervisor_);
  }
  supervisor.reset();
  {
    std::lock_guard lock(mu_);
    // Refuses the unix socket's senders, and wakes a reader blocked on either socket; what the
    // socket holds is still read.
    if (const int fd = Fd(); fd >= 0 && !shut_.exchange(true)) (void)::shutdown(fd, SHUT_RD);
    sealing_.store(true, std::memory_order_release);
  }
  // No read is under way while the socket is made to refuse the rest.
  std::unique_lock read_lock(read_mu_);
  std::lock_guard lock(mu_);
  if (Sealed()) return;
  if (const int fd = Fd(); fd >= 0) refusing_ = RefuseNewLocked(fd);
  sealed_.store(true, std::memory_order_release);
  state_cv_.notify_all();
}

std::unique_lock<std::mutex> DatagramSession::LockRead() {
  // Readers that take the lock back one after the other, as a steady stream keeps them doing,
  // would keep it from a seal for seconds: the seal's refusal is due at once.
  if (sealing_.load(std::memory_order_acquire) && !Sealed()) {
    std::unique_lock lock(mu_);
    state_cv_.wait(lock, [&] { return Sealed(); });
  }
  return std::unique_lock(read_mu_);
}

bool DatagramSession::Drained() const {
  return Sealed() && (read_empty_.load(std::memory_order_acquire) || Fd() < 0);
}

int64_t DatagramSession::CloseCounting() {
  int64_t left = 0;
  {
    auto read_lock = LockRead();
    bool refusing;
    {
      std::lock_guard lock(mu_);
      refusing = refusing_;
    }
    // A socket that still takes datagrams is read no further: it might never be read empty.
    while (refusing && Sealed() && !Drained()) {
      try {
        left += static_cast<int64_t>(Read([] { return false; }).size());
      } catch (const korvex::Error& e) {
        logutil::Println(codes_.recv_error, "Recv error: ", e.what());
        break;
      }
    }
    std::lock_guard lock(mu_);  // the descriptor is not closed meanwhile
    int64_t dropped = 0;
    uint32_t held = 0, size = 0;
    if (LookLocked(&dropped, &held, &size)) left += dropped;
  }
  Close();
  return left;
}

bool DatagramSession::WaitOpen(const std::function<bool()>& stop) {
  std::unique_lock lock(mu_);
  state_cv_.wait(lock, [&] { return Fd() >= 0 || stop(); });
  return !stop() && Fd() >= 0;
}

bool DatagramSession::WaitOpenFor(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return state_cv_.wait_for(lock, d, [&] { return Fd() >= 0 || Sealed(); }) && Fd() >= 0;
}

void DatagramSession::WakeReaders() {
  { std::lock_guard lock(mu_); }
  state_cv_.notify_all();
}

std::span<const Received> DatagramSession::Read(const std::function<bool()>& stop, int* err_no) {
  int fd;
  bool sealed;  // a read of the sealed socket takes what is left and does not wait
  {
    std::lock_guard lock(mu_);
    fd = Fd();
    if (fd < 0 || stop()) return {};
    reading_fd_ = fd;
    sealed = Sealed();
  }
  for (size_t i = 0; i < msgs_.size(); i++) {
    iovs_[i] = {buf_.get() + i * slot_bytes_, slot_bytes_};
    msgs_[i].msg_hdr = {};
    msgs_[i].msg_hdr.msg_iov = &iovs_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    msgs_[i].msg_hdr.msg_name = &names_[i];
    msgs_[i].msg_hdr.msg_namelen = sizeof names_[i];
  }
  const int n = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(msgs_.size()),
                           sealed ? MSG_DONTWAIT : MSG_WAITFORONE, nullptr);
  const int e = errno;
  bool closed;
  {
    std::lock_guard lock(mu_);
    reading_fd_ = -1;
    closed = Fd() != fd;
  }
  if (closed) {
    state_cv_.notify_all();  // Close waits for the read to end
    return {};               // what the shut-down socket returned is not a datagram
  }
  if (n < 0) {
    if (err_no != nullptr) *err_no = e;
    if (sealed && e == EAGAIN) {
      std::lock_guard lock(mu_);
      read_empty_.store(true, std::memory_order_release);
      return {};
    }
    if (e == EINTR || e == EAGAIN) return {};
    throw korvex::Error(korvex::ErrnoText(e));
  }
  size_t kept = 0;
  for (int i = 0; i < n; i++) {
    const auto& h = msgs_[i].msg_hdr;
    // What a read of the socket shut by the seal returns when it holds nothing; an empty
    // datagram of an unnamed sender looks the same, and carries nothing either.
    if (msgs_[i].msg_len == 0 && h.msg_namelen == 0 && shut_.load()) continue;
    if ((h.msg_flags & MSG_TRUNC) != 0) {
      // Larger than a read buffer: the bytes are not the datagram the application sent.
      logutil::Println("KX623", "Datagram truncated, dropped: ", msgs_[i].msg_len, " bytes");
      continue;
    }
    // A unix sender without a bound name has no address to answer to.
    const socklen_t name_len = h.msg_namelen;
    if (name_len > sizeof(sa_family_t)) {
      const std::string_view key(reinterpret_cast<const char*>(&names_[i]), name_len);
      if (key != last_sender_) {
        (void)clients_.Add(reinterpret_cast<const sockaddr*>(&names_[i]), name_len);
        last_sender_.assign(key);
      }
    }
    received_[kept++] = {{buf_.get() + static_cast<size_t>(i) * slot_bytes_, msgs_[i].msg_len}};
  }
  return {received_.data(), kept};
}

bool DatagramSession::LookLocked(int64_t* dropped, uint32_t* held, uint32_t* size) {
  const int fd = Fd();
  uint32_t mem[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof mem;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_MEMINFO, mem, &len) != 0 ||
      len <= SK_MEMINFO_DROPS * sizeof mem[0]) {
    return false;
  }
  // The kernel's one count of what it dropped at the socket, read the same way every time: a
  // drop is counted at the first look after it, once. A new socket's count starts at 0.
  if (opened_ != drops_socket_) {
    drops_socket_ = opened_;
    drops_seen_ = 0;
  }
  *dropped = static_cast<uint32_t>(mem[SK_MEMINFO_DROPS] - drops_seen_);  // it wraps at 2^32
  drops_seen_ = mem[SK_MEMINFO_DROPS];
  *held = mem[SK_MEMINFO_RMEM_ALLOC];
  *size = mem[SK_MEMINFO_RCVBUF];
  return true;
}

double DatagramSession::LookAtBuffer() {
  int64_t dropped = 0;
  uint32_t held = 0, size = 0;
  {
    std::lock_guard lock(mu_);  // the descriptor is not closed meanwhile
    if (!LookLocked(&dropped, &held, &size)) return 0;
  }
  if (dropped > 0) {
    auto& meter = korvex::agent::counter::meter::GetInstanceMeterSelf();
    meter.AddDatagramDropped(dropped);
    logutil::Println("KX624", "Datagrams dropped by the kernel, socket buffer full: ", dropped,
                     ", dropped=", meter.DatagramDropped());
  }
  return size == 0 ? 0 : static_cast<double>(held) / size;
}

void DatagramSession::SendAll(std::string_view text) {
  const std::vector<std::string> to = clients_.Snapshot();
  if (to.empty()) {
    logutil::Println(codes_.no_clients, codes_.no_clients_text);
    return;
  }
  std::lock_guard lock(mu_);
  const int fd = Fd();
  if (fd < 0) return;
  for (const std::string& a : to) {
    sockaddr_storage addr{};
    std::memcpy(&addr, a.data(), a.size());
    // Never blocks the caller on an application whose socket is full.
    if (::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&addr), static_cast<socklen_t>(a.size())) < 0) {
      logutil::Println(codes_.send_error, korvex::ErrnoText(errno));
    }
  }
}

}  // namespace korvex::extension
