/*
 * Takes a transaction held in a context from StartTx to EndTx and builds its HTTP-call, SQL,
 * connection and message steps. A Start function makes a step, sends the texts behind its hashes
 * and marks the call as active in the context; the matching End function fills in elapsed time and
 * error, adds to the context's totals and clears the mark. StartTx has to run before the steps,
 * because the call statistics are keyed by the ServiceHash it sets. Errors pass through ErrorToThr
 * and then into the context, or, for HTTP calls and SQL without a context, into the error
 * statistics alone.
 */
#include "agent/trace/api/api.h"

#include <utility>

#include "agent/config/config.h"
#include "agent/counter/meter/MeterHTTPC.h"
#include "agent/counter/meter/MeterSQL.h"
#include "agent/counter/meter/MeterService.h"
#include "agent/counter/meter/meter.h"
#include "agent/secure/SecurityMaster.h"
#include "agent/stat/StatError.h"
#include "agent/stat/StatHttpc.h"
#include "agent/stat/StatSql.h"
#include "agent/stat/stat.h"
#include "agent/trace/ServiceURLPatternDetector.h"
#include "agent/trace/SqlLiteralCaches.h"
#include "agent/trace/StepPool.h"
#include "agent/trace/TraceContextManager.h"
#include "agent/trace/URLPatternDetector.h"
#include "agent/trace/internal.h"
#include "agent/trace/trace.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/exception/CustomException.h"
#include "baselib/util/hash/hash.h"
#include "baselib/util/urlutil/URL.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::trace::api {

namespace {
namespace pack = korvex::baselib::lang::pack;
namespace meter = korvex::agent::counter::meter;
namespace stat = korvex::agent::stat;
namespace step = korvex::baselib::lang::step;
namespace urlutil = korvex::baselib::util::urlutil;
namespace logutil = korvex::util::logutil;
using korvex::baselib::util::hash::HashStr;

// Drops the result of Guard, so a caller cannot tell that fn failed. What fn changed before the
// failure stays changed, which is why the Start functions assign their result last.
template <class Fn>
void Guarded(std::string_view code, Fn&& fn) {
  (void)logutil::Guard(code, " Recover ", std::forward<Fn>(fn), logutil::GuardStack::kWith);
}

// Offset from the transaction's start: with a start of 1000, a time of 1007 gives 7. An earlier
// time gives a negative offset.
int32_t Since(int64_t time, const TraceContext& ctx) {
  return static_cast<int32_t>(time - ctx.StartTime);
}

// Counts an error that has no context to go to. It does not test IsIgnoreException itself; a
// caller that wants that filter applies it first.
void CountError(const stat::ErrorThrowable& thr) {
  (void)stat::GetInstanceStatError().AddError(thr, thr.ErrorMessage, 0, false, {}, 0, 0);
}

// The resource figures and the error of an HTTP-call or SQL step at its end.
template <class S>
void EndFigures(TraceContext& ctx, S& st, bool resources, int64_t cpu, int64_t mem,
                const Thr& thr) {
  // Figures are stored relative to the transaction's start: a cpu of 30 against a context StartCpu
  // of 10 leaves 20 in the step.
  if (resources) {
    st.StartCpu = static_cast<int32_t>(cpu - ctx.StartCpu);
    st.StartMem = mem - ctx.StartMalloc;
  }
  // The context records the error first, because the step then copies its Error from there.
  // Swapping the two would give the step the context's previous value.
  if (thr) {
    trace::profileErrorStep(*thr, ctx);
    st.Error = ctx.Error;
    st.Stack = thr->ErrorStack;
  }
}

}  // namespace

// Hashed once, on the first call; initialising a local static is thread-safe.
int32_t ErrorMsgTitleHash() {
  static const int32_t hash = HashStr(ERROR_MSG_TITLE);
  return hash;
}

