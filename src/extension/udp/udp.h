#pragma once

// The intake of the applications' datagrams: readers, hand-off, processing threads, dispatch.
namespace korvex::extension::udp {

/// Builds the hand-off, starts the processing threads and the receiver the configuration names:
/// the unix socket with unix_socket_enabled (returns once it is open), else UDP. Once only.
void StartUdp();

}  // namespace korvex::extension::udp
