/*
 * Resolves a Host's settings: a positive field wins over sysconf, and Wait() takes the Sleep hook
 * first, then the current loop thread, then the agent clock. PhysicalMemory() multiplies by
 * Page(), so an overridden page size changes it too.
 */
#include "util/sys/osinfo/Host.h"

#include <unistd.h>

#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/sync/LoopThread.h"

namespace korvex::util::sys::osinfo {

void Host::Wait(int64_t ms) const {
  if (Sleep) {
    Sleep(ms);
  } else if (auto* loop = korvex::baselib::util::sync::LoopThread::Current()) {
    (void)loop->WaitMillis(ms);
  } else {
    korvex::baselib::util::dateutil::SleepMillis(ms);
  }
}

int64_t Host::Ticks() const { return ClockTicks > 0 ? ClockTicks : ::sysconf(_SC_CLK_TCK); }

int64_t Host::Page() const { return PageSize > 0 ? PageSize : ::sysconf(_SC_PAGESIZE); }

int64_t Host::PhysicalMemory() const {
  return (PhysPages > 0 ? PhysPages : ::sysconf(_SC_PHYS_PAGES)) * Page();
}

}  // namespace korvex::util::sys::osinfo
