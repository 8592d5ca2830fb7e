/*
 * Holds the agent's settings as plain values: one main record with smaller records embedded in it
 * by subject. A fill from the configuration file and the environment builds the record, and
 * readers get it as a shared pointer to const, so an old record lives on until its last holder
 * lets go. After a change of the file the reload thread runs the next fill. Settings that have to
 * agree are read through one such pointer, since asking again may return a later record. The
 * fields are stored independently and the types do not check one against another.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "baselib/lang/AppType.h"

namespace korvex::agent::config {

// A published record is never changed, so its sets need no lock of their own.
using IntSet = std::unordered_set<int32_t>;
using StringSet = std::unordered_set<std::string>;
using StringList = std::vector<std::string>;

// Each number and switch in these records has an initializer, so a default-constructed record
// reads as zeros and false, not as indeterminate memory. A new scalar field needs one too, as a
// plain "int32_t x;" in a local record would hold garbage until the fill reached it.
struct ConfStat {
  bool StatEnabled = false;
  bool StatZipEnabled = false;
  bool Stat1MEnabled = false;
  bool StatIpEnabled = false;
  bool StatIPURLEnabled = false;
  // The limit is not tied to its switch: the record can hold a switch that is on beside a count of
  // 0, or a count of 5000 beside a switch that is off. Code that looks at the number alone does
  // not notice that the feature is off.
  int32_t StatIPURLMaxCount = 0;
  bool StatDomainEnabled = false;
  int32_t StatDomainMaxCount = 0;
  bool StatMtraceEnabled = false;
  int32_t StatMtraceMaxCount = 0;
  bool StatLoginEnabled = false;
  int32_t StatLoginMaxCount = 0;
  bool StatRefererEnabled = false;
  int32_t StatRefererMaxCount = 0;
  int32_t StatRefererFormat = 0;
  int32_t StatTxMaxCount = 0;
  int32_t StatSqlMaxCount = 0;
  int32_t StatHttpcMaxCount = 0;
  int32_t StatErrorMaxCount = 0;
  int32_t StatUseragentMaxCount = 0;
  bool TxStatusMeterEnabled = false;
  bool StatTxStatusEnabled = false;
  int32_t StatTxStatusMaxCount = 0;
  bool TxGatewayMeterEnabled = false;
  bool StatTxGatewayEnabled = false;
  int32_t StatTxGatewayMaxCount = 0;
};

struct ConfPHP {
  bool ExtErrorEnabled = false;
  bool ExtExceptionEnabled = false;
  bool ProfileMethodEnabled = false;
  bool ProfileMethodStackEnabled = false;
  int32_t ProfileMethodTime = 0;
  bool ProfileInternalMethodEnabled = false;
  bool ProfileInternalMethodParamEnabled = false;
  int32_t ProfileInternalMethodTime = 0;
  bool ProfileCompileFileEnabled = false;
  int32_t ProfileCompileFileBasetime = 0;
  bool ProfileSessionEnabled = false;
  bool TraceDaemonEnabled = false;
  // Lookup in a StringSet compares whole strings byte for byte: with "/job" in the set, "/job/"
  // and "/Job" are not found. Duplicates collapse into one entry, and the order of a walk over the
  // set is unspecified, so nothing may depend on it.
  StringSet TraceDaemonUrls;
  bool TraceCLIEnabled = false;
  // From here down to the Odbc fields each of eleven client libraries has the same three switches:
  // return, error info and ignore empty. They are separate bools, so one library can have error
  // info on with return off, and a switch set for Mysql does nothing to the Mysqli field.
  bool ProfileCurlReturnEnabled = false;
  bool ProfileCurlErrorInfoEnabled = false;
  bool ProfileCurlErrorIgnoreEmpty = false;
  bool ProfileMysqlReturnEnabled = false;
  bool ProfileMysqlErrorInfoEnabled = false;
  bool ProfileMysqlErrorIgnoreEmpty = false;
  bool ProfileMysqliReturnEnabled = false;
  bool ProfileMysqliErrorInfoEnabled = false;
  bool ProfileMysqliErrorIgnoreEmpty = false;
  bool ProfilePDOReturnEnabled = false;
  bool ProfilePDOErrorInfoEnabled = false;
  bool ProfilePDOErrorIgnoreEmpty = false;
  bool ProfilePgsqlReturnEnabled = false;
  bool ProfilePgsqlErrorInfoEnabled = false;
  bool ProfilePgsqlErrorIgnoreEmpty = false;
  bool ProfileOci8ReturnEnabled = false;
  bool ProfileOci8ErrorInfoEnabled = false;
  bool ProfileOci8ErrorIgnoreEmpty = false;
  bool ProfileMssqlReturnEnabled = false;
  bool ProfileMssqlErrorInfoEnabled = false;
  bool ProfileMssqlErrorIgnoreEmpty = false;
  bool ProfileSqlsrvReturnEnabled = false;
  bool ProfileSqlsrvErrorInfoEnabled = false;
  bool ProfileSqlsrvErrorIgnoreEmpty = false;
  bool ProfileRedisReturnEnabled = false;
  bool ProfileRedisErrorInfoEnabled = false;
  bool ProfileRedisErrorIgnoreEmpty = false;
  bool ProfileCubridReturnEnabled = false;
  bool ProfileCubridErrorInfoEnabled = false;
  bool ProfileCubridErrorIgnoreEmpty = false;
  bool ProfileOdbcReturnEnabled = false;
  bool ProfileOdbcErrorInfoEnabled = false;
  bool ProfileOdbcErrorIgnoreEmpty = false;
  bool ProfileFileEnabled = false;
  bool ProfileFileReturnEnabled = false;
  bool ProfileFileWriteEnabled = false;
  bool ProfileFileWriteReturnEnabled = false;
  // Writing and reading have their own repeat check, return and enable switches, beside the
  // ProfileFileEnabled pair above. The record does not derive one from another, so turning
  // ProfileFileEnabled off leaves these at whatever they were filled with.
  bool ProfileFileWriteRepeatCheckEnabled = false;
  bool ProfileFileReadEnabled = false;
  bool ProfileFileReadReturnEnabled = false;
  bool ProfileFileReadRepeatCheckEnabled = false;
  bool ExtTraceEnabled = false;
  bool ExtProfileEnabled = false;
  bool ExtProfileSqlEnabled = false;
  bool ExtProfileHttpcEnabled = false;
  bool ExtProfileSocketEnabled = false;
  bool ExtActiveStackRespTimeEnabled = false;
  bool ExtActvieStackClockEnabled = false;
  bool ExtActiveStackShmTimeEnabled = false;
  int32_t ExtActiveStackShmTimeInterval = 0;
  bool ExtActiveStackExternalEnabled = false;
  bool ExtActiveStackInternalEnabled = false;
  int32_t ExtActiveStackStartRespTime = 0;
  int32_t ExtActiveStackInterval = 0;
  int32_t ExtActiveStackMaxCount = 0;
};

struct ConfLogSink {
  // A StringList keeps the order of the fill and any duplicates, unlike the sets: a file named
  // twice is in the list twice, and a loop over the list meets it twice.
  StringList LogSinkFiles;
  int32_t LogSinkInterval = 0;
  // 64 bits wide, while LogSinkInterval above has 32. Scaling a 32-bit field by an int is done in
  // 32 bits: 2,147,484 * 1000 is 2,147,484,000, past the limit of 2,147,483,647, and signed
  // overflow is undefined. Widen to int64_t before multiplying, not after.
  int64_t WatchLogCheckInterval = 0;
  int32_t WatchLogReadCount = 0;
  int32_t WatchLogSendCount = 0;
  int32_t WatchLogBufferSize = 0;
  int32_t WatchLogLineSize = 0;
  bool LogSinkEnabled = false;
  bool WatchLogEnabled = false;
  int32_t LogSinkQueueSize = 0;
  int32_t LogSinkLineSize = 0;
  bool DebugLogSinkEnabled = false;
  int32_t DebugLogSinkLineLimit = 0;
  bool LogSinkZipEnabled = false;
  int32_t MaxBufferSize = 0;
  int32_t MaxWaitTime = 0;
  int32_t LogSinkZipMinSize = 0;
  bool DebugLogSinkZipEnabled = false;
  std::string LogSinkZipLibpath;
  std::string TxIdTag;
  std::string AppLogCategory;
  std::string AppLogPattern;
  int32_t LogSendThreshold = 0;
  int64_t LogSinkStopInterval = 0;
};

struct ConfFailover {
  // Read for the files that set it: every frame a lost connection did not deliver is sent again
  // on the next one, once, whatever it says.
  bool NetFailoverRetrySendDataEnabled = false;
  bool DebugTcpFailoverEnabled = false;
};

// The close-connection hook lives beside the record (agent/config.SetDebugCloseTcpFunc): a
// published record holds values only.
struct ConfDebugTest {
  int32_t DebugCloseTcp = 0;
};

struct ConfGo {
  bool GoSqlProfileEnabled = false;
  bool GoCounterEnabled = false;
  int32_t GoCounterInterval = 0;
};

struct ConfGoGrpc {
  bool GoGrpcProfileEnabled = false;
  bool GoGrpcProfileStreamClientEnabled = false;
  bool GoGrpcProfileStreamServerEnabled = false;
  // A list, not a set, so finding a method in it is a walk from the front whose cost grows with
  // the number of entries.
  StringList GoGrpcProfileIgnoreMethod;
  StringList GoGrpcProfileStreamMethod;
  bool GoGrpcProfileStreamIdentify = false;
};

struct ConfProfile {
  bool ProfileMissingTxidEnabled = false;
  int64_t ProfileMissingTxidMaxTime = 0;
  int64_t ProfileMissingTxidInterval = 0;
  bool ProfileMissingTxidLogEnabled = false;
  bool DebugProfileMissingTxidEnabled = false;
};

struct ConfFowarder {
  bool FowarderEnabled = false;
  std::string NetIPCHost;
  // A signed 32-bit field can hold numbers that are no port, such as -1 or 70000. Converting to
  // the 16 bits of a socket address keeps the remainder modulo 65536, so 70000 would turn into
  // 4464; a range check has to come before that conversion.
  int32_t NetIPCPort = 0;
  bool DebugFowarderEnalbed = false;
};

struct ConfTrace {
  bool TraceZipEnabled = false;
  int64_t TraceZipQueueSize = 0;
  int64_t TraceZipMaxWaitTime = 0;
  int64_t TraceZipMaxWait2Time = 0;
  int64_t TraceZipMaxBufferSize = 0;
  int64_t TraceZipMinSize = 0;
  int64_t TraceTxSplitQueueSize = 0;
  // These step limits are int64_t, while the ProfileStep fields of the main record are int32_t.
  // std::min or std::max over one of each does not compile without naming the type, and braces
  // refuse the narrowing from 64 to 32 bits.
  int64_t TraceStepNormalCount = 0;
  int64_t TraceStepHeavyCount = 0;
  int64_t TraceStepMaxCount = 0;
  int64_t TraceStepHeavyTime = 0;
  bool DebugTraceZipEnabled = false;
  int64_t DebugTraceZipInterval = 0;
  bool CircularProfileEnabled = false;
  bool LargeProfileEnabled = false;
  bool SplitProfileEnabled = false;
  // A plain int, not an enumeration, so the type admits any number and the compiler cannot warn of
  // an unhandled mode. A switch over it needs a default branch.
  int InternalTraceCollectingMode = 0;
  bool TxTextTxnameEnabled = false;
  bool TxTextErrorEnabled = false;
  int64_t TxTextErrorLength = 0;
  bool TraceStatusErrorEnable = false;
  // An entry stands for a single number, not a range or class: with 404 in the set, 403 and 405
  // are still not in it.
  IntSet StatusIgnore;
};

struct ConfOtel {
  bool OtelGrpcServerEnabled = false;
  int32_t OtelGrpcServerPort = 0;
  std::string OtelGrpcServerAddress;
  bool OtelGrpcServerGzipEnabled = false;
  bool OtelTraceServerEnabled = false;
  bool OtelMetricServerEnabled = false;
  bool OtelLogServerEnabled = false;
  int32_t OtelTraceQueueSize = 0;
  int32_t OtelMetricQueueSize = 0;
  int32_t OtelLogQueueSize = 0;
  int32_t OtelSpanCollectorMax = 0;
  // As an int32_t this tops out at 2,147,483,647, one byte short of 2 GiB. A running total
  // compared with it is better kept in 64 bits, as adding to a 32-bit total near that limit would
  // overflow before the comparison is made.
  int32_t OtelQueueMaxBytes = 0;
  // The key lists keep the order in which they were filled. Code that stops at the first key
  // present in a span therefore lets an earlier key win: with the list {"a", "b"} and a span
  // holding both, the value of "a" is taken. Sorting a list, or turning it into a set, would lose
  // that order.
  StringList OtelAttrDBConKeys;
  StringList OtelAttrSqlKeys;
  StringList OtelAttrHttpcKeys;
  StringList OtelAttrHttpcPortKeys;
  StringList OtelAttrTxUrlKeys;
  StringList OtelAttrTxPathKeys;
  StringList OtelAttrTxHostKeys;
  StringList OtelAttrTxMethodKeys;
  StringList OtelAttrTxStatusKeys;
  StringList OtelAttrTxUAKeys;
  StringList OtelAttrTxCIPKeys;
  StringList OtelAttrTxRfKeys;
  StringList OtelAttrErrorKeys;
  StringList OtelEventsErrorKeys;
  StringList OtelEventsErrorMessageKeys;
  StringList OtelEventsErrorStackKeys;
  StringList OtelEventsErrorEscKeys;
  bool OtelTxPathSetByNameEnabled = false;
  bool OtelTxRootSpanEnabled = false;
  bool OtelTxProcessServerSpanInOrderEnabled = false;
  bool OtelMtraceStepIDByTraceEnabled = false;
  bool OtelVirtualHttpcEnabled = false;
  std::string OtelVirtualHttpcName;
  bool OtelReplaceTxRespTimeEnabled = false;
  StringList OtelAttrReplaceTxRespTimeKeys;
  bool OtelGatewayEnabled = false;
  StringList OtelAttrTxGWTimeKeys;
  StringList OtelAttrTxAPITimeKeys;
  bool OtelF2OEnabled = false;
  bool OtelMetricZemtraEnabled = false;
  int32_t OtelAttrToMessageMaxLength = 0;
  int32_t OtelAttrValueMaxLength = 0;
  bool OtelPrintSpanIDToNameEnabled = false;
  bool DebugOtelGrpcServerEnabled = false;
  bool DebugOtelRequestLogEnabled = false;
  int32_t DebugOtelRequestLogInterval = 0;
};

struct ConfOSS {
  bool OSSEnabled = false;
  int64_t OSSReadConfigFileMax = 0;
  bool OSSLogEnabled = false;
  // The log group and the Sbom group below hold the same six strings: process, config, a path for
  // each, and two commands. The names differ only in the prefix, so a line copied from one group
  // to the other compiles even when the prefix was not changed.
  std::string OSSLogProcess;
  std::string OSSLogProcessPath;
  std::string OSSLogConfig;
  std::string OSSLogConfigPath;
  std::string OSSLogCommandRestart;
  std::string OSSLogCommandInfo;
  bool OSSSbomEnabled = false;
  std::string OSSSbomProcess;
  std::string OSSSbomProcessPath;
  std::string OSSSbomConfig;
  std::string OSSSbomConfigPath;
  std::string OSSSbomCommandRestart;
  std::string OSSSbomCommandInfo;
};

// One complete fill of the configuration. Published records are immutable: a reload builds a new
// one and swaps it in, so a reader holding a snapshot sees one consistent fill.
struct Config {
  // The project code and object id are the security master's; they are not kept here.
  int32_t OKIND = 0;
  std::string OKIND_NAME;
  int32_t ONODE = 0;
  std::string ONODE_NAME;
  // The test fixture clears KORVEX_USE_ENV_FIRST and the other variables it lists before each test
  // and restores them afterwards, so the environment of the machine does not colour the record
  // under test. A new variable read by the fill belongs in that list as well.
  bool UseEnvFirst = false;

  std::string License;
  std::string AccessKey;
  // Several hosts may be listed, but the record has one port field beside them, not one for each
  // host.
  StringList KorvexHost;
  int32_t KorvexPort = 0;
  std::string ObjectName;
  std::string Oname;
  bool AutoOnameEnabled = false;
  std::string AutoOnamePrefix;
  int32_t AutoOnameReset = 0;
  int32_t KorvexNameReset = 0;

  // The place of the configuration file follows the application type. When something wakes the
  // reload thread, it compares the current path with the watched one, and if they differ it moves
  // its watches and reloads. The member has the name of its type, so the type is written with its
  // namespace.
  baselib::lang::AppType AppType = 0;
  std::string AppName;
  std::string AppProcessName;

  bool Shutdown = false;
  bool ExitWithParentProcessEnabled = false;
  bool Enabled = false;
  bool TransactionEnabled = false;
  bool CounterEnabled = false;
  bool RealtimeUserEnabled = false;
  bool TagCounterEnabled = false;
  bool ActiveStackEnabled = false;

  // uint8_t is a character type in practice: streaming it prints a character, so 49 comes out as
  // "1". Convert it to int before logging it. Values above 255 do not fit, and 256 would be stored
  // as 0.
  uint8_t CounterVersion = 0;
  int32_t CounterTimeout = 0;
  int32_t CountInterval = 0;
  bool CounterLogEnabled = false;
  // Public like the rest of the struct, in spite of the trailing underscore. CounterEnabled does
  // not mask these thirteen switches: it can be false while one of them is true, so a reader that
  // needs both conditions tests both.
  bool CounterEnabledTranx_ = false;
  bool CounterEnabledAct_ = false;
  bool CounterEnabledUser_ = false;
  bool CounterEnabledHttpc_ = false;
  bool CounterEnabledSql_ = false;
  bool CounterEnabledAgentInfo_ = false;
  bool CounterEnabledHeap_ = false;
  bool CounterEnabledProc_ = false;
  bool CounterEnabledPackVer_ = false;
  bool CounterEnabledSysPerfKube_ = false;
  bool CounterEnabledSysPerf_ = false;
  bool CounterEnabledActiveStats_ = false;
  bool CounterEnabledDBPool_ = false;
  bool CounterProcfdEnabled = false;
  bool CounterNetstatEnabled = false;
  int32_t TagCountInterval = 0;
  int32_t ActiveStackSecond = 0;
  int32_t ActiveStackCount = 0;
  bool ActiveStatEnabled = false;
  bool ActiveStatLogEnabled = false;
  // The type carries the unit here, unlike the integer intervals around it. The {0} matters, since
  // a duration declared without an initializer holds an indeterminate count, and "= 0" would not
  // compile because the conversion from a bare number is explicit.
  std::chrono::milliseconds ActiveStatsResetDuration{0};
  int32_t ActiveStatResetInterval = 0;
  int32_t ActiveStatResetIntervalByActiveTxCount = 0;
  int32_t ActiveStatResetRateByActiveTxCount = 0;
  bool PerfCounterEnabled = false;
  int32_t PerformanceCounterInterval = 0;
  std::string PerfCounterJsonPath;
  bool ServerProcessFDCheck = false;
  float CorrectionFactorCpu = 0;
  float CorrectionFactorPCpu = 0;
  bool WmiEnabled = false;
  bool NativeAPIEnabled = false;
  bool ProcessFallback = false;
  bool NvidiasmiEnabled = false;
  bool ShmEnabled = false;
  int64_t ShmKey = 0;
  // The group (name or number) that shares the PHP block and semaphore; empty: none.
  std::string ShmGroup;
  bool ShmSendMetricsEnabled = false;
  bool ShmTxCounterEnabled = false;
  std::string MasterAgentHost;
  // The one port kept in 16 bits, so an out-of-range number is already lost once stored: 65536
  // would arrive as 0. A check has to look at the wider value before it is assigned.
  uint16_t MasterAgentPort = 0;
  bool TelegrafEnabled = false;
  std::string TelegrafPrefix;
  int32_t TelegrafMaxSize = 0;
  int32_t TelegrafTcpPort = 0;
  int32_t TelegrafTcpSoTimeout = 0;

  bool QueueLogEnabled = false;
  bool QueueYieldEnabled = false;
  bool QueueTcpEnabled = false;
  int32_t QueueTcpSenderThreadCount = 0;
  bool QueueUdpEnabled = false;
  int32_t QueueUdpSize = 0;
  int32_t QueueUdpOverflowedSize = 0;
  int32_t QueueUdpReadThreadCount = 0;
  int32_t QueueUdpProcessThreadCount = 0;
  bool QueueProfileEnabled = false;
  int32_t QueueProfileSize = 0;
  int32_t QueueProfileProcessThreadCount = 0;
  bool QueueTextEnabled = false;
  int32_t QueueTextSize = 0;
  int32_t QueueTextProcessThreadCount = 0;
  bool QueueControlEnabled = false;
  int32_t QueueControlSize = 0;
  int32_t QueueControlProcessThreadCount = 0;

  int32_t CypherLevel = 0;
  int32_t EncryptLevel = 0;
  int32_t TcpSoTimeout = 0;
  int32_t TcpSoSendTimeout = 0;
  int32_t TcpConnectionTimeout = 0;
  int32_t AutoOnameSoTimeout = 0;
  int32_t NetSendMaxBytes = 0;
  int32_t NetSendBufferSize = 0;
  int32_t NetWriteBufferSize = 0;
  // The two queues have sizes of their own but draw on one byte budget: with a budget of 1000
  // bytes, 600 bytes waiting in the first queue leave 400 for the second, whatever its size here.
  int32_t NetSendQueue1Size = 0;
  int32_t NetSendQueue2Size = 0;
  // Both send queues together hold at most this many bytes of packs.
  int32_t NetSendQueueMaxBytes = 0;
  bool NetWriteLockEnabled = false;
  int64_t TimeSyncIntervalMs = 0;
  std::string NetUdpHost;
  int32_t NetUdpPort = 0;
  int32_t NetUdpReadBytes = 0;
  bool UdpFlushStart = false;
  bool UdpFlushEnd = false;
  bool UdpFlushError = false;
  bool UdpProfileBaseTimeEnabled = false;
  int32_t UdpProfileBaseTime = 0;
  bool UdpTraceIgnoreTimeEnabled = false;
  int32_t UdpTraceIgnoreTime = 0;
  bool UnixSocketEnabled = false;
  std::string UnixSocket;

  // Taken from the environment, not from keys.
  std::string PodName;
  std::string EnvOKind;
  bool KorvexMicroEnabled = false;

  int32_t TxMaxCount = 0;
  int32_t TxDefaultCapacity = 0;
  float TxDefaultLoadFactor = 0;
  bool ProfileHttpHeaderEnabled = false;
  std::string ProfileHttpHeaderUrlPrefix;
  // The set is case-sensitive while HTTP header names are not: "Cookie" and "cookie" are two
  // different entries. The fill and the lookup have to agree on one spelling, or a listed header
  // is missed.
  StringSet ProfileHttpHeaderIgnoreKeys;
  bool ProfileHttpParameterEnabled = false;
  std::string ProfileHttpParameterUrlPrefix;
  bool ProfileConnectionOpenEnabled = false;
  bool ProfileDbcClose = false;
  int32_t ProfileStepNormalCount = 0;
  int32_t ProfileStepHeavyCount = 0;
  int32_t ProfileStepMaxCount = 0;
  int32_t ProfileStepHeavyTime = 0;
  int32_t ProfileBasetime = 0;
  bool TraceSqlNormalizeEnabled = false;
  bool ProfileSqlParamEnabled = false;
  bool ProfileSqlResourceEnabled = false;
  bool ProfileSqlCommentEnabled = false;
  bool ProfileMethodResourceEnabled = false;
  bool ProfileHttpcResourceEnabled = false;
  // A 32-bit hash has 4,294,967,296 values and there are far more texts, so two texts can share
  // one. An equal hash is a hint; comparing with the text kept below settles it.
  int32_t ProfilePositionSqlHash = 0;
  int32_t ProfilePositionHttpcHash = 0;
  int32_t ProfilePositionMethodHash = 0;
  std::string ProfilePositionSql;
  std::string ProfilePositionHttpc;
  std::string ProfilePositionMethod;
  int32_t ProfilePositionDepth = 0;
  int32_t ProfileErrorSqlFetchMax = 0;
  int32_t ProfileErrorSqlTimeMax = 0;
  bool ProfileHttpHostEnabled = false;
  bool TraceUserEnabled = false;
  bool TraceUserUsingIp = false;
  int TraceUserUsingType = 0;
  std::string TraceUserHeaderTicket;
  bool TraceUserHeaderTicketEnabled = false;
  bool TraceUserSetCookie = false;
  int32_t TraceUserCookieLimit = 0;
  StringList TraceUserCookieKeys;
  bool TraceHttpClientIpHeaderKeyEnabled = false;
  std::string TraceHttpClientIpHeaderKey;
  bool TraceAutoTransactionEnabled = false;
  bool TraceAutoTransactionBackstackEnabled = false;
  bool TraceBackgroundSocketEnabled = false;
  std::string TraceTransactionNameHeaderKey;
  std::string TraceTransactionNameKey;
  int32_t TraceErrorCallstackDepth = 0;
  int32_t TraceActiveCallstackDepth = 0;
  int64_t TraceActiveTransactionSlowTime = 0;
  int64_t TraceActiveTransactionVerySlowTime = 0;
  int64_t TraceActiveTransactionLostTime = 0;
  bool TraceDbcLeakEnabled = false;
  bool TraceDbcLeakFullstackEnabled = false;
  int32_t TraceGtxRate = 0;
  std::string TraceGtxCallerKey;
  // One string, not a list, so splitting it into entries is left to the code that uses it.
  std::string WebStaticContentExtensions;
  bool TraceNormalizeEnabled = false;
  std::string TraceNormalizeUrls;
  bool TraceAutoNormalizeEnabled = false;
  bool StepOriginUrlEnabled = false;
  bool TraceHttpcNormalizeEnabled = false;
  std::string TraceHttpcNormalizeUrls;
  bool TraceUserAgentEnabled = false;
  bool TraceRefererEnabled = false;
  int64_t RealtimeUserThinktimeMax = 0;
  bool QueryStringEnabled = false;
  StringList QueryStringUrls;
  StringList QueryStringKeys;
  bool ErrorSnapEnabled = false;
  // The class names' hashes are the quick test; the names settle it, as two names may share one.
  IntSet BizExceptions;
  // Has to be filled from the same list as the hashes above. A name whose hash is absent there
  // fails the quick test and is not looked up here; a hash without its name here passes the quick
  // test and then fails.
  StringSet BizExceptionNames;
  bool EnableBizExceptions_ = false;
  IntSet IgnoreExceptions;
  // A class may stand both here and among the BizExceptionNames, as the record does not keep the
  // two apart. Which treatment wins then depends on which list a reader tests first.
  StringSet IgnoreExceptionNames;
  bool EnableIgnoreExceptions_ = false;
  // As the exception lists: the URLs' hashes are the quick test, the URLs settle it.
  IntSet TraceIgnoreUrlSet;
  // Suppose "/a" is listed and "/b" happens to have the same hash, 77. A request for "/b" passes
  // the hash test but is not found here, so it is still traced. The hash given to IsIgnoreTrace
  // has to be that of the URL passed with it, made by the same function as the stored ones. A
  // string_view needs a std::string built for this lookup, which the hash test spares most
  // unlisted URLs.
  StringSet TraceIgnoreUrls;
  std::string TraceIgnoreUrlPrefix;
  // Needed as a switch of its own because any URL begins with an empty prefix, so the text alone
  // could not say "off". The prefix is not bound to path segments: "/health" also covers
  // "/healthz", but not "/api/health".
  bool IsTraceIgnoreUrlPrefix = false;
  StringList IgnoreHttpMethod;
  bool AppContextEnabled = false;
  std::string AppContextParser;
  int32_t AppContextParserReset = 0;
  int32_t AppContextPathDepth = 0;
  std::string AppContextPathSet;

  bool MtraceEnabled = false;
  bool MtraceAutoInjectEnabled = false;
  int32_t MtraceRate = 0;
  std::string TraceMtraceCallerKey;
  std::string TraceMtraceCalleeKey;
  std::string TraceMtraceInfoKey;
  std::string TraceMtracePoidKey;
  std::string TraceMtraceSpecKey;
  std::string TraceMtraceSpecKey1;
  std::string TraceMtraceTraceparentKey;
  int32_t MtraceSendUrlLength = 0;
  std::string MtraceSpec;
  int32_t MtraceSpecHash = 0;
  bool MtraceCalleeTxidEnabled = false;

  bool MeterSelfEnabled = false;
  int32_t MeterSelfInterval = 0;
  int32_t MeterSelfBufferMin = 0;
  int32_t MeterSelfBufferMax = 0;
  bool TxCallerMeterEnabled = false;
  bool TxCallerMeterPKindEnabled = false;
  bool SqlDbcMeterEnabled = false;
  bool HttpcHostMeterEnabled = false;
  bool ActxMeterEnabled = false;
  bool TpsAvg30Enabled = false;
  bool HitMapVerEventEnabled = false;
  bool HitMapVerEventErrorOnly = false;
  int32_t HitMapVerEventDuration = 0;
  // The record does not order this and the fatal percentage. If fatal were set to 80 and warning
  // to 90, a value of 85 would reach fatal without reaching warning, so the order of the tests in
  // a reader matters.
  int32_t HitMapVerEventWarningPercent = 0;
  int32_t HitMapVerEventFatalPercent = 0;
  int32_t HitMapVerEventInterval = 0;
  bool HitMapHorizEventEnabled = false;
  bool HitMapHorizEventErrorOnly = false;
  int32_t HitMapHorizEventBasetime = 0;
  int32_t HitMapHorizEventDuration = 0;
  int32_t HitMapHorizEventInterval = 0;
  int32_t ApdexTime = 0;
  int32_t ApdexTime4T = 0;
  bool MeteringUseLinuxUUIDEnabled = false;
  int32_t TextReset = 0;
  bool DetectDeadlockEnabled = false;
  int32_t HookSignature = 0;

  bool LogRotationEnabled = false;
  int LogKeepDays = 0;
  int LogInterval = 0;
  bool LogStdoutEnabled = false;
  // Seconds convert to milliseconds implicitly, 2 s giving 2000 ms. The other way needs
  // duration_cast, which drops the remainder: 1999 ms becomes 1 s.
  std::chrono::seconds LogCoolTime{0};

  bool PProfEnabled = false;
  bool PProfCpuEnabled = false;
  bool PProfHttpEnabled = false;
  std::string PProfHttpAddress;
  int32_t PProfInterval = 0;
  // The profiling endpoint may listen on a non-loopback address only with this on.
  bool PProfHttpRemoteEnabled = false;

  bool PidLockEnabled = false;
  bool DebugTcpSendEnabled = false;
  bool DebugTcpSendTimeSyncEnabled = false;
  StringSet DebugTcpSendPacks;
  bool DebugTcpReadEnabled = false;
  bool DebugCounterEnabled = false;
  bool DebugControlEnabled = false;
  bool DebugUdpEnabled = false;
  bool DebugShmEnabled = false;
  bool DebugTxCounterEnabled = false;
  bool DebugDbcStackEnabled = false;
  int32_t DebugGCPercent = 0;
  int32_t DebugGCPercentLast = 0;

  // The namespace is spelled out because the member has the name of its type and hides it inside
  // Config; without it the declaration is ill-formed. The sub-records are embedded by value, so
  // they are replaced together with the whole record, and copying a Config copies all their
  // strings and lists. A reference into one is valid only while its record is: keep the shared
  // pointer in a variable for as long as the reference is used.
  config::ConfStat ConfStat;
  config::ConfPHP ConfPHP;
  config::ConfLogSink ConfLogSink;
  config::ConfFailover ConfFailover;
  config::ConfDebugTest ConfDebugTest;
  config::ConfGo ConfGo;
  config::ConfGoGrpc ConfGoGrpc;
  config::ConfProfile ConfProfile;
  config::ConfFowarder ConfFowarder;
  config::ConfTrace ConfTrace;
  config::ConfOtel ConfOtel;
  config::ConfOSS ConfOSS;

  // True when the URL is on trace_ignore_url_set (its hash in TraceIgnoreUrlSet and the URL itself
  // in TraceIgnoreUrls), or the prefix switch is on and the URL begins with TraceIgnoreUrlPrefix.
  bool IsIgnoreTrace(int32_t urlHash, std::string_view url) const;
};

}  // namespace korvex::agent::config
