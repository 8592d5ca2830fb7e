#include "agent/trace/ProfileStepThread.h"

#include <utility>

#include "agent/config/config.h"
#include "agent/secure/SecurityMaster.h"
#include "agent/trace/ZipProfileThread.h"
#include "agent/trace/internal.h"
#include "baselib/lang/step/step.h"
#include "lang/conf/conf.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::trace {

namespace {
namespace pack = korvex::baselib::lang::pack;
namespace logutil = korvex::util::logutil;
namespace sync = korvex::baselib::util::sync;

// How long one wait of the thread lasts at most.
constexpr int64_t CHUNK_WAIT = 1000;

int64_t QueueSize(const korvex::agent::config::Config& conf) {
  return internal::TxSplitQueueSize(conf.ConfTrace.TraceTxSplitQueueSize);
}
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

ProfileStepThread::ProfileStepThread(Hooks hooks)
    : Queue(QueueSize(*hooks.Config())),
      hooks_(std::move(hooks)),
      loop_(
          [this](sync::LoopThread& self) {
            ChunkPtr chunk = Queue.GetWait(CHUNK_WAIT, [&self] { return self.Stopping(); });
            if (chunk && !self.Stopping()) handle(chunk);
          },
          sync::LoopThread::Options{
              .Stop = [this] { return hooks_.Config()->Shutdown; },
              .Failed = logutil::GuardFailed("KX1300", "Recover "),
              .OnExit = [] { logutil::Infoln("KX211-09", "Shutdown ProfileStepThread"); },
          }) {
  loop_.OnWake([this] { Queue.Notify(); });
}

ProfileStepThread::~ProfileStepThread() {
  loop_.Stop();
  loop_.Join();
}

void ProfileStepThread::Run() { Queue.SetCapacity(QueueSize(*hooks_.Config())); }

void ProfileStepThread::Start() {
  started_.store(true);
  loop_.Start();
}

void ProfileStepThread::Step(int64_t wait) {
  if (ChunkPtr chunk = Queue.GetWait(wait)) handle(chunk);
}

void ProfileStepThread::handle(const ChunkPtr& chunk) { hooks_.ToZip(ToPack(*chunk)); }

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
