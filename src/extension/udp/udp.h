#pragma once

#include <cstdint>

#include "baselib/lang/pack/Pack.h"

// The intake of the applications' datagrams: readers, hand-off, processing threads, dispatch.
namespace korvex::extension::udp {

/// Builds the hand-off, starts the processing threads and the receiver the configuration names:
/// the unix socket with unix_socket_enabled (returns once it is open), else UDP. Once only.
void StartUdp();

/// At the process's stop: the application socket takes no new datagram from now on (a sender's
/// sends are refused); what it holds and what the hand-off holds go down the road until `by`
/// (epoch ms of SystemNow), and the datagrams left are counted in the self meter's
/// datagramDropped and returned. StartUdp starts nothing afterwards; one under way when the stop
/// begins is waited for.
korvex::baselib::lang::pack::Contents StopUdp(int64_t by);

/// At a daemon's shutdown=true, whose senders have ended while the process waits for a signal:
/// the application socket takes no new datagram from now on, as at the stop, since nothing it
/// takes could be sent. What it holds still goes down the road, to be sent or counted by the stop
/// a signal begins (StopUdp). StartUdp starts nothing afterwards.
void SealUdp();

}  // namespace korvex::extension::udp
