/*
 * Turns incoming UDP packs into the life of a transaction. TxPut takes the dispatch lock and
 * Dispatch picks the handler by pack type: a start pack opens a pooled context and puts it in the
 * process table, other packs go to BuildStep, and an end pack takes the context out, completes its
 * figures, meters it and queues it for its profile. A start-end pack does all of this in one go
 * and never enters the table. DispatchHold lets one thread keep the lock over several TxPut calls,
 * and MakeEndFields prepares an end pack's extra fields ahead of the dispatch.
 */
#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "agent/appctx/AppCtxStatCollector.h"
#include "agent/config/config.h"
#include "agent/counter/meter/MeterService.h"
#include "agent/counter/meter/MeterStatus.h"
#include "agent/counter/meter/meter.h"
#include "agent/secure/ParamSecurity.h"
#include "agent/secure/SecurityMaster.h"
#include "agent/stat/StatGeneral.h"
#include "agent/stat/stat.h"
#include "agent/trace/ServiceURLPatternDetector.h"
#include "agent/trace/StepPool.h"
#include "agent/trace/TraceContext.h"
#include "agent/trace/TraceContextManager.h"
#include "agent/trace/internal.h"
#include "agent/trace/trace.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/pack/udp/UdpTxEndPack.h"
#include "baselib/lang/pack/udp/UdpTxMessagePack.h"
#include "baselib/lang/pack/udp/UdpTxStartEndPack.h"
#include "baselib/lang/pack/udp/UdpTxStartPack.h"
#include "baselib/lang/pack/udp/udp.h"
#include "baselib/lang/service/service.h"
#include "baselib/lang/value/DecimalValue.h"
#include "baselib/lang/value/IntValue.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/hash/hash.h"
#include "baselib/util/hexa32/hexa32.h"
#include "baselib/util/iputil/iputil.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::trace {

