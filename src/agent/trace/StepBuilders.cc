/*
 * Turns the packs of a transaction into profile steps and updates the meters, statistics and
 * context counters that go with them. BuildStep picks a builder by pack type; the builder finds
 * the TraceContext by Txid, fills a step and adds it to the context's profile. Without a context
 * no step is kept, but SQL, result-set, HTTP-call and error packs still reach the statistics.
 * Steps carry hashes, and the texts behind them go to a sink. An error pack may leave its error on
 * the context for the next SQL or HTTP-call step, so the order of a transaction's packs matters.
 */
#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "agent/counter/meter/MeterHTTPC.h"
#include "agent/counter/meter/MeterSQL.h"
#include "agent/counter/meter/meter.h"
#include "agent/secure/ParamSecurity.h"
#include "agent/stat/StatError.h"
#include "agent/stat/StatHttpc.h"
#include "agent/stat/StatSql.h"
#include "agent/stat/stat.h"
#include "agent/trace/ServiceURLPatternDetector.h"
#include "agent/trace/SqlLiteralCaches.h"
#include "agent/trace/SqlTextReset.h"
#include "agent/trace/StepPool.h"
#include "agent/trace/TraceContext.h"
#include "agent/trace/TraceContextManager.h"
#include "agent/trace/URLPatternDetector.h"
#include "agent/trace/internal.h"
#include "agent/trace/trace.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/pack/udp/UdpTxDbcPack.h"
#include "baselib/lang/pack/udp/UdpTxErrorPack.h"
#include "baselib/lang/pack/udp/UdpTxHttpcPack.h"
#include "baselib/lang/pack/udp/UdpTxMessagePack.h"
#include "baselib/lang/pack/udp/UdpTxMethodPack.h"
#include "baselib/lang/pack/udp/UdpTxResultSetPack.h"
#include "baselib/lang/pack/udp/UdpTxSecureMessagePack.h"
#include "baselib/lang/pack/udp/UdpTxSqlPack.h"
#include "baselib/lang/pack/udp/UdpTxSqlParamPack.h"
#include "baselib/lang/pack/udp/UdpTxWebSocketPack.h"
#include "baselib/lang/pack/udp/udp.h"
#include "baselib/lang/step/DBCStep.h"
#include "baselib/lang/step/HttpcStepX.h"
#include "baselib/lang/step/MessageStep.h"
#include "baselib/lang/step/MethodStepX.h"
#include "baselib/lang/step/ResultSetStep.h"
#include "baselib/lang/step/SecureMsgStep.h"
#include "baselib/lang/step/SocketStep.h"
#include "baselib/lang/step/SqlStepX.h"
#include "baselib/lang/step/step.h"
#include "baselib/util/hash/hash.h"
#include "baselib/util/iputil/iputil.h"
#include "baselib/util/stringutil/stringutil.h"
#include "error/Error.h"

