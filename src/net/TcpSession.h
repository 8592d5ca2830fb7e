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

/// The one TCP session to the collector: the connection, its handshake, and framed writes and
/// reads.
///
/// The connection and its writer are shared_ptrs swapped under handle_mu_; every user takes its
/// own copy first, so Close (from any thread) only shuts the socket down and the descriptor is
/// closed when the last user drops it. A writer keeps the packs of its frames until the
/// collector's side acknowledges them (BufWriter); when its connection is lost it is retired,
/// and a lost connection whose peer may still read is watched until it has (CheckDraining).
class TcpSession {
 public:
  /// What a connection's frames are protected and stamped with: the keys of its handshake, the
  /// cipher level it was made for and the identity it announced.
  struct Seal {
    std::shared_ptr<const agent::secure::SecuritySession> keys;
    int32_t level = 0;
    int64_t pcode = 0;
    int32_t oid = 0;
  };

 private:
  struct Link {
    std::shared_ptr<Socket> client;
    std::shared_ptr<BufWriter> wr;
    Seal seal;
  };

 public:
  TcpSession();
  TcpSession(const TcpSession&) = delete;
  TcpSession& operator=(const TcpSession&) = delete;

  /// Frames written one by one on the connection open when the run began, protected and stamped
  /// with that connection's seal: the send lock (with net_write_lock_enabled) and the writer's
  /// lock are taken once for the whole run. The run ends with its connection (Current() false);
  /// the caller then waits for the next one.
  class Run {
   public:
    /// With `by` (agent clock), no write waits past it, whatever tcp_so_send_timeout says.
    Run(TcpSession& session, std::shared_ptr<const agent::config::Config> conf, int64_t by = 0);
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    /// True while the run's connection is still the session's open one.
    bool Current() const;
    /// Writes a frame that carries no pack (time sync); false when the connection failed. The
    /// write's deadline counts from `now` (agent-clock milliseconds).
    bool Send(uint8_t flag, std::span<const uint8_t> payload, bool flush, int64_t now);
    /// Writes the pack's frame, `size` bytes of payload that make(out) writes in place, with its
    /// flag and flush. The writer owns the pack once it took the frame, `e` then null; false when
    /// the connection failed, before the take (the pack still the caller's) or after it.
    bool Send(BufWriter::Element& e, size_t size, const BufWriter::Make& make, int64_t now);
    /// Writes what the writer buffers; false when the connection failed.
    bool Flush(int64_t now);
    /// The seal the run's frames are protected and stamped with.
    const Seal& Sealed() const { return link_.seal; }
    /// The writer's socket writes so far (BufWriter::Held::SocketWrites); 0 without a writer.
    uint64_t SocketWrites() const { return held_ ? held_->SocketWrites() : 0; }

   private:
    // After a failed write or flush: retires the writer and closes the session.
    void Failed();
    // The payload is `payload`, or `size` bytes of make when it is given.
    bool SendOn(uint8_t flag, std::span<const uint8_t> payload, size_t size,
                const BufWriter::Make* make, bool flush, BufWriter::Element* e, int64_t now);
    // The flush of Flush, unguarded.
    bool FlushOn(int64_t now);
    // The deadline of a write that begins at `now`.
    int64_t WriteDeadline(int64_t now) const;

