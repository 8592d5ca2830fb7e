#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "agent/data/PackSink.h"
#include "baselib/util/cmdutil/Process.h"
#include "baselib/util/sync/LoopThread.h"

namespace korvex::thirdparty::nvidiasmi {

/// Keeps nvidia-smi running in its looping XML mode and turns every complete report into one
/// tag count pack per GPU. A run ends when the tool's output ends, the tool exits (what it left
/// running is killed with its process group), it falls silent for SilenceMillis, or the switch
/// goes off. A run that ends within kQuickRunMillis of its start is restarted after
/// a back-off that doubles up to kMaxBackoffMillis, so a tool whose driver is missing is not
/// started in a busy loop; a run that lasted longer is followed by the next at once.
class NvidiaPoller {
 public:
  // The tool writes a report every 5 s.
  static constexpr int64_t kMaxSilenceMillis = 60000;

  struct Hooks {
    /// The nvidia-smi executable.
    std::string Program;
    /// The switch, read before every run.
    std::function<bool()> Enabled;
    /// The project code and object id stamped on the packs.
    std::function<std::pair<int64_t, int32_t>()> Identity;
    korvex::agent::data::PackSink* Sink = nullptr;
    /// Waits ms on the poller's thread; false when the thread is stopping.
    std::function<bool(korvex::baselib::util::sync::LoopThread&, int64_t ms)> Wait;
    /// A run without a byte of output for this long is killed and the next one started.
    int64_t SilenceMillis = kMaxSilenceMillis;
  };
  /// The agent's hooks: configuration, identity, send pipeline and the thread's own wait.
  static Hooks DefaultHooks(std::string program);

  static constexpr int64_t kDisabledWaitMillis = 10000;
  static constexpr int64_t kQuickRunMillis = 5000;
  static constexpr int64_t kFirstBackoffMillis = 1000;
  static constexpr int64_t kMaxBackoffMillis = 60000;
  static constexpr size_t kMaxLineBytes = 64 * 1024;
  static constexpr size_t kMaxLines = 50001;
  // A report is a few hundred lines; a document past this never ends and is dropped.
  static constexpr size_t kMaxDocumentBytes = 16 * 1024 * 1024;

  /// The wait after the n-th quick run in a row (n >= 1).
  static int64_t BackoffMillis(int n);

  explicit NvidiaPoller(Hooks hooks);
  /// Stops the thread, killing a running child.
  ~NvidiaPoller();
  NvidiaPoller(const NvidiaPoller&) = delete;
  NvidiaPoller& operator=(const NvidiaPoller&) = delete;

  void Start() { thread_.Start(); }
  /// Ends the thread, killing the running tool's process group with what the tool started in it;
  /// does not block.
  void Stop() { thread_.Stop(); }
  /// Waits until the thread has ended and reaped the tool.
  void Join() { thread_.Join(); }

  /// Feeds one line of the tool's output: trimmed and appended to the document, which is decoded
  /// and sent when the line closes the report.
  void Line(std::string_view line);

 private:
  void Iteration(korvex::baselib::util::sync::LoopThread& t);
  // One run of the command; returns when its output ends or the line limits are reached.
  void RunOnce();
  void ReadLines(korvex::baselib::util::cmdutil::process::Group& group, int fd);
  void Emit();
  void KillChild();

  Hooks hooks_;
  int quick_runs_ = 0;       // poller thread only
  std::string document_;     // poller thread only
  bool overflowed_ = false;  // poller thread only: skipping to the end of an oversized report
  std::mutex child_mu_;
  // Guarded by child_mu_: the running tool's group, null between runs.
  korvex::baselib::util::cmdutil::process::Group* group_ = nullptr;
  korvex::baselib::util::sync::LoopThread thread_;
};

}  // namespace korvex::thirdparty::nvidiasmi
