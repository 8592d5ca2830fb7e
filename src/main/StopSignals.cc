/*
 * Turns stop signals into one event that a waiting thread picks up. The constructor blocks the
 * signals, Start runs a thread that takes them with sigwait, and Take or Request records the first
 * cause under the mutex and wakes Wait. Once a stop has begun, a further Request does nothing,
 * while a further signal ends the process.
 */
#include "main/StopSignals.h"

#include <pthread.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "baselib/util/sync/LoopThread.h"
#include "error/error.h"
#include "util/logutil/logutil.h"

namespace korvex::main {

namespace {

namespace logutil = korvex::util::logutil;
namespace sync = korvex::baselib::util::sync;

std::string SignalName(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

}  // namespace

StopSignals::StopSignals(const sigset_t& signals) : signals_(signals) {
  ::pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
}

void StopSignals::Start() {
  // Takes the signals for the life of the process: never destroyed.
  auto* thread = new sync::LoopThread(
      [this](sync::LoopThread& self) {
        int sig = 0;
        // After a failure this thread takes no more signals, so it begins the stop itself;
        // otherwise Wait could block forever.
        if (const int rc = ::sigwait(&signals_, &sig); rc != 0) {
          logutil::Println("KX001", "Error:", korvex::ErrnoText(rc));
          Request();
          self.Stop();
          return;
        }
        Take(sig);
      },
      sync::LoopThread::Options::Guarded(logutil::GuardFailed("KX001")));
  thread->Start();
}

int StopSignals::Wait() {
  std::unique_lock lock(mu_);
  // The predicate also covers a stop begun before Wait was called, whose notification is already
  // past.
  cv_.wait(lock, [&] { return begun_; });
  return reason_;
}

void StopSignals::Request() {
  {
    std::lock_guard lock(mu_);
    if (begun_) return;
    begun_ = true;
    reason_ = 0;
  }
  cv_.notify_all();
}

void StopSignals::Take(int sig) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    if (!begun_) {
      begun_ = first = true;
      reason_ = sig;
    }
  }
  if (first) {
    logutil::Infoln("KX631-02", "Stop on ", SignalName(sig),
                    ": a second signal ends the agent at once");
    cv_.notify_all();
    return;
  }
  logutil::Infoln("KX631-03", SignalName(sig),
                  " during the stop: the agent ends at once, what the stop still holds is "
                  "neither sent nor counted");
  // _Exit need not flush stdio buffers, so that is done here first. SIGTERM, number 15, gives
  // status 143.
  std::fflush(nullptr);
  // At once: the stop's threads are still running and must not see statics destroyed.
  std::_Exit(128 + sig);
}

}  // namespace korvex::main
