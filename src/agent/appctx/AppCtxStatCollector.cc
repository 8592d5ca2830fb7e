/*
 * Keeps transaction counters per application context and turns them into one column-wise pack per
 * cycle. GetContextPath maps a path to a context with the current parser, EndTx adds a finished
 * transaction to that context's counters, and Process copies the counters into a pack, clears them
 * and sends it. One mutex guards the parser, the table and the start of the interval. A changed
 * parser name or reset number takes effect only when Run is called.
 */
#include "agent/appctx/AppCtxStatCollector.h"

#include <mutex>
#include <vector>

#include "agent/appctx/PathDefault.h"
#include "agent/appctx/PathMatch.h"
#include "agent/appctx/PathPrefix.h"
#include "agent/appctx/appctx.h"
#include "agent/config/config.h"
#include "agent/secure/SecurityMaster.h"
#include "baselib/lang/pack/TagCountPack.h"
#include "baselib/lang/value/FloatValue.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/hash/hash.h"
#include "baselib/util/iputil/iputil.h"
#include "baselib/util/stringutil/stringutil.h"
#include "lang/conf/conf.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::appctx {

namespace {

namespace stringutil = korvex::baselib::util::stringutil;
namespace value = korvex::baselib::lang::value;

std::shared_ptr<IAppCtx> NewParser(std::string_view name) {
  if (name == "match") return std::make_shared<PathMatch>();
  if (name == "prefix") return std::make_shared<PathPrefix>();
  return std::make_shared<PathDefault>();
}

}  // namespace

AppCtxStatCollector::AppCtxStatCollector(korvex::agent::data::PackSink& sink)
    : sink_(sink),
      lastTime_(korvex::baselib::util::dateutil::Now()),
      appCtxParser_(std::make_shared<PathDefault>()) {
  // The parser is already a PathDefault here, because the selection returns early when the feature
  // is off and ParserName dereferences the pointer unchecked.
  std::unique_lock lock(mutex_);
  selectParserLocked();
}

void AppCtxStatCollector::Run() {
  std::unique_lock lock(mutex_);
  selectParserLocked();
}

// The caller must hold mutex_ exclusively, since the parser and its remembered settings are
// replaced here.
void AppCtxStatCollector::selectParserLocked() {
  const auto conf = korvex::agent::config::GetConfig();
  if (!conf->AppContextEnabled) return;
  std::string name = stringutil::TrimEmpty(conf->AppContextParser);
  if (name.empty()) name = "default";
  // Compares the configured name, not the parser's own: "other" yields a parser called "default"
  // and would otherwise be rebuilt on every run. A changed reset number forces a fresh parser
  // under the same name.
  if (name != appCtxParserName_ || conf->AppContextParserReset != appCtxParserReset_) {
    appCtxParserName_ = name;
    appCtxParserReset_ = conf->AppContextParserReset;
    appCtxParser_ = NewParser(name);
  }
  appCtxParser_->Update();
}

std::string AppCtxStatCollector::ParserName() {
  std::shared_lock lock(mutex_);
  return appCtxParser_->Name();
}

std::string AppCtxStatCollector::GetContextPath(int32_t hash, std::string_view path) {
  if (!korvex::agent::config::GetConfig()->AppContextEnabled) return {};
  std::shared_ptr<IAppCtx> parser;
  {
    // Copying the pointer keeps the parser alive if Run replaces it meanwhile, and lets Parse work
    // without holding the collector's lock.
    std::shared_lock lock(mutex_);
    parser = appCtxParser_;
  }
  return parser->Parse(hash, path);
}

void AppCtxStatCollector::EndTx(std::string_view ctx,
                                const korvex::baselib::lang::service::TxRecord& rec) {
  const std::string name = stringutil::TrimEmpty(ctx);
  if (name.empty()) return;
  int32_t a = korvex::agent::config::GetConfig()->ApdexTime;
  if (a <= 0) a = 1200;

  std::unique_lock lock(mutex_);
  auto found = appCtxTable_.Get(name);
  std::shared_ptr<Perf> perf = found.HasValue() ? found.Get() : nullptr;
  if (perf == nullptr) {
    // Checked only for a context not yet in the table, so known ones go on counting when it is
    // full. The lock is released before logging so that other transactions need not wait for it.
    if (appCtxTable_.Size() >= MAX_CONTEXTS) {
      lock.unlock();
      korvex::util::logutil::Println("KX221-02",
                                     "AppCtxStatCollector table full, not counted:", name);
      return;
    }
    perf = std::make_shared<Perf>();
    (void)appCtxTable_.Put(name, perf);
  }
  perf->Cnt++;
  perf->TimeSum += rec.Elapsed;
  // A failed transaction counts in Cnt and TimeSum but in neither Apdex class. With a = 100, 100
  // ms is satisfied, 400 ms tolerated and 401 ms neither. The product is taken in 64 bits because
  // 4 * a can overflow an int32_t.
  if (rec.Error != 0) {
    perf->Err++;
  } else if (rec.Elapsed <= a) {
    perf->Satisfied++;
  } else if (static_cast<int64_t>(rec.Elapsed) <= 4 * static_cast<int64_t>(a)) {
    perf->Tolerated++;
  }
}

