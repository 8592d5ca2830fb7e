#pragma once

#include <cstdint>

namespace korvex::test::support {

/// A TCP listener on `address` (host order, INADDR_LOOPBACK or INADDR_ANY) at a free port, which
/// it stores in `port`; the descriptor, or -1.
int ListenTcp(uint32_t address, uint16_t& port);

}  // namespace korvex::test::support
