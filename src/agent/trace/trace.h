#pragma once

#include <memory>

#include "agent/trace/IProfileCollector.h"

namespace korvex::agent::trace {

class TraceContext;

// Collecting modes: which collector every new transaction gets.
inline constexpr int COLLECTING_MODE_NORMAL = 1;
inline constexpr int COLLECTING_MODE_CIRCULAR = 2;
inline constexpr int COLLECTING_MODE_LARGE = 3;
inline constexpr int COLLECTING_MODE_SPLIT = 4;

/// Creates the profile queue and starts the profile workers; returns at once. This build has no
/// transaction intake: it logs that the workers are not available.
void StartProfileSender();

/// A new collector of the mode for ctx, with the limits configured now: 2 the ring, 3 the
/// chunking collector bound to ctx; every other mode the normal collector.
std::unique_ptr<IProfileCollector> NewProfileCollector(int mode, TraceContext* ctx);

}  // namespace korvex::agent::trace
