#include "agent/trace/DBConnPool.h"

#include <algorithm>
#include <limits>

#include "agent/config/config.h"
#include "agent/counter/meter/meter.h"
#include "agent/data/data.h"
#include "baselib/lang/pack/TagCountPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/hash/hash.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::trace {

namespace {

int32_t Clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

void FeedConnPoolMeter(int32_t urlHash, int32_t actCnt, int32_t inactCnt) {
  korvex::agent::counter::meter::GetInstanceConnPool().AddDBConnPool(urlHash, actCnt, inactCnt);
}

}  // namespace

DBConnPool::DBConnPool(korvex::agent::data::PackSink& sink, MeterFeed feed,
                       std::chrono::milliseconds delay)
    : sink_(sink), feed_(std::move(feed)), delay_(delay) {
  if (!feed_) feed_ = FeedConnPoolMeter;
}

DBConnPool::~DBConnPool() {
  std::unique_ptr<korvex::baselib::util::sync::LoopThread> timer;
  {
    std::lock_guard lock(mu_);
    timer = std::move(timer_);
  }
  timer.reset();  // stops and joins outside the lock, which its Flush takes
  Flush();
}

void DBConnPool::SendConnPoolTagCount(int32_t pid, std::string_view url, int32_t actCnt,
                                      int32_t inactCnt) {
  auto pack = std::make_shared<korvex::baselib::lang::pack::TagCountPack>();
  pack->Time = korvex::baselib::util::dateutil::Now();
  pack->Category = "db_pool_detail";
  pack->PutTag("pool", std::string(url));
  pack->Tags.PutLong("pid", pid);
  pack->Put("act", static_cast<int64_t>(actCnt));
  pack->Put("idle", static_cast<int64_t>(inactCnt));
  (void)sink_.Send(std::move(pack));
}

void DBConnPool::AddDBConnPool(int32_t pid, std::string_view url, int32_t actCnt,
                               int32_t inactCnt) {
  SendConnPoolTagCount(pid, url, actCnt, inactCnt);
  const int32_t u = korvex::baselib::util::hash::HashStr(url);
  sink_.SendHashText(korvex::baselib::lang::pack::TEXT_DB_URL, u, url);

  std::lock_guard lock(mu_);
  auto it = std::find_if(connpools_.begin(), connpools_.end(),
                         [&](const Entry& e) { return e.url == u; });
  if (it != connpools_.end()) {
    it->act += actCnt;
    it->idle += inactCnt;
  } else if (connpools_.size() < MAX_POOLS) {
    connpools_.push_back({u, actCnt, inactCnt});
  } else {
    korvex::util::logutil::Println("KX556", "DB pool batch full, sample not summed:", url);
  }
  if (!timerRunning_) StartTimerLocked();
}

void DBConnPool::StartTimerLocked() {
  namespace sync = korvex::baselib::util::sync;
  timerRunning_ = true;
  if (timer_ == nullptr) {
    sync::LoopThread::Options options;
    options.Stop = [] { return korvex::agent::config::GetConfig()->Shutdown; };
    options.Failed = korvex::util::logutil::GuardFailed("KX557");
    timer_ = std::make_unique<sync::LoopThread>(
        [this](sync::LoopThread& self) {
          if (!batchStarted_.ReceiveFor(std::chrono::hours(1), [&] { return self.Stopping(); })) {
            return;
          }
          (void)self.Wait(delay_);  // cut short only by shutdown: the batch goes over at once
          Flush();
        },
        std::move(options));
    timer_->OnWake([this] { batchStarted_.Notify(); });
    timer_->Start();
  }
  (void)batchStarted_.TrySend(1);  // one batch at a time: the channel is empty here
}

void DBConnPool::Flush() {
  std::vector<Entry> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(connpools_);
    timerRunning_ = false;
  }
  for (const Entry& e : batch) feed_(e.url, Clamp32(e.act), Clamp32(e.idle));
}

void AddDBConnPool(int32_t pid, std::string_view url, int32_t actCnt, int32_t inactCnt) {
  static auto* pools = new DBConnPool();
  pools->AddDBConnPool(pid, url, actCnt, inactCnt);
}

}  // namespace korvex::agent::trace
