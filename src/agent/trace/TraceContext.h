#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>

#include "agent/config/Config.h"
#include "agent/stat/ErrorThrowable.h"
#include "agent/trace/IProfileCollector.h"
#include "baselib/lang/step/SqlStepX.h"
#include "baselib/lang/value/MapValue.h"
#include "baselib/lang/value/Value.h"
#include "baselib/util/urlutil/URL.h"

namespace korvex::agent::trace {

/// The figures of a trace context: plain values, all zero or false as made, so that a pooled
/// context is given them back in one assignment.
struct TraceContextFigures {
  int64_t Txid = 0;
  // Static content or an ignored URL: not measured at its end.
  bool IsStaticContents = false;
  int64_t ProfileSeq = 0;
  int32_t Pid = 0;
  int64_t ThreadId = 0;
  int64_t CallerPcode = 0;
  int32_t CallerOid = 0;
  int64_t CallerSeq = 0;
  int64_t StartCpu = 0;
  int64_t StartMalloc = 0;
  int64_t EndCpu = 0;  // -1 for a transaction ended as lost
  int64_t EndMalloc = 0;
  int64_t StartTime = 0;
  int64_t EndTime = 0;
  int32_t Elapsed = 0;
  int32_t Status = 0;
  int32_t ServiceHash = 0;
  int32_t RemoteIp = 0;
  // The next SQL or HTTP-call step carries the recorded error.
  bool ErrorStep = false;
  int64_t Error = 0;
  uint8_t ErrorLevel = 0;  // 10 business error, 20 error
  int32_t HttpHostHash = 0;
  int32_t SqlCount = 0;
  int32_t SqlTime = 0;
  int32_t DbcTime = 0;
  int32_t FetchCount = 0;
  int64_t FetchTime = 0;
  int32_t SqlInsert = 0;
  int32_t SqlUpdate = 0;
  int32_t SqlDelete = 0;
  int32_t SqlSelect = 0;
  int32_t SqlOthers = 0;
  int32_t PstmtHash = 0;
  int32_t ExecutedSqlhash = 0;
  int32_t ActiveSqlhash = 0;
  int32_t ActiveDbc = 0;
  uint8_t ActiveCrud = 0;
  int32_t HttpcCount = 0;
  int32_t HttpcTime = 0;
  int32_t ActiveHttpcHash = 0;
  int32_t HttpcPort = 0;
  int64_t WClientId = 0;
  int32_t UserAgent = 0;
  int32_t Referer = 0;
  int32_t UserTransaction = 0;
  bool DebugSqlCall = false;
  int32_t ProfileActive = 0;
  int32_t JdbcUpdated = 0;
  int32_t JdbcUpdateRecord = 0;
  int32_t JdbcIdenity = 0;
  int32_t JdbcCommit = 0;
  int32_t RsCount = 0;
  int64_t RsTime = 0;
  bool DBOpening = false;
  int64_t Mtid = 0;
  int32_t Mdepth = 0;
  int64_t Mcallee = 0;
  int64_t MStepId = 0;
  int64_t McallerTxid = 0;
  int64_t McallerPcode = 0;
  int32_t McallerUrlHash = 0;
  int32_t McallerOid = 0;
  int32_t McallerOkind = 0;
  int64_t McallerStepId = 0;
};

/// The fields of a trace context, all zero, false, empty or none as made. Every field that is not
/// a plain value sits here, and TraceContext::Clear empties each by name.
struct TraceContextFields : TraceContextFigures {
  // The texts, in the order of kContextTexts.
  std::string ThreadStack;
  std::string ServiceName;
  std::string HttpMethod;
  std::string HttpQuery;
  std::string HttpContentType;
  std::string HttpHost;
  std::string PstmtSql;
  std::string HttpcUrl;
  std::string HttpcHost;
  std::string UserAgentString;
  std::string Login;
  std::string McallerSpec;
  std::string McallerUrl;
  std::string McallerPoidKey;
  std::string OriginURL;
  std::string AppCtx;
  std::unique_ptr<IProfileCollector> Profile;
  // The context's own: Clear keeps it for the next transaction's URL.
  std::unique_ptr<korvex::baselib::util::urlutil::URL> ServiceURL;
  std::shared_ptr<korvex::baselib::util::urlutil::URL> RefererURL;
  std::shared_ptr<korvex::baselib::lang::step::SqlStepX> LastSqlStep;
  // Made with the first extra field.
  std::shared_ptr<korvex::baselib::lang::value::MapValue> Fields;
  // The error recorded last; none while the transaction has none.
  std::shared_ptr<const korvex::agent::stat::ErrorThrowable> Thr;
};

/// The texts of a context: a pooled context keeps their room from one transaction to the next.
inline constexpr std::string TraceContextFields::*kContextTexts[] = {
    &TraceContextFields::ThreadStack,     &TraceContextFields::ServiceName,
    &TraceContextFields::HttpMethod,      &TraceContextFields::HttpQuery,
    &TraceContextFields::HttpContentType, &TraceContextFields::HttpHost,
    &TraceContextFields::PstmtSql,        &TraceContextFields::HttpcUrl,
    &TraceContextFields::HttpcHost,       &TraceContextFields::UserAgentString,
    &TraceContextFields::Login,           &TraceContextFields::McallerSpec,
    &TraceContextFields::McallerUrl,      &TraceContextFields::McallerPoidKey,
    &TraceContextFields::OriginURL,       &TraceContextFields::AppCtx,
};

static_assert(std::is_trivially_copyable_v<TraceContextFigures>);
// A field added beside the texts and pointers must be emptied by TraceContext::Clear too.
static_assert(sizeof(TraceContextFields) ==
              sizeof(TraceContextFigures) + std::size(kContextTexts) * sizeof(std::string) +
                  sizeof(std::unique_ptr<IProfileCollector>) + sizeof(std::unique_ptr<int>) +
                  4 * sizeof(std::shared_ptr<void>));

/// The state of one running transaction. Changed by one thread at a time: while it runs, by the
/// dispatcher under the dispatch lock (CtxLock); once ended, by the profile worker that took it.
/// Hashes are name hashes; times are milliseconds. Never moved: its collector may point back at it.
class TraceContext final : public TraceContextFields {
 public:
  /// All zero, with a collector of the collecting mode configured now.
  TraceContext();
  TraceContext(const TraceContext&) = delete;
  TraceContext& operator=(const TraceContext&) = delete;

