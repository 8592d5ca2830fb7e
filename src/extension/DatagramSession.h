#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "baselib/util/sync/LoopThread.h"
#include "extension/ClientRegistry.h"

namespace korvex::extension {

/// One datagram of a read batch: a view into the session's read buffer, valid until the next
/// read.
struct Received {
  std::span<const uint8_t> Bytes;
};

/// A datagram socket the applications send to, with its supervisor and its registry of sender
/// addresses. The supervisor opens the socket, retries every 3 s while that fails and reopens it
/// once it has been closed. Readers wait for an open socket, then take the read lock for a whole
/// read and hand-off, so one reader at a time uses the read buffers.
class DatagramSession {
 public:
  virtual ~DatagramSession();
  DatagramSession(const DatagramSession&) = delete;
  DatagramSession& operator=(const DatagramSession&) = delete;

  /// Starts the supervisor; a second call does nothing.
  void Start();
  /// Stops the supervisor and closes the socket (tests; the agent's run for its whole life).
  void Stop();

  /// Opens the socket when it is closed; true when it is open afterwards.
  bool Open();
  /// Closes the socket; readers blocked on it return at once.
  void Close();
  bool IsOpen() const { return fd_.load(std::memory_order_acquire) >= 0; }

  /// At the stop: the socket takes no new datagram from now on, while what it holds stays to be
  /// read. The supervisor ends and the socket is not opened again. A UDP sender's next send fails
  /// (ECONNREFUSED), a unix sender's at once (EPIPE; ENOENT by the removed file). A read then
  /// takes what is left without waiting, and Drained() holds once one finds nothing.
  void Seal();
  bool Sealed() const { return sealed_.load(std::memory_order_acquire); }
  /// Sealed, and read empty or closed.
  bool Drained() const;
  /// After Seal(), with no reader left: closes the socket. How many datagrams it still held,
  /// with those the kernel dropped at it since the last look: datagrams the applications sent
  /// that nobody will read.
  int64_t CloseCounting();
  /// Waits until the socket is open or stop() holds (the stopper calls WakeReaders()); without
  /// the read lock.
  bool WaitOpen(const std::function<bool()>& stop);
  void WakeReaders();
  /// Waits up to d for the socket to be open, or until it is sealed; whether it is open.
  bool WaitOpenFor(std::chrono::milliseconds d);

  /// Held by a reader from before its read until the datagrams are handed off; not while it
  /// waits for the socket (WaitOpen). A seal under way takes it first.
  std::unique_lock<std::mutex> LockRead();
  /// With the read lock: reads up to a batch of datagrams from the open socket and records their
  /// senders. Empty, without waiting, when the socket is closed or stop() holds, and when it was
  /// closed while read; a read error raises korvex::Error with its text (errno in *err_no).
  std::span<const Received> Read(const std::function<bool()>& stop, int* err_no = nullptr);
  /// The most datagrams one read takes.
  size_t Slots() const { return msgs_.size(); }
  /// With the read lock: counts the datagrams the kernel dropped at the open socket since the
  /// last look, its receive buffer full, in the self meter's datagramDropped, with a line
  /// (KX624); the share of that buffer the unread datagrams take, from 0 to 1 (0 while closed).
  /// The kernel's count is read without a datagram, so drops at the end of a burst are counted
  /// once the readers look after draining the socket, not with a later datagram.
  double LookAtBuffer();

  /// Sends the text as one datagram to every recorded application address, in order. A failed
  /// send is logged and the others are still served.
  void SendAll(std::string_view text);

  const ClientRegistry& Clients() const { return clients_; }
  /// The bound address (port for UDP, path for unix) once open: tests.
  virtual std::string LocalAddress() const = 0;

 protected:
  // Log codes of one kind of session.
  struct Codes {
    const char* send_error;
    const char* no_clients;
    const char* no_clients_text;
    const char* recv_error;
  };
  /// The supervisor looks every `check` whether the open socket is still bound.
  DatagramSession(size_t slots, size_t slot_bytes, size_t max_clients, Codes codes,
                  std::chrono::milliseconds check = std::chrono::seconds(5));

  /// Makes, binds and sets up the socket: its descriptor, or -1 after logging why. Runs under
  /// the session lock.
  virtual int OpenSocket() = 0;
  /// Whether applications still reach the open socket where it was bound; false after logging
  /// why, and the supervisor makes it again. Runs under the session lock at every look.
  virtual bool StillBoundLocked() const { return true; }
  /// Makes the open socket take datagrams from no application from now on, keeping what it
  /// holds; false after logging why it could not. Runs under the session lock.
  virtual bool RefuseNewLocked(int fd) = 0;

  int Fd() const { return fd_.load(std::memory_order_acquire); }

 private:
  void Supervise(korvex::baselib::util::sync::LoopThread& self);
  // The kernel's figures of the open socket's receive buffer: the datagrams it dropped there
  // since the last look (which they count as looked at), its bytes held and its size. False
  // while closed. Caller holds the read lock and mu_.
  bool LookLocked(int64_t* dropped, uint32_t* held, uint32_t* size);

  const Codes codes_;
  const std::chrono::milliseconds check_;
  mutable std::mutex mu_;  // the session lock: open, close and sends
  std::condition_variable state_cv_;
  std::atomic<int> fd_{-1};  // written under mu_
  int reading_fd_ = -1;      // guarded by mu_: the descriptor a read is on; Close waits for it
  // Guarded by mu_: the sockets opened so far, which numbers the open one. A descriptor number
  // does not tell sockets apart: the next socket takes the number of the one closed before it.
  uint64_t opened_ = 0;
  // Written under mu_. Shut: shut for reading by the seal. Sealed: refusing new datagrams, never
  // opened again. Read empty: a read of the sealed socket found nothing.
  std::atomic<bool> shut_{false};
  // Written under mu_: a seal waits for the read lock, which readers leave to it (LockRead).
  std::atomic<bool> sealing_{false};
  std::atomic<bool> sealed_{false};
  std::atomic<bool> read_empty_{false};
  bool refusing_ = false;  // guarded by mu_: the seal made the open socket refuse new datagrams

  std::mutex read_mu_;  // the read lock
  // Read buffers and message headers, allocated once; guarded by read_mu_. The buffers are not
  // filled at allocation: their pages take memory only once datagrams have been read into them.
  std::unique_ptr<uint8_t[]> buf_;
  size_t slot_bytes_;
  std::vector<struct mmsghdr> msgs_;
  std::vector<struct iovec> iovs_;
  std::vector<struct sockaddr_storage> names_;
  std::vector<Received> received_;
  std::string last_sender_;    // the sender of the last datagram, already recorded
  uint64_t drops_socket_ = 0;  // the socket (its number in opened_) the count below is of
  uint32_t drops_seen_ = 0;    // the kernel's count of drops at it at the last look

  ClientRegistry clients_;
  std::unique_ptr<korvex::baselib::util::sync::LoopThread> supervisor_;
};

}  // namespace korvex::extension
