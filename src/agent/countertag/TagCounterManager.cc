/*
 * Drives the tag tasks from one loop thread, in time slots that start at multiples of the
 * interval. Each turn sleeps into a later slot, checks identity and switch, then hands the tasks a
 * pack apiece, stamped with that slot's start. The tasks keep references to hooks_, so they must
 * not outlive the manager.
 */
#include "agent/countertag/TagCounterManager.h"

#include <algorithm>

#include "agent/countertag/TagTasks.h"
#include "baselib/lang/pack/TagCountPack.h"
#include "baselib/util/dateutil/dateutil.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::countertag {

namespace {
namespace dateutil = korvex::baselib::util::dateutil;
namespace logutil = korvex::util::logutil;
using korvex::baselib::util::sync::LoopThread;
}  // namespace

TagCounterManager::TagCounterManager(Hooks hooks)
    : hooks_(std::move(hooks)),
      interval_(std::max<int64_t>(hooks_.Config()->TagCountInterval, kMinIntervalMillis)),
      thread_([this](LoopThread& t) { Iteration(t); },
              LoopThread::Options{
                  .Stop = nullptr,
                  .Failed = logutil::GuardFailed("KX140101", " Task Telegraf Process Recover "),
                  .OnExit = nullptr}) {
  tasks_.push_back(std::make_unique<TagTaskMetering>(hooks_));
  tasks_.push_back(std::make_unique<TagTaskTxStatus>(hooks_));
  tasks_.push_back(std::make_unique<TagTaskTxGateway>(hooks_));
  tasks_.push_back(std::make_unique<TagTaskOSSLog>(hooks_));
}

// Joined here because a running pass still uses tasks_ and hooks_.
TagCounterManager::~TagCounterManager() {
  thread_.Stop();
  thread_.Join();
}

void TagCounterManager::Iteration(LoopThread& t) {
  // The pass runs at the first slot boundary at least kFirstWaitMillis after the last one, or
  // at once when kFirstWaitMillis itself reaches past the next boundary: one wait for both.
  int64_t now = dateutil::Now();
  const int64_t slot = now / interval_;
  // With 5000 ms slots, a start 4000 ms before the boundary waits 4000; one 1000 ms before it
  // waits 3000 and lands 2000 ms into the next slot.
  if (!hooks_.Wait(t, std::max(kFirstWaitMillis, (slot + 1) * interval_ - now))) return;
  now = dateutil::Now();
  // A wait that ends early leaves the clock in the old slot, and going on would stamp that slot a
  // second time.
  while (now / interval_ == slot) {
    if (!hooks_.Wait(t, (slot + 1) * interval_ - now)) return;
    now = dateutil::Now();
  }
  const int64_t time = now / interval_ * interval_;

  const Identity self = hooks_.Self();
  // Checked after the wait, so a missing identity costs one slot and is looked up again in the
  // next.
  if (self.Pcode == 0 || self.Oid == 0) return;
  const auto cfg = hooks_.Config();
  if (!cfg->TagCounterEnabled) return;
  for (const auto& task : tasks_) {
    auto p = korvex::baselib::lang::pack::NewTagCountPack();
    p->Pcode = self.Pcode;
    p->Oid = self.Oid;
    p->Okind = cfg->OKIND;
    p->Onode = cfg->ONODE;
    p->Time = time;
    std::shared_ptr<korvex::baselib::lang::pack::TagCountPack> shared(std::move(p));
    logutil::Guard(task->GuardCode(), " Task Telegraf Process Recover ",
                   [&] { task->process(std::move(shared)); });
  }
}

}  // namespace korvex::agent::countertag
