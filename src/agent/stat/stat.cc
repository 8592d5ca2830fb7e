/*
 * Holds the process's one set of statistics tables together with the timing sender that empties
 * them. Every accessor goes through Get(), so whichever is called first builds the instance,
 * registers the configuration observers and then starts the sender's thread. Later calls only
 * return references into the same instance.
 */
#include "agent/stat/stat.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lang/conf/conf.h"

namespace korvex::agent::stat {

namespace {

// Adapts a callable to the interface the configuration observers need, so one class serves all
// three tables.
class Observer final : public korvex::lang::conf::Runnable {
 public:
  explicit Observer(std::function<void()> run) : run_(std::move(run)) {}
  void Run() override { run_(); }

 private:
  std::function<void()> run_;
};

// Member order matters: timer keeps a reference to stats, so stats must be constructed first.
struct Instance {
  Stats stats;
  TimingSender timer{stats, korvex::agent::data::DefaultPackSink()};
};

std::mutex timingSenderLock;

}  // namespace

// Published before its thread starts; never destroyed, as the thread runs until the process ends.
static Instance& Get() {
  static Instance* instance = [] {
    std::lock_guard lock(timingSenderLock);
    auto* i = new Instance;
    auto observe = [](const std::string& name, std::function<void()> run) {
      korvex::lang::conf::AddConfObserver(name, std::make_shared<Observer>(std::move(run)));
    };
    // The raw pointer captured here stays valid for any later reload because the instance is never
    // deleted.
    observe("StatTranx", [i] { i->stats.Tranx.Run(); });
    observe("StatSql", [i] { i->stats.Sql.Run(); });
    observe("StatHttpc", [i] { i->stats.Httpc.Run(); });
    return i;
  }();
  static std::once_flag started;
  // Concurrent first callers wait here until Start has returned, and the thread is started just
  // once.
  std::call_once(started, [] { instance->timer.Start(); });
  return *instance;
}

Stats& GetStats() { return Get().stats; }
StatTranx& GetInstanceStatTranx() { return GetStats().Tranx; }
StatSql& GetInstanceStatSql() { return GetStats().Sql; }
StatHttpc& GetInstanceStatHttpc() { return GetStats().Httpc; }
StatError& GetInstanceStatError() { return GetStats().Error; }
StatRemoteIPURL& GetInstanceStatRemoteIPURL() { return GetStats().RemoteIPURL; }
StatTranxDomain& GetInstanceStatTranxDomain() { return GetStats().Domain; }
StatTranxLogin& GetInstanceStatTranxLogin() { return GetStats().Login; }
StatTranxReferer& GetInstanceStatTranxReferer() { return GetStats().Referer; }
StatTranxMtCaller& GetInstanceStatTranxMtCaller() { return GetStats().MtCaller; }
StatTranxStatus& GetInstanceStatTranxStatus() { return GetStats().Status; }
StatTranxGateway& GetInstanceStatTranxGateway() { return GetStats().Gateway; }
StatRemoteIp& GetInstanceStatRemoteIp() { return GetStats().RemoteIp; }
StatUserAgent& GetInstanceStatUserAgent() { return GetStats().UserAgent; }
TimingSender& GetInstanceTimingSender() { return Get().timer; }

}  // namespace korvex::agent::stat