void StartTx(const Ctx& ctx) {
  if (!ctx) return;
  Guarded("KX-API11010", [&] {
    const auto conf = korvex::agent::config::GetConfig();
    // Counted before the naming, so a failure further down does not lose the arrival.
    meter::GetInstanceMeterService().AddArrival();
    if (!ctx->ServiceURL) {
      // Parsed, the text would be a host; the service is named "Unknown".
      auto unknown = std::make_unique<urlutil::URL>();
      unknown->Url = unknown->RawPath = unknown->Path = "Unknown";
      ctx->ServiceURL = std::move(unknown);
    }
    // NameService takes the method as a view and also sets ctx.HttpMethod, so it gets a copy that
    // the overwrite cannot touch.
    const std::string method = ctx->HttpMethod;
    (void)internal::NameService(*ctx, method, *conf, internal::NameMode::kApi);
    data::PackSink& sink = TraceSink();
    if (conf->TraceUserAgentEnabled) {
      ctx->UserAgent = HashStr(ctx->UserAgentString);
      sink.SendHashText(pack::TEXT_USER_AGENT, ctx->UserAgent, ctx->UserAgentString);
    }
    if (conf->TraceRefererEnabled && ctx->RefererURL) {
      std::string text = internal::RefererText(*ctx->RefererURL);
      ctx->Referer = HashStr(text);
      sink.SendHashText(pack::TEXT_REFERER, ctx->Referer, text);
    }
    // Txid and WClientId are read here, not derived, so the caller has to fill them in before
    // StartTx.
    ctx->ProfileSeq = ctx->Txid;
    meter::AddMeterUsers(ctx->WClientId);
  });
}

void EndTx(const Ctx& ctx) {
  if (!ctx) return;
  Guarded("KX-API11020", [&] {
    const auto conf = korvex::agent::config::GetConfig();
    (void)RemoveContext(ctx->Txid);
    // Tested after RemoveContext, so that a static transaction leaves the running table too.
    if (ctx->IsStaticContents) return;
    // Has to come before the meter call below, which reads the caller's code, kind and object id
    // from the context.
    if (!ctx->McallerPoidKey.empty()) internal::SplitPoidKey(ctx->McallerPoidKey, *ctx);
    // Runs before FillTxRecord, so that an error made from the status is in the context when the
    // record is filled.
    if (conf->ConfTrace.TraceStatusErrorEnable) CheckTxStatus(ctx);
    korvex::baselib::lang::service::TxRecord r;
    internal::FillTxRecord(*ctx, r);
    const int64_t own = korvex::agent::secure::GetSecurityMaster().PCODE();
    meter::GetInstanceMeterService().Add(r, ctx->McallerPcode, ctx->McallerOkind, ctx->McallerOid,
                                         own);
    // Queued last: from here on a profile worker may read the context, so nothing below may change
    // it.
    if (HasProfileQueue()) PutProfileQueue(ctx);
  });
}

// Parsing happens inside the guard, so a failure there also ends in a null step.
HttpcStep StartHttpc(const Ctx& ctx, int64_t startTime, const std::string& url) {
  HttpcStep st;
  Guarded("KX-API11310", [&] { st = StartHttpc(ctx, startTime, urlutil::NewURL(url)); });
  return st;
}

// A null ctx still gives a step, but without a start offset and without an active mark.
HttpcStep StartHttpc(const Ctx& ctx, int64_t startTime, const urlutil::URL& u) {
  HttpcStep st;
  Guarded("KX-API11310", [&] {
    auto s = internal::MakePooled<step::HttpcStepX>();
    s->Version = 2;
    std::string path = GetInstanceURLPatternDetector().Normalize(u.Path);
    s->Url = HashStr(path);
    s->Host = HashStr(u.Host);
    s->Port = static_cast<int32_t>(u.Port);
    TraceSink().SendHashText(pack::TEXT_HTTPC_URL, s->Url, path);
    TraceSink().SendHashText(pack::TEXT_HTTPC_HOST, s->Host, u.Host);
    if (ctx) {
      s->StartTime = Since(startTime, *ctx);
      ctx->ActiveHttpcHash = s->Url;
    }
    // Assigned last: a failure above leaves the result null, and the End functions return at once
    // on a null step.
    st = std::move(s);
  });
  return st;
}

