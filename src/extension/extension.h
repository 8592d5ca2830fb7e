#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "baselib/util/sync/Channel.h"
#include "extension/UdpSession.h"
#include "extension/UnixSession.h"

// The application channel: the sockets the applications send their datagrams to, and the short
// text requests the agent sends back to every application address it has seen. The intake that
// reads these sockets is extension/udp.
namespace korvex::extension {

/// The request text: "<cmd>,<request>," then every argument followed by one blank.
std::string RequestText(int32_t cmd, int64_t request, std::span<const int64_t> args);

/// Sends the request to the applications over the unix socket when unix_socket_enabled is on,
/// else over UDP.
void SendSession(int32_t cmd, int64_t request, std::span<const int64_t> args);
/// The request to every address the UDP (unix) socket has seen; nothing before the session
/// exists.
void SendUdpSession(int32_t cmd, int64_t request, std::span<const int64_t> args);
void SendUnixSession(int32_t cmd, int64_t request, std::span<const int64_t> args);

/// The process's sessions, made from the configuration and their supervisor started on first
/// use; never destroyed. The UDP session is the configuration observer "UdpSession".
UdpSession& GetUdpSession();
UnixSession& GetUnixSession();

/// Application addresses seen by the receiver in use: unix when unix_socket_enabled, else UDP.
int32_t ClientCount();

/// The applications' active-statistics answers, for the counter task; capacity 100.
using ActiveStats = std::array<int16_t, 5>;
korvex::baselib::util::sync::Channel<ActiveStats>& ActiveStatsChan();

}  // namespace korvex::extension