namespace {
namespace udp = korvex::baselib::lang::pack::udp;
namespace pack = korvex::baselib::lang::pack;
namespace urlutil = korvex::baselib::util::urlutil;
namespace meter = korvex::agent::counter::meter;
namespace value = korvex::baselib::lang::value;
using korvex::agent::config::Config;
using korvex::baselib::util::hash::HashStr;

using internal::Trim;

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters from b
  // as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::toupper is undefined for negative values, so a char is widened through unsigned
           // char.
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool IgnoredMethod(std::string_view method, const Config& conf) {
  const std::string_view m = Trim(method);
  for (const std::string& e : conf.IgnoreHttpMethod) {
    if (EqualFold(m, Trim(e))) return true;
  }
  return false;
}

// "/" + host[:port] before the name; a name without its own "/" gets one.
void PrefixHost(std::string& name, std::string_view hostPort, bool slashed) {
  std::string out;
  out.reserve(hostPort.size() + name.size() + 2);
  out += '/';
  out += hostPort;
  if (!slashed) out += '/';
  out += name;
  name = std::move(out);
}

int32_t RemoteIpOf(std::string_view ipaddr) {
  const size_t comma = ipaddr.find(',');
  if (comma != std::string_view::npos) ipaddr = ipaddr.substr(0, comma);
  const auto bytes = korvex::baselib::util::iputil::ToBytes(ipaddr);
  return korvex::baselib::util::iputil::ToInt(bytes);
}

void CopyCaller(const udp::CallerFields& p, TraceContext& ctx) {
  ctx.Mtid = p.Mtid;
  ctx.Mdepth = p.Mdepth;
  ctx.McallerTxid = p.McallerTxid;
  ctx.McallerPcode = p.McallerPcode;
  ctx.McallerSpec = p.McallerSpec;
  ctx.McallerUrl = p.McallerUrl;
  ctx.McallerUrlHash = p.McallerUrlHash;
  ctx.Status = p.Status;
  // Runs last because the first part of the key, when present, replaces the McallerPcode copied
  // above. McallerOkind and McallerOid are set from the key alone.
  if (!p.McallerPoidKey.empty()) internal::SplitPoidKey(p.McallerPoidKey, ctx);
}

// What a start and a start-end pack share: naming, host, client, user agent, referer, ids.
// False when the transaction is not traced (the context is released).
bool OpenRequest(const udp::AbstractPack& h, udp::RequestFields& p, TraceContext& ctx,
                 const Config& conf, bool startEnd) {
  data::PackSink& sink = TraceSink();
  // Stands in for a null URL, so ctx.ServiceURL is set when NameService dereferences it.
  static const urlutil::URL kNoUrl;
  // Copied, not moved: the pooled pack and the pooled context each keep their strings' storage.
  ctx.SetServiceURL(p.ServiceURL ? *p.ServiceURL : kNoUrl);
  const auto mode = startEnd ? internal::NameMode::kStartEnd : internal::NameMode::kStart;
  // True means the HTTP method is ignored. The ids and start figures are still unset here, so the
  // caller must close the context rather than store it.
  if (internal::NameService(ctx, p.HttpMethod, conf, mode)) return false;

  ctx.StartTime = h.Time;
  ctx.RemoteIp = RemoteIpOf(p.Ipaddr);
  ctx.StartCpu = h.Cpu;
  ctx.StartMalloc = h.Mem;
  if (conf.TraceUserAgentEnabled) {
    ctx.UserAgentString = p.UAgent;
    ctx.UserAgent = HashStr(p.UAgent);
    sink.SendHashText(pack::TEXT_USER_AGENT, ctx.UserAgent, p.UAgent);
  }
  if (conf.TraceRefererEnabled) {
    const std::string text = internal::RefererText(p.RefererURL ? *p.RefererURL : kNoUrl);
    ctx.Referer = HashStr(text);
    ctx.RefererURL = std::make_shared<urlutil::URL>(urlutil::NewURL(text));
    sink.SendHashText(pack::TEXT_REFERER, ctx.Referer, p.Ref);
  }
  ctx.Txid = h.Txid;
  ctx.Pid = h.Pid;
  ctx.ThreadId = h.ThreadId;
  // FillTxFigures takes the record's Txid from this field, not from ctx.Txid.
  ctx.ProfileSeq = h.Txid;
  if (conf.TraceUserEnabled) {
    // Without a client id the address stands for the user, so RemoteIp must be set before this.
    ctx.WClientId = p.WClientId.empty() ? static_cast<int64_t>(ctx.RemoteIp)
                                        : static_cast<int64_t>(HashStr(p.WClientId));
  }
  meter::AddMeterUsers(ctx.WClientId);
  return true;
}

void startTx(udp::UdpTxStartPack& p, const Config& conf) {
  if (conf.ConfPHP.TraceDaemonEnabled && conf.ConfPHP.TraceDaemonUrls.contains(p.Uri)) return;
  if (!conf.ConfPHP.TraceCLIEnabled && p.Host == "CLI") return;
  // Counted after the daemon and CLI filters but before naming, so a request dropped for its HTTP
  // method is still an arrival.
  meter::GetInstanceMeterService().AddArrival();
  auto ctx = NewTraceContext();
  // Set before OpenRequest, since NameService leaves a flag that is already true alone. A static
  // transaction still enters the table, so that endTx finds it and drops it without a log line.
  ctx->IsStaticContents = p.IsStatic;
  if (!OpenRequest(p, p, *ctx, conf, false)) {
    CloseTraceContext(std::move(ctx));
    return;
  }
  // Read before the call: the order in which arguments are evaluated is unspecified, so ctx could
  // already be moved from when its Txid was read.
  const int64_t txid = ctx->Txid;
  // A reused id replaces the older context, which is let go.
  (void)PutContext(txid, std::move(ctx));
}

// The extra fields of an end pack, in their order, each given to put(key, value); the caller
// ids are the context's once the pack's are copied in.
template <class Put>
void EndFields(const udp::CallerFields& p, int64_t mcallerTxid, int64_t mcallerStepId,
               const Config& conf, Put&& put) {
  put("x-trace-id", internal::MakePooled<value::TextValue>(p.XTraceId));
  // A caller txid of 0 with step id 77 gives x-parent-id 77; with a caller txid present the field
  // is left out.
  if (mcallerTxid == 0 && mcallerStepId != 0) {
    put("x-parent-id", value::NewDecimalValue(mcallerStepId));
  }
  if (conf.AppType != korvex::baselib::lang::APP_TYPE_PHP) return;
  put("peak-memory", value::NewDecimalValue(p.PeakMem));
  const std::pair<const char*, int32_t> counts[] = {
      {"elapsed-utime", p.ElapsedUserCPUTime}, {"elapsed-stime", p.ElapsedSystemCPUTime},
      {"external-func-count", p.EFuncCount},   {"prof-external-func-count", p.ProfEFuncCount},
      {"internal-func-count", p.IFuncCount},   {"prof-internal-func-count", p.ProfIFuncCount},
  };
  // Fixed-width 32-bit values: the collector reads these keys as such.
  for (const auto& [key, v] : counts) put(key, value::NewIntValue(v));
}

// Reads the caller ids from the context, so endTx must copy them from the pack first.
// MakeEndFields passes the pack's own ids and so arrives at the same fields.
void SetEndFields(const udp::CallerFields& p, TraceContext& ctx, const Config& conf) {
  EndFields(p, ctx.McallerTxid, ctx.McallerStepId, conf,
            [&](const std::string& key, std::shared_ptr<value::Value> v) {
              ctx.SetExtraField(key, std::move(v));
            });
}

void Meter(TraceContext& ctx, korvex::baselib::lang::service::TxRecord& r) {
  const int64_t own = korvex::agent::secure::GetSecurityMaster().PCODE();
  meter::GetInstanceMeterService().Add(r, ctx.McallerPcode, ctx.McallerOkind, ctx.McallerOid, own);
}

void endTx(udp::UdpTxEndPack& p, const Config& conf, std::shared_ptr<value::MapValue> endFields) {
  // Taken out of the table before anything else, so each way out of this function leaves the id
  // free.
  std::shared_ptr<TraceContext> ctx = RemoveContext(p.Txid);
  if (!ctx) {
    // With CLI tracing off, startTx never stored a context for host "CLI", so a missing one is
    // expected and not logged.
    if (conf.ConfPHP.TraceCLIEnabled || p.Host != "CLI") {
      korvex::util::logutil::Println("KX560", "endTx not found Txid=", p.Txid,
                                     ",content=", p.Host + p.Uri, ",elapsed=", p.Elapsed);
    }
    return;
  }
  // Both times come from packs, so the difference does not depend on the agent's clock. It must be
  // taken before StartTime is rewritten below.
  ctx->Elapsed = static_cast<int32_t>(internal::Sub64(p.Time, ctx->StartTime));
  if (ctx->IsStaticContents) {
    CloseTraceContext(std::move(ctx));
    return;
  }
  ctx->EndCpu = p.Cpu;
  ctx->EndMalloc = p.Mem;
  // Moves the transaction onto the agent's clock while keeping its length: start 1000 and end 1250
  // give Elapsed 250, and with Now() at 9000 StartTime becomes 8750.
  ctx->EndTime = korvex::baselib::util::dateutil::Now();
  ctx->StartTime = ctx->EndTime - ctx->Elapsed;
  // CopyCaller does not set this field, and SetEndFields reads it from the context.
  ctx->McallerStepId = p.McallerStepId;
  CopyCaller(p, *ctx);
  // The prepared map is taken over whole only when the context has no fields yet; otherwise it
  // would wipe out those set during the transaction, so the end fields are added one by one.
  if (endFields != nullptr && ctx->Fields == nullptr) {
    ctx->Fields = std::move(endFields);  // made ahead from this pack
  } else {
    SetEndFields(p, *ctx, conf);
  }

  korvex::baselib::lang::service::TxRecord r;
  // Figures only: unlike FillTxRecord, this neither creates nor attaches the extra fields. It has
  // to follow CopyCaller, whose caller ids and status go into the record.
  internal::FillTxFigures(*ctx, r);
  Meter(*ctx, r);
  if (conf.AppContextEnabled) {
    korvex::agent::appctx::GetIntanceAppCtxStatCollector().EndTx(ctx->AppCtx, r);
  }
  // Comes last because ctx is given away here, and the metering above still reads it.
  PutProfileQueue(std::move(ctx));
}

void startEndTx(udp::UdpTxStartEndPack& p, const Config& conf) {
  if (conf.ConfPHP.TraceDaemonEnabled && conf.ConfPHP.TraceDaemonUrls.contains(p.Uri)) return;
  if (!conf.ConfPHP.TraceCLIEnabled && p.Host == "CLI") return;
  meter::GetInstanceMeterService().AddArrival();
  // Static content counts as an arrival but gets no context.
  if (p.IsStatic) return;
  auto ctx = NewTraceContext();
  if (!OpenRequest(p, p, *ctx, conf, true)) {
    CloseTraceContext(std::move(ctx));
    return;
  }
  // p.IsStatic was false, so the flag can only come from the ignore rules NameService applied to
  // the final name.
  if (ctx->IsStaticContents) {
    CloseTraceContext(std::move(ctx));
    return;
  }
  ctx->Elapsed = p.Elapsed;
  // With both ends equal, FillTxFigures works out a difference of 0, which is why CpuTime and
  // Malloc are set again after it. A Cpu of 40 gives 40 - 40 = 0 first and then 40.
  ctx->StartCpu = ctx->EndCpu = p.Cpu;
  ctx->StartMalloc = ctx->EndMalloc = p.Mem;
  ctx->EndTime = korvex::baselib::util::dateutil::Now();
  ctx->StartTime = ctx->EndTime - ctx->Elapsed;
  CopyCaller(p, *ctx);

  korvex::baselib::lang::service::TxRecord r;
  internal::FillTxFigures(*ctx, r);
  // One pack holds the whole transaction: its figures are totals, not differences.
  r.CpuTime = ctx->EndCpu < 0 ? -1 : static_cast<int32_t>(ctx->EndCpu);
  r.Malloc = ctx->EndMalloc < 0 ? -1 : ctx->EndMalloc;
  Meter(*ctx, r);
  if (conf.ConfStat.TxStatusMeterEnabled)
    meter::GetInstanceMeterStatus().Add(ctx->Status, ctx->Elapsed);
  if (conf.ConfStat.StatTxStatusEnabled) {
    korvex::agent::stat::GetInstanceStatTranxStatus().Add(ctx->Status, ctx->ServiceHash,
                                                          ctx->Elapsed, ctx->Error);
  }
  PutProfileQueue(std::move(ctx));
}

}  // namespace