void AppCtxStatCollector::Process(int64_t time) {
  (void)korvex::util::logutil::Guard("KX221-01", "AppCtxStatCollector.process Error",
                                     [&] { process(time); });
}

void AppCtxStatCollector::process(int64_t time) {
  const auto conf = korvex::agent::config::GetConfig();
  std::shared_ptr<korvex::baselib::lang::pack::TagCountPack> pack;
  {
    std::unique_lock lock(mutex_);
    const int64_t now = korvex::baselib::util::dateutil::Now();
    const double dt = static_cast<double>(now - lastTime_) / 1000.0;
    // Moved before the early returns, so the next rate covers only the time since this call, even
    // when nothing is sent and the counters stay.
    lastTime_ = now;
    if (dt <= 1.0 || appCtxTable_.Size() == 0) return;

    std::vector<std::pair<std::string, std::shared_ptr<Perf>>> rows;
    auto add = [&](const std::string& name) {
      const auto found = appCtxTable_.Get(name);
      if (found.HasValue()) rows.emplace_back(name, found.Get());
    };
    // With a path set, rows follow the order of the set and are looked up by context name:
    // "admin@/admin" reads the counters of "admin". Contexts without counts in this cycle give no
    // row.
    if (!conf->AppContextPathSet.empty()) {
      for (const std::string& entry : PathSetEntries(conf->AppContextPathSet)) {
        if (entry.find('@') == std::string::npos) {
          add(entry);
          continue;
        }
        const auto pieces = stringutil::Tokenizer(entry, "@");
        if (pieces.size() >= 2) add(stringutil::TrimEmpty(pieces[0]));
      }
    } else {
      auto it = appCtxTable_.Entries();
      while (it.HasMoreElements()) {
        const auto e = it.NextElement().Get();
        rows.emplace_back(e->GetKey(), e->GetValue());
      }
    }
    if (rows.empty()) return;

    const auto& sm = korvex::agent::secure::GetSecurityMaster();
    pack = std::make_shared<korvex::baselib::lang::pack::TagCountPack>();
    pack->Time = time;
    pack->Category = "app_context_stat";
    pack->PutTag("oname", sm.ONAME());
    pack->PutTag("ip", korvex::baselib::util::iputil::ToStringInt(sm.IP()));
    pack->PutTag("public_ip", korvex::baselib::util::iputil::ToStringInt(sm.PUBLIC_IP()));
    pack->Tags.PutLong("oid", sm.OID());
    pack->PutTag("parser", appCtxParser_->Name());
    pack->Tags.PutLong("!rectype", 2);

    auto& d = pack->Data;
    auto id = d.NewList("@id");
    auto path = d.NewList("path");
    std::shared_ptr<value::ListValue> active[] = {
        d.NewList("active_tx_count"), d.NewList("active_tx_0"), d.NewList("active_tx_3"),
        d.NewList("active_tx_8")};
    auto tps = d.NewList("tps");
    auto count = d.NewList("tx_count");
    auto error = d.NewList("tx_error");
    auto timeSum = d.NewList("tx_time_sum");
    auto tolerated = d.NewList("tx_tolerated");
    auto satisfied = d.NewList("tx_satisfied");
    // Every list gets exactly one value per row, so the same index describes the same context in
    // all of them.
    for (const auto& [name, p] : rows) {
      id->AddLong(korvex::baselib::util::hash::HashStr(name));
      path->AddString(name);
      for (auto& a : active) a->AddLong(0);
      // Ten transactions in 5 seconds give 2.0.
      tps->Add(value::NewFloatValue(static_cast<float>(p->Cnt / dt)));
      count->AddLong(p->Cnt);
      error->AddLong(p->Err);
      timeSum->AddLong(p->TimeSum);
      tolerated->AddLong(p->Tolerated);
      satisfied->AddLong(p->Satisfied);
    }
    // Also drops contexts the path set left out. Reading and clearing under one lock puts each
    // transaction in exactly one cycle.
    appCtxTable_.Clear();
  }
  // Sent after the lock is released, so a slow sink does not hold up EndTx.
  sink_.SendHideFlush(pack, true);
  if (conf->CounterLogEnabled) {
    korvex::util::logutil::Println("Sending AppCtx TagCountPack:", pack->Category,
                                   "time:", korvex::baselib::util::dateutil::DateTime(pack->Time));
  }
}

AppCtxStatCollector& GetIntanceAppCtxStatCollector() {
  return korvex::lang::conf::ObservedSingleton<AppCtxStatCollector>("AppCtxStatCollector");
}

std::string GetContextPath(int32_t hash, std::string_view path) {
  return GetIntanceAppCtxStatCollector().GetContextPath(hash, path);
}

}  // namespace korvex::agent::appctx
