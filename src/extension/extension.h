#pragma once

#include <cstdint>
#include <span>

namespace korvex::extension {

/// Sets up the application channel and starts its receivers. This build has no transaction
/// intake: it logs that the receivers are not available and opens no socket.
void StartUdp();

/// Sends "<command>,<request id>,<arg> <arg> ... " to every application address the channel has
/// seen. Without an application channel, as in this build, nothing is sent.
void SendUdpSession(int32_t command, int64_t requestID, std::span<const int64_t> args);

}  // namespace korvex::extension
