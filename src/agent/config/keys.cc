// The key table of the fill step. Each row names a key, its reader, the field it fills and its
// default; rules that tie keys together follow the tables in code.

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <variant>
#include <vector>

#include "agent/config/config.h"
#include "agent/config/internal.h"
#include "baselib/util/envutil/envutil.h"
#include "baselib/util/stringutil/stringutil.h"
#include "util/logutil/logutil.h"

namespace korvex::agent::config::internal {

namespace lang = baselib::lang;
namespace envutil = baselib::util::envutil;
namespace logutil = util::logutil;
using baselib::util::stringutil::TrimEmpty;

namespace {

// Picks the Reader getter that Read calls, and with it the alternative that the resulting Value
// holds. Int and Long both end as int64_t, and Hash31Set and IntSet both end as an IntSet. Kind,
// default and field type of a row have to agree: std::get throws std::bad_variant_access on a
// mismatch, and the compiler does not see it.
enum class Kind : uint8_t { Bool, Int, Long, Float, Text, List, TextSet, Hash31Set, IntSet };

using Def = std::variant<bool, int64_t, float, std::string>;
using Value = std::variant<bool, int64_t, float, std::string, StringList, IntSet, StringSet>;
using Gate = bool (*)(const Config&);
using DefFn = Def (*)(const Reader&, const Config&);

// The member types a row may fill, as pointers to members of the record R. Store visits this
// variant, so a field of a new type needs an alternative here and, unless it is an integer or can
// be built from an int64_t, its type in Store's first branch too.
template <class R>
using Field =
    std::variant<bool R::*, int32_t R::*, int64_t R::*, uint8_t R::*, uint16_t R::*, float R::*,
                 std::string R::*, StringList R::*, IntSet R::*, StringSet R::*,
                 std::chrono::milliseconds R::*, std::chrono::seconds R::*>;

// One table row, tied to the record type R that it fills. It is an aggregate, and the factories
// below fill it by position (key, kind, field, def, seps), so the order of the first five members
// is part of their contract. The modifier methods return changed copies, which lets a row be
// chained inside an initializer list.
template <class R>
struct Key {
  std::string_view key;
  // Chosen by the factory, not written in the tables.
  Kind kind;
  Field<R> field;
  // The default in the form that Read takes for the kind: bool for Bool, int64_t for Int and Long,
  // float for Float, and std::string for the text, list and set kinds, where it is split like a
  // configured value.
  Def def;
  // Used by List, Hash31Set and IntSet; the other kinds ignore it, TextSet included, because
  // toStringSet takes no separators.
  std::string_view seps{};
  // When set and false, a switch is false without being read.
  Gate gate = nullptr;
  // When set, it replaces def. It runs on each fill with the reader and the configuration being
  // filled, so it can use another key or a field that an earlier row has already stored.
  DefFn defFn = nullptr;
  // Both bounds are inclusive and are checked for integer values only. The initial pair spans the
  // whole int64_t range, so a row without Clamp or Range is stored as read.
  int64_t lo = INT64_MIN;
  int64_t hi = INT64_MAX;
  // Outside [lo, hi]: the default (Range) instead of the nearest bound (Clamp).
  bool fallback = false;

