#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "baselib/lang/pack/ParamPack.h"
#include "baselib/util/sync/LoopThread.h"
#include "lang/conf/Runnable.h"
#include "net/net.h"

namespace korvex::agent::control {

/// The control thread: takes the collector's parameter packs one at a time, in arrival order,
/// runs the command named by Id and sends the reply (Request moved to Response) through the send
/// pipeline. As the configuration observer "ControlHandler" it ends the thread once shutdown is
/// set; the thread finishes its current command and leaves later requests in the queue.
class ControlHandler final : public korvex::lang::conf::Runnable {
 public:
  using PackPtr = std::shared_ptr<korvex::baselib::lang::pack::ParamPack>;
  using TextMap = std::map<std::string, std::string>;

  /// What the handler takes from the rest of the agent; tests replace these.
  struct Hooks {
    // The queue the requests arrive in: by default the receive queue, the receiver started.
    std::function<korvex::net::RecvQueue*()> Source;
    // Where replies go: by default agent/data.SendSecureFlush with flush on.
    std::function<void(PackPtr)> Reply;
    // Hands a request to the instrumented applications: by default extension.SendUdpSession.
    std::function<void(int32_t command, int64_t request, std::span<const int64_t> args)> Forward;
    // The host's topology node in its byte form; none when no node was found.
    std::function<std::optional<std::vector<uint8_t>>()> Topology;
    // The PHP interpreter's information and module list (cmdutil).
    std::function<std::optional<TextMap>()> PHPInfo;
    std::function<std::optional<TextMap>()> PHPModuleInfo;
    // A stop condition besides the cancel; none: only the cancel stops the thread.
    std::function<bool()> Stopped;
    // A request or a cancel ends the wait at once; Stopped notifies no one, so with it set the
    // thread looks at it after this long.
    std::chrono::milliseconds Poll{1000};
  };
  static Hooks DefaultHooks();

  explicit ControlHandler(Hooks hooks = DefaultHooks());
  // Cancels and joins the thread.
  ~ControlHandler() override;
  ControlHandler(const ControlHandler&) = delete;
  ControlHandler& operator=(const ControlHandler&) = delete;

  /// Starts the control thread; a second call does nothing.
  void Start();
  /// Observer operation: cancels the thread once the configuration's shutdown is set.
  void Run() override;
  /// Ends the thread after its current command.
  void Cancel();
  /// Waits for the thread to end.
  void Join();

  /// Runs one request and sends its reply; a failure is logged (KX211-03 with the stack) and the
  /// request gets no reply.
  void Process(const PackPtr& p);

 private:
  void Step(korvex::baselib::util::sync::LoopThread& self);
  // Runs the command; true when the pack goes back as the reply.
  bool Dispatch(korvex::baselib::lang::pack::ParamPack& p, bool debug);
  void SendReply(const PackPtr& p, bool debug);

  bool ConfigureGet(korvex::baselib::lang::pack::ParamPack& p, bool debug);
  bool GetEnv(korvex::baselib::lang::pack::ParamPack& p, bool debug);
  bool SetConfig(korvex::baselib::lang::pack::ParamPack& p, bool debug);
  bool SetConfigText(korvex::baselib::lang::pack::ParamPack& p, const std::string& t);
  bool SetConfigValues(korvex::baselib::lang::pack::ParamPack& p);
  bool AgentLogRead(korvex::baselib::lang::pack::ParamPack& p, bool debug);
  bool ModuleDependency(korvex::baselib::lang::pack::ParamPack& p, bool debug);

  Hooks hooks_;
  std::atomic<korvex::net::RecvQueue*> queue_{nullptr};  // taken from Source on the thread
  korvex::baselib::util::sync::LoopThread thread_;
};

}  // namespace korvex::agent::control