// Only err reports a failure here; a status of 500 without an err does not mark the step.
void EndHttpcStep(const Ctx& ctx, const HttpcStep& st, int32_t elapsed, int32_t /*status*/,
                  std::string_view /*reason*/, int64_t cpu, int64_t mem, int64_t stepId, Err err) {
  if (!st) return;
  Guarded("KX-API11330", [&] {
    st->Elapsed = elapsed;
    st->StepId = stepId;
    const Thr thr = ErrorToThr(err);
    // Without a context the call is filed under service 0, and the failure flag comes straight
    // from thr.
    if (!ctx) {
      stat::GetInstanceStatHttpc().AddHttpcTime(0, st->Url, st->Host, st->Port, st->Elapsed,
                                                thr.has_value());
      if (thr) CountError(*thr);
      return;
    }
    const auto conf = korvex::agent::config::GetConfig();
    EndFigures(*ctx, *st, conf->ProfileHttpcResourceEnabled, cpu, mem, thr);
    ctx->HttpcCount += 1;
    ctx->HttpcTime += st->Elapsed;
    ctx->ActiveHttpcHash = 0;
    // Depends on EndFigures having run. If profileErrorStep leaves ctx.Error at 0, the call counts
    // as successful although thr is set.
    const bool failed = st->Error != 0;
    meter::GetInstanceMeterHTTPC().Add(st->Host, st->Elapsed, failed);
    stat::GetInstanceStatHttpc().AddHttpcTime(ctx->ServiceHash, st->Url, st->Host, st->Port,
                                              st->Elapsed, failed);
  });
}

void EndHttpc(const Ctx& ctx, const HttpcStep& st, int32_t elapsed, int32_t status,
              std::string_view reason, int64_t cpu, int64_t mem, int64_t stepId, Err err) {
  if (!ctx || !st) return;
  Guarded("KX-API11320", [&] {
    // The step must be finished before it is kept, since its Error decides whether KeepStep treats
    // it as heavy. EndHttpcStep guards itself, so a failure inside it does not stop the step from
    // being kept.
    EndHttpcStep(ctx, st, elapsed, status, reason, cpu, mem, stepId, err);
    internal::KeepStep(*ctx, st, st->Error != 0);
  });
}

// With a null ctx the URL texts are still sent, but EndHttpc then returns without counting the
// call.
void ProfileHttpc(const Ctx& ctx, int64_t startTime, const std::string& url, int32_t elapsed,
                  int32_t status, std::string_view reason, int64_t cpu, int64_t mem, int64_t stepId,
                  Err err) {
  EndHttpc(ctx, StartHttpc(ctx, startTime, url), elapsed, status, reason, cpu, mem, stepId, err);
}

// The call is already metered and counted when the step comes back; the caller adds it to the
// collector if the profile is to show it.
HttpcStep GetProfileHttpcStep(const Ctx& ctx, int64_t startTime, const std::string& url,
                              int32_t elapsed, int32_t status, std::string_view reason, int64_t cpu,
                              int64_t mem, int64_t stepId, Err err) {
  HttpcStep st = StartHttpc(ctx, startTime, url);
  EndHttpcStep(ctx, st, elapsed, status, reason, cpu, mem, stepId, err);
  return st;
}

HttpcStep GetProfileHttpcStep(const Ctx& ctx, int64_t startTime, const urlutil::URL& url,
                              int32_t elapsed, int32_t status, std::string_view reason, int64_t cpu,
                              int64_t mem, int64_t stepId, Err err) {
  HttpcStep st = StartHttpc(ctx, startTime, url);
  EndHttpcStep(ctx, st, elapsed, status, reason, cpu, mem, stepId, err);
  return st;
}

SqlStep StartSql(const Ctx& ctx, int64_t startTime, const std::string& dbhost,
                 const std::string& sql, const std::string& sqlParam) {
  SqlStep st;
  Guarded("KX-API11130", [&] {
    const auto conf = korvex::agent::config::GetConfig();
    auto s = internal::MakePooled<step::SqlStepX>();
    s->Dbc = HashStr(dbhost);
    TraceSink().SendHashText(pack::TEXT_DB_URL, s->Dbc, dbhost);
    const ParsedSql parsed = EscapeLiteral(sql);
    s->Hash = parsed.Sql;
    s->Xtype = internal::SqlXtype(parsed.Type);
    // With the setting off, P1 and P2 stay empty and Pcrc is not touched.
    if (conf->ProfileSqlParamEnabled && !parsed.Param.empty()) {
      s->P1 = toParamBytes(parsed.Param, s->Pcrc);
      if (!sqlParam.empty()) s->P2 = toParamBytes(sqlParam, s->Pcrc);
    }
    if (ctx) {
      s->StartTime = Since(startTime, *ctx);
      // Kept until EndSqlStep, which moves it to ExecutedSqlhash.
      ctx->ActiveSqlhash = s->Hash;
    }
    st = std::move(s);
  });
  return st;
}

