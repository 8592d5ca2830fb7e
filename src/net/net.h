#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "baselib/lang/pack/Pack.h"
#include "baselib/util/queue/RequestDoubleQueue.h"
#include "baselib/util/queue/RequestQueue.h"
#include "net/TcpSend.h"

namespace korvex::net {

// Source byte of a frame; the agent writes only NETSRC_AGENT_JAVA_EMBED.
inline constexpr uint8_t NETSRC_AGENT_JAVA_EMBED = 1;
inline constexpr uint8_t NETSRC_AGENT_JAVA_WATCHER = 2;
inline constexpr uint8_t NETSRC_SERVER_YARD = 3;
inline constexpr uint8_t NETSRC_SERVER_PROXY = 4;
inline constexpr uint8_t NETSRC_KUBE = 5;
inline constexpr uint8_t NETSRC_ONEWAY = 10;
inline constexpr uint8_t NETSRC_ZABBIX_PROXY = 37;
inline constexpr uint8_t NETSRC_FOWARDER = 40;

// Frame flags; the payload protection is flag & 3.
inline constexpr uint8_t NET_NORMAL = 0;
inline constexpr uint8_t NET_SECURE_HIDE = 1;
inline constexpr uint8_t NET_SECURE_CYPHER = 2;
inline constexpr uint8_t NET_ONE_WAY_NO_CYPHER = 4;
inline constexpr uint8_t NET_RESERVED2 = 8;
inline constexpr uint8_t NET_RESERVED3 = 16;
inline constexpr uint8_t NET_RESERVED4 = 32;
inline constexpr uint8_t NET_RESERVED5 = 64;
inline constexpr uint8_t NET_RESERVED6 = 128;
inline constexpr uint8_t NET_REQ_FOWARDER = 144;
inline constexpr uint8_t NET_RES_FOWARDER = 145;
inline constexpr uint8_t NET_RES_FOWARDER_1 = 146;
inline constexpr uint8_t NET_REQ_FOWARDER_1 = 147;
inline constexpr uint8_t NET_ACK = 251;
inline constexpr uint8_t NET_PREPARE_AGENT = 252;
inline constexpr uint8_t NET_KEY_EXTENSION = 253;
inline constexpr uint8_t NET_TIME_SYNC = 254;
inline constexpr uint8_t NET_KEY_RESET = 255;

/// Largest payload read from the collector; the key-reset reply is bounded tighter.
inline constexpr int32_t READ_MAX = 8388608;
inline constexpr int32_t KEY_RESET_READ_MAX = 1024;
inline constexpr int32_t RETRY_QUEUE_SIZE = 256;
inline constexpr int32_t RECV_BUFFER_SIZE = 100;

/// The greeting that opens the key-reset payload, agreed with the collector.
inline constexpr const char* KEY_RESET_GREETING = "hello";

// Frame: source (1), flag (1), project code (int64), object id (int32), transfer key (int32),
// payload length (int32), payload; big-endian.
inline constexpr size_t FRAME_HEADER_SIZE = 22;

/// The frame header for a payload of `length` bytes from the agent.
std::array<uint8_t, FRAME_HEADER_SIZE> FrameHeader(uint8_t flag, int64_t pcode, int32_t oid,
                                                   int32_t key, int32_t length);
/// A whole frame: header and payload.
std::vector<uint8_t> Frame(uint8_t flag, int64_t pcode, int32_t oid, int32_t key,
                           std::span<const uint8_t> payload);

/// Key word of the key-reset request for a cipher level.
int32_t KeyResetWord(int32_t cypher_level);
/// Flag of the key-reset request for a cipher level.
uint8_t KeyResetFlag(int32_t cypher_level);

using TcpQueue = baselib::util::queue::RequestDoubleQueue<std::shared_ptr<TcpSend>>;
using RecvQueue = baselib::util::queue::RequestQueue<std::shared_ptr<baselib::lang::pack::Pack>>;

/// Puts the pack on send queue 1 (creating the senders once); a full queue drops it silently.
/// False when it was dropped. The pack is written before the call returns and not kept: the
/// caller's reference is the last, so the pack is freed on the thread that made it.
bool Send(uint8_t flag, const std::shared_ptr<baselib::lang::pack::Pack>& pack, bool flush);
/// The same on send queue 2.
bool SendProfile(uint8_t flag, const std::shared_ptr<baselib::lang::pack::Pack>& pack, bool flush);
/// As Send, for a producer that keeps what the pack carries until the queue takes it: waits up to
/// timeout ms while send queue 1 has no room for it (stop() ends the wait sooner), and a pack
/// still refused is neither counted nor logged. False when it was refused.
bool Offer(uint8_t flag, const std::shared_ptr<baselib::lang::pack::Pack>& pack, bool flush,
           int64_t timeout, const std::function<bool()>& stop);

/// Creates the send queue and starts the sender threads, once.
void InitSender();
/// Tests only: the send queues without sender threads, so what is queued stays for inspection.
void InitSenderQueueForTest();
/// Creates the receive queue and starts the receiver thread, once.
void InitReceiver();
/// Starts the network and returns when the first connection is open or at shutdown.
void StartNet();
/// The process's stop's one deadline, fixed by the first call: what the agent holds has until then
/// to reach the collector (Timings::stop_send_ms from that call), each part of the stop that hands
/// packs on sharing it.
int64_t StopDeadline();
/// Ends the network at the process's stop, whatever ends it and whatever the connection's state:
/// no connection opens any more; the net threads leave; what the send queues, the senders and the
/// writer hold goes to the collector on the open connection until StopDeadline(); the connection
/// is closed; what is left is counted lost in what it carried and logged (KX10904, also when
/// nothing is left). Later sends are refused and counted. Returns within its bounds (Timings).
void StopNet();
/// What another part of the agent gave up at the stop before the network's stop, counted lost
/// there already: the stop's line (KX10904) adds it to what the network leaves.
void NoteLeftAtStop(const korvex::baselib::lang::pack::Contents& c);

/// The send queue; null before InitSender.
TcpQueue* GetTcpQueue();
/// Decoded packs from the collector for the control handler; null before InitReceiver.
RecvQueue* GetRecvBuffer();

/// Waits that tests shorten; the defaults are the agent's.
struct Timings {
  int64_t take_ms = 5000;          // sender's timed take
  int64_t keeper_retry_ms = 3000;  // after a failed connection attempt
  // Between the keeper's configuration checks; a reload ends the wait at once.
  int64_t keeper_watch_ms = 60000;
  // How long a stop goes on handing on and sending what the agent holds, from its beginning
  // (StopDeadline); then the connection is closed, which wakes every write.
  int64_t stop_send_ms = 5000;
  // How long after that a sender that has not left its cycle is waited for: one still in it is
  // stuck, and the stop counts without what it holds and says so (KX10904-01).
  int64_t stuck_sender_ms = 2000;
};
/// Tests only: applies from the next wait on.
void SetTimingsForTest(Timings t);

/// Tests only: stops the keeper, the senders and the receiver, closes the session and forgets
/// the queues, so the next use starts afresh.
void ResetForTest();

}  // namespace korvex::net
