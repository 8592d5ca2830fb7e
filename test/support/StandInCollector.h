#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace korvex::baselib::lang::pack {
class Pack;
class ParamPack;
}  // namespace korvex::baselib::lang::pack

namespace korvex::test::support {

class StandInCipher;

/// Ways the stand-in can be told to break the protocol; changeable while it runs.
enum class Misbehaviour {
  kNone,
  kWrongPcode,           // the key-reset reply carries the project code plus one
  kNoKeyReply,           // the key-reset request is read and never answered
  kCloseOnAccept,        // a connection is closed as soon as it is accepted
  kCloseAfterHandshake,  // a connection is closed right after the key-reset reply
};

/// How CutConnections ends a connection.
enum class Cut {
  kReset,  // a reset
  kClose,  // the end of this side's stream, in the middle of a frame the agent is sending
  // Both directions ended, then what this side took read to its end and the connection closed,
  // as a collector that restarts: no room is announced again and nothing is reset, so what the
  // agent's side still holds is never acknowledged.
  kCloseAfterReading,
};

/// One frame the agent sent after the handshake, or one pack taken out of a zip envelope.
struct ReceivedFrame {
  /// The decoded pack; null for time-sync frames and for payloads that did not decode.
  std::shared_ptr<baselib::lang::pack::Pack> pack;
  /// The pack's type code, also where the pack is only framed (see frame_zipped_profiles).
  int16_t pack_type = 0;
  int connection = 0;  // accept order, from 1
  uint8_t flag = 0;
  int64_t pcode = 0;
  int32_t oid = 0;
  int32_t transfer_key = 0;
  int32_t payload_size = 0;  // as declared on the wire, protection included
  bool in_zip = false;       // a record of the zip envelope recorded just before it
  int64_t txid = 0;          // a framed profile's transaction id (see frame_zipped_profiles)
  int64_t time_sync = 0;     // flag 254: the agent clock the frame carried
  /// Empty when the frame was sound; otherwise why it did not decode, or what was left over
  /// after the pack (bytes a plain or hidden payload should not have, non-zero fill).
  std::string error;
};

/// One accepted connection and what its handshake carried.
struct ConnectionInfo {
  int number = 0;         // accept order, from 1
  uint64_t sequence = 0;  // accept order across every stand-in collector of the program, from 1
  uint32_t peer_ip = 0;   // the agent's address as this side sees it, 127.0.0.1 = 0x7F000001
  bool open = true;

  // Object-name request (flag 252), when the agent sent one.
  bool oname_requested = false;
  uint32_t oname_key_word = 0;
  std::string oname_pattern;
  int32_t oname_ip = 0;

  // Key-reset request (flag 255 or 253).
  bool key_reset_requested = false;
  uint8_t key_reset_flag = 0;
  uint32_t key_word = 0;
  int64_t pcode = 0;  // project code of the request frame
  int32_t oid = 0;    // object id of the request frame
  std::string oname;  // from the request payload
  int32_t ip = 0;     // from the request payload

  // Keys handed out in the key-reset reply; `answered` is set just before it is written, so a
  // command can follow as soon as the agent holds the keys.
  bool answered = false;
  int32_t transfer_key = 0;
  std::vector<uint8_t> secure_key;
  int32_t hide_key = 0;

  /// Why the stand-in refused or closed the connection, or what ended it; empty while sound.
  std::string error;

