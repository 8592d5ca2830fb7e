/*
 * Counts errors per class and service for the current period and sends a detailed snap for a
 * pair's first eligible error. AddError sends the texts, updates the pair's row inside
 * table_.With, then builds the snap from the number reserved there. Send takes the period's map,
 * leaving a fresh one, and ships copies of its rows in one pack. Snaps go to the sink given at
 * construction, the period's pack to the one given to Send.
 */
#include "agent/stat/StatError.h"

#include <vector>

#include "baselib/lang/pack/ErrorSnapPack1.h"
#include "baselib/lang/pack/StatErrorPack.h"
#include "baselib/lang/pack/TimeCount.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/hash/hash.h"
#include "baselib/util/stringutil/stringutil.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::stat {

namespace pack = korvex::baselib::lang::pack;
namespace logutil = korvex::util::logutil;
using korvex::baselib::util::hash::HashStr;
using pack::detail::AddTo;

StatError::StatError(PackSink& sink)
    : sink_(sink), table_(NewMap()), errorSnapSeq_(korvex::baselib::util::dateutil::Now()) {}

std::unique_ptr<StatError::Map> StatError::NewMap() {
  auto m = std::make_unique<Map>(101, 0.75f);
  m->SetMax(MAX_ERRORS);
  return m;
}

int64_t StatError::NextErrorSnapSeq() {
  std::lock_guard lock(seq_mu_);
  // Raised before use: a clock reading of 1000 at construction makes 1001 the first number.
  return ++errorSnapSeq_;
}

int64_t StatError::AddError(const ErrorThrowable& thr, std::string_view msg, int32_t txUrlHash,
                            bool errorSnapEnabled, std::span<const StepPtr> steps, uint8_t type,
                            int32_t hash) {
  int32_t msgHash = 0;
  if (!msg.empty()) {
    std::string m = korvex::baselib::util::stringutil::TrimEmpty(msg);
    msgHash = HashStr(m);
    if (!m.empty()) sink_.SendHashText(pack::TEXT_ERROR, msgHash, m);
  }
  int64_t id = 0;
  logutil::Guard("KX511", "StatError Recover:", [&] {
    const int32_t classHash = HashStr(thr.ErrorClassName);
    sink_.SendHashText(pack::TEXT_ERROR, classHash, thr.ErrorClassName);
    // The row is keyed by class and service, while the returned id pairs class and message, so two
    // messages in one row can yield two ids.
    const int64_t key = PairKey(classHash, txUrlHash);
    int64_t seq = 0;
    table_.With([&](Map& m) {
      std::shared_ptr<Rec> r = m.Get(key).Get();
      if (r == nullptr) {
        r = std::make_shared<Rec>();
        r->SetClassAndTxUrl(classHash, txUrlHash);
        r->Msg = msgHash;
        (void)m.Put(key, r);  // beyond MAX_ERRORS the oldest pair goes
      }
      // Marked before the snap is built: a failed snap is not tried again in this period.
      if (r->SnapSeq == 0 && errorSnapEnabled) {
        // Takes seq_mu_ inside the With call, so code holding seq_mu_ must not enter the table.
        seq = NextErrorSnapSeq();
        r->SnapSeq = seq;
        // A row made while snaps were off holds an earlier message; the record must name the one
        // its snap belongs to.
        r->Msg = msgHash;
      }
      AddTo(r->Count, 1);
    });
    // Runs after With has returned, which keeps building and sending the snap out of the row
    // update.
    if (seq != 0) {
      logutil::Guard("KX512", "StatError.addError Stap Recover:", [&] {
        auto p = std::make_shared<pack::ErrorSnapPack1>();
        p->Seq = seq;
        p->SetProfile(steps);
        p->SetStack(thr.ErrorStack);
        p->AppendType = type;
        p->AppendHash = hash;
        p->Time = korvex::baselib::util::dateutil::Now();
        (void)sink_.Send(std::move(p));
      });
    }
    // Set last, so id stays 0 if the guarded work ends early.
    id = PairKey(classHash, msgHash);
  });
  return id;
}

void StatError::Send(int64_t now, PackSink& sink) {
  auto old = table_.Take(&NewMap);
  if (old == nullptr) return;
  std::vector<Rec> records;
  records.reserve(static_cast<size_t>(old->Size()));
  old->Visit([](int64_t) {},
             [&](const auto& e) {
               if (auto r = e.GetValue()) records.push_back(*r);
             });
  auto p = std::make_shared<pack::StatErrorPack>();
  p->SetRecordsArray(records);
  p->Time = now;
  (void)sink.Send(std::move(p));
}

}  // namespace korvex::agent::stat