    TcpSession& s_;
    std::shared_ptr<const agent::config::Config> conf_;
    int64_t by_ = 0;
    uint64_t generation_ = 0;
    Link link_;
    std::unique_lock<std::mutex> send_lock_;
    std::optional<BufWriter::Held> held_;
  };
  /// Closes the connection if open; safe from any thread at any time.
  void Close();
  /// Blocks until connected or until shutdown.
  void WaitForConnection();
  /// Waits until the session is open or stop() holds, and with ms 0 or more at most that long;
  /// true when open. Woken by the connect and by Notify().
  bool WaitOpen(const std::function<bool()>& stop, int64_t ms = -1);
  /// Waits up to ms until the session is closed or stop() holds; true while still open. Woken by
  /// the close and by Notify().
  bool WaitWhileOpen(int64_t ms, const std::function<bool()>& stop);
  /// Wakes the waits above to look at their stop conditions.
  void Notify();
  /// Reads one frame; the empty return when closed, dropped or failed (a failure closes).
  TcpReturn Read();
  /// Watches the writers of lost connections (BufWriter::Drain): their peers' acknowledgements,
  /// their ends, and tcp_so_timeout after the loss, when what is still unacknowledged is counted
  /// lost. True while any is left to watch.
  bool CheckDraining();
  /// As CheckDraining, taking a collector that ended its stream for closed at once: what its
  /// connection did not acknowledge goes to the front of the send queue now.
  void HandOnEnded();
  /// At the stop: writes what the writer buffers, closes the connection and watches what the
  /// collector has not acknowledged until `by` (agent clock), then gives up on it. What the
  /// writers hand back or give up, for the stop to count.
  std::vector<BufWriter::Element> Finish(int64_t by);
  bool isOpen() const;
  /// At the stop: the connection attempt under way ends at once, in its connect or its
  /// handshake, and none opens after it. Safe from any thread.
  void EndAttempts();
  /// Drops the buffered writer and what it holds, uncounted: a test's reset.
  void ResetWriter();

  /// One connection attempt with handshake; true when connected (also when already).
  bool open();

  std::atomic<int64_t> LastConnectedTime{0};
  std::atomic<int32_t> AutoOnameReset{0};
  std::atomic<int32_t> KorvexNameReset{0};

 private:
  // As Snapshot, with the connection's generation.
  Link Snapshot(uint64_t& generation) const;
  // Ends the writer of a closed connection (see Retire).
  void RetireWriter();
  // One look at the retired writers (BufWriter::Drain, with ended_closed), giving up on each
  // tcp_so_timeout after its loss or at `give_up_at` (agent clock, 0 for none): what they hand
  // back and lose, and `done` once none is left to watch.
  BufWriter::Handed DrainRetired(int64_t give_up_at, bool ended_closed);
  // Sends again what the writer hands back and watches what its socket took (CheckDraining).
  void Retire(BufWriter::Held& held, const std::shared_ptr<BufWriter>& wr);
  // Closes only while `expected` is still the connection (any connection when null): a failure
  // on a connection already replaced must not close its successor.
  void CloseIf(const Socket* expected);

  // `sock` receives the connection being opened so that a failure can shut it down.
  bool openLocked(std::shared_ptr<Socket>& sock);
  // Makes `sock` the attempt EndAttempts() ends; false once attempts have ended.
  bool Attempting(const std::shared_ptr<Socket>& sock);
  void prepareAutoOnameByServer(Socket& conn, const std::string& local_ip);
  std::vector<uint8_t> keyReset();
  std::vector<uint8_t> readKeyReset(Socket& conn);

  mutable std::mutex handle_mu_;
  std::condition_variable state_cv_;  // on handle_mu_: client_ set or reset, or Notify()
  std::shared_ptr<Socket> client_;    // guarded by handle_mu_; set means connected
  std::shared_ptr<BufWriter> wr_;     // guarded by handle_mu_
  Seal wr_seal_;                      // guarded by handle_mu_; the seal of wr_'s connection
  // Retired writers whose peers may still owe acknowledgements, with when they were retired
  // (agent clock); guarded by handle_mu_.
  struct Draining {
    std::shared_ptr<BufWriter> wr;
    int64_t since;
  };
  std::vector<Draining> draining_;
  // Guarded by handle_mu_: the connection in its connect or handshake, and EndAttempts().
  std::shared_ptr<Socket> opening_;
  bool attempts_ended_ = false;
  // Changed under handle_mu_ whenever client_ is set or reset; read without it by Run.
  std::atomic<uint64_t> generation_{0};
  int dest_ = 0;  // under the session lock (open only)
};

/// The process's session; the first call creates it and starts the connection keeper (none
/// during the stop). Never waits for a connection attempt.
TcpSession& GetTcpSession();

}  // namespace korvex::net