namespace internal {

// [protocol "://"] host [":" port] path ["?" query].
std::string RefererText(const urlutil::URL& u) {
  std::string t;
  if (!u.Protocol.empty()) t += u.Protocol + "://";
  t += u.Host;
  if (!u.RawPort.empty()) t += ":" + u.RawPort;
  t += u.Path;
  if (!u.RawQuery.empty()) t += "?" + u.RawQuery;
  return t;
}

// Builds ctx.ServiceName step by step: the path, perhaps normalized, then the host in front, then
// the query string behind. Returns true when the HTTP method is ignored. ctx.ServiceURL must not
// be null.
bool NameService(TraceContext& ctx, std::string_view method, const Config& conf, NameMode mode) {
  data::PackSink& sink = TraceSink();
  const bool startEnd = mode == NameMode::kStartEnd;
  const urlutil::URL& url = *ctx.ServiceURL;
  const std::string& path = url.Path;
  const int32_t pathHash = HashStr(path);

  // Built in place: a pooled context's name keeps its room from one transaction to the next.
  std::string& name = ctx.ServiceName;
  if (conf.TraceNormalizeEnabled) {
    GetInstanceServiceURLPatternDetector().NormalizeInto(path, name);
  } else {
    name.assign(path);
  }
  // Most paths are their own name: compared, not hashed again.
  int32_t hash = name == path ? pathHash : HashStr(name);
  if (!startEnd && conf.AppContextEnabled && !name.empty()) {
    ctx.AppCtx = korvex::agent::appctx::GetContextPath(pathHash, path);
  }
  // This name is sent under its own hash even if the host or query string changes it later; the
  // final name is then sent again under the final hash.
  sink.SendHashText(pack::TEXT_SERVICE, hash, name);
  // Differing hashes mean normalization changed the path, so the original is kept beside the name.
  // A start-end pack records it as a step regardless of StepOriginUrlEnabled.
  if (hash != pathHash) {
    ctx.OriginURL = path;
    if (startEnd || conf.StepOriginUrlEnabled) {
      addMessage(ctx, 0, 0, "OriginURL", "", path, 0, false);
    }
  }
  const bool ignored = IgnoredMethod(method, conf);
  if (ignored) {
    // Under kApi an ignored method does not stop the naming: the context is marked static, gets
    // its full name and host, and true is returned at the end.
    if (mode != NameMode::kApi) {
      name.clear();  // the context is let go unnamed
      return true;
    }
    ctx.IsStaticContents = true;
  }

  const std::string hostPort = startEnd ? url.Host : url.HostPort();
  // The query list matches the name before the host goes in front.
  std::string named;
  if (conf.QueryStringEnabled) named = name;
  bool renamed = false;
  if (conf.ProfileHttpHostEnabled && !url.Host.empty()) {
    const bool slashed = startEnd ? path.starts_with('/') : name.starts_with('/');
    PrefixHost(name, hostPort, slashed);
    renamed = true;
  }
  if (conf.QueryStringEnabled) {
    const std::string q = MatchQueryString(named, url, conf.QueryStringUrls, conf.QueryStringKeys);
    if (!q.empty()) {
      name += '?';
      name += q;
      renamed = true;
    }
  }
  // Hashed again only after a change. The ignore rules below therefore see the final name, such as
  // "/h:8/a?id=3", with the hash that belongs to it.
  if (renamed) hash = HashStr(name);
  if (!ctx.IsStaticContents) ctx.IsStaticContents = conf.IsIgnoreTrace(hash, name);

  ctx.HttpHost = hostPort;
  ctx.HttpHostHash = HashStr(ctx.HttpHost);
  ctx.HttpMethod = Upper(method);
  sink.SendHashText(pack::TEXT_HTTP_DOMAIN, ctx.HttpHostHash, ctx.HttpHost);
  ctx.ServiceHash = hash;
  if (renamed) sink.SendHashText(pack::TEXT_SERVICE, hash, ctx.ServiceName);
  return ignored;
}

// Reads up to three comma-separated hexa32 numbers: pcode, okind, oid. Parts that are absent leave
// their fields as they were, and anything after the third is ignored.
void SplitPoidKey(std::string_view key, TraceContext& ctx) {
  namespace hexa32 = korvex::baselib::util::hexa32;
  int part = 0;
  while (part < 3) {
    const size_t comma = key.find(',');
    const std::string_view item = Trim(key.substr(0, comma));
    // An empty part is skipped only at the end of the key. In "a,,b" the middle part is still
    // followed by a comma, so McallerOkind is overwritten; in "a,b," McallerOid is left alone.
    if (!item.empty() || comma != std::string_view::npos) {
      const int64_t v = hexa32::ToLong32(item);
      switch (part) {
        case 0:
          ctx.McallerPcode = v;
          break;
        case 1:
          ctx.McallerOkind = static_cast<int32_t>(v);
          break;
        default:
          ctx.McallerOid = static_cast<int32_t>(v);
      }
    }
    ++part;
    if (comma == std::string_view::npos) break;
    key.remove_prefix(comma + 1);
  }
}

void FillTxRecord(TraceContext& c, korvex::baselib::lang::service::TxRecord& r) {
  FillTxFigures(c, r);
  // The record is guaranteed a map, and shares it with the context: a field added through one
  // shows in the other.
  if (!c.Fields) c.Fields = value::NewMapValue();
  r.Fields = c.Fields;
}

void FillTxFigures(const TraceContext& c, korvex::baselib::lang::service::TxRecord& r) {
  r.Txid = c.ProfileSeq;
  r.EndTime = c.EndTime;
  r.Elapsed = c.Elapsed;
  r.Service = c.ServiceHash;
  r.IpAddr = c.RemoteIp;
  r.WClientId = c.WClientId;
  r.UserAgent = c.UserAgent;
  r.Referer = c.Referer;
  r.OriginUrl = c.OriginURL;
  r.McallerPcode = c.McallerPcode;
  r.McallerOid = c.McallerOid;
  r.McallerOkind = c.McallerOkind;
  r.Mtid = c.Mtid;
  r.Mdepth = c.Mdepth;
  r.Mcaller = c.McallerTxid;
  r.McallerStepId = c.McallerStepId;
  r.Cipher = korvex::agent::secure::GetParamSecurity().KeyHash();
  // A negative end figure means there is no measurement and is passed on as -1 instead of a
  // difference. Otherwise StartCpu 30 and EndCpu 75 give 45.
  r.CpuTime = c.EndCpu < 0 ? -1 : static_cast<int32_t>(internal::Sub64(c.EndCpu, c.StartCpu));
  r.Malloc = c.EndMalloc < 0 ? -1 : internal::Sub64(c.EndMalloc, c.StartMalloc);
  r.SqlCount = c.SqlCount;
  r.SqlTime = c.SqlTime;
  r.SqlFetchCount = c.RsCount;
  r.SqlFetchTime = static_cast<int32_t>(c.RsTime);
  r.DbcTime = c.DbcTime;
  r.Error = c.Error;
  r.ErrorLevel = c.ErrorLevel;
  r.Domain = c.HttpHostHash;
  r.HttpcCount = c.HttpcCount;
  r.HttpcTime = c.HttpcTime;
  r.Status = c.Status;
  // A method that WebMethodName does not know becomes 0; an empty one leaves the record's field
  // untouched.
  if (!c.HttpMethod.empty()) {
    r.HttpMethod = korvex::baselib::lang::service::WebMethodName(c.HttpMethod).value_or(0);
  }
}

}  // namespace internal

