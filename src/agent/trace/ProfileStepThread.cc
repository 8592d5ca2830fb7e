/*
 * Carries chunks of profile steps from the threads that collect them to the profile zip thread.
 * Put queues a chunk on the caller's side; the worker loop takes what is queued, and ToPack fills
 * a pack with the chunk's data and the agent's identity, which the ToZip hook passes on.
 * Configuration, identity and zip thread are reached through Hooks, so a caller can supply other
 * functions in their place.
 */
#include "agent/trace/ProfileStepThread.h"

#include <utility>

#include "agent/config/config.h"
#include "agent/secure/SecurityMaster.h"
#include "agent/trace/ZipProfileThread.h"
#include "baselib/lang/step/step.h"
#include "lang/conf/conf.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::trace {

namespace {
namespace pack = korvex::baselib::lang::pack;
namespace logutil = korvex::util::logutil;

// How long one wait of the thread lasts at most.
constexpr int64_t CHUNK_WAIT = 1000;
}  // namespace

ProfileStepThread::Hooks ProfileStepThread::DefaultHooks() {
  Hooks h;
  h.Config = [] { return korvex::agent::config::GetConfig(); };
  // Whatever profile_zip_enabled says: chunks always travel in zip packs.
  h.ToZip = [](PackPtr p) { GetInstanceZipProfileThread().Add(std::move(p)); };
  h.Pcode = [] { return korvex::agent::secure::GetSecurityMaster().PCODE(); };
  h.Oid = [] { return korvex::agent::secure::GetSecurityMaster().OID(); };
  return h;
}

// The QueueWorker base is built before hooks_, so the capacity is read from the parameter, which
// is moved from only afterwards. The lambdas use hooks_ through this and must not run until the
// constructor is done.
ProfileStepThread::ProfileStepThread(Hooks hooks)
    : QueueWorker(
          {.Capacity = hooks.Config()->ConfTrace.TraceTxSplitQueueSize,
           .Loop = {.Stop = [this] { return hooks_.Config()->Shutdown; },
                    .Failed = logutil::GuardFailed("KX1300", "Recover "),
                    .OnExit = [] { logutil::Infoln("KX211-09", "Shutdown ProfileStepThread"); }}},
          [] { return CHUNK_WAIT; },
          [this](std::vector<ChunkPtr>& taken, int64_t) {
            for (const ChunkPtr& chunk : taken) hooks_.ToZip(ToPack(*chunk));
          }),
      hooks_(std::move(hooks)) {}

// Joining here ends the loop while hooks_ still exists; in the base destructor it would already be
// gone.
ProfileStepThread::~ProfileStepThread() {
  Stop();
  Join();
}

void ProfileStepThread::Run() {
  Queue.SetCapacity(hooks_.Config()->ConfTrace.TraceTxSplitQueueSize);
}

std::shared_ptr<pack::ProfileStepSplitPack> ProfileStepThread::ToPack(
    const StepSplit& chunk) const {
  auto p = std::make_shared<pack::ProfileStepSplitPack>();
  p->Pcode = hooks_.Pcode();
  p->Oid = hooks_.Oid();
  p->Time = chunk.Time;
  p->Txid = chunk.Txid;
  p->Inx = chunk.Inx;
  p->SetProfile(chunk.Steps);
  return p;
}

ProfileStepThread& GetInstanceProfileStepThread() {
  return korvex::lang::conf::StartedObservedSingleton<ProfileStepThread>("ProfileStepThread", [] {
    return std::make_shared<ProfileStepThread>(ProfileStepThread::DefaultHooks());
  });
}

}  // namespace korvex::agent::trace
