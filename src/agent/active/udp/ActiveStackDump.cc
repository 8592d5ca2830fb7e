/*
 * Runs a background loop that waits one period, picks the first running transactions up to a
 * limit, and sends one stack request for each through the given function.
 */
#include "agent/active/udp/ActiveStackDump.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "agent/active/udp/udp.h"
#include "agent/config/config.h"
#include "agent/trace/TraceContextManager.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::active::udp {

namespace sync = korvex::baselib::util::sync;
namespace logutil = korvex::util::logutil;

ActiveStackDump::ActiveStackDump(SendToApps send) : send_(std::move(send)) {}

void ActiveStackDump::Start() {
  // Stop leaves thread_ set, so a Start after Stop does nothing.
  if (thread_) return;
  thread_ = std::make_unique<sync::LoopThread>(
      [this](sync::LoopThread& self) {
        // The wait comes first, so the first round runs one period after the start; false ends
        // this turn without a round.
        if (!self.WaitMillis(PeriodMillis(*korvex::agent::config::GetConfig()))) return;
        // Fetched again after the wait, so a setting changed meanwhile applies to this round.
        Pass(*korvex::agent::config::GetConfig());
      },
      sync::LoopThread::Options::Guarded(logutil::GuardFailed("KX111", "ActiveStackDump Recover")));
  thread_->Start();
}

void ActiveStackDump::Stop() {
  if (!thread_) return;
  thread_->Stop();
  thread_->Join();
}

int64_t ActiveStackDump::PeriodMillis(const korvex::agent::config::Config& conf) {
  return std::max<int64_t>(2, conf.ActiveStackSecond) * 1000;
}

void ActiveStackDump::Pass(const korvex::agent::config::Config& conf) {
  if (!conf.ActiveStackEnabled) return;
  // A negative count becomes 0 instead of a huge size_t.
  const auto limit = static_cast<size_t>(std::max<int32_t>(0, conf.ActiveStackCount));
  std::vector<std::pair<int64_t, int64_t>> asked;
  korvex::agent::trace::GetTraceContextManager().ReadRunning(
      [&](const korvex::agent::trace::TraceContext& c) {
        if (asked.size() < limit) asked.emplace_back(c.ThreadId, c.ProfileSeq);
      });
  // Sent after the walk: the dispatch lock is not held across socket sends.
  for (const auto& [threadId, seq] : asked) {
    const int64_t args[] = {threadId, seq};
    send_(CMD_ACTIVE_STACK, 0, args);
  }
}

}  // namespace korvex::agent::active::udp