std::string MatchQueryString(std::string_view name, const urlutil::URL& url,
                             std::span<const std::string> urls, std::span<const std::string> keys) {
  // With both lists empty the whole query string is kept. With keys but no urls nothing can match
  // below, so the result is empty.
  if (urls.empty() && keys.empty()) return url.RawQuery;
  const bool matched = std::any_of(urls.begin(), urls.end(), [&](const std::string& u) {
    const std::string_view e = Trim(u);
    return EqualFold(e, name) || EqualFold(e, url.Path);
  });
  if (!matched) return {};
  if (keys.empty()) return url.RawQuery;
  const auto params = url.ParseQuery();
  std::string out;
  // The output follows the order of keys, not of the query, and repeated parameters lose their
  // values: keys id and tag on "tag=x&id=3&tag=y" give "id=3&tag=ARRAY". Keys missing from the
  // query are left out.
  for (const std::string& key : keys) {
    const auto it = params.find(key);
    if (it == params.end()) continue;
    if (!out.empty()) out += '&';
    out += key;
    if (it->second.size() > 1) {
      out += "=ARRAY";
    } else {
      out += '=';
      if (!it->second.empty()) out += it->second.front();
    }
  }
  return out;
}

void TxPut(udp::UdpPack& p) { TxPut(p, nullptr); }