  // Raw mode: SHA-256 of the bytes written and of those read until the peer closed.
  std::vector<uint8_t> raw_sent_sha256;
  std::vector<uint8_t> raw_received_sha256;
  int64_t raw_received_bytes = 0;
};

struct StandInOptions {
  std::string address = "127.0.0.1";  // a loopback address
  uint16_t port = 0;                  // 0: any free port, see Port()
  int64_t pcode = 0;
  std::vector<uint8_t> master_key;
  /// The level this side speaks: 0, 128, 192 or 256. A key-reset request announcing another
  /// level is refused (the connection is closed).
  int cypher_level = 128;
  /// The name answered to an object-name request.
  std::string auto_oname;
  /// Time-sync replies wait this long before they are written.
  int time_sync_delay_ms = 0;
  /// The collector time (ms) put into time-sync replies; the system clock when empty.
  std::function<int64_t()> clock;
  Misbehaviour misbehave = Misbehaviour::kNone;
  /// Keep every received frame for Received() and WaitFor(); off for a long-running program.
  bool keep_received = true;
  /// Called for every received frame on the connection's thread, outside the store's lock.
  std::function<void(const ReceivedFrame&)> on_received;
  /// After the handshake, frames other than time sync are read whole and only counted (see
  /// CountedFrames()), never decrypted, decoded or recorded: one thread per connection then keeps
  /// up with an agent that sends large packs. Time-sync frames are recorded and answered as ever.
  bool count_only = false;
  /// Profile packs inside zip envelopes are framed, not decoded: their header is read and their
  /// record's and step block's lengths are checked against the bytes, and each is recorded with
  /// its pack_type, the record's txid and no pack. Envelopes are still decrypted, gunzipped and
  /// walked record by record, so a program that counts profiles counts what arrived, at a fraction
  /// of the cost.
  bool frame_zipped_profiles = false;
  /// Bytes of the receive buffer of every connection; 0: the system's, which grows as it reads.
  /// A small one makes a stall of SetReading(false) fill the agent's side sooner.
  int receive_buffer = 0;
  /// Raw mode: no protocol at all, for relays that copy bytes unchanged. Each connection writes
  /// `raw_send_bytes` bytes of RawStream(its number) while it reads until the peer closes; the
  /// digests of both land in its ConnectionInfo when it closes.
  bool raw = false;
  size_t raw_send_bytes = 0;
};

/// How a command frame is written; the defaults give a sound frame.
struct CommandFrame {
  uint8_t flag = 2;
  /// Another object id (or project code) than the agent's, for a frame the agent must drop.
  std::optional<int32_t> oid;
  std::optional<int64_t> pcode;
  /// When set: the length declared in the frame. The protected pack is followed by zero bytes up
  /// to it (8388608 makes the largest frame the agent reads; 8388609 one it must refuse, sent
  /// whole all the same).
  std::optional<int32_t> payload_length;
};

/// A collector on a loopback address for tests and for the README's run command: it accepts the
/// agent's connections, answers the handshake with fresh session keys per connection, answers
/// time-sync frames, decodes every frame (zip envelopes opened) into a store that tests wait on,
/// and sends command packs. Its ciphers use libcrypto directly, so they check the agent's own.
///
/// All methods are thread-safe.
class StandInCollector {
 public:
  explicit StandInCollector(StandInOptions options);
  ~StandInCollector();  // Stop()
  StandInCollector(const StandInCollector&) = delete;
  StandInCollector& operator=(const StandInCollector&) = delete;

  /// Binds and starts accepting; false (with the cause on stderr) when the address cannot be bound.
  bool Start();
  /// Closes every connection and joins the threads; the store stays readable.
  void Stop();

  uint16_t Port() const;
  const std::string& Address() const;
  /// The access key text that carries the project code and master key of the options.
  std::string AccessKey() const;

  /// Connections accepted so far.
  size_t Connections() const;
  std::vector<ConnectionInfo> ConnectionInfos() const;
  std::vector<ReceivedFrame> Received() const;
  /// With count_only: frames read whole so far, and the sum of their declared payload lengths.
  int64_t CountedFrames() const;
  int64_t CountedPayloadBytes() const;

  /// Waits until `pred` holds over the frames received so far (checked at once and after every
  /// change) or `timeout` passes; returns whether it held. `pred` runs under the store's lock and
  /// must not call the collector.
  bool WaitFor(const std::function<bool(const std::vector<ReceivedFrame>&)>& pred,
               std::chrono::milliseconds timeout) const;
  /// As WaitFor, for frames that arrive at the pace the machine sets (a backlog draining, slower
  /// under a sanitizer or a load): waits for as long as frames keep arriving, and fails once none
  /// has come for `still`, or after `limit` in all.
  bool WaitWhileArriving(const std::function<bool(const std::vector<ReceivedFrame>&)>& pred,
                         std::chrono::milliseconds still, std::chrono::milliseconds limit) const;
  /// The same over the connections (checked after every change of one).
  bool WaitForConnections(const std::function<bool(const std::vector<ConnectionInfo>&)>& pred,
                          std::chrono::milliseconds timeout) const;

  /// Sends a command pack to the newest connection whose handshake was answered, protected by the
  /// flag's two low bits with that connection's session keys. A pack whose Request is 0 gets the
  /// next request id. Returns the request id, or 0 when nothing was sent.
  int64_t SendCommand(baselib::lang::pack::ParamPack& pack, uint8_t flag);
  int64_t SendCommand(baselib::lang::pack::ParamPack& pack, const CommandFrame& frame);
  /// Sends the command as SendCommand does and waits up to `timeout` for the pack that answers
  /// it (its Response is the request id), whatever keep_received says; null when none came.
  std::shared_ptr<baselib::lang::pack::ParamPack> Ask(baselib::lang::pack::ParamPack& pack,
                                                      uint8_t flag,
                                                      std::chrono::milliseconds timeout);