  // For Bool rows only: a closed gate yields the bool false, which Store cannot put in a field of
  // another type. A second call replaces the first gate, so two conditions have to be joined in
  // one function.
  Key Needs(Gate g) const {
    Key k = *this;
    k.gate = g;
    return k;
  }
  // Makes the default depend on the fill. The default given to the factory is then not used, and
  // Range falls back to the computed one as well.
  Key DefaultBy(DefFn f) const {
    Key k = *this;
    k.defFn = f;
    return k;
  }
  // Pulls a value to the nearest bound without reporting it: with Clamp(0, 100), an mtrace_rate of
  // 250 is stored as 100 and one of -5 as 0.
  Key Clamp(int64_t l, int64_t h) const {
    Key k = *this;
    k.lo = l;
    k.hi = h;
    return k;
  }
  // Refuses a value outside the bounds and takes the default: with Range(1, 16) and default 2, a
  // queue_tcp_sender_thread_count of 40 gives 2, not 16. The default itself is not checked against
  // the bounds, so it has to lie inside them.
  Key Range(int64_t l, int64_t h) const {
    Key k = Clamp(l, h);
    k.fallback = true;
    return k;
  }
};

// F is deduced from the member pointer; a type that Field has no alternative for fails to compile
// here.
template <class R, class F>
Key<R> Bool(std::string_view k, F R::*f, bool d) {
  return {k, Kind::Bool, f, d};
}
// The field may be narrower or wider than the value read, since F is free. The default is widened
// to int64_t because Read takes that alternative for this kind and casts it back to 32 bits for
// getInt.
template <class R, class F>
Key<R> Int(std::string_view k, F R::*f, int32_t d) {
  return {k, Kind::Int, f, int64_t{d}};
}
// Differs from Int in the getter: the text is parsed as a 64-bit number, whatever the width of the
// field.
template <class R, class F>
Key<R> Long(std::string_view k, F R::*f, int64_t d) {
  return {k, Kind::Long, f, d};
}
template <class R>
Key<R> Float(std::string_view k, float R::*f, float d) {
  return {k, Kind::Float, f, d};
}
// An empty value counts as unset, so a row whose default is not empty cannot be configured to an
// empty text.
template <class R>
Key<R> Text(std::string_view k, std::string R::*f, std::string_view d) {
  return {k, Kind::Text, f, std::string(d)};
}
// The default is written as one text and split at the same separators as a configured value, so
// "PATCH, OPTIONS" gives "PATCH" and "OPTIONS" without the blank.
template <class R>
Key<R> List(std::string_view k, StringList R::*f, std::string_view seps, std::string_view d) {
  return {k, Kind::List, f, std::string(d), seps};
}
template <class R>
Key<R> TextSet(std::string_view k, StringSet R::*f, std::string_view d) {
  return {k, Kind::TextSet, f, std::string(d)};
}
// The default is an empty std::string, not a missing one, because Read takes the string
// alternative for this kind too. The set holds numbers in place of the names: "ab" becomes 97 * 31
// + 98 = 3105.
template <class R>
Key<R> Hash31Set(std::string_view k, IntSet R::*f, std::string_view seps) {
  return {k, Kind::Hash31Set, f, std::string(), seps};
}
// The items themselves are numbers here, where Hash31Set hashes texts into the same field type.
template <class R>
Key<R> NumberSet(std::string_view k, IntSet R::*f, std::string_view seps) {
  return {k, Kind::IntSet, f, std::string(), seps};
}

// Reads the field, not the key, so a row gated by it has to come after the "enabled" row or in a
// table applied after ApplyCore's. Placed earlier, it would see the value of the previous fill.
bool NeedsEnabled(const Config& c) { return c.Enabled; }

// Reads one key through the getter for its kind. A getter for numbers, switches, lists or sets is
// handed the default; for Text the default is applied here. Nothing is checked against a range at
// this point; ApplyTable does that on the result.
Value Read(const Reader& r, Kind kind, std::string_view key, const Def& def,
           std::string_view seps) {
  switch (kind) {
    case Kind::Bool:
      return r.getBoolean(key, std::get<bool>(def));
    case Kind::Int:
      // Widened so that the range check in ApplyTable and the conversion in Store deal with a
      // single integer type. The cast of the default loses nothing for a default given to Int,
      // which takes an int32_t; a DefaultBy function on an Int row has to stay within 32 bits
      // itself.
      return int64_t{r.getInt(key, static_cast<int32_t>(std::get<int64_t>(def)))};
    case Kind::Long:
      return r.getLong(key, std::get<int64_t>(def));
    case Kind::Float:
      return r.getFloat(key, std::get<float>(def));
    case Kind::Text: {
      std::string v = r.getValue(key);
      // getValue has no default of its own, so an empty result, whether the key is absent or set
      // to nothing, is replaced here.
      return v.empty() ? std::get<std::string>(def) : v;
    }
    case Kind::List:
      return r.getStringArrayDef(key, seps, std::get<std::string>(def));
    case Kind::TextSet:
      return r.toStringSet(key, std::get<std::string>(def));
    case Kind::Hash31Set:
      return r.GetStringHashCodeSet(key, std::get<std::string>(def), seps);
    case Kind::IntSet:
      return r.GetIntSet(key, std::get<std::string>(def), seps);
  }
  // Reached only with a kind outside the enumeration, as each enumerator returns above; it gives
  // the function a value on that path.
  return false;
}

// Integers keep their low bits in narrower fields.
template <class R>
void Store(R& rec, const Field<R>& field, const Value& v) {
  // The lambda is compiled once per alternative of Field, with F as the type of the member behind
  // the pointer. The branches are chosen at compile time, so each field type meets only the
  // conversion that fits it.
  std::visit(
      [&](auto ptr) {
        using F = std::remove_reference_t<decltype(rec.*ptr)>;
        // These types are alternatives of Value themselves and are taken unchanged. bool has to be
        // caught here, since std::is_integral_v is true for it as well and the next branch would
        // ask for an int64_t that a switch does not hold.
        if constexpr (std::is_same_v<F, bool> || std::is_same_v<F, float> ||
                      std::is_same_v<F, std::string> || std::is_same_v<F, StringList> ||
                      std::is_same_v<F, IntSet> || std::is_same_v<F, StringSet>) {
          rec.*ptr = std::get<F>(v);
        } else if constexpr (std::is_integral_v<F>) {
          // For example 70000 stored in a uint16_t field becomes 4464 (70000 - 65536). A row whose
          // field is narrower than its values needs Clamp or Range to prevent that.
          rec.*ptr = static_cast<F>(std::get<int64_t>(v));
        } else {
          // What is left are the chrono fields. The number counts in the field's own unit: 5000 is
          // five seconds in a milliseconds field but 5000 seconds in a seconds field.
          rec.*ptr = F(std::get<int64_t>(v));
        }
      },
      field);
}

// Keys read outside their range are added to `outOfRange` as "key=value".
template <class R>
void ApplyTable(const std::vector<Key<R>>& keys, R& rec, const Config& c, const Reader& r,
                std::vector<std::string>* outOfRange = nullptr) {
  // Rows run in table order and each is stored before the next is read. Where rec is c or a part
  // of it, gates and computed defaults therefore see the rows above with their new values and the
  // rows below with those of the previous fill. Moving a row can change the result.
  for (const Key<R>& k : keys) {
    Value v;
    // A configured true does not get past a closed gate, because the key is not looked up.
    if (k.gate != nullptr && !k.gate(c)) {
      v = false;
    } else {
      // Evaluated on each fill and only when the gate is open, so a computed default follows
      // reloads of the keys and fields it uses.
      const Def def = k.defFn != nullptr ? k.defFn(r, c) : k.def;
      v = Read(r, k.kind, k.key, def, k.seps);
      // get_if gives null for a value that is not an integer, so bounds set on a row of another
      // kind have no effect.
      if (auto* n = std::get_if<int64_t>(&v); n != nullptr && (*n < k.lo || *n > k.hi)) {
        if (k.fallback) {
          // The refused number has to be written down before the next statement overwrites it. The
          // list is optional; without one the fallback is the same.
          if (outOfRange != nullptr)
            outOfRange->push_back(std::string(k.key) + "=" + std::to_string(*n));
          *n = std::get<int64_t>(def);
        } else {
          *n = std::clamp(*n, k.lo, k.hi);
        }
      }
    }
    // Stores at once instead of collecting the values, which is what lets a later gate read this
    // field through c.
    Store(rec, k.field, v);
  }
}

// Tests the type held in the configuration. Apply leaves AppType alone, so the answer is the same
// through a whole fill.
bool IsType(const Config& c, std::initializer_list<lang::AppType> types) {
  return std::find(types.begin(), types.end(), c.AppType) != types.end();
}

// -------- the record's own keys, in reading order --------

// Bounds of the keys whose values size queues, start threads or time the collector session: a
// value outside gives the default, so no setting can stop sending, start hundreds of threads or
// overflow a deadline.
constexpr int64_t kMaxQueue = 1 << 20;
// The upper bound for the thread counts of the UDP, profile, text and control queues; the TCP
// sender row has a tighter limit of 16.
constexpr int64_t kMaxThreads = 64;
// 67108864 bytes, the upper bound for the send and write buffer sizes.
constexpr int64_t kMaxBytes = 1 << 26;
constexpr int64_t kHourMs = 3600000;
// 86400000, which still fits an int32_t, so it can also bound the rows that are read as 32-bit
// numbers.
constexpr int64_t kDayMs = 24 * kHourMs;
// A port outside gives the default: a socket would take its low 16 bits.
constexpr int64_t kMaxPort = 65535;

// A port key read outside 1 to kMaxPort gives `def` and joins the out-of-range line.
int32_t CheckPort(std::string_view key, int32_t port, int32_t def, FillEffects& effects) {
  // Both ends are valid ports here. Zero, which a socket API would take as "choose one", is
  // refused like a negative number.
  if (port >= 1 && port <= kMaxPort) return port;
  // For ports that are read outside the tables, in the same "key=value" form that ApplyTable uses.
  // The key is a label only: the caller has already read the value, and 70000 under "server.port"
  // is listed as "server.port=70000".
  effects.outOfRange.push_back(std::string(key) + "=" + std::to_string(port));
  // Returned unchecked, so the caller has to pass a valid port: ApplyCore passes 6600, and
  // ApplySmallRecords passes NetUdpPort, which its own row keeps in range.
  return def;
}

// The table for the fields that lie directly in Config. The order matters where rows depend on
// each other: "enabled" stands before each row that uses NeedsEnabled. Rules that need two
// finished fields, such as the order of the step counts, are applied in ApplyCore once the whole
// table has run.
const std::vector<Key<Config>>& ConfigKeys() {
  using C = Config;
  // Built on the first call, which the language makes safe against two threads arriving together,
  // and never deleted, so no destructor takes the table away from a thread that is still filling
  // at process exit.
  static const auto* keys = new std::vector<Key<C>>{
      Text("license", &C::License, ""),
      Text("accesskey", &C::AccessKey, ""),
      Text("korvex.oname", &C::Oname, ""),
      Bool("auto_oname_enabled", &C::AutoOnameEnabled, false),
      Text("auto_oname_prefix", &C::AutoOnamePrefix, "agent"),
      Int("auto_oname_reset", &C::AutoOnameReset, 0),
      Int("korvex_name_reset", &C::KorvexNameReset, 0),
      Text("app_process_name", &C::AppProcessName, ""),

      Bool("shutdown", &C::Shutdown, false),
      Bool("exit_with_parent_process_enabled", &C::ExitWithParentProcessEnabled, false)
          .Needs([](const C& c) {
            // For types other than Node and Python the switch stays false even when the key is set
            // to true.
            return IsType(c, {lang::APP_TYPE_NODE, lang::APP_TYPE_PYTHON});
          }),
      Bool("enabled", &C::Enabled, true),
      Bool("transaction_enabled", &C::TransactionEnabled, true).Needs(NeedsEnabled),
      Bool("counter_enabled", &C::CounterEnabled, true).Needs(NeedsEnabled),
      Bool("realtime_user_enabled", &C::RealtimeUserEnabled, true).Needs(NeedsEnabled),
      Bool("tag_counter_enabled", &C::TagCounterEnabled, true).Needs(NeedsEnabled),
      Bool("active_stack_enabled", &C::ActiveStackEnabled, true)
          .Needs(NeedsEnabled)
          .DefaultBy([](const Reader&, const C& c) -> Def {
            // On by default except for the PHP and Go types, where the key has to be set to true.
            // The gate comes first: with the agent disabled neither the key nor this default
            // counts.
            return !lang::IsPhpType(c.AppType) && !lang::IsGoType(c.AppType);
          }),

      Int("counter_version", &C::CounterVersion, 2),
      Int("counter_timeout", &C::CounterTimeout, 0),
      Bool("_counter_log_enabled", &C::CounterLogEnabled, false),
      Bool("_counter_enabled_tranx", &C::CounterEnabledTranx_, true).Needs(NeedsEnabled),
      Bool("_counter_enabled_act", &C::CounterEnabledAct_, true).Needs(NeedsEnabled),
      Bool("_counter_enabled_user", &C::CounterEnabledUser_, true).Needs(NeedsEnabled),
      Bool("_counter_enabled_httpc", &C::CounterEnabledHttpc_, true).Needs(NeedsEnabled),
      Bool("_counter_enabled_sql", &C::CounterEnabledSql_, true).Needs(NeedsEnabled),
      Bool("_counter_enabled_agentinfo", &C::CounterEnabledAgentInfo_, true).Needs(NeedsEnabled),
      Bool("_counter_enabled_heap", &C::CounterEnabledHeap_, true).Needs(NeedsEnabled),
      Bool("_counter_enabled_proc", &C::CounterEnabledProc_, true).Needs(NeedsEnabled),
      Bool("_counter_enabled_pack_ver", &C::CounterEnabledPackVer_, true).Needs(NeedsEnabled),
      Bool("_counter_enabled_sys_perf_kube", &C::CounterEnabledSysPerfKube_, true)
          .Needs(NeedsEnabled),
      Bool("_counter_enabled_sys_perf", &C::CounterEnabledSysPerf_, true).Needs(NeedsEnabled),
      Bool("_counter_enabled_act_stat", &C::CounterEnabledActiveStats_, true).Needs(NeedsEnabled),
      Bool("_counter_enabled_db_pool", &C::CounterEnabledDBPool_, true).Needs(NeedsEnabled),
      Bool("counter_procfd_enabled", &C::CounterProcfdEnabled, false),
      Bool("counter_netstat_enabled", &C::CounterNetstatEnabled, false),

      Int("cypher_level", &C::CypherLevel, 128),
      Int("encrypt_level", &C::EncryptLevel, 2),
      Int("_counter_interval", &C::CountInterval, 5000),
      Int("tag_counter_interval", &C::TagCountInterval, 5000),
      Int("active_stack_second", &C::ActiveStackSecond, 10),
      Int("active_stack_count", &C::ActiveStackCount, 50),
      Bool("active_stat_enabled", &C::ActiveStatEnabled, true),
      Bool("active_stat_log_enabled", &C::ActiveStatLogEnabled, false),
      Int("active_stat_reset_duration", &C::ActiveStatsResetDuration, 100),
      Int("active_stat_reset_interval", &C::ActiveStatResetInterval, 3600),
      Int("active_stat_reset_interval_atc", &C::ActiveStatResetIntervalByActiveTxCount, 1800),
      Int("active_stat_reset_rate_atc", &C::ActiveStatResetRateByActiveTxCount, 150),
      Bool("perfcounter.enabled", &C::PerfCounterEnabled, false),
      Int("perfcounter.interval", &C::PerformanceCounterInterval, 10),
      Text("perfcounter_jason_path", &C::PerfCounterJsonPath, "")
          .DefaultBy([](const Reader&, const C&) -> Def {
            // Computed on each fill because the home directory is known only at run time; the
            // empty default in the row is never used.
            return (std::filesystem::path(GetKorvexHome()) / "perfcounter.json").string();
          }),
      Bool("process.fdcheck", &C::ServerProcessFDCheck, false),
      Float("correction_factor_cpu", &C::CorrectionFactorCpu, 1.0f),
      Float("correction_factor_pcpu", &C::CorrectionFactorPCpu, 1.0f),
      Bool("wmi.enabled", &C::WmiEnabled, true),
      Bool("native_api.enabled", &C::NativeAPIEnabled, false),
      Bool("processfallback", &C::ProcessFallback, false),
      Bool("nvidiasmi_enabled", &C::NvidiasmiEnabled, false),
      Bool("shm_enabled", &C::ShmEnabled, true),
      Long("shm_key", &C::ShmKey, 6600),
      Text("shm_group", &C::ShmGroup, ""),
      Bool("shm_send_metrics_enabled", &C::ShmSendMetricsEnabled, false),
      Bool("shm_tx_counter_enabled", &C::ShmTxCounterEnabled, false),
      Text("master_agent_host", &C::MasterAgentHost,
           "korvex-master-agent.korvex-monitoring.svc.cluster.local"),
      Long("master_agent_port", &C::MasterAgentPort, 6600).Range(1, kMaxPort),
      Bool("telegraf_enabled", &C::TelegrafEnabled, false),
      Text("telegraf_prefix", &C::TelegrafPrefix, "Telegraf."),
      Int("telegraf_max_size", &C::TelegrafMaxSize, 500),
      Int("telegraf_tcp_port", &C::TelegrafTcpPort, 6600).Range(1, kMaxPort),
      Int("telegraf_tcp_so_timeout", &C::TelegrafTcpSoTimeout, 60000),

      Bool("queue_log_enabled", &C::QueueLogEnabled, false),
      Bool("queue_yield_enabled", &C::QueueYieldEnabled, false),
      Bool("queue_tcp_enabled", &C::QueueTcpEnabled, true),
      Int("queue_tcp_sender_thread_count", &C::QueueTcpSenderThreadCount, 2).Range(1, 16),
      Bool("queue_udp_enabled", &C::QueueUdpEnabled, false),
      Int("queue_udp_size", &C::QueueUdpSize, 2048).Range(1, kMaxQueue),
      Int("queue_udp_overflowed_size", &C::QueueUdpOverflowedSize, 4096).Range(1, kMaxQueue),
      Int("queue_udp_read_thread_count", &C::QueueUdpReadThreadCount, 3).Range(1, kMaxThreads),
      Int("queue_udp_process_thread_count", &C::QueueUdpProcessThreadCount, 1)
          .Range(1, kMaxThreads),
      Bool("queue_profile_enabled", &C::QueueProfileEnabled, false),
      Int("queue_profile_size", &C::QueueProfileSize, 512).Range(1, kMaxQueue),
      Int("queue_profile_process_thread_count", &C::QueueProfileProcessThreadCount, 1)
          .Range(1, kMaxThreads),
      Bool("queue_text_enabled", &C::QueueTextEnabled, false),
      Int("queue_text_size", &C::QueueTextSize, 512).Range(1, kMaxQueue),
      Int("queue_text_process_thread_count", &C::QueueTextProcessThreadCount, 1)
          .Range(1, kMaxThreads),
      Bool("queue_control_enabled", &C::QueueControlEnabled, false),
      Int("queue_control_size", &C::QueueControlSize, 100).Range(1, kMaxQueue),
      Int("queue_control_process_thread_count", &C::QueueControlProcessThreadCount, 1)
          .Range(1, kMaxThreads),

      Int("tcp_so_timeout", &C::TcpSoTimeout, 120000).Range(1000, kDayMs),
      Int("tcp_so_send_timeout", &C::TcpSoSendTimeout, 20000).Range(1000, kDayMs),
      Int("tcp_connection_timeout", &C::TcpConnectionTimeout, 5000).Range(100, kHourMs),
      Int("auto_oname_so_timeout", &C::AutoOnameSoTimeout, 8000).Range(100, kHourMs),
      Int("net_send_max_bytes", &C::NetSendMaxBytes, 5242880).Range(1, INT32_MAX),
      Int("net_send_buffer_size", &C::NetSendBufferSize, 1024).Range(1, kMaxBytes),
      Int("net_write_buffer_size", &C::NetWriteBufferSize, 8388608).Range(1024, kMaxBytes),
      Int("net_send_queue1_size", &C::NetSendQueue1Size, 512).Range(1, kMaxQueue),
      Int("net_send_queue2_size", &C::NetSendQueue2Size, 1024).Range(1, kMaxQueue),
      Int("net_send_queue_max_bytes", &C::NetSendQueueMaxBytes, 64 << 20).Range(1 << 20, INT32_MAX),
      Bool("net_write_lock_enabled", &C::NetWriteLockEnabled, true),
      Long("time_sync_interval_ms", &C::TimeSyncIntervalMs, 30000).Range(100, kDayMs),
      Text("net_udp_host", &C::NetUdpHost, "127.0.0.1"),
      Int("net_udp_port", &C::NetUdpPort, 6600).Range(1, kMaxPort),
      Int("net_udp_read_bytes", &C::NetUdpReadBytes, 2097152),
      Bool("net_udp_flush_start", &C::UdpFlushStart, true),
      Bool("net_udp_flush_end", &C::UdpFlushEnd, true),
      Bool("net_udp_flush_error", &C::UdpFlushError, false),
      Bool("net_udp_profile_basetime_enabled", &C::UdpProfileBaseTimeEnabled, false),
      Int("net_udp_profile_basetime", &C::UdpProfileBaseTime, 200),
      Bool("net_udp_trace_ignoretime_enabled", &C::UdpTraceIgnoreTimeEnabled, false),
      Int("net_udp_trace_ignoretime", &C::UdpTraceIgnoreTime, 50),
      Bool("unix_socket_enabled", &C::UnixSocketEnabled, false),
      Text("unix_socket", &C::UnixSocket, "korvex.sock"),

      Int("tx_max_count", &C::TxMaxCount, 5000),
      Int("tx_default_capacity", &C::TxDefaultCapacity, 101),
      Bool("profile_http_header_enabled", &C::ProfileHttpHeaderEnabled, false),
      Text("profile_http_header_url_prefix", &C::ProfileHttpHeaderUrlPrefix, "/"),
      TextSet("profile_http_header_ignore_keys", &C::ProfileHttpHeaderIgnoreKeys,
              "host,accept,user_agent,referer, accept_language, connection"),
      Bool("profile_http_parameter_enabled", &C::ProfileHttpParameterEnabled, false),
      Text("profile_http_parameter_url_prefix", &C::ProfileHttpParameterUrlPrefix, "/"),
      Bool("profile_connection_open_enabled", &C::ProfileConnectionOpenEnabled, true),
      Bool("profile_dbc_close", &C::ProfileDbcClose, false),
      Int("profile_step_normal_count", &C::ProfileStepNormalCount, 800),
      Int("profile_step_heavy_count", &C::ProfileStepHeavyCount, 1000),
      Int("profile_step_max_count", &C::ProfileStepMaxCount, 1024),
      Int("profile_step_heavy_time", &C::ProfileStepHeavyTime, 100),
      Int("profile_basetime", &C::ProfileBasetime, 500),
      Bool("profile_sql_param_enabled", &C::ProfileSqlParamEnabled, false)
          .DefaultBy([](const Reader& r, const C&) -> Def {
            // The default is the opposite of another key: with trace_sql_normalize_enabled unset
            // or true, parameters are off by default; set to false, they are on by default. An
            // explicit profile_sql_param_enabled wins either way.
            return !r.getBoolean("trace_sql_normalize_enabled", true);
          }),
      Bool("profile_sql_resource_enabled", &C::ProfileSqlResourceEnabled, false),
      Bool("profile_sql_comment_enabled", &C::ProfileSqlCommentEnabled, false),
      Bool("profile_method_resource_enabled", &C::ProfileMethodResourceEnabled, false),
      Bool("profile_httpc_resource_enabled", &C::ProfileHttpcResourceEnabled, false),
      Int("_profile_position_sql_hash", &C::ProfilePositionSqlHash, 0),
      Int("_profile_position_httpc_hash", &C::ProfilePositionHttpcHash, 0),
      Int("_profile_position_method_hash", &C::ProfilePositionMethodHash, 0),
      Text("profile_position_sql", &C::ProfilePositionSql, ""),
      Text("profile_position_httpc", &C::ProfilePositionHttpc, ""),
      Text("profile_position_method", &C::ProfilePositionMethod, ""),
      Int("profile_position_depth", &C::ProfilePositionDepth, 50),
      Int("profile_error_sql_fetch_max", &C::ProfileErrorSqlFetchMax, 10000),
      Int("profile_error_sql_time_max", &C::ProfileErrorSqlTimeMax, 30000),
      Bool("profile_http_host_enabled", &C::ProfileHttpHostEnabled, false),
      Bool("trace_user_enabled", &C::TraceUserEnabled, true),
      Bool("trace_user_using_ip", &C::TraceUserUsingIp, false),
      Text("trace_user_header_ticket", &C::TraceUserHeaderTicket, ""),
      Bool("trace_user_set_cookie", &C::TraceUserSetCookie, false),
      Int("trace_user_cookie_limit", &C::TraceUserCookieLimit, 2048),
      List("trace_user_cookie_keys", &C::TraceUserCookieKeys, ",", ""),
      Bool("trace_http_client_ip_header_key_enabled", &C::TraceHttpClientIpHeaderKeyEnabled, true),
      Text("trace_http_client_ip_header_key", &C::TraceHttpClientIpHeaderKey, ""),
      Bool("trace_auto_transaction_enabled", &C::TraceAutoTransactionEnabled, false),
      Bool("trace_auto_transaction_backstack_enabled", &C::TraceAutoTransactionBackstackEnabled,
           true),
      Bool("trace_background_socket_enabled", &C::TraceBackgroundSocketEnabled, false),
      Text("trace_transaction_name_header_key", &C::TraceTransactionNameHeaderKey, ""),
      Text("trace_transaction_name_key", &C::TraceTransactionNameKey, ""),
      Int("trace_error_callstack_depth", &C::TraceErrorCallstackDepth, 50),
      Int("trace_active_callstack_depth", &C::TraceActiveCallstackDepth, 50),
      Long("trace_active_transaction_slow_time", &C::TraceActiveTransactionSlowTime, 3000),
      Long("trace_active_transaction_very_slow_time", &C::TraceActiveTransactionVerySlowTime, 8000),
      Long("trace_active_transaction_lost_time", &C::TraceActiveTransactionLostTime, 300000),
      Bool("trace_dbc_leak_enabled", &C::TraceDbcLeakEnabled, false),
      Bool("trace_dbc_leak_fullstack_enabled", &C::TraceDbcLeakFullstackEnabled, false),
      Int("trace_gtx_rate", &C::TraceGtxRate, 0),
      Text("_trace_gtx_caller_key", &C::TraceGtxCallerKey, ""),
      Text("web_static_content_extensions", &C::WebStaticContentExtensions,
           "js, htm, html, gif, png, jpg, css, swf, ico"),
      Bool("trace_normalize_enabled", &C::TraceNormalizeEnabled, true),
      Text("trace_normalize_urls", &C::TraceNormalizeUrls, ""),
      Bool("trace_auto_normalize_enabled", &C::TraceAutoNormalizeEnabled, true),
      Bool("step_origin_url_enabled", &C::StepOriginUrlEnabled, false),
      Bool("trace_httpc_normalize_enabled", &C::TraceHttpcNormalizeEnabled, true),
      Text("trace_httpc_normalize_urls", &C::TraceHttpcNormalizeUrls, ""),
      Bool("trace_useragent_enabled", &C::TraceUserAgentEnabled, false),
      Bool("trace_referer_enabled", &C::TraceRefererEnabled, false),
      Int("realtime_user_thinktime_max", &C::RealtimeUserThinktimeMax, 300000),
      Bool("query_string_enabled", &C::QueryStringEnabled, false),
      List("query_string_urls", &C::QueryStringUrls, ",", ""),
      List("query_string_keys", &C::QueryStringKeys, ",", ""),
      Bool("error_snap_enabled", &C::ErrorSnapEnabled, true),
      Hash31Set("biz_exceptions", &C::BizExceptions, ","),
      TextSet("biz_exceptions", &C::BizExceptionNames, ""),
      Hash31Set("ignore_exceptions", &C::IgnoreExceptions, ","),
      TextSet("ignore_exceptions", &C::IgnoreExceptionNames, ""),
      Text("trace_ignore_url_prefix", &C::TraceIgnoreUrlPrefix, ""),
      List("ignore_http_method", &C::IgnoreHttpMethod, ",", "PATCH, OPTIONS, HEAD, TRACE"),
      Bool("app_context_enabled", &C::AppContextEnabled, false),
      Text("app_context_parser", &C::AppContextParser, "default"),
      Int("app_context_parser_reset", &C::AppContextParserReset, 0),
      Int("app_context_path_depth", &C::AppContextPathDepth, 1),
      Text("app_context_path_set", &C::AppContextPathSet, ""),

      Bool("mtrace_enabled", &C::MtraceEnabled, false),
      Bool("mtrace_auto_inject_enabled", &C::MtraceAutoInjectEnabled, true),
      Int("mtrace_rate", &C::MtraceRate, 10).Clamp(0, 100),
      Text("mtrace_caller_key", &C::TraceMtraceCallerKey, "x-krvx-mst"),
      Text("mtrace_callee_key", &C::TraceMtraceCalleeKey, "x-krvx-tx"),
      Text("mtrace_info_key", &C::TraceMtraceInfoKey, "x-krvx-inf"),
      Text("mtrace_poid_key", &C::TraceMtracePoidKey, "x-krvx-po"),
      Text("mtrace_spec_key", &C::TraceMtraceSpecKey, "x-krvx-sp"),
      Text("mtrace_spec_key1", &C::TraceMtraceSpecKey1, "x-krvx-sp1"),
      Text("mtrace_traceparent_key", &C::TraceMtraceTraceparentKey, "traceparent"),
      Int("mtrace_send_url_length", &C::MtraceSendUrlLength, 80),
      Text("mtrace_spec", &C::MtraceSpec, ""),
      Bool("mtrace_callee_txid_enabled", &C::MtraceCalleeTxidEnabled, false),

      Bool("meter_self_enabled", &C::MeterSelfEnabled, true),
      Int("meter_self_interval", &C::MeterSelfInterval, 300000),
      Int("meter_self_buffer_min", &C::MeterSelfBufferMin, 100),
      Int("meter_self_buffer_max", &C::MeterSelfBufferMax, 300),
      Bool("tx_caller_meter_enabled", &C::TxCallerMeterEnabled, true),
      Bool("tx_caller_meter_pkind_enabled", &C::TxCallerMeterPKindEnabled, true),
      Bool("sql_dbc_meter_enabled", &C::SqlDbcMeterEnabled, true),
      Bool("httpc_host_meter_enabled", &C::HttpcHostMeterEnabled, true),
      Bool("actx_meter_enabled", &C::ActxMeterEnabled, true),
      Bool("service_metrics_spike_enabled", &C::TpsAvg30Enabled, false),
      Bool("hitmap_ver_event_enabled", &C::HitMapVerEventEnabled, false),
      Bool("hitmap_ver_event_error_only", &C::HitMapVerEventErrorOnly, false),
      Int("hitmap_ver_event_duration", &C::HitMapVerEventDuration, 30000),
      Int("hitmap_ver_event_warn_percent", &C::HitMapVerEventWarningPercent, 70).Clamp(0, 100),
      Int("hitmap_ver_event_fatal_percent", &C::HitMapVerEventFatalPercent, 90).Clamp(0, 100),
      Int("hitmap_ver_event_interval", &C::HitMapVerEventInterval, 300000),
      Bool("hitmap_horiz_event_enabled", &C::HitMapHorizEventEnabled, false),
      Bool("hitmap_horiz_event_error_only", &C::HitMapHorizEventErrorOnly, false),
      Int("hitmap_hoirz_event_basetime", &C::HitMapHorizEventBasetime, 10000),
      Int("hitmap_horiz_event_duration", &C::HitMapHorizEventDuration, 30000),
      Int("hitmap_horiz_event_interval", &C::HitMapHorizEventInterval, 300000),
      Int("apdex_time", &C::ApdexTime, 1200),
      Bool("metering_use_linux_uuid_enabled", &C::MeteringUseLinuxUUIDEnabled, false),
      Int("text_reset", &C::TextReset, 0),
      Bool("detect_deadlock_enabled", &C::DetectDeadlockEnabled, false),
      Int("hook_signature", &C::HookSignature, 1),

      Bool("log_rotation_enabled", &C::LogRotationEnabled, true),
      Int("log_keep_days", &C::LogKeepDays, 7),
      Int("_log_interval", &C::LogInterval, 10),
      Bool("log_stdout_enabled", &C::LogStdoutEnabled, false),
      Int("log.cooltime", &C::LogCoolTime, 180),

      Bool("pprof_enabled", &C::PProfEnabled, false),
      Bool("pprof_cpu_enabled", &C::PProfCpuEnabled, false),
      Bool("pprof_http_enabled", &C::PProfHttpEnabled, false),
      Text("pprof_http_address", &C::PProfHttpAddress, "localhost:6600"),
      Int("pprof_interval", &C::PProfInterval, 30000),
      Bool("pprof_http_remote_enabled", &C::PProfHttpRemoteEnabled, false),

      Bool("pidlock_enabled", &C::PidLockEnabled, false),
      Bool("debug_tcpsend_enabled", &C::DebugTcpSendEnabled, false),
      Bool("debug_tcpsend_timesync_enabled", &C::DebugTcpSendTimeSyncEnabled, false),
      TextSet("debug_tcpsend_packs", &C::DebugTcpSendPacks, "CounterPack1"),
      Bool("debug_tcpread_enabled", &C::DebugTcpReadEnabled, false),
      Bool("debug_counter_enabled", &C::DebugCounterEnabled, false),
      Bool("debug_control_enabled", &C::DebugControlEnabled, false),
      Bool("debug_udp_enabled", &C::DebugUdpEnabled, false),
      Bool("debug_shm_enabled", &C::DebugShmEnabled, false),
      Bool("debug_tx_counter_enabled", &C::DebugTxCounterEnabled, false),
      Bool("debug_dbc_stack_enabled", &C::DebugDbcStackEnabled, false),
      Int("debug_gc_percent", &C::DebugGCPercent, 200).Clamp(INT32_MIN, 1000),
  };
  // A reference to the one shared table, valid for the life of the process.
  return *keys;
}

// The pattern used when neither object_name nor korvex.name gives a name. The words in braces are
// returned as they stand; nothing is filled in here.
std::string ObjectNameDefault(lang::AppType type) {
  switch (type) {
    case lang::APP_TYPE_PHP:
      return "{type}-{ip2}-{ip3}-{process}-{docker}-{ips}";
    case lang::APP_TYPE_BSM_PHP:
      return "BSM-{type}-{ip2}-{ip3}-{process}-{docker}";
    case lang::APP_TYPE_GO:
      return "{type}-{ip2}-{ip3}-{cmd}-{cmd_full}";
    case lang::APP_TYPE_OTEL:
      return "{type}-{hostname}-{ip2}-{ip3}";
    default:
      // Types without a case of their own, Python and Node among them, share this pattern.
      return "{type}-{ip2}-{ip3}-{process}";
  }
}

// The application name used when app_name is empty. The cases differ from those of
// ObjectNameDefault: APP_TYPE_BSM_PHP has none here and gets "APP".
std::string AppNameDefault(lang::AppType type) {
  switch (type) {
    case lang::APP_TYPE_PYTHON:
      return "Python";
    case lang::APP_TYPE_PHP:
      return "PHP";
    case lang::APP_TYPE_GO:
      return "GO";
    case lang::APP_TYPE_DOTNET:
      return ".Net";
    case lang::APP_TYPE_OTEL:
      return "OTEL";
    case lang::APP_TYPE_NODE:
      return "NODE";
    case lang::APP_TYPE_OSS:
      return "OSS";
    default:
      return "APP";
  }
}

// The text before the last "-"; empty when there is none or it is the first character.
std::string CutOut(std::string_view name) {
  // Removes one part only, the last: "shop-api-5c9d" gives "shop-api", while "shop" and "-shop"
  // both give an empty text.
  auto dash = name.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return "";
  return std::string(name.substr(0, dash));
}

// Settles the kind and node names and their hashes. PodName and EnvOKind have to be set before the
// call, which is why ApplyCore reads the environment first; otherwise the names would be built
// from the previous fill.
void KindAndNode(Config& c, const Reader& r) {
  std::string kindDefault = TrimEmpty(c.EnvOKind);
  // An OKIND made only of blanks counts as unset after the trim. With no OKIND and a pod named
  // "shop-api-5c9d", the default kind is "shop-api"; outside a pod it stays empty.
  if (kindDefault.empty()) kindDefault = CutOut(c.PodName);
  c.OKIND_NAME = r.getValue("korvex.okind");
  if (c.OKIND_NAME.empty()) c.OKIND_NAME = kindDefault;
  // Set on each fill in both cases, so that a name that has gone does not leave its old hash
  // behind; 0 stands for no name.
  c.OKIND = c.OKIND_NAME.empty() ? 0 : NameHash(c.OKIND_NAME);
  c.ONODE_NAME = r.getValue("korvex.onode");
  // The configured key comes first, then NODE_NAME, then NODE_IP, each tried only while the name
  // is still empty.
  if (c.ONODE_NAME.empty()) c.ONODE_NAME = envutil::Get("NODE_NAME");
  if (c.ONODE_NAME.empty()) c.ONODE_NAME = envutil::Get("NODE_IP");
  c.ONODE = c.ONODE_NAME.empty() ? 0 : NameHash(c.ONODE_NAME);
  logutil::Infoln("Config", "okind_name=", c.OKIND_NAME, ", onode_name=", c.ONODE_NAME);
}

// Fills the fields that lie directly in Config: first the table, then the rules that combine or
// correct what the table stored. It has to run before the other Apply functions, which use Enabled
// and NetUdpPort from this fill.
void ApplyCore(Config& c, const Reader& r, FillEffects& effects) {
  // Taken before the table overwrites the field, since it is the value to go back to when the new
  // level is refused.
  const int32_t cypherLevel = c.CypherLevel;
  // c is passed both as the record to fill and as the configuration that the gates look at, so a
  // row sees what the rows above it have just stored.
  ApplyTable(ConfigKeys(), c, c, r, &effects.outOfRange);
  // A level the ciphers do not know would send "encrypted" frames in the clear: the current level
  // stays.
  if (c.CypherLevel != 0 && c.CypherLevel != 128 && c.CypherLevel != 192 && c.CypherLevel != 256) {
    // With 128 in force, a configured 200 is reported as "cypher_level=200" and 128 stays. Range
    // could not express this, as the valid levels are single values and the fallback is the
    // current one, not the default.
    effects.outOfRange.push_back("cypher_level=" + std::to_string(c.CypherLevel));
    c.CypherLevel = cypherLevel;
  }

  // A blank access key counts as missing and is replaced by the license; a blank license replaces
  // nothing, so the field then keeps what was read.
  if (TrimEmpty(c.AccessKey).empty() && !TrimEmpty(c.License).empty()) c.AccessKey = c.License;

  // These two types have server keys of their own and do not fall back to the korvex ones. The
  // host text is split at "/", ":" and ",", so "a/b,c" gives three hosts. Since ":" splits too,
  // the port belongs in its separate key.
  if (c.AppType == lang::APP_TYPE_BSM_PYTHON || c.AppType == lang::APP_TYPE_BSM_PHP) {
    c.KorvexHost = r.getStringArray("zivorarev.server.host", "/:,");
    c.KorvexPort = r.getInt("zivorarev.server.port", 6600);
  } else {
    c.KorvexHost = r.getStringArray("korvex.server.host", "/:,");
    c.KorvexPort = r.getInt("korvex.server.port", 6600);
  }
  // Runs after both branches, so one check covers either port key; the report uses the shared
  // label "server.port".
  c.KorvexPort = CheckPort("server.port", c.KorvexPort, 6600, effects);

  std::string name = r.getValue("korvex.name");
  c.ObjectName = r.getValue("object_name");
  if (c.ObjectName.empty()) c.ObjectName = ObjectNameDefault(c.AppType);
  // Assigned last, so korvex.name beats object_name, which beats the pattern for the type. A
  // korvex.name of blanks only is ignored and leaves the earlier choice in place.
  if (!TrimEmpty(name).empty()) c.ObjectName = name;

  std::string appName = r.getValue("app_name");
  if (appName.empty()) appName = AppNameDefault(c.AppType);
  // The limit is applied after the default is chosen, so a configured name and a default go
  // through the same cut.
  c.AppName = baselib::util::stringutil::TruncateRune(appName, 50);

  // No time limit, else between one and four seconds.
  if (c.CounterTimeout <= 0) {
    // Zero and negative values are brought to the single value 0 and are not reported as out of
    // range.
    c.CounterTimeout = 0;
  } else if (c.CounterTimeout < 1000 || c.CounterTimeout > 4000) {
    // Reported before the clamp so that the list shows the configured number: 500 is listed as
    // "counter_timeout=500" and stored as 1000, while 9000 is stored as 4000.
    effects.outOfRange.push_back("counter_timeout=" + std::to_string(c.CounterTimeout));
    c.CounterTimeout = std::clamp(c.CounterTimeout, 1000, 4000);
  }

  // The pod name and OKIND come straight from the environment, not through the reader, so an entry
  // in the configuration file does not set them. They have to be read before KindAndNode, which
  // derives the kind from them.
  c.PodName = envutil::Get("POD_NAME");
  if (c.PodName.empty()) c.PodName = envutil::Get("PODNAME");
  c.EnvOKind = envutil::Get("OKIND");
  // Follows from the pod name alone; no key turns it on or off.
  c.KorvexMicroEnabled = !c.PodName.empty();
  (void)logutil::Guard("KX217", " Recover", [&] { KindAndNode(c, r); });

  // An unparsable factor keeps the previous one; the record starts at 0.75.
  std::string loadFactor = r.getValue("tx_load_factor");
  // An empty value is parsed as "0.75", so removing the key brings the factor back to 0.75. Only a
  // text that is present but does not parse takes the other branch.
  if (auto f = ParseFloat32(loadFactor.empty() ? std::string("0.75") : loadFactor)) {
    c.TxDefaultLoadFactor = *f;
  } else if (c.TxDefaultLoadFactor == 0) {
    c.TxDefaultLoadFactor = 0.75f;
  }

  // The order of these two lines matters. With a maximum of 500, heavy 1000 and normal 800, heavy
  // becomes 500 first and normal then 500. The other way round, normal would be held against the
  // old 1000 and stay at 800, above heavy.
  c.ProfileStepHeavyCount = std::min(c.ProfileStepHeavyCount, c.ProfileStepMaxCount);
  c.ProfileStepNormalCount = std::min(c.ProfileStepNormalCount, c.ProfileStepHeavyCount);
  // Set to true on each fill. The key trace_sql_normalize_enabled does not reach this field; it is
  // read for the default of profile_sql_param_enabled.
  c.TraceSqlNormalizeEnabled = true;

  // A position given as text beats one given as a number: the hash of the text replaces what the
  // matching _hash key stored. With an empty text the number from the table stays. The same holds
  // for the two rules that follow.
  if (!c.ProfilePositionSql.empty()) c.ProfilePositionSqlHash = NameHash(c.ProfilePositionSql);
  if (!c.ProfilePositionHttpc.empty()) {
    c.ProfilePositionHttpcHash = NameHash(c.ProfilePositionHttpc);
  }
  if (!c.ProfilePositionMethod.empty()) {
    c.ProfilePositionMethodHash = NameHash(c.ProfilePositionMethod);
  }

  c.TraceUserHeaderTicketEnabled = !c.TraceUserHeaderTicket.empty();
  // 0 when user tracing is off, whatever the IP switch says; otherwise 1 when users are told apart
  // by IP and 2 when not.
  c.TraceUserUsingType = !c.TraceUserEnabled ? 0 : (c.TraceUserUsingIp ? 1 : 2);

  // Has to come before the hash is taken, so that the hash belongs to the text as stored: "a,b" is
  // kept and hashed as "a_b".
  std::replace(c.MtraceSpec.begin(), c.MtraceSpec.end(), ',', '_');
  c.MtraceSpecHash = c.MtraceSpec.empty() ? 0 : NameHash(c.MtraceSpec);

  // The minimum wins over the maximum: with a minimum of 400 and a maximum of 300, both end at
  // 400.
  c.MeterSelfBufferMax = std::max(c.MeterSelfBufferMax, c.MeterSelfBufferMin);
  // Derived from the sets on each fill, so emptying the key turns the check off again without a
  // switch of its own.
  c.EnableBizExceptions_ = !c.BizExceptions.empty();
  c.EnableIgnoreExceptions_ = !c.IgnoreExceptions.empty();
  // One key feeds two fields: this one holds the name hashes of the items, the next one the texts.
  // Both are read in the same fill and so describe the same list.
  c.TraceIgnoreUrlSet = r.toHashSet("trace_ignore_url_set", "");
  c.TraceIgnoreUrls = r.toStringSet("trace_ignore_url_set", "");
  // A prefix of blanks only does not count as set.
  c.IsTraceIgnoreUrlPrefix = !TrimEmpty(c.TraceIgnoreUrlPrefix).empty();

  // Comes after the table on purpose: for these types the five switches are off even when their
  // keys say true.
  if (lang::IsZivorarevType(c.AppType)) {
    c.RealtimeUserEnabled = false;
    c.TxCallerMeterEnabled = false;
    c.SqlDbcMeterEnabled = false;
    c.HttpcHostMeterEnabled = false;
    c.ActxMeterEnabled = false;
  }

  // The multiplication is done unsigned because a signed overflow would be undefined behaviour; a
  // very large apdex_time wraps around instead. The default of 1200 gives 4800.
  c.ApdexTime4T = static_cast<int32_t>(4u * static_cast<uint32_t>(c.ApdexTime));

  if (c.DebugGCPercent != c.DebugGCPercentLast) {
    // c still holds the last value from the previous fill, so the change is logged once and not
    // again on each reload.
    c.DebugGCPercentLast = c.DebugGCPercent;
    logutil::Println("KX211-01", "Change GC Percent ", c.DebugGCPercent);
  }
}

// -------- feature records --------

void ApplyStat(Config& c, const Reader& r) {
  using S = ConfStat;
  // Most switches here hang on StatEnabled, which the first row stores. That row has to stay
  // first, or the gates would test the value of the previous fill.
  static const auto* keys = new std::vector<Key<S>>{
      Bool("stat_enabled", &S::StatEnabled, true).Needs(NeedsEnabled),
      Bool("stat_zip_enabled", &S::StatZipEnabled, true).Needs([](const Config& c) {
        // Works because ApplyTable fills c.ConfStat in place and hands the same c to the gates.
        // With the agent disabled, stat_enabled is false without being read, and each row with
        // this gate becomes false in turn.
        return c.ConfStat.StatEnabled;
      }),
      Bool("stat_1m_enabled", &S::Stat1MEnabled, false).Needs([](const Config& c) {
        return c.ConfStat.StatEnabled;
      }),
      Bool("stat_ip_enabled", &S::StatIpEnabled, true).Needs([](const Config& c) {
        return c.ConfStat.StatEnabled;
      }),
      Bool("stat_ipurl_enabled", &S::StatIPURLEnabled, false),
      Int("stat_ipurl_max_count", &S::StatIPURLMaxCount, 10000),
      Bool("stat_domain_enabled", &S::StatDomainEnabled, true).Needs([](const Config& c) {
        return c.ConfStat.StatEnabled;
      }),
      Int("stat_domain_max_count", &S::StatDomainMaxCount, 7000),
      Bool("stat_mtrace_enabled", &S::StatMtraceEnabled, false).Needs([](const Config& c) {
        return c.ConfStat.StatEnabled;
      }),
      Int("stat_mtrace_max_count", &S::StatMtraceMaxCount, 7000),
      Bool("stat_login_enabled", &S::StatLoginEnabled, false).Needs([](const Config& c) {
        return c.ConfStat.StatEnabled;
      }),
      Int("stat_login_max_count", &S::StatLoginMaxCount, 7000),
      Bool("stat_referer_enabled", &S::StatRefererEnabled, false).Needs([](const Config& c) {
        return c.ConfStat.StatEnabled;
      }),
      Int("stat_referer_max_count", &S::StatRefererMaxCount, 7000),
      Int("stat_referer_format", &S::StatRefererFormat, 0),
      Int("stat_tx_max_count", &S::StatTxMaxCount, 5000),
      Int("stat_sql_max_count", &S::StatSqlMaxCount, 5000),
      Int("stat_httpc_max_count", &S::StatHttpcMaxCount, 5000),
      Int("stat_error_max_count", &S::StatErrorMaxCount, 1000),
      Int("stat_useragent_max_count", &S::StatUseragentMaxCount, 500),
      Bool("tx_status_meter_enabled", &S::TxStatusMeterEnabled, true),
      Bool("stat_txstatus_enabled", &S::StatTxStatusEnabled, true),
      Int("stat_txstatus_max_count", &S::StatTxStatusMaxCount, 10000),
      Bool("tx_gw_meter_enabled", &S::TxGatewayMeterEnabled, false),
      Bool("stat_txgw_enabled", &S::StatTxGatewayEnabled, false),
      Int("stat_txgw_max_count", &S::StatTxGatewayMaxCount, 10000),
  };
  // No list is passed, as no row of this table has a range to be refused.
  ApplyTable(*keys, c.ConfStat, c, r);
}

void ApplyPHP(Config& c, const Reader& r) {
  using P = ConfPHP;
  // Rows without gates, bounds or computed defaults, so their order carries no meaning. The record
  // is filled for each application type, not only for PHP, and the switches do not depend on
  // Enabled.
  static const auto* keys = new std::vector<Key<P>>{
      Bool("ext.error_enabled", &P::ExtErrorEnabled, true),
      Bool("ext.exception_enabled", &P::ExtExceptionEnabled, true),
      Bool("profile_method_enabled", &P::ProfileMethodEnabled, true),
      Bool("profile_method_stack_enabled", &P::ProfileMethodStackEnabled, false),
      Int("profile_method_time", &P::ProfileMethodTime, 1000),
      Bool("profile_internal_method_enabled", &P::ProfileInternalMethodEnabled, false),
      Bool("profile_internal_method_param_enabled", &P::ProfileInternalMethodParamEnabled, false),
      Int("profile_internal_method_time", &P::ProfileInternalMethodTime, 1000),
      Bool("profile_compile_file_enabled", &P::ProfileCompileFileEnabled, false),
      Int("profile_compile_file_basetime", &P::ProfileCompileFileBasetime, 200),
      Bool("profile_session_enabled", &P::ProfileSessionEnabled, true),
      Bool("trace_daemon_enabled", &P::TraceDaemonEnabled, false),
      TextSet("trace_daemon_urls", &P::TraceDaemonUrls, ""),
      Bool("trace_cli_enabled", &P::TraceCLIEnabled, true),
      Bool("profile_curl_return_enabled", &P::ProfileCurlReturnEnabled, true),
      Bool("profile_curl_error_info_enabled", &P::ProfileCurlErrorInfoEnabled, true),
      Bool("profile_curl_error_ignore_empty", &P::ProfileCurlErrorIgnoreEmpty, true),
      Bool("profile_mysql_return_enabled", &P::ProfileMysqlReturnEnabled, true),
      Bool("profile_mysql_error_info_enabled", &P::ProfileMysqlErrorInfoEnabled, true),
      Bool("profile_mysql_error_ignore_empty", &P::ProfileMysqlErrorIgnoreEmpty, true),
      Bool("profile_mysqli_return_enabled", &P::ProfileMysqliReturnEnabled, true),
      Bool("profile_mysqli_error_info_enabled", &P::ProfileMysqliErrorInfoEnabled, true),
      Bool("profile_mysqli_error_ignore_empty", &P::ProfileMysqliErrorIgnoreEmpty, true),
      Bool("profile_pdo_return_enabled", &P::ProfilePDOReturnEnabled, true),
      Bool("profile_pdo_error_info_enabled", &P::ProfilePDOErrorInfoEnabled, true),
      Bool("profile_pdo_error_ignore_empty", &P::ProfilePDOErrorIgnoreEmpty, true),
      Bool("profile_pgsql_return_enabled", &P::ProfilePgsqlReturnEnabled, true),
      Bool("profile_pgsql_error_info_enabled", &P::ProfilePgsqlErrorInfoEnabled, true),
      Bool("profile_pgsql_error_ignore_empty", &P::ProfilePgsqlErrorIgnoreEmpty, true),
      Bool("profile_oci8_return_enabled", &P::ProfileOci8ReturnEnabled, true),
      Bool("profile_oci8_error_info_enabled", &P::ProfileOci8ErrorInfoEnabled, true),
      Bool("profile_oci8_error_ignore_empty", &P::ProfileOci8ErrorIgnoreEmpty, true),
      Bool("profile_mssql_return_enabled", &P::ProfileMssqlReturnEnabled, true),
      Bool("profile_mssql_error_info_enabled", &P::ProfileMssqlErrorInfoEnabled, true),
      Bool("profile_mssql_error_ignore_empty", &P::ProfileMssqlErrorIgnoreEmpty, true),
      Bool("profile_sqlsrv_return_enabled", &P::ProfileSqlsrvReturnEnabled, true),
      Bool("profile_sqlsrv_error_info_enabled", &P::ProfileSqlsrvErrorInfoEnabled, true),
      Bool("profile_sqlsrv_error_ignore_empty", &P::ProfileSqlsrvErrorIgnoreEmpty, true),
      Bool("profile_redis_return_enabled", &P::ProfileRedisReturnEnabled, true),
      Bool("profile_redis_error_info_enabled", &P::ProfileRedisErrorInfoEnabled, true),
      Bool("profile_redis_error_ignore_empty", &P::ProfileRedisErrorIgnoreEmpty, false),
      Bool("profile_cubrid_return_enabled", &P::ProfileCubridReturnEnabled, true),
      Bool("profile_cubrid_error_info_enabled", &P::ProfileCubridErrorInfoEnabled, true),
      Bool("profile_cubrid_error_ignore_empty", &P::ProfileCubridErrorIgnoreEmpty, true),
      Bool("profile_odbc_return_enabled", &P::ProfileOdbcReturnEnabled, true),
      Bool("profile_odbc_error_info_enabled", &P::ProfileOdbcErrorInfoEnabled, true),
      Bool("profile_odbc_error_ignore_empty", &P::ProfileOdbcErrorIgnoreEmpty, true),
      Bool("profile_file_enabled", &P::ProfileFileEnabled, true),
      Bool("profile_file_return_enabled", &P::ProfileFileReturnEnabled, false),
      Bool("profile_file_write_enabled", &P::ProfileFileWriteEnabled, false),
      Bool("profile_file_write_return_enabled", &P::ProfileFileWriteReturnEnabled, false),
      Bool("profile_file_write_repeat_check_enabled", &P::ProfileFileWriteRepeatCheckEnabled,
           false),
      Bool("profile_file_read_enabled", &P::ProfileFileReadEnabled, false),
      Bool("profile_file_read_return_enabled", &P::ProfileFileReadReturnEnabled, false),
      Bool("profile_file_read_repeat_check_enabled", &P::ProfileFileReadRepeatCheckEnabled, false),
      Bool("ext.trace_enabled", &P::ExtTraceEnabled, true),
      Bool("ext.profile_enabled", &P::ExtProfileEnabled, true),
      Bool("ext.profile_sql_enabled", &P::ExtProfileSqlEnabled, true),
      Bool("ext.profile_httpc_enabled", &P::ExtProfileHttpcEnabled, true),
      Bool("ext.profile_socket_enabled", &P::ExtProfileSocketEnabled, true),
      Bool("ext.active_stack_resp_time_enabled", &P::ExtActiveStackRespTimeEnabled, true),
      Bool("ext.active_stack_clock_enabled", &P::ExtActvieStackClockEnabled, true),
      Bool("ext.active_stack_shm_time_enabled", &P::ExtActiveStackShmTimeEnabled, true),
      Int("ext.active_stack_shm_time_interval", &P::ExtActiveStackShmTimeInterval, 200),
      Bool("ext.active_stack_external_enabled", &P::ExtActiveStackExternalEnabled, true),
      Bool("ext.active_stack_internal_enabled", &P::ExtActiveStackInternalEnabled, true),
      Int("ext.active_stack_start_resp_time", &P::ExtActiveStackStartRespTime, 1000),
      Int("ext.active_stack_interval", &P::ExtActiveStackInterval, 10000),
      Int("ext.active_stack_max_count", &P::ExtActiveStackMaxCount, 10000),
  };
  ApplyTable(*keys, c.ConfPHP, c, r);
}

// Fills the log record and reports refused values through effects, as ApplyCore does for the main
// table.
void ApplyLogSink(Config& c, const Reader& r, FillEffects& effects) {
  using L = ConfLogSink;
  static const auto* keys = new std::vector<Key<L>>{
      List("logsink.files", &L::LogSinkFiles, ",", ""),
      Int("logsink_interval", &L::LogSinkInterval, 1000),
      // The pause before every pass: 0 or less would spin the watcher thread.
      Long("watchlog_check_interval", &L::WatchLogCheckInterval, 2000).Range(100, kHourMs),
      Int("watchlog_read_count", &L::WatchLogReadCount, 4).Clamp(1, INT32_MAX),
      Int("watchlog_send_count", &L::WatchLogSendCount, 0),
      Int("watchlog_buffer_size", &L::WatchLogBufferSize, 131072),
      Int("watchlog_line_size", &L::WatchLogLineSize, 512),
      Bool("logsink_enabled", &L::LogSinkEnabled, false),
      Bool("watchlog_enabled", &L::WatchLogEnabled, false),
      Int("logsink_queue_size", &L::LogSinkQueueSize, 1000).Range(1, kMaxQueue),
      Int("logsink_line_size", &L::LogSinkLineSize, 512),
      Bool("debug_logsink_enabled", &L::DebugLogSinkEnabled, false),
      Int("debug_logsink_line_limit", &L::DebugLogSinkLineLimit, 0),
      Bool("logsink_zip_enabled", &L::LogSinkZipEnabled, true).Needs([](const Config& c) {
        // The logsink_enabled row stands above this one, so the gate tests the value from this
        // fill.
        return c.ConfLogSink.LogSinkEnabled;
      }),
      Int("max_buffer_size", &L::MaxBufferSize, 65536),
      Int("max_wait_time", &L::MaxWaitTime, 2000),
      Int("logsink_zip_min_size", &L::LogSinkZipMinSize, 100),
      Bool("debug_logsink_zip_enabled", &L::DebugLogSinkZipEnabled, false),
      Text("logsink_zip_libpath", &L::LogSinkZipLibpath, ""),
      Text("logsink_txidtag", &L::TxIdTag, ""),
      Text("logsink_applogcategory", &L::AppLogCategory, ""),
      Text("logsink_applogpattern", &L::AppLogPattern, ""),
      Int("logsink_sendthreshold", &L::LogSendThreshold, 500),
      Long("logsink_stop_interval", &L::LogSinkStopInterval, 1800000),
  };
  ApplyTable(*keys, c.ConfLogSink, c, r, &effects.outOfRange);
  // The sink switches the watcher on even when watchlog_enabled is false; the reverse does not
  // hold, so the watcher can run without the sink.
  if (c.ConfLogSink.LogSinkEnabled) c.ConfLogSink.WatchLogEnabled = true;
}

// Reads several short records straight through the reader instead of through tables. Gates are
// written as "&&" here: when the left side is false the key is not read, just as with Needs.
void ApplySmallRecords(Config& c, const Reader& r, FillEffects& effects) {
  c.ConfFailover.NetFailoverRetrySendDataEnabled =
      r.getBoolean("net_failover_retry_send_data_enabled", false);
  c.ConfFailover.DebugTcpFailoverEnabled = r.getBoolean("debug_tcp_failover_enabled", false);

  // The hook runs once per change of the key, not on every fill.
  int32_t closeTcp = r.getInt("debug_close_tcp", 0);
  // c holds the previous fill, so this compares the new value with the last one seen. Going from 0
  // to 1 asks for a close, a reload that still reads 1 does not, and going back to 0 asks again:
  // the change counts, not the number.
  if (closeTcp != c.ConfDebugTest.DebugCloseTcp) {
    logutil::Infoln(">>>>", "Close tcp ", closeTcp);
    c.ConfDebugTest.DebugCloseTcp = closeTcp;
    // Only a request. The caller acts on it after the record is published, so nothing is closed
    // while the fill is still running.
    effects.closeTcp = true;
  }

  // Uses Enabled from ApplyCore, so with the agent disabled both Go switches are off whatever
  // their keys say; the interval is read all the same.
  c.ConfGo.GoSqlProfileEnabled = c.Enabled && r.getBoolean("go.sql_profile_enabled", true);
  c.ConfGo.GoCounterEnabled = c.Enabled && r.getBoolean("go.counter_enabled", true);
  c.ConfGo.GoCounterInterval = r.getInt("go.counter_interval", 5000);

  auto& g = c.ConfGoGrpc;
  // The head of a chain: Enabled decides this switch, and this switch decides the two stream
  // switches and the identify switch below. It has to be stored before they are computed.
  g.GoGrpcProfileEnabled = c.Enabled && r.getBoolean("go.grpc_profile_enabled", true);
  g.GoGrpcProfileStreamClientEnabled =
      g.GoGrpcProfileEnabled && r.getBoolean("go.grpc_profile_stream_client_enabled", true);
  g.GoGrpcProfileStreamServerEnabled =
      g.GoGrpcProfileEnabled && r.getBoolean("go.grpc_profile_stream_server_enabled", true);
  // The two method lists are read even when profiling is off; a missing key gives no default
  // items.
  g.GoGrpcProfileIgnoreMethod = r.getStringArray("go.grpc_profile_ignore_method", ",");
  g.GoGrpcProfileStreamMethod = r.getStringArray("go.grpc_profile_stream_method", ",");
  g.GoGrpcProfileStreamIdentify =
      g.GoGrpcProfileEnabled && r.getBoolean("go.grpc_profile_stream_identify", false);

  auto& p = c.ConfProfile;
  p.ProfileMissingTxidEnabled = r.getBoolean("profile_missing_txid_enabled", true);
  p.ProfileMissingTxidMaxTime = r.getLong("profile_missing_txid_max_time", 30000);
  p.ProfileMissingTxidInterval = r.getLong("profile_missing_txid_interval", 10000);
  p.ProfileMissingTxidLogEnabled = r.getBoolean("profile_missing_txid_log_enabled", false);
  p.DebugProfileMissingTxidEnabled = r.getBoolean("debug_profile_missing_txid_enabled", false);

  auto& f = c.ConfFowarder;
  // On by default for the Go type only; an explicit key overrides that in both directions.
  f.FowarderEnabled = r.getBoolean("fowarder_enabled", c.AppType == lang::APP_TYPE_GO);
  std::string udpHost = r.getValue("net_udp_host");
  f.NetIPCHost = r.getValue("net_ipc_host");
  if (f.NetIPCHost.empty()) f.NetIPCHost = udpHost.empty() ? "127.0.0.1" : udpHost;
  // The default follows net_udp_port as read, itself 6600 when empty, unparsable or out of range.
  f.NetIPCPort =
      CheckPort("net_ipc_port", r.getInt("net_ipc_port", c.NetUdpPort), c.NetUdpPort, effects);
  f.DebugFowarderEnalbed = r.getBoolean("debug_fowarder_enabled", false);
}

void ApplyTrace(Config& c, const Reader& r) {
  using T = ConfTrace;
  // The four profile_step keys are also read into Config by ApplyCore. Their defaults here have to
  // match those rows, or the two records would disagree when the keys are unset.
  static const auto* keys = new std::vector<Key<T>>{
      Bool("profile_zip_enabled", &T::TraceZipEnabled, true),
      Int("profile_zip_queue_size", &T::TraceZipQueueSize, 1000).Range(1, kMaxQueue),
      Int("profile_zip_max_wait_time", &T::TraceZipMaxWaitTime, 1000),
      Int("profile_zip_max_wait2_time", &T::TraceZipMaxWait2Time, 5000),
      Int("profile_zip_max_buffer_size", &T::TraceZipMaxBufferSize, 1048576),
      Int("profile_zip_min_size", &T::TraceZipMinSize, 100),
      Int("trace_txsplit_queue_size", &T::TraceTxSplitQueueSize, 1000).Range(1, kMaxQueue),
      Int("profile_step_normal_count", &T::TraceStepNormalCount, 800),
      Int("profile_step_heavy_count", &T::TraceStepHeavyCount, 1000),
      Int("profile_step_max_count", &T::TraceStepMaxCount, 1024),
      Int("profile_step_heavy_time", &T::TraceStepHeavyTime, 100),
      Bool("debug_profile_zip_enabled", &T::DebugTraceZipEnabled, false),
      Int("debug_profile_zip_interval", &T::DebugTraceZipInterval, 5000),
      Bool("circular_profile_enabled", &T::CircularProfileEnabled, false),
      Bool("large_profile_enabled", &T::LargeProfileEnabled, false),
      Bool("split_profile_enabled", &T::SplitProfileEnabled, false),
      Bool("txtext_txname_enabled", &T::TxTextTxnameEnabled, true),
      Bool("txtext_error_enabled", &T::TxTextErrorEnabled, true),
      Int("txtext_error_length", &T::TxTextErrorLength, 128),
      Bool("transaction_status_error_enable", &T::TraceStatusErrorEnable, false),
      NumberSet("status_ignore", &T::StatusIgnore, ","),
  };
  auto& t = c.ConfTrace;
  ApplyTable(*keys, t, c, r);
  // Repeats the rule ApplyCore applies to its own copies, with heavy limited first and normal
  // second, so that both records end with the same counts.
  t.TraceStepHeavyCount = std::min(t.TraceStepHeavyCount, t.TraceStepMaxCount);
  t.TraceStepNormalCount = std::min(t.TraceStepNormalCount, t.TraceStepHeavyCount);
  // One number from three switches, where the first that is on wins: split gives 4, large 3,
  // circular 2, none 1. With large and circular both on, the mode is 3.
  t.InternalTraceCollectingMode = t.SplitProfileEnabled      ? 4
                                  : t.LargeProfileEnabled    ? 3
                                  : t.CircularProfileEnabled ? 2
                                                             : 1;
  // A length of zero or less leaves no room for a text, so it switches the error text off although
  // txtext_error_enabled may be true.
  if (t.TxTextErrorLength < 1) t.TxTextErrorEnabled = false;
}

void ApplyOtel(Config& c, const Reader& r, FillEffects& effects) {
  using O = ConfOtel;
  // Captures nothing and so converts to the plain function pointer that Gate is. The static table
  // can therefore keep it after this call has returned.
  auto serverOn = [](const Config& c) { return c.ConfOtel.OtelGrpcServerEnabled; };
  static const auto* keys = new std::vector<Key<O>>{
      Bool("otel_grpc_server_enabled", &O::OtelGrpcServerEnabled, false)
          .Needs(NeedsEnabled)
          .DefaultBy([](const Reader&, const Config& c) -> Def {
            // The receiver is on by default for the OTEL type and has to be enabled by key for the
            // others; for both, Enabled has to be true.
            return c.AppType == lang::APP_TYPE_OTEL;
          }),
      // Unlike the forwarder's, this default does not follow net_udp_port.
      Int("otel_grpc_server_port", &O::OtelGrpcServerPort, 6600)
          .Range(1, kMaxPort)
          .DefaultBy([](const Reader& r, const Config&) -> Def {
            // The default follows net_ipc_port: 7000 there gives 7000 here when the port's own key
            // is unset. The value is checked at once because ApplyTable does not check a default
            // it falls back to. With only net_udp_port set to 7000, this port stays 6600 while the
            // forwarder's becomes 7000.
            const int64_t ipc = r.getInt("net_ipc_port", 6600);
            return ipc >= 1 && ipc <= kMaxPort ? ipc : 6600;
          }),
      // Loopback unless the operator opens the receiver to other hosts.
      Text("otel_grpc_server_address", &O::OtelGrpcServerAddress, "127.0.0.1"),
      Bool("otel_grpc_server_gzip_enabled", &O::OtelGrpcServerGzipEnabled, true),
      Bool("otel_trace_server_enabled", &O::OtelTraceServerEnabled, true).Needs(serverOn),
      Bool("otel_metric_server_enabled", &O::OtelMetricServerEnabled, false).Needs(serverOn),
      Bool("otel_log_server_enabled", &O::OtelLogServerEnabled, false).Needs(serverOn),
      Int("otel_trace_queue_size", &O::OtelTraceQueueSize, 5000).Range(1, kMaxQueue),
      Int("otel_metric_queue_size", &O::OtelMetricQueueSize, 5000).Range(1, kMaxQueue),
      Int("otel_log_queue_size", &O::OtelLogQueueSize, 5000).Range(1, kMaxQueue),
      Int("otel_span_collector_max", &O::OtelSpanCollectorMax, 100000).Range(1, kMaxQueue),
      // The bytes of OTLP requests held from their arrival to the end of their conversion.
      Int("otel_queue_max_bytes", &O::OtelQueueMaxBytes, 64 << 20).Range(1 << 20, INT32_MAX),
      List("otel_attr_dbcon_keys", &O::OtelAttrDBConKeys, ",",
           "sql.system, db.connection_string, db.system"),
      List("otel_attr_sql_keys", &O::OtelAttrSqlKeys, ",", "db.statement, sql.query"),
      List("otel_attr_httpc_keys", &O::OtelAttrHttpcKeys, ",",
           "url.full, http.url, http.target, dns.record.domain, net.peer.name"),
      List("otel_attr_httpc_port_keys", &O::OtelAttrHttpcPortKeys, ",",
           "net.peer.port, dns.record.port"),
      List("otel_attr_tx_url_keys", &O::OtelAttrTxUrlKeys, ",", "http.url"),
      List("otel_attr_tx_path_keys", &O::OtelAttrTxPathKeys, ",",
           "http.route, http.target, tyk.api.path "),
      List("otel_attr_tx_host_keys", &O::OtelAttrTxHostKeys, ",", "http.host"),
      List("otel_attr_tx_method_keys", &O::OtelAttrTxMethodKeys, ",",
           "http.method, http.request.method"),
      List("otel_attr_tx_status_keys", &O::OtelAttrTxStatusKeys, ",",
           "http.status_code, http.response.status_code"),
      List("otel_attr_tx_useragent_keys", &O::OtelAttrTxUAKeys, ",", "http.user_agent"),
      List("otel_attr_tx_clientip_keys", &O::OtelAttrTxCIPKeys, ",",
           "net.peer.ip,net.socket.peer.addr"),
      List("otel_attr_tx_referer_keys", &O::OtelAttrTxRfKeys, ",", ""),
      List("otel_attr_error_keys", &O::OtelAttrErrorKeys, ",", "error, error.type"),
      List("otel_events_exception_keys", &O::OtelEventsErrorKeys, ",", "exception.type"),
      List("otel_events_error_message_keys", &O::OtelEventsErrorMessageKeys, ",",
           "exception.message"),
      List("otel_events_error_stack_keys", &O::OtelEventsErrorStackKeys, ",",
           "exception.stacktrace"),
      List("otel_events_error_esc_keys", &O::OtelEventsErrorEscKeys, ",", "exception.escaped"),
      Bool("otel_tx_path_setby_name_enabled", &O::OtelTxPathSetByNameEnabled, false),
      Bool("otel_tx_root_span_enabled", &O::OtelTxRootSpanEnabled, true),
      Bool("otel_tx_process_server_span_in_order_enabled",
           &O::OtelTxProcessServerSpanInOrderEnabled, false),
      Bool("otel_mtrace_stepid_setby_trace_spanid_enabled", &O::OtelMtraceStepIDByTraceEnabled,
           false),
      Bool("otel_virtual_httpc_enabled", &O::OtelVirtualHttpcEnabled, false),
      Text("otel_virtual_httpc_name", &O::OtelVirtualHttpcName, "external http call"),
      Bool("otel_replace_tx_resp_time_enabled", &O::OtelReplaceTxRespTimeEnabled, false),
      List("otel_attr_replace_tx_resp_time_keys", &O::OtelAttrReplaceTxRespTimeKeys, ",",
           "duration.kong"),
      Bool("otel_gateway_enabled", &O::OtelGatewayEnabled, false),
      List("otel_attr_tx_gw_time_keys", &O::OtelAttrTxGWTimeKeys, ",", "duration.kong"),
      List("otel_attr_tx_api_time_keys", &O::OtelAttrTxAPITimeKeys, ",", "duration.proxy"),
      Bool("otel_f2o_enabled", &O::OtelF2OEnabled, false),
      Bool("otel_metric_zemtra_enabled", &O::OtelMetricZemtraEnabled, true),
      Int("otel_attr_to_message_max_length", &O::OtelAttrToMessageMaxLength, 1048576),
      Int("otel_attr_value_max_length", &O::OtelAttrValueMaxLength, 16384),
      Bool("otel_print_spanid_to_name_enabled", &O::OtelPrintSpanIDToNameEnabled, false),
      Bool("debug_otel_grpc_server_enabled", &O::DebugOtelGrpcServerEnabled, false),
      Bool("debug_otel_request_log_enabled", &O::DebugOtelRequestLogEnabled, false),
      Int("debug_otel_request_log_interval", &O::DebugOtelRequestLogInterval, 300000),
  };
  auto& o = c.ConfOtel;
  // The server switch is the first row, so the trace, metric and log rows gated by serverOn see
  // its new value.
  ApplyTable(*keys, o, c, r, &effects.outOfRange);
  // One switch that turns on a group of others, over whatever their own keys say. It runs after
  // the table, which would otherwise overwrite the values set here.
  if (o.OtelF2OEnabled) {
    o.OtelTxPathSetByNameEnabled = true;
    o.OtelMtraceStepIDByTraceEnabled = true;
    o.OtelVirtualHttpcEnabled = true;
    o.OtelReplaceTxRespTimeEnabled = true;
    o.OtelGatewayEnabled = true;
    // These fields belong to records that ApplyStat and ApplyTrace fill, so ApplyOtel has to run
    // after both of them; before them, the values would be lost.
    c.ConfStat.TxStatusMeterEnabled = true;
    c.ConfStat.StatTxStatusEnabled = true;
    c.ConfStat.StatTxGatewayEnabled = true;
    c.ConfTrace.TraceStatusErrorEnable = true;
  }
}

void ApplyOSS(Config& c, const Reader& r) {
  using S = ConfOSS;
  // Only the table is built here. Its gates test OSSEnabled, which is no row of the table but is
  // decided by the code below, before ApplyTable runs.
  static const auto* keys = new std::vector<Key<S>>{
      Long("oss_config_file_read_max", &S::OSSReadConfigFileMax, 2097152),
      Bool("oss_log_enabled", &S::OSSLogEnabled, false)
          .Needs([](const Config& c) { return c.ConfOSS.OSSEnabled; })
          .DefaultBy([](const Reader&, const Config& c) -> Def {
            // The log part is on by default for its own type only, so a process of type
            // APP_TYPE_OSS has to set the key. The sbom row works the same way with its type.
            return c.AppType == lang::APP_TYPE_OSS_LOG;
          }),
      Text("oss_log_process", &S::OSSLogProcess, ""),
      Text("oss_log_process_path", &S::OSSLogProcessPath, ""),
      Text("oss_log_config", &S::OSSLogConfig, ""),
      Text("oss_log_config_path", &S::OSSLogConfigPath, ""),
      Text("oss_log_command_restart", &S::OSSLogCommandRestart, ""),
      Text("oss_log_command_info", &S::OSSLogCommandInfo, ""),
      Text("oss_log_command_info", &S::OSSSbomCommandInfo, ""),
      Bool("oss_sbom_enabled", &S::OSSSbomEnabled, false)
          .Needs([](const Config& c) { return c.ConfOSS.OSSEnabled; })
          .DefaultBy([](const Reader&, const Config& c) -> Def {
            return c.AppType == lang::APP_TYPE_OSS_SBOM;
          }),
      Text("oss_sbom_process", &S::OSSSbomProcess, ""),
      Text("oss_sbom_process_path", &S::OSSSbomProcessPath, ""),
      Text("oss_sbom_config", &S::OSSSbomConfig, ""),
      Text("oss_sbom_config_path", &S::OSSSbomConfigPath, ""),
      Text("oss_sbom_command_restart", &S::OSSSbomCommandRestart, ""),
  };
  // A configured oss_enabled decides whatever `enabled` says; unconfigured, the switch is on for
  // the open-source-software types while the agent is enabled.
  if (auto v = ParseBool(r.getValue("oss_enabled"))) {
    // ParseBool tells a readable true or false from the rest, which getBoolean with a default
    // could not do. With enabled=false and oss_enabled=true the result is true.
    c.ConfOSS.OSSEnabled = *v;
  } else {
    c.ConfOSS.OSSEnabled = c.Enabled && IsType(c, {lang::APP_TYPE_OSS, lang::APP_TYPE_OSS_LOG,
                                                   lang::APP_TYPE_OSS_SBOM});
  }
  // Has to follow the decision on OSSEnabled: run earlier, the gates of the log and sbom switches
  // would use the previous fill's answer.
  ApplyTable(*keys, c.ConfOSS, c, r);
}

}  // namespace

// Runs the whole fill in an order the steps rely on. ApplyCore goes first because the others read
// its fields, and ApplyOtel follows ApplyStat and ApplyTrace because it may override some of
// theirs. c is changed in place, field by field, so it must not be a record that other threads are
// already reading.
void Apply(Config& c, const Reader& r, FillEffects& effects) {
  logutil::Println("KX216", "APP_TYPE", c.AppType);
  // use_env_first is itself read with the environment-first rule off.
  Reader base = r;
  // A copy is changed, since r is const. Copying a Reader is cheap: it shares the loaded file
  // through its pointer.
  base.useEnvFirst = false;
  c.UseEnvFirst = base.getBoolean("use_env_first", false);
  Reader rd = r;
  // From here on each key is read under the setting just found; the useEnvFirst that the caller's
  // reader came with has no influence on the fill.
  rd.useEnvFirst = c.UseEnvFirst;

  ApplyCore(c, rd, effects);
  ApplyStat(c, rd);
  ApplyPHP(c, rd);
  ApplyLogSink(c, rd, effects);
  ApplySmallRecords(c, rd, effects);
  ApplyTrace(c, rd);
  ApplyOtel(c, rd, effects);
  ApplyOSS(c, rd);
}

}  // namespace korvex::agent::config::internal