void EndSqlStep(const Ctx& ctx, const SqlStep& st, int32_t elapsed, int64_t cpu, int64_t mem,
                Err err) {
  if (!st) return;
  Guarded("KX-API11141", [&] {
    st->Elapsed = elapsed;
    const Thr thr = ErrorToThr(err);
    if (!ctx) {
      stat::GetInstanceStatSql().AddSqlTime(0, st->Dbc, st->Hash, st->Elapsed, thr.has_value());
      if (thr) CountError(*thr);
      return;
    }
    const auto conf = korvex::agent::config::GetConfig();
    EndFigures(*ctx, *st, conf->ProfileSqlResourceEnabled, cpu, mem, thr);
    // Has to precede the reset below, or ExecutedSqlhash would become 0.
    ctx->ExecutedSqlhash = ctx->ActiveSqlhash;
    ctx->ActiveSqlhash = 0;
    ctx->ActiveDbc = 0;
    ctx->SqlCount += 1;
    ctx->SqlTime += st->Elapsed;
    const bool failed = st->Error != 0;
    // The meter is kept per database, the statistics per service, database and statement.
    meter::GetInstanceMeterSQL().Add(st->Dbc, st->Elapsed, failed);
    stat::GetInstanceStatSql().AddSqlTime(ctx->ServiceHash, st->Dbc, st->Hash, st->Elapsed, failed);
  });
}

SqlStep GetProfileSqlStep(const Ctx& ctx, int64_t startTime, const std::string& dbhost,
                          const std::string& sql, const std::string& sqlParam, int32_t elapsed,
                          int64_t cpu, int64_t mem, Err err) {
  SqlStep st = StartSql(ctx, startTime, dbhost, sql, sqlParam);
  EndSqlStep(ctx, st, elapsed, cpu, mem, err);
  return st;
}

DBCStep StartDBC(const Ctx& ctx, int64_t startTime, const std::string& dbhost) {
  DBCStep st;
  Guarded("KX-API11110", [&] {
    auto s = internal::MakePooled<step::DBCStep>();
    s->Hash = HashStr(dbhost);
    // The same hash and text go out under two text types, so a lookup under either one finds the
    // name.
    TraceSink().SendHashText(pack::TEXT_DB_URL, s->Hash, dbhost);
    TraceSink().SendHashText(pack::TEXT_METHOD, s->Hash, dbhost);
    if (ctx) {
      s->StartTime = Since(startTime, *ctx);
      ctx->ActiveDbc = s->Hash;
    }
    st = std::move(s);
  });
  return st;
}

// Unlike the HTTP and SQL forms, this returns on a null ctx without counting the error, and it
// feeds no meter.
void EndDBCStep(const Ctx& ctx, const DBCStep& st, int32_t elapsed, int64_t /*cpu*/,
                int64_t /*mem*/, Err err) {
  if (!ctx || !st) return;
  Guarded("KX-API11121", [&] {
    st->Elapsed = elapsed;
    if (const Thr thr = ErrorToThr(err)) {
      trace::profileErrorStep(*thr, *ctx);
      // This step hashes its own message instead of copying ctx.Error. The cut text is both hashed
      // and sent, so a message of 300 letters is known by its first 200.
      const std::string_view msg = internal::TrimCut(thr->ErrorMessage, 200);
      st->Error = HashStr(msg);
      TraceSink().SendHashText(pack::TEXT_ERROR, st->Error, msg);
    }
    ctx->DbcTime += st->Elapsed;
    ctx->ActiveDbc = 0;
  });
}