  /// Every field back to zero, false, empty or none, and a new collector of the mode configured
  /// now.
  void Clear();
  /// As Clear, with the collector's mode and limits from conf.
  void Clear(const korvex::agent::config::Config& conf);
  /// An empty extra-field map as SetExtraField makes it.
  static std::shared_ptr<korvex::baselib::lang::value::MapValue> NewFields();
  /// Stores the text under key in Fields, making the map first; a present key keeps its place.
  void SetExtraFieldString(const std::string& key, std::string text);
  /// The same with any value.
  void SetExtraField(const std::string& key,
                     std::shared_ptr<korvex::baselib::lang::value::Value> v);
  /// ServiceURL becomes a copy of url, made in the URL the context's transaction before had, so
  /// its strings' storage serves again.
  void SetServiceURL(const korvex::baselib::util::urlutil::URL& url);

 private:
  std::unique_ptr<korvex::baselib::util::urlutil::URL> spare_url_;  // kept by Clear
};

/// A context from the pool, cleared; a new one when the pool is empty. Once its last holder
/// lets it go, it is cleared and goes back to the pool, unless the pool is full.
std::shared_ptr<TraceContext> NewTraceContext();
/// Lets go of ctx (nothing for none): a pooled context goes back once no one else holds it.
void CloseTraceContext(std::shared_ptr<TraceContext> ctx);
/// Contexts waiting in the pool.
size_t PooledTraceContexts();

/// The most contexts the pool keeps for reuse.
inline constexpr size_t CTX_POOL_MAX = 1024;

/// Builds the agent's own caller key, the base-32 texts of its project code, object kind and
/// object id joined by ",", and keeps it for GetPOID.
void UpdatePOID();
/// The key UpdatePOID built last; empty before.
std::string GetPOID();

}  // namespace korvex::agent::trace
