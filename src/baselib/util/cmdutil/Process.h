#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// Child processes for the command helpers: started by fork and exec, the agent's environment
// (envutil) given explicitly, default signal dispositions (the agent ignores SIGPIPE, a pipeline
// must not), no descriptor inherited beyond the three standard ones, a process group of their own
// that is killed when their run ends, and a parent-death signal, so that none outlives the agent
// however it ends (a kill, a crash, a daemon's end). That signal follows the thread that started
// the child, not the process: a Group's children are started on the thread that holds it, which
// reaps them before it lets the Group go.
namespace korvex::baselib::util::cmdutil::process {

// Descriptors for the child's 0, 1 and 2; -1 gives /dev/null.
struct Stdio {
  int In = -1;
  int Out = -1;
  int Err = -1;
};

// What one run of children may take: the time from its start, and the bytes kept of all their
// output together.
struct Limits {
  static constexpr std::chrono::milliseconds kNoDeadline = std::chrono::milliseconds::max();
  std::chrono::milliseconds Deadline{30000};
  size_t OutputCap = 16 << 20;
};

// A pipe with both ends close-on-exec and above the standard descriptors.
bool MakePipe(int fds[2], std::string* err);

// The executable a name without "/" stands for in the PATH of the agent's environment; a name
// with "/" as it is. None, with the cause in `*err`, when the PATH has none.
std::optional<std::string> FindProgram(const std::string& name, std::string* err);

// The children of one run, in one process group that the first of them makes. However the run
// ends the group is killed, so that a grandchild holding the output goes with it, and every child
// is reaped: by Reap, or at the latest by the destructor.
class Group {
 public:
  explicit Group(const Limits& limits = {});
  // Kills the group and reaps every child.
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Starts `program` with `args` (argv[0] included) in the group.
  std::optional<pid_t> Spawn(const std::string& program, const std::vector<std::string>& args,
                             const Stdio& stdio, std::string* err);

  // Reads the descriptors as bytes arrive, handing each read to sink(index, bytes), until every
  // one has ended; closes them. Once every child has exited the group is killed, which ends what
  // a grandchild held open. Ends early, killing the group, at the run's deadline, after `silence`
  // without a byte, or when sink returns false. The reason it ended early, or the empty text.
  std::string Read(const std::vector<int>& fds, std::chrono::milliseconds silence,
                   const std::function<bool(size_t, std::span<const uint8_t>)>& sink);
  // Read into one buffer per descriptor, keeping at most the run's output cap in all.
  std::string Drain(const std::vector<std::pair<int, std::vector<uint8_t>*>>& sources);

  // Kills the group; from any thread.
  void Kill();
  // Waits until the run's deadline for the children to end, then kills the group and reaps
  // them. The first failure in start order ("exit status N", "signal: NAME"), or the empty text.
  std::string Reap();

 private:
  struct Child {
    pid_t pid = -1;
    int pidfd = -1;  // readable once it has ended; -1 where the kernel has none
    bool ended = false;
  };
  // Whether every child has ended, not reaping them.
  bool AllEnded();
  // The time to `until` as a poll time-out: whole milliseconds, rounded up, at most a minute.
  static int PollMillis(std::chrono::steady_clock::time_point until);

  const std::chrono::steady_clock::time_point deadline_;
  const size_t cap_;
  std::vector<Child> children_;
  std::mutex mu_;   // lets Kill() run on another thread
  pid_t pgid_ = 0;  // guarded by mu_; 0 before the first start and after the leader is reaped
};

}  // namespace korvex::baselib::util::cmdutil::process
