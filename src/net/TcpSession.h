#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/util/queue/RequestQueue.h"
#include "net/BufWriter.h"
#include "net/Socket.h"
#include "net/TcpReturn.h"
#include "net/TcpSend.h"

namespace korvex::agent::config {
struct Config;
}
namespace korvex::agent::secure {
struct SecuritySession;
}

namespace korvex::net {

/// The one TCP session to the collector: the connection, its handshake, framed writes and
/// reads, and the retry queue re-sent after a reconnect.
///
/// The connection and its writer are shared_ptrs swapped under handle_mu_; every user takes its
/// own copy first, so Close (from any thread) only shuts the socket down and the descriptor is
/// closed when the last user drops it.
class TcpSession {
  struct Link {
    std::shared_ptr<Socket> client;
    std::shared_ptr<BufWriter> wr;
  };

 public:
  TcpSession();
  TcpSession(const TcpSession&) = delete;
  TcpSession& operator=(const TcpSession&) = delete;

  /// Writes one frame with the session's identity and transfer key; true when written (and
  /// flushed when asked). A failed write or flush closes the session.
  bool Send(uint8_t flag, std::span<const uint8_t> payload, bool flush);

  /// Frames written one by one as Send writes them, on the connection open when the run began:
  /// the configuration, the identity and the session keys are read once, and the send lock (with
  /// net_write_lock_enabled) and the writer's lock are taken once for the whole run. The run
  /// ends with its connection (Current() false); the caller then waits for the next one.
  class Run {
   public:
    Run(TcpSession& session, std::shared_ptr<const agent::config::Config> conf);
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    /// True while the run's connection is still the session's open one.
    bool Current() const;
    /// As TcpSession::Send; the write's deadline counts from `now` (agent-clock milliseconds).
    bool Send(uint8_t flag, std::span<const uint8_t> payload, bool flush, int64_t now);
    /// As Send for a payload of `size` bytes that make(out) writes in place.
    bool SendMade(uint8_t flag, size_t size, const BufWriter::Make& make, bool flush, int64_t now);
    /// The session keys the run's frames are protected with.
    const agent::secure::SecuritySession& Keys() const { return *keys_; }
    /// The writer's socket writes so far (BufWriter::Held::SocketWrites); 0 without a writer.
    uint64_t SocketWrites() const { return held_ ? held_->SocketWrites() : 0; }

   private:
    // After a failed write or flush: gives back what the writer kept and closes the session.
    void Failed();
    // The payload is `payload`, or `size` bytes of make when it is given.
    bool SendOn(uint8_t flag, std::span<const uint8_t> payload, size_t size,
                const BufWriter::Make* make, bool flush, int64_t now);

    TcpSession& s_;
    std::shared_ptr<const agent::config::Config> conf_;
    uint64_t generation_ = 0;
    Link link_;
    std::shared_ptr<const agent::secure::SecuritySession> keys_;
    int64_t pcode_ = 0;
    int32_t oid_ = 0;
    std::unique_lock<std::mutex> send_lock_;
    std::optional<BufWriter::Held> held_;
  };
  /// Re-sends the retry queue on the connection being opened, with the new transfer key.
  bool SendFailover();
  /// Closes the connection if open; safe from any thread at any time.
  void Close();
  /// Blocks until connected or until shutdown.
  void WaitForConnection();
  /// Waits until the session is open or stop() holds; true when open. Woken by the connect and
  /// by Notify().
  bool WaitOpen(const std::function<bool()>& stop);
  /// Waits up to ms until the session is closed or stop() holds; true while still open. Woken by
  /// the close and by Notify().
  bool WaitWhileOpen(int64_t ms, const std::function<bool()>& stop);
  /// Wakes the waits above to look at their stop conditions.
  void Notify();
  /// Reads one frame; the empty return when closed, dropped or failed (a failure closes).
  TcpReturn Read();
  /// Looks at the writers of lost connections: forgets those whose peers have acknowledged all
  /// the socket took, and counts as dropped (resetting the connection) what is still
  /// unacknowledged tcp_so_timeout after the loss. True while any is left to watch.
  bool CheckDraining();
  bool isOpen() const;
  /// Shuts down a connection still in its handshake, so that a stop need not wait for its
  /// reads to time out.
  void AbortOpen();
  /// Drops the buffered writer: it writes nowhere from now on.
  void ResetWriter();

  /// One connection attempt with handshake; true when connected (also when already).
  bool open();

  /// The payload of an element as the sender would protect it; queues the oversize notice
  /// when it is longer than net_send_max_bytes.
  std::vector<uint8_t> getEncryptData(TcpSend& e);

  std::atomic<int64_t> LastConnectedTime{0};
  std::atomic<int32_t> AutoOnameReset{0};
  std::atomic<int32_t> KorvexNameReset{0};
  baselib::util::queue::RequestQueue<std::shared_ptr<TcpSend>> RetryQueue{256};

 private:
  Link Snapshot() const;
  // As Snapshot, with the connection's generation.
  Link Snapshot(uint64_t& generation) const;
  // Writes header and payload as one frame, under the send lock when asked.
  bool WriteFrame(BufWriter& wr, std::span<const uint8_t> header, std::span<const uint8_t> payload,
                  bool locked, std::string& err);
  // Ends the writer of a closed connection: the frames it still holds go back to the send queue,
  // unprotected with the keys they were protected with.
  void RetireWriter();
  // Gives back what the writer holds and watches what its socket took (CheckDraining).
  void Retire(BufWriter::Held& held, const std::shared_ptr<BufWriter>& wr, int32_t level,
              const agent::secure::SecuritySession& keys);
  // Closes only while `expected` is still the connection (any connection when null): a failure
  // on a connection already replaced must not close its successor.
  void CloseIf(const Socket* expected);

  // `sock` receives the connection being opened so that a failure can shut it down.
  bool openLocked(std::shared_ptr<Socket>& sock);
  void prepareAutoOnameByServer(Socket& conn, const std::string& local_ip);
  std::vector<uint8_t> keyReset();
  std::vector<uint8_t> readKeyReset(Socket& conn);

  mutable std::mutex handle_mu_;
  std::condition_variable state_cv_;  // on handle_mu_: client_ set or reset, or Notify()
  std::shared_ptr<Socket> client_;    // guarded by handle_mu_; set means connected
  std::shared_ptr<BufWriter> wr_;     // guarded by handle_mu_
  // The keys and the cipher level of the handshake wr_ was made after; guarded by handle_mu_.
  std::shared_ptr<const agent::secure::SecuritySession> wr_keys_;
  int32_t wr_level_ = 0;
  // Retired writers whose peers may still owe acknowledgements, with when they were retired
  // (agent clock); guarded by handle_mu_.
  struct Draining {
    std::shared_ptr<BufWriter> wr;
    int64_t since;
  };
  std::vector<Draining> draining_;
  std::shared_ptr<Socket> opening_;  // guarded by handle_mu_; the connection in its handshake
  // Changed under handle_mu_ whenever client_ is set or reset; read without it by Run.
  std::atomic<uint64_t> generation_{0};
  int dest_ = 0;  // under the session lock (open only)
};

/// The process's session; the first call creates it and starts the connection keeper. Waits
/// while a connection attempt holds the session lock.
TcpSession& GetTcpSession();

}  // namespace korvex::net