namespace korvex::agent::trace {

namespace {
namespace udp = korvex::baselib::lang::pack::udp;
namespace pack = korvex::baselib::lang::pack;
namespace step = korvex::baselib::lang::step;
namespace meter = korvex::agent::counter::meter;
namespace stat = korvex::agent::stat;
using korvex::agent::config::Config;
using korvex::baselib::util::hash::HashStr;

// Tests set it while the road's threads read it.
std::atomic<data::PackSink*> sink_override{nullptr};

// Takes the whole text or nothing: "42" gives 42, while "42ms", "+42", an empty text and
// "3000000000", which overflows int32_t, all give 0.
int32_t ParseDecimal(std::string_view s) {
  int32_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size() ? v : 0;
}

template <class S>
std::shared_ptr<S> NewStep(const udp::AbstractPack& p) {
  auto st = internal::MakePooled<S>();
  // An index of 0 or more came with the pack and is kept together with its parent; the flag marks
  // it as given. With -1 the step keeps its own defaults.
  if (p.Index > -1) {
    st->Index = p.Index;
    st->Parent = p.Parent;
    st->SetTrue(step::FLAG_ALREADY_SET_INDEX);
  }
  return st;
}

// Steps store their start as an offset from the start of the transaction, not as a clock time.
int32_t StartOf(const udp::AbstractPack& p, const TraceContext& ctx) {
  return static_cast<int32_t>(internal::Sub64(p.Time, ctx.StartTime));
}

stat::ErrorThrowable Describe(const udp::ErrorFields& p) {
  stat::ErrorThrowable d;
  d.ErrorClassName = p.ErrorType;
  d.ErrorMessage = p.ErrorMessage;
  // stackToArray also sends the stack's lines to the text dictionary, so describing an error has
  // that side effect. Without a stack the configuration is not read and ErrorStack stays empty.
  if (!p.Stack.empty()) d.ErrorStack = stackToArray(p.Stack);
  return d;
}

// For SQL and HTTP-call packs whose transaction is unknown: the error is counted with service hash
// 0, no snapshot and no steps.
void CountOrphanError(const udp::ErrorFields& p) {
  if (p.ErrorType.empty()) return;
  const stat::ErrorThrowable d = Describe(p);
  (void)stat::GetInstanceStatError().AddError(d, d.ErrorMessage, 0, false, {}, 0, 0);
}

// SQL and HTTP-call steps: resource figures at the start, the error reported just before (now
// attached to this step), then the step's own error.
template <class S, class P>
void CallFigures(S& st, const P& p, TraceContext& ctx, bool resources) {
  if (resources) {
    st.StartCpu = static_cast<int32_t>(internal::Sub64(p.Cpu, ctx.StartCpu));
    st.StartMem = internal::Sub64(p.Mem, ctx.StartMalloc);
  }
  // Clearing the flag gives the pending error to one step only; the next call starts without it.
  if (ctx.ErrorStep) {
    st.Error = ctx.Error;
    ctx.ErrorStep = false;
  }
  // Comes after the pending error, so a step that has both ends up with its own, read back from
  // ctx.Error once profileErrorStep has set it.
  if (!p.ErrorType.empty()) {
    stat::ErrorThrowable d = Describe(p);
    st.Stack = d.ErrorStack;
    profileErrorStep(d, ctx);
    st.Error = ctx.Error;
  }
}

// Types 4 and 14. The parameter pack carries no fetch. Its statement goes to the text
// dictionary only as the literal cutter sends it, under the hash the step names: the statement
// as sent holds the literals, which leave the agent only hidden, in the step's parameters.
template <class P>
void profileSql(P& p, const Config& conf) {
  // Known at compile time, so the branches that read p.Fetch or p.Param are dropped for the pack
  // class without that field. A plain if would not compile.
  constexpr bool kParam = std::is_same_v<P, udp::UdpTxSqlParamPack>;
  auto st = NewStep<step::SqlStepX>(p);
  st->Dbc = HashStr(p.Dbc);
  st->Elapsed = p.Elapsed;
  // Done before the context lookup because the statistics need the hash even when the transaction
  // is unknown.
  const ParsedSql parsed = EscapeLiteral(p.Sql);
  st->Hash = parsed.Sql;
  st->Xtype = internal::SqlXtype(parsed.Type);
  int32_t fetch = 0;
  if constexpr (!kParam) fetch = p.Fetch;

  std::shared_ptr<TraceContext> ctx = GetContext(p.Txid);
  if (!ctx) {
    // With no context there is no step error to consult, so the pack's error type alone decides
    // whether the call counts as failed.
    stat::GetInstanceStatSql().AddSqlTime(0, st->Dbc, st->Hash, st->Elapsed, !p.ErrorType.empty());
    CountOrphanError(p);
    return;
  }
  st->StartTime = StartOf(p, *ctx);
  // P1 takes the literals cut from the statement and P2 the parameters sent beside it. Both calls
  // continue the same Pcrc, so it covers the two texts in that order.
  if (conf.ProfileSqlParamEnabled && !parsed.Param.empty()) {
    st->P1 = toParamBytes(parsed.Param, st->Pcrc);
    if constexpr (kParam) {
      if (!p.Param.empty()) st->P2 = toParamBytes(p.Param, st->Pcrc);
    }
  }
  CallFigures(*st, p, *ctx, conf.ProfileSqlResourceEnabled);
  // The statement has ended: its hash moves from active to executed, and the active marks go back
  // to 0.
  ctx->ExecutedSqlhash = ctx->ActiveSqlhash;
  ctx->ActiveSqlhash = 0;
  ctx->ActiveDbc = 0;
  internal::Add32(ctx->SqlCount, 1);
  internal::Add32(ctx->SqlTime, st->Elapsed);
  if constexpr (!kParam) {
    internal::Add32(ctx->RsCount, fetch);
    ctx->RsTime = 0;
  }
  // Read after CallFigures, which may set Error from a pending error or from the pack's own.
  const bool err = st->Error != 0;
  meter::GetInstanceMeterSQL().Add(st->Dbc, st->Elapsed, err);
  if constexpr (!kParam) meter::GetInstanceMeterSQL().AddFetch(st->Dbc, fetch, 0);
  stat::GetInstanceStatSql().AddSqlTime(ctx->ServiceHash, st->Dbc, st->Hash, st->Elapsed, err);
  if constexpr (!kParam) stat::GetInstanceStatSql().AddFetch(st->Dbc, st->Hash, fetch, 0);
  // KeepStep takes the step away, so the hash needed for the dictionary is copied out first.
  const int32_t dbc = st->Dbc;
  internal::KeepStep(*ctx, std::move(st), err);
  TraceSink().SendHashText(pack::TEXT_DB_URL, dbc, p.Dbc);
}

void profileResultSet(udp::UdpTxResultSetPack& p) {
  auto st = NewStep<step::ResultSetStep>(p);
  st->Dbc = HashStr(p.Dbc);
  st->Elapsed = p.Elapsed;
  st->Fetch = p.Fetch;
  // Goes through the same normalisation as the SQL step, so fetches are booked under the hash of
  // the statement that produced them. For example, "id = 5" and "id = 6" both count under "id =
  // #".
  st->SqlHash = EscapeLiteral(p.Sql).Sql;
  std::shared_ptr<TraceContext> ctx = GetContext(p.Txid);
  if (!ctx) {
    stat::GetInstanceStatSql().AddFetch(st->Dbc, st->SqlHash, st->Fetch, st->Elapsed);
    return;
  }
  st->StartTime = StartOf(p, *ctx);
  internal::Add32(ctx->FetchCount, st->Fetch);
  ctx->FetchTime += st->Elapsed;
  meter::GetInstanceMeterSQL().AddFetch(st->Dbc, st->Fetch, st->Elapsed);
  stat::GetInstanceStatSql().AddFetch(st->Dbc, st->SqlHash, st->Fetch, st->Elapsed);
  // Copied because st is empty after the move into the profile.
  const int32_t dbc = st->Dbc;
  ctx->Profile->Add(std::move(st));
  TraceSink().SendHashText(pack::TEXT_DB_URL, dbc, p.Dbc);
}

void profileHttpc(udp::UdpTxHttpcPack& p, const Config& conf) {
  static const korvex::baselib::util::urlutil::URL kNoUrl;
  // A pack without a URL reads from the empty one, so the code below needs no null test.
  const auto& url = p.HttpcURL ? *p.HttpcURL : kNoUrl;
  auto st = NewStep<step::HttpcStepX>(p);
  st->Version = 2;
  // The step, the statistics and the dictionary all use this normalised path. Hashing url.Path in
  // one of them would give a hash that has no text.
  std::string path = GetInstanceURLPatternDetector().Normalize(url.Path);
  st->Url = HashStr(path);
  st->Host = HashStr(url.Host);
  st->Port = static_cast<int32_t>(url.Port);
  st->Elapsed = p.Elapsed;
  st->StepId = p.StepId;
  std::shared_ptr<TraceContext> ctx = GetContext(p.Txid);
  if (!ctx) {
    // Counted under service hash 0, with the pack's error type standing for the failure, as for an
    // SQL call without a context.
    stat::GetInstanceStatHttpc().AddHttpcTime(0, st->Url, st->Host, st->Port, st->Elapsed,
                                              !p.ErrorType.empty());
    CountOrphanError(p);
    return;
  }
  st->StartTime = StartOf(p, *ctx);
  CallFigures(*st, p, *ctx, conf.ProfileHttpcResourceEnabled);
  internal::Add32(ctx->HttpcCount, 1);
  internal::Add32(ctx->HttpcTime, st->Elapsed);
  // Taken once CallFigures has settled the step's error; it marks the call as failed in the meter
  // and the statistics and decides how the step is kept.
  const bool err = st->Error != 0;
  meter::GetInstanceMeterHTTPC().Add(st->Host, st->Elapsed, err);
  stat::GetInstanceStatHttpc().AddHttpcTime(ctx->ServiceHash, st->Url, st->Host, st->Port,
                                            st->Elapsed, err);
  // Saved before the move, since both texts are sent after the step has gone.
  const int32_t urlHash = st->Url, host = st->Host;
  internal::KeepStep(*ctx, std::move(st), err);
  TraceSink().SendHashText(pack::TEXT_HTTPC_URL, urlHash, path);
  TraceSink().SendHashText(pack::TEXT_HTTPC_HOST, host, url.Host);
}

void profileDBC(udp::UdpTxDbcPack& p) {
  std::shared_ptr<TraceContext> ctx = GetContext(p.Txid);
  if (!ctx) return;
  auto st = NewStep<step::DBCStep>(p);
  st->Hash = HashStr(p.Dbc);
  // The same hash is sent under two kinds, so it can be resolved as a database URL and as a method
  // name.
  TraceSink().SendHashText(pack::TEXT_DB_URL, st->Hash, p.Dbc);
  TraceSink().SendHashText(pack::TEXT_METHOD, st->Hash, p.Dbc);
  st->StartTime = StartOf(p, *ctx);
  st->Elapsed = p.Elapsed;
  if (!p.ErrorType.empty()) {
    profileErrorStep(Describe(p), *ctx);
    // Here the step's error is the hash of its message, not ctx.Error as in SQL and HTTP-call
    // steps. The cut comes before the hash, so the hash belongs to exactly the text that is sent.
    const std::string_view msg = internal::TrimCut(p.ErrorMessage, 200);
    st->Error = HashStr(msg);
    TraceSink().SendHashText(pack::TEXT_ERROR, st->Error, msg);
  }
  internal::Add32(ctx->DbcTime, st->Elapsed);
  // Evaluated in its own statement, because st is moved from in the call that needs the answer.
  const bool heavy = st->Error != 0;
  internal::KeepStep(*ctx, std::move(st), heavy);
}

void profileMethod(udp::UdpTxMethodPack& p, const Config& conf) {
  std::shared_ptr<TraceContext> ctx = GetContext(p.Txid);
  if (!ctx) return;
  auto st = NewStep<step::MethodStepX>(p);
  // Built in this thread's room: the pack keeps its text's buffer for its next decode, and the
  // dictionary copies the name only when it is new.
  thread_local std::string name;
  name.assign(p.Method);
  // "run" becomes "run()", while "run(int)" stays as it is. This must precede the hash, or the
  // step would name a text the dictionary never gets.
  if (!name.ends_with(')')) name += "()";
  st->Hash = HashStr(name);
  st->StartTime = StartOf(p, *ctx);
  st->Elapsed = p.Elapsed;
  // When resource figures are switched off, the step carries neither them nor the flag that
  // announces them.
  if (conf.ProfileMethodResourceEnabled) {
    st->SetTrue(1);
    st->StartCpu = static_cast<int32_t>(internal::Sub64(p.Cpu, ctx->StartCpu));
    st->StartMem = static_cast<int32_t>(internal::Sub64(p.Mem, ctx->StartMalloc));
  }
  if (!p.Stack.empty()) {
    st->SetTrue(step::FLAG_HAS_STACK);
    st->Stack = stackToArray(p.Stack);
  }
  const int32_t hash = st->Hash;
  ctx->Profile->Add(std::move(st));
  TraceSink().SendHashText(pack::TEXT_METHOD, hash, name);
  if (name.capacity() > 4096) std::string().swap(name);  // not kept for the rare long name
}

void profileWebSocket(udp::UdpTxWebSocketPack& p) {
  std::shared_ptr<TraceContext> ctx = GetContext(p.Txid);
  if (!ctx) return;
  auto st = NewStep<step::SocketStep>(p);
  // An empty address is not converted and leaves the step's IpAddr as it was built.
  if (!p.IpAddr.empty()) {
    const auto ip = korvex::baselib::util::iputil::ToBytes(p.IpAddr);
    st->IpAddr.assign(ip.begin(), ip.end());
  }
  st->Port = p.Port;
  st->StartTime = StartOf(p, *ctx);
  st->Elapsed = p.Elapsed;
  // The pack's error value is copied as it stands: it is not counted in the error statistics, nor
  // does it make the step heavy.
  st->Error = p.Error;
  ctx->Profile->Add(std::move(st));
}

using internal::Trim;

// Header name as the ignore list writes it: no "HTTP_", lower case, "_" for "-".
std::string HeaderKey(std::string_view name) {
  // The prefix goes while the name is still in its original case, so "HTTP_User-Agent" becomes
  // "user_agent" but a lower-case "http_" stays.
  if (name.starts_with("HTTP_")) name.remove_prefix(5);
  std::string k(name);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char holds for non-ASCII bytes on many platforms.
  for (char& c : k)
    c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

// Rewrites the headers line by line and replaces the value with "#" if the key is on the ignore
// list or names a credential. The normalised key serves only the test; the output keeps the name
// as written, so "Cookie=a" becomes "Cookie=#".
std::string MaskHeaders(std::string_view desc, const Config& conf) {
  std::string out;
  out.reserve(desc.size());
  while (!desc.empty()) {
    const size_t nl = desc.find('\n');
    const std::string_view line = desc.substr(0, nl);
    // A last line without a newline leaves an empty view, which ends the loop.
    desc = nl == std::string_view::npos ? std::string_view{} : desc.substr(nl + 1);
    // Splits at the first "=", so a value may hold more of them: "X=a=b" has the name "X" and the
    // value "a=b".
    const size_t eq = line.find('=');
    const std::string_view name = eq == std::string_view::npos ? "" : Trim(line.substr(0, eq));
    const std::string_view val = eq == std::string_view::npos ? "" : Trim(line.substr(eq + 1));
    const std::string key = HeaderKey(name);
    out += name;
    if (conf.ProfileHttpHeaderIgnoreKeys.contains(key) || IsCredentialHeader(key)) {
      out += "=#\n";
    } else {
      out += '=';
      out += val;
      out += '\n';
    }
  }
  return out;
}

// Only a message titled HTTP-HEADERS is rewritten by MaskHeaders; any other description moves into
// the step unchanged. A value that is not a whole decimal number is stored as 0.
void profileMsg(udp::UdpTxMessagePack& p, const Config& conf) {
  std::shared_ptr<TraceContext> ctx = GetContext(p.Txid);
  if (!ctx) return;
  auto st = NewStep<step::MessageStep>(p);
  st->StartTime = StartOf(p, *ctx);
  st->Time = p.Elapsed;
  st->Hash = HashStr(p.Hash);
  st->Value = ParseDecimal(p.Value);
  TraceSink().SendHashText(pack::TEXT_MESSAGE, st->Hash, p.Hash);
  // The pack is not read again: its texts move into the step.
  st->Desc = p.Hash == "HTTP-HEADERS" ? MaskHeaders(p.Desc, conf) : std::move(p.Desc);
  ctx->Profile->Add(std::move(st));
}

void profileSecureMsg(udp::UdpTxSecureMessagePack& p, const Config& conf) {
  std::shared_ptr<TraceContext> ctx = GetContext(p.Txid);
  if (!ctx) return;
  // Leaves before a step is taken or a text sent. An empty prefix matches every service name.
  if (!conf.ProfileHttpParameterEnabled ||
      !ctx->ServiceName.starts_with(conf.ProfileHttpParameterUrlPrefix)) {
    return;
  }
  auto st = NewStep<step::SecureMsgStep>(p);
  st->StartTime = StartOf(p, *ctx);
  st->Hash = HashStr(p.Hash);
  // A copy, because the loop below still searches p.Desc while text grows.
  std::string text = p.Desc;
  // Adds query parameters the description lacks. With "id=1" described and the query
  // "id=1&page=2&tag=x&tag=y", it appends the lines "page=2" and "tag=ARRAY"; repeated values are
  // not listed.
  if (p.Hash == "GET Parameter" && ctx->ServiceURL) {
    for (const auto& [name, values] : ctx->ServiceURL->ParseQuery()) {
      if (p.Desc.find(name) != std::string::npos) continue;
      text += name;
      if (values.size() > 1) {
        text += "=ARRAY\n";
      } else {
        text += '=';
        if (!values.empty()) text += values.front();
        text += '\n';
      }
    }
  }
  // Throws when the hiding key is empty. It runs before the sends and the Add, so in that case the
  // step is not kept.
  st->Value = toParamBytes(text, st->Crc);
  TraceSink().SendHashText(pack::TEXT_MESSAGE, st->Hash, p.Hash);
  ctx->Profile->Add(std::move(st));
}

bool IsPhpLike(korvex::baselib::lang::AppType t) {
  return korvex::baselib::lang::IsPhpType(t) || korvex::baselib::lang::IsGoType(t);
}

void profileError(udp::UdpTxErrorPack& p, const Config& conf) {
  // The ignore test reads only the class name, so a bare probe is enough. A full Describe would
  // already send the stack's lines for an error that is then dropped.
  stat::ErrorThrowable probe;
  probe.ErrorClassName = p.ErrorType;
  if (IsIgnoreException(probe)) return;
  const stat::ErrorThrowable d = Describe(p);
  std::shared_ptr<TraceContext> ctx = GetContext(p.Txid);
  if (!ctx) {
    (void)stat::GetInstanceStatError().AddError(d, d.ErrorMessage, 0, false, {}, 0, 0);
    return;
  }
  // For PHP and Go types the error becomes a message step of its own. For the others only a flag
  // is set, and CallFigures attaches the error to the next SQL or HTTP-call step.
  if (IsPhpLike(conf.AppType)) {
    auto st = NewStep<step::MessageStep>(p);
    st->StartTime = StartOf(p, *ctx);
    st->Time = p.Elapsed;
    st->Hash = HashStr(p.ErrorType);
    TraceSink().SendHashText(pack::TEXT_MESSAGE, st->Hash, p.ErrorType);
    st->Desc = internal::TrimCut(p.ErrorMessage, 400);
    ctx->Profile->AddHeavy(std::move(st));
  } else {
    ctx->ErrorStep = true;
  }
  // Follows the message step, so the steps gathered for the error can include it. The value it
  // leaves in ctx.Error is what the ErrorStep flag refers to.
  profileErrorStep(d, *ctx);
}

// The hash rules most classes out; the name settles a hash that is on the list.
bool OnList(const korvex::agent::config::IntSet& hashes,
            const korvex::agent::config::StringSet& names, const std::string& cls) {
  // An empty hash set settles the question before the class name is hashed.
  return !hashes.empty() &&
         hashes.contains(static_cast<int32_t>(korvex::baselib::util::stringutil::HashCode(cls))) &&
         names.contains(cls);
}

}  // namespace

// The acquire load pairs with the release store in SetTraceSink: a thread that sees the new
// pointer also sees the sink as it was when the pointer was set.
data::PackSink& TraceSink() {
  data::PackSink* sink = sink_override.load(std::memory_order_acquire);
  return sink != nullptr ? *sink : data::DefaultPackSink();
}

// Null brings the default sink back. The pointer is not owned, so the sink must outlive its use by
// other threads.
void SetTraceSink(data::PackSink* sink) { sink_override.store(sink, std::memory_order_release); }

// Expects the form HeaderKey produces: "set_cookie" matches and "Set-Cookie" does not. The last
// three tests match anywhere in the name, so "x_api_key" and "csrf_token" count too.
bool IsCredentialHeader(std::string_view name) {
  return name == "authorization" || name == "proxy_authorization" || name == "cookie" ||
         name == "set_cookie" || name.find("api_key") != std::string_view::npos ||
         name.find("token") != std::string_view::npos ||
         name.find("secret") != std::string_view::npos;
}

bool IsBizException(const stat::ErrorThrowable& e) {
  const auto conf = korvex::agent::config::GetConfig();
  return OnList(conf->BizExceptions, conf->BizExceptionNames, e.ErrorClassName);
}

bool IsIgnoreException(const stat::ErrorThrowable& e) {
  const auto conf = korvex::agent::config::GetConfig();
  return OnList(conf->IgnoreExceptions, conf->IgnoreExceptionNames, e.ErrorClassName);
}

// Builds a message step without a pack, so it has no sender's index or parent to take over. A
// maxLen of 0 or less keeps desc at full length.
void addMessage(TraceContext& ctx, int32_t startTime, int32_t time, std::string_view title,
                std::string_view value, std::string_view desc, int maxLen, bool heavy) {
  auto st = std::make_shared<step::MessageStep>();
  st->StartTime = startTime;
  st->Time = time;
  st->Hash = HashStr(title);
  st->Value = ParseDecimal(value);
  st->Desc = maxLen > 0 ? internal::TrimCut(desc, static_cast<size_t>(maxLen)) : desc;
  TraceSink().SendHashText(pack::TEXT_MESSAGE, st->Hash, title);
  internal::KeepStep(ctx, std::move(st), heavy);
}

// XORs the text with the key, starting at the key's first byte on each call, and folds the plain
// bytes into check. The caller's check is continued, not cleared: from 0, the bytes 0x41 and 0x42
// leave 0x03. Empty text returns before the key is looked up, so it cannot throw and leaves check
// alone.
std::vector<uint8_t> toParamBytes(std::string_view text, uint8_t& check) {
  if (text.empty()) return {};
  const auto key = korvex::agent::secure::GetParamSecurity().Current();
  // Hiding with no key would send the parameters in the clear.
  if (key->key.empty()) throw korvex::Error("parameter-hiding key is empty");
  std::vector<uint8_t> out(text.begin(), text.end());
  size_t j = 0;
  for (uint8_t& b : out) {
    // Must come before the masking, since check is taken over the plain bytes.
    check ^= b;
    b ^= key->key[j];
    // Wraps around: with a two-byte key, the third text byte meets the first key byte again.
    if (++j == key->key.size()) j = 0;
  }
  return out;
}

std::vector<int32_t> StackHashes(std::string_view stack, size_t depth, bool keepOrder) {
  std::vector<std::string_view> lines;
  // Empty lines are skipped and do not count towards depth; a depth of 0 yields nothing.
  while (!stack.empty() && lines.size() < depth) {
    const size_t nl = stack.find('\n');
    const std::string_view line = stack.substr(0, nl);
    stack = nl == std::string_view::npos ? std::string_view{} : stack.substr(nl + 1);
    if (!line.empty()) lines.push_back(line);
  }
  // Reverses after the cut, so the lines kept are still the first ones: a, b, c with depth 2 gives
  // b, a.
  if (!keepOrder) std::reverse(lines.begin(), lines.end());
  std::vector<int32_t> out;
  out.reserve(lines.size());
  for (std::string_view line : lines) {
    out.push_back(HashStr(line));
    TraceSink().SendHashText(pack::TEXT_STACK_ELEMENTS, out.back(), line);
  }
  return out;
}

std::vector<int32_t> stackToArray(std::string_view stack) {
  const auto conf = korvex::agent::config::GetConfig();
  // A negative depth becomes 0; cast directly to size_t it would be a huge limit.
  const size_t depth =
      conf->TraceErrorCallstackDepth > 0 ? static_cast<size_t>(conf->TraceErrorCallstackDepth) : 0;
  namespace lang = korvex::baselib::lang;
  const auto t = conf->AppType;
  return StackHashes(stack, depth, lang::IsPhpType(t) || t == lang::APP_TYPE_OTEL);
}

// Records the error on the context and in the error statistics. An ignored class changes nothing:
// Thr, Error and ErrorLevel keep what an earlier error left there.
void profileErrorStep(const stat::ErrorThrowable& d, TraceContext& ctx) {
  if (IsIgnoreException(d)) return;
  const auto conf = korvex::agent::config::GetConfig();
  ctx.Thr = std::make_shared<const stat::ErrorThrowable>(d);
  // Holds the steps added so far. The SQL, HTTP-call and connection builders call this before
  // KeepStep, so their failing step is not yet among them.
  const StepList steps = ctx.Profile->GetStep4Error();
  ctx.Error = stat::GetInstanceStatError().AddError(d, d.ErrorMessage, ctx.ServiceHash,
                                                    conf->ErrorSnapEnabled, steps, 0, 0);
  // Overwritten by each recorded error, so the latest one decides the level.
  ctx.ErrorLevel = IsBizException(d) ? 10 : 20;
}

namespace internal {

// Takes the step over; callers copy the hashes they still need beforehand.
void KeepStep(TraceContext& ctx, StepPtr st, bool heavy) {
  if (heavy) {
    ctx.Profile->AddHeavy(std::move(st));
  } else {
    ctx.Profile->Add(std::move(st));
  }
}

// Any kind other than 'S' or 'U' counts as execute, so an unknown one still gets a valid type.
uint8_t SqlXtype(uint8_t kind) {
  switch (kind) {
    case 'S':
      return step::SQL_XTYPE_METHOD_QUERY;
    case 'U':
      return step::SQL_XTYPE_METHOD_UPDATE;
    default:
      return step::SQL_XTYPE_METHOD_EXECUTE;
  }
}

// Each case casts to the class its type code stands for, so a new type needs a matching pair here.
// The two SQL types share one template, and an unlisted type is ignored.
void BuildStep(udp::UdpPack& p, const Config& conf) {
  switch (p.GetPackType()) {
    case udp::TX_DB_CONN:
      return profileDBC(internal::As<udp::UdpTxDbcPack>(p));
    case udp::TX_SQL:
      return profileSql(internal::As<udp::UdpTxSqlPack>(p), conf);
    case udp::TX_HTTPC:
      return profileHttpc(internal::As<udp::UdpTxHttpcPack>(p), conf);
    case udp::TX_ERROR:
      return profileError(internal::As<udp::UdpTxErrorPack>(p), conf);
    case udp::TX_MSG:
      return profileMsg(internal::As<udp::UdpTxMessagePack>(p), conf);
    case udp::TX_METHOD:
      return profileMethod(internal::As<udp::UdpTxMethodPack>(p), conf);
    case udp::TX_SECURE_MSG:
      return profileSecureMsg(internal::As<udp::UdpTxSecureMessagePack>(p), conf);
    case udp::TX_SQL_PARAM:
      return profileSql(internal::As<udp::UdpTxSqlParamPack>(p), conf);
    case udp::TX_RESULT_SET:
      return profileResultSet(internal::As<udp::UdpTxResultSetPack>(p));
    case udp::TX_WEB_SOCKET:
      return profileWebSocket(internal::As<udp::UdpTxWebSocketPack>(p));
    default:
      return;  // not a transaction pack
  }
}

}  // namespace internal

}  // namespace korvex::agent::trace