void TxPut(udp::UdpPack& p, std::shared_ptr<value::MapValue> endFields) {
  const auto conf = korvex::agent::config::GetConfig();
  TxPut(p, *conf, std::move(endFields));
}

namespace {

// A DispatchHold lives on this thread, and the dispatch lock it keeps between TxPut calls.
thread_local bool holding = false;
// Owns nothing until the first TxPut under a hold. A mutex must be unlocked by the thread that
// locked it, hence one per thread.
thread_local std::unique_lock<std::mutex> held;

// The dispatch lock must be held by the calling thread. endFields matters to an end pack alone and
// is dropped for other types.
void Dispatch(udp::UdpPack& p, const Config& conf, std::shared_ptr<value::MapValue> endFields) {
  switch (p.GetPackType()) {
    case udp::TX_START:
      return startTx(internal::As<udp::UdpTxStartPack>(p), conf);
    case udp::TX_START_END:
      return startEndTx(internal::As<udp::UdpTxStartEndPack>(p), conf);
    case udp::TX_END:
      return endTx(internal::As<udp::UdpTxEndPack>(p), conf, std::move(endFields));
    default:
      return internal::BuildStep(p, conf);
  }
}

}  // namespace

void TxPut(udp::UdpPack& p, const Config& conf, std::shared_ptr<value::MapValue> endFields) {
  if (holding) {
    // The mutex is not re-entrant, so it is locked only if an earlier TxPut under this hold has
    // not done so already. It then stays locked after the return.
    if (!held.owns_lock()) held = std::unique_lock(TraceContextManager::CtxLock());
    Dispatch(p, conf, std::move(endFields));
    return;
  }
  std::lock_guard lock(TraceContextManager::CtxLock());
  Dispatch(p, conf, std::move(endFields));
}

