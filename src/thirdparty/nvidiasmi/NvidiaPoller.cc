#include "thirdparty/nvidiasmi/NvidiaPoller.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "agent/config/config.h"
#include "agent/secure/SecurityMaster.h"
#include "baselib/util/cmdutil/Process.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/stringutil/stringutil.h"
#include "thirdparty/nvidiasmi/NvidiaSmi.h"
#include "util/logutil/logutil.h"

namespace korvex::thirdparty::nvidiasmi {

namespace {

namespace process = korvex::baselib::util::cmdutil::process;
using korvex::baselib::util::stringutil::TrimSpace;
using korvex::baselib::util::sync::LoopThread;

constexpr std::string_view kEndOfReport = "</nvidia_smi_log>";
}  // namespace

NvidiaPoller::Hooks NvidiaPoller::DefaultHooks(std::string program) {
  Hooks h;
  h.Program = std::move(program);
  h.Enabled = [] { return korvex::agent::config::GetConfig()->NvidiasmiEnabled; };
  h.Identity = [] {
    const auto& m = korvex::agent::secure::GetSecurityMaster();
    return std::pair<int64_t, int32_t>(m.PCODE(), m.OID());
  };
  h.Sink = &korvex::agent::data::DefaultPackSink();
  h.Wait = [](LoopThread& t, int64_t ms) { return t.WaitMillis(ms); };
  return h;
}

int64_t NvidiaPoller::BackoffMillis(int n) {
  if (n < 1) return 0;
  const int shift = std::min(n - 1, 16);
  return std::min(kFirstBackoffMillis << shift, kMaxBackoffMillis);
}

NvidiaPoller::NvidiaPoller(Hooks hooks)
    : hooks_(std::move(hooks)),
      thread_([this](LoopThread& t) { Iteration(t); },
              LoopThread::Options{.Stop = nullptr,
                                  .Failed = korvex::util::logutil::GuardFailed("KX009-06"),
                                  .OnExit = nullptr}) {
  // Stopping the poller or switching it off (a reload wakes every loop thread) ends the run.
  thread_.OnWake([this] {
    if (thread_.Stopping() || !hooks_.Enabled()) KillChild();
  });
}

NvidiaPoller::~NvidiaPoller() {
  thread_.Stop();
  thread_.Join();
}

void NvidiaPoller::Iteration(LoopThread& t) {
  if (!hooks_.Enabled()) {
    (void)hooks_.Wait(t, kDisabledWaitMillis);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  RunOnce();
  const auto lasted = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (lasted.count() >= kQuickRunMillis) {
    quick_runs_ = 0;
    return;
  }
  quick_runs_ = std::min(quick_runs_ + 1, 1000);
  (void)hooks_.Wait(t, BackoffMillis(quick_runs_));
}

void NvidiaPoller::RunOnce() {
  document_.clear();
  overflowed_ = false;
  int fds[2];
  if (!process::MakePipe(fds, nullptr)) return;
  // The tool reports until it is stopped: a run has no deadline, only a bound on its silence.
  // Its parent-death signal follows the thread that starts it, this one, which lives as long as
  // the poller and reaps the tool before the run returns: the tool ends only with the run or with
  // the agent, however the agent ends.
  process::Group group(process::Limits{.Deadline = process::Limits::kNoDeadline});
  const auto pid = group.Spawn(hooks_.Program, {"nvidia-smi", "-x", "-q", "-a", "-l", "5"},
                               process::Stdio{.In = -1, .Out = fds[1], .Err = -1}, nullptr);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return;
  }
  {
    std::lock_guard lock(child_mu_);
    group_ = &group;
  }
  // Looked at after the group is published: a stop or switch-off from now on kills it.
  if (!thread_.Stopping() && hooks_.Enabled()) {
    ReadLines(group, fds[0]);
  } else {
    ::close(fds[0]);
  }
  {
    std::lock_guard lock(child_mu_);
    group_ = nullptr;
  }
  group.Kill();
  (void)group.Reap();
}

void NvidiaPoller::ReadLines(process::Group& group, int fd) {
  std::string pending;
  size_t lines = 0;
  bool cut = false;  // a limit ended the reading
  const auto take = [&](size_t, std::span<const uint8_t> bytes) {
    pending.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    size_t begin = 0;
    for (size_t nl; (nl = pending.find('\n', begin)) != std::string::npos; begin = nl + 1) {
      cut = nl - begin > kMaxLineBytes;
      if (cut) return false;
      Line(std::string_view(pending).substr(begin, nl - begin));
      cut = ++lines >= kMaxLines;
      if (cut) return false;
    }
    pending.erase(0, begin);
    cut = pending.size() > kMaxLineBytes;
    return !cut;
  };
  (void)group.Read({fd}, std::chrono::milliseconds(hooks_.SilenceMillis), take);
  // The last line may lack its line end.
  if (!cut && !pending.empty()) Line(pending);
}

void NvidiaPoller::Line(std::string_view line) {
  const std::string_view trimmed = TrimSpace(line);
  if (!overflowed_) {
    document_.append(trimmed);
    if (document_.size() > kMaxDocumentBytes) {
      overflowed_ = true;
      document_.clear();
      document_.shrink_to_fit();
    }
  }
  if (trimmed != kEndOfReport) return;
  if (!overflowed_) Emit();
  overflowed_ = false;
  document_.clear();
}

void NvidiaPoller::Emit() {
  const auto report = Decode(document_);
  if (!report) return;  // dropped silently, as a report that does not decode
  const auto [pcode, oid] = hooks_.Identity();
  const int64_t now = korvex::baselib::util::dateutil::Now();
  for (auto& p : ToPacks(*report, pcode, oid, now)) {
    // The hidden send flushes a tag count pack at once.
    hooks_.Sink->SendHideFlush(std::move(p), true);
  }
}

void NvidiaPoller::KillChild() {
  std::lock_guard lock(child_mu_);
  if (group_ != nullptr) group_->Kill();
}

}  // namespace korvex::thirdparty::nvidiasmi
