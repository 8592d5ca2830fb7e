#pragma once

namespace korvex::baselib::util::pool {

/// Fixes the allocator's thresholds for the life of the process; called first thing by the agent's
/// main and by the tests' main.
/// What a burst left behind goes back to the system once its holder sees the burst is over (see
/// HighMark), but malloc_trim leaves alone the free space at the top of a thread's arena: only a
/// free that leaves more than the trim threshold there gives it back. glibc raises that threshold
/// to twice the largest block it has unmapped (up to 64 MiB), so once a large block had come and
/// gone, a flood's heap stayed with every thread that had made it.
void PinHeapThresholds();

/// Gives back to the system the heap's free pages in every thread's arena. What a burst made on
/// some threads and freed on others stays with the allocator, scattered among blocks still in use,
/// where no later free gives it back. For a holder whose HighMark says a burst is over: once a
/// burst, not on every use.
void GiveBackHeap();

}  // namespace korvex::baselib::util::pool