// Does not lock yet; that waits for the first TxPut. Inside another hold on the same thread this
// one owns nothing, so its destructor leaves the lock to the outer hold.
DispatchHold::DispatchHold() {
  if (holding) return;
  holding = true;
  owner_ = true;
}

DispatchHold::~DispatchHold() {
  if (!owner_) return;
  Release();
  holding = false;
}

// Gives up the lock but not the hold: the next TxPut on this thread locks again. It acts on the
// thread's lock, so calling it on a nested hold also releases the outer one's.
void DispatchHold::Release() {
  if (held.owns_lock()) held.unlock();
}

// Touches no running context and so needs no dispatch lock. end must be a UdpTxEndPack.
std::shared_ptr<value::MapValue> MakeEndFields(udp::UdpPack& end, const Config& conf) {
  const auto& p = internal::As<udp::UdpTxEndPack>(end);
  std::shared_ptr<value::MapValue> fields = TraceContext::NewFields();
  EndFields(p, p.McallerTxid, p.McallerStepId, conf,
            [&](const std::string& key, std::shared_ptr<value::Value> v) {
              fields->Put(key, std::move(v));
            });
  return fields;
}

// Ends a transaction as if its own packs had arrived. Both TxPut calls lock for themselves, so the
// caller must not hold CtxLock() directly; a DispatchHold is fine. Without one, another thread may
// end the transaction between the two calls, and the end pack then finds no context.
void RemoveLostContext(int64_t txid) {
  const int64_t now = korvex::baselib::util::dateutil::SystemNow();
  udp::UdpTxMessagePack msg;
  msg.Time = now;
  msg.Txid = txid;
  msg.Hash = "Lost Connection";
  msg.Value = "0";
  // The message must go first, because the end pack takes the context out of the table and a later
  // step would have nothing to attach to.
  TxPut(msg);
  udp::UdpTxEndPack end;
  end.SetFlush(true);
  end.Time = now;
  end.Txid = txid;
  // No end figures are known here; -1 makes FillTxFigures report -1 instead of subtracting the
  // start values.
  end.Cpu = -1;
  end.Mem = -1;
  end.Process();
  TxPut(end);
}

}  // namespace korvex::agent::trace