  void SetMisbehaviour(Misbehaviour m);
  /// Off: no frame after a handshake is read, as at a collector that stalls, until it is on again;
  /// handshakes are still answered.
  void SetReading(bool reading);
  /// A slow link: from now on each frame after a handshake is read `per_frame` after the one
  /// before it (0: as soon as it is there).
  void SetReadDelay(std::chrono::microseconds per_frame);
  /// The level for connections whose handshake begins after the call.
  void SetCypherLevel(int level);
  /// Refuses connections from now on, as a collector that restarts stops listening first.
  void StopAccepting();
  /// Closes every open connection now (the agent is expected to reconnect).
  void CloseConnections();
  /// Ends this side's stream on every open connection now, and reads on until the agent ends its
  /// own (the agent is expected to reconnect).
  void HalfCloseConnections();
  /// Cuts every connection open now whose frames are read one by one (not count_only), as a
  /// collector that goes away abruptly while the agent sends: it stops reading at a frame's end,
  /// waits until its receive buffer takes no more, records every whole frame in it (what its side
  /// acknowledged), and then ends the connection `how`, without reading what it holds unless
  /// `how` says so. Reading goes on afterwards for the connections that follow. Returns the
  /// connections cut within the time.
  size_t CutConnections(Cut how, std::chrono::milliseconds timeout);

  // Wire helpers, public so the tests can hold them against hand-written bytes.

  /// The access key text: project code (decimal) and key (blob) filled with zero bytes to a
  /// multiple of 8, each 8 bytes written as a part: decimal, or "z" and base 32 when negative.
  static std::string EncodeAccessKey(int64_t pcode, std::span<const uint8_t> key);
  /// One frame: source, flag, project code, object id, transfer key, length, payload. The source
  /// is this side's unless an agent's frame is made.
  static std::vector<uint8_t> Frame(uint8_t flag, int64_t pcode, int32_t oid, int32_t transfer_key,
                                    std::span<const uint8_t> payload, uint8_t source = kSource);
  /// The key-reset reply payload before sealing with the master key.
  static std::vector<uint8_t> KeyResetReply(int32_t transfer_key,
                                            std::span<const uint8_t> secure_key, int32_t hide_key,
                                            uint32_t public_ip);

  /// The raw mode's deterministic byte stream for one seed (the connection number): `n` bytes
  /// starting at `offset`.
  static void RawStream(uint64_t seed, uint64_t offset, std::span<uint8_t> out);

  /// Source byte of the frames this side writes.
  static constexpr uint8_t kSource = 3;
  /// Payloads longer than this are refused.
  static constexpr int32_t kReadMax = 8388608;

 private:
  struct Conn;
  class Served;
  void AcceptLoop();
  void Serve(std::shared_ptr<Conn> conn);
  void ServeRaw(const std::shared_ptr<Conn>& conn);
  // shutdown(how) on every open connection.
  void ShutdownConnections(int how);
  // Removes the payload's protection, decodes it and records it (and a zip envelope's records).
  void Decode(ReceivedFrame f, int level, const StandInCipher& cipher,
              std::vector<uint8_t>& payload);
  void Record(ReceivedFrame frame);
  void Changed();

  StandInOptions options_;
  std::atomic<int> level_;
  std::atomic<Misbehaviour> misbehave_;
  std::atomic<bool> reading_{true};
  std::atomic<int64_t> read_delay_us_{0};
  // CutConnections: how (0 none, 1 + Cut), and the newest connection number it cuts.
  std::atomic<int> cut_{0};
  std::atomic<int> cut_upto_{0};
  std::atomic<int64_t> next_request_{1};
  std::atomic<int64_t> counted_frames_{0};
  std::atomic<int64_t> counted_bytes_{0};

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> accepting_{true};
  std::thread acceptor_;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable changed_;
  std::vector<ReceivedFrame> received_;
  // The commands Ask waits on, by request id: null until the answer came.
  std::map<int64_t, std::shared_ptr<baselib::lang::pack::ParamPack>> asked_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> servers_;
};

}  // namespace korvex::test::support