DBCStep GetProfileDBCStep(const Ctx& ctx, int64_t startTime, const std::string& dbhost,
                          int32_t elapsed, int64_t cpu, int64_t mem, Err err) {
  DBCStep st = StartDBC(ctx, startTime, dbhost);
  EndDBCStep(ctx, st, elapsed, cpu, mem, err);
  return st;
}

MessageStep GetProfileMsgStep(const Ctx& ctx, int64_t startTime, const std::string& title,
                              const std::string& message, int32_t elapsed, int32_t value) {
  if (!ctx) return nullptr;
  auto st = internal::MakePooled<step::MessageStep>();
  st->StartTime = Since(startTime, *ctx);
  st->Time = elapsed;
  // The title is stored as a hash and its text goes to the dictionary; the message stays in the
  // step as text.
  st->Hash = HashStr(title);
  st->Value = value;
  st->Desc = message;
  TraceSink().SendHashText(pack::TEXT_MESSAGE, st->Hash, title);
  return st;
}

Thr ErrorToThr(Err err) {
  if (err == nullptr) return std::nullopt;
  Thr thr;
  (void)logutil::Guard(
      "KX-API11070", ",",
      [&] {
        stat::ErrorThrowable d;
        if (const auto* e =
                dynamic_cast<const korvex::baselib::util::exception::CustomException*>(err)) {
          // The exception's own class name is kept, so that settings which list class names can
          // match it.
          d.ErrorClassName = e->ErrorClassName;
          d.ErrorMessage = e->ErrorMessage;
          if (!e->ErrorStack.empty()) d.ErrorStack = stackToArray(e->ErrorStack);
        } else {
          // Plain errors share one class name.
          d.ErrorClassName = "Error";
          d.ErrorMessage = err->what();
        }
        // Assigned last: if the conversion fails, the result stays empty and callers go on as if
        // there were no error.
        thr = std::move(d);
      },
      logutil::GuardStack::kWith);
  return thr;
}

void ProfileErrorStep(const stat::ErrorThrowable& thr, const Ctx& ctx) {
  if (!ctx) return;
  Guarded("KX-API11050", [&] { trace::profileErrorStep(thr, *ctx); });
}

void UpdateErrorThr(const Ctx& ctx, const stat::ErrorThrowable& thr) {
  // The ignore test applies only without a context; with one, the error is handed to
  // profileErrorStep as it is.
  if (ctx) {
    trace::profileErrorStep(thr, *ctx);
  } else if (!IsIgnoreException(thr)) {
    CountError(thr);
  }
}

void ProfileError(const Ctx& ctx, Err err) {
  Guarded("KX-API11060", [&] {
    const Thr thr = ErrorToThr(err);
    // An ignored error leaves neither a step nor a count.
    if (!thr || IsIgnoreException(*thr)) return;
    if (!ctx) {
      CountError(*thr);
      return;
    }
    auto st = internal::MakePooled<step::MessageStep>();
    st->StartTime = Since(korvex::baselib::util::dateutil::Now(), *ctx);
    st->Hash = ErrorMsgTitleHash();
    // Class Biz with message late gives "Biz-late". Trim returns a view of the joined temporary,
    // so both belong in this one statement.
    st->Desc = internal::Trim(thr->ErrorClassName + "-" + thr->ErrorMessage);
    TraceSink().SendHashText(pack::TEXT_MESSAGE, st->Hash, ERROR_MSG_TITLE);
    // The step is moved away here, so its hash has to be sent before this line.
    ctx->Profile->AddHeavy(std::move(st));
    UpdateErrorThr(ctx, *thr);
  });
}

void CheckTxStatus(const Ctx& ctx) {
  if (!ctx) return;
  const int32_t status = ctx->Status;
  // Integer division leaves the class: 404 gives 4 and 503 gives 5, while 302 gives 3 and returns.
  const int32_t cls = status / 100;
  if (cls != 4 && cls != 5) return;
  // Compares the full status, so ignoring 404 still leaves 403 an error.
  if (korvex::agent::config::GetConfig()->ConfTrace.StatusIgnore.contains(status)) return;
  stat::ErrorThrowable thr;
  thr.ErrorClassName = "status error";
  thr.ErrorMessage = "Status " + std::to_string(status);
  UpdateErrorThr(ctx, thr);
}

}  // namespace korvex::agent::trace::api
