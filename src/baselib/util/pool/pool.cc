#include "baselib/util/pool/pool.h"

#include <malloc.h>

namespace korvex::baselib::util::pool {

namespace {
// Blocks from 1 MiB on are mapped on their own and unmapped when freed; an arena gives back what
// stands free at its top beyond 1 MiB. Setting either stops glibc from moving both.
constexpr int kHeapThreshold = 1 << 20;
}  // namespace

void PinHeapThresholds() {
  (void)::mallopt(M_MMAP_THRESHOLD, kHeapThreshold);
  (void)::mallopt(M_TRIM_THRESHOLD, kHeapThreshold);
}

void GiveBackHeap() { (void)::malloc_trim(0); }

}  // namespace korvex::baselib::util::pool
