#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "baselib/util/sync/Channel.h"

namespace korvex::extension {

/// Sets up the application channel and starts its receivers. This build has no transaction
/// intake: it logs that the receivers are not available and opens no socket.
void StartUdp();

/// Sends "<command>,<request id>,<arg> <arg> ... " to every application address the channel has
/// seen. Without an application channel, as in this build, nothing is sent.
void SendUdpSession(int32_t command, int64_t requestID, std::span<const int64_t> args);

/// Sends the request to the applications over the unix socket when unix_socket_enabled is on,
/// else over UDP.
void SendSession(int32_t cmd, int64_t request, std::span<const int64_t> args);

// The application channel's answers and clients, for the active-statistics and DB-pool queries.

/// One application's active-statistics answer (pack 41): requests inside a method, SQL call,
/// HTTP call, DB connection and socket.
using ActiveStats = std::array<int16_t, 5>;
/// The answers on their way to the active-statistics counter task; capacity 100, never blocks a
/// receiver (a full channel drops the answer).
korvex::baselib::util::sync::Channel<ActiveStats>& ActiveStatsChan();
/// The application client addresses the receiver in use has seen: the unix socket's when
/// unix_socket_enabled is on, else the UDP socket's.
int32_t ClientCount();

}  // namespace korvex::extension
