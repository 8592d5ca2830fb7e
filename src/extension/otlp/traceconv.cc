// Spans into transactions: every root span and every server span becomes a transaction through
// the tracing interface; the other spans of its trace, waiting in the span trees, its steps.

#include <any>
#include <cstdio>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/counter/meter/MeterGateway.h"
#include "agent/counter/meter/MeterStatus.h"
#include "agent/counter/meter/meter.h"
#include "agent/stat/StatGeneral.h"
#include "agent/stat/stat.h"
#include "agent/trace/TraceContextManager.h"
#include "agent/trace/api/api.h"
#include "agent/trace/trace.h"
#include "baselib/lang/step/step.h"
#include "baselib/lang/value/DecimalValue.h"
#include "baselib/lang/value/MapValue.h"
#include "baselib/lang/value/TextValue.h"
#include "baselib/util/hash/hash.h"
#include "baselib/util/hmap/EntryBlock.h"
#include "baselib/util/keygen/keygen.h"
#include "baselib/util/pathutil/pathutil.h"
#include "baselib/util/stringutil/stringutil.h"
#include "baselib/util/urlutil/URL.h"
#include "error/Error.h"
#include "extension/otlp/OTLPManager.h"
#include "extension/otlp/attrs.h"
#include "extension/otlp/otlp.h"
#include "util/logutil/logutil.h"

namespace korvex::extension::otlp {

namespace {
namespace api = korvex::agent::trace::api;
namespace logutil = korvex::util::logutil;
namespace step = korvex::baselib::lang::step;
namespace urlutil = korvex::baselib::util::urlutil;
namespace value = korvex::baselib::lang::value;
namespace hmap = korvex::baselib::util::hmap;
using korvex::agent::config::Config;
using korvex::agent::trace::StepPtr;
using korvex::agent::trace::TraceContext;
using korvex::baselib::util::hash::HashStr;
using Span = opentelemetry::proto::trace::v1::Span;
using Attrs = google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>;
using ValuePtr = std::shared_ptr<value::Value>;

// The class of the errors made from a text alone (an error attribute, an HTTP status).
constexpr const char* kTextErrorClass = "Error";

korvex::baselib::util::exception::CustomException TextError(std::string message) {
  return {kTextErrorClass, std::move(message), "", ""};
}

int64_t Millis(uint64_t ns) { return static_cast<int64_t>(ns / 1000000); }

int32_t Duration(const Span& s) {
  return static_cast<int32_t>(Millis(s.end_time_unix_nano()) - Millis(s.start_time_unix_nano()));
}

// Fills n, a new node or a spare one, from the span; its id texts keep their room.
std::shared_ptr<span::Node> NodeOf(const Span& s, std::shared_ptr<span::Node> n) {
  HexIdTo(n->PID, s.parent_span_id());
  HexIdTo(n->ID, s.span_id());
  n->PStepID = -1;
  n->StartTimestamp = s.start_time_unix_nano();
  n->EndTimestamp = s.end_time_unix_nano();
  return n;
}

// Whether the parts, one after another, make the text.
bool JoinsTo(std::string_view text, std::span<const std::string_view> parts) {
  for (std::string_view p : parts) {
    if (!text.starts_with(p)) return false;
    text.remove_prefix(p.size());
  }
  return text.empty();
}

// At most max bytes, ending on a whole character; 0 or less: no limit.
std::string Cut(std::string s, int64_t max) {
  if (max > 0)
    s.resize(korvex::baselib::util::stringutil::CutUtf8(s, static_cast<size_t>(max)).size());
  return s;
}

}  // namespace

int32_t IPv4Value(std::string_view ip) {
  uint32_t v = 0;
  int parts = 0;
  while (true) {
    const size_t dot = ip.find('.');
    v = (v << 8) | (static_cast<uint64_t>(DecimalOrZero(ip.substr(0, dot))) & 0xFF);
    parts++;
    if (dot == std::string_view::npos) break;
    ip.remove_prefix(dot + 1);
  }
  return parts == 4 ? static_cast<int32_t>(v) : 0;
}

int64_t SpanIdValue(std::string_view hex) {
  if (hex.size() != 16) return 0;
  uint64_t v = 0;
  const auto res = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
  return res.ec == std::errc() && res.ptr == hex.data() + hex.size() ? static_cast<int64_t>(v) : 0;
}

namespace {
using Scope = opentelemetry::proto::common::v1::InstrumentationScope;

// SpanIdValue of the span id's hexadecimal text, read from its bytes: big-endian 64 bits.
int64_t SpanIdBytesValue(std::string_view id) {
  if (id.size() != 8) return 0;
  uint64_t v = 0;
  for (unsigned char c : id) v = (v << 8) | c;
  return static_cast<int64_t>(v);
}

using Nodes = std::vector<std::shared_ptr<span::Node>>;

// Above this many entries a list of nodes is not kept for the next request; no more spares are
// kept.
constexpr size_t kKeepNodes = 4096;

// A spare node, or a new one when there is none.
std::shared_ptr<span::Node> TakeNode(Nodes& spare) {
  if (spare.empty()) return std::make_shared<span::Node>();
  std::shared_ptr<span::Node> n = std::move(spare.back());
  spare.pop_back();
  return n;
}

// A node no one else holds, made as a new one but for the room of its id texts, kept as a spare
// while there are fewer than kKeepNodes.
void RecycleNode(std::shared_ptr<span::Node> n, Nodes& spare) {
  if (spare.size() >= kKeepNodes) return;
  n->Child.reset();
  n->Next.reset();
  n->Parent = nullptr;
  n->Tail = nullptr;
  // An emptied payload gives no step, as no payload would; its room is kept for the next span.
  if (auto* held = std::any_cast<CustomScopeSpan>(&n->Data)) {
    held->scope.reset();
    held->span.reset();
  } else {
    n->Data.reset();
  }
  n->Count = 0;
  n->StepID = -1;
  spare.push_back(std::move(n));
}

// The nodes a request put into the span trees point into the request while it is converted;
// when the conversion ends, however it ends, the ones a tree still holds get their own copies,
// and the ones no one else holds any more are kept as spares for the next request's spans.
// The lists are the worker's own, kept from request to request so that no request allocates
// them.
class BorrowedSpans {
 public:
  BorrowedSpans(std::vector<std::shared_ptr<span::Node>>& nodes,
                std::vector<std::shared_ptr<span::Node>>& spare)
      : nodes_(nodes), spare_(spare) {
    nodes_.clear();
  }
  BorrowedSpans(const BorrowedSpans&) = delete;
  BorrowedSpans& operator=(const BorrowedSpans&) = delete;
  ~BorrowedSpans() {
    std::shared_ptr<const Scope> scope, owned;
    for (auto& n : nodes_) {
      if (n.use_count() == 1) {
        RecycleNode(std::move(n), spare_);
        continue;
      }
      // Else a tree still holds the node: it waits.
      try {
        const auto& held = std::any_cast<const CustomScopeSpan&>(n->Data);
        if (held.scope != scope) {
          scope = held.scope;
          owned = std::make_shared<const Scope>(*scope);
        }
        n->Data = CustomScopeSpan{owned, std::make_shared<const Span>(*held.span)};
      } catch (...) {
        // Without a copy the node must not keep pointing into the request: it gives no step.
        n->Data.reset();
      }
    }
    nodes_.clear();
    if (nodes_.capacity() > kKeepNodes) nodes_.shrink_to_fit();
  }

  void Reserve(size_t n) { nodes_.reserve(n); }

  // A node of s that points into the request.
  std::shared_ptr<span::Node> Borrow(const std::shared_ptr<const Scope>& scope, const Span& s) {
    std::shared_ptr<span::Node> node = NodeOf(s, TakeNode(spare_));
    // Non-owning: the request outlives this list. A spare node's payload is refilled in place
    // rather than allocated again.
    std::shared_ptr<const Span> span(std::shared_ptr<const Span>(), &s);
    if (auto* held = std::any_cast<CustomScopeSpan>(&node->Data)) {
      held->scope = scope;
      held->span = std::move(span);
    } else {
      node->Data = CustomScopeSpan{scope, std::move(span)};
    }
    nodes_.push_back(node);
    return node;
  }

 private:
  std::vector<std::shared_ptr<span::Node>>& nodes_;
  std::vector<std::shared_ptr<span::Node>>& spare_;
};

// The fixed fields, then each attribute that has a value, as that many SetExtraField calls would
// leave them, with the entries and values made in one block: the map is let go on a profile
// worker, where each entry, key and value freed on its own took the lock of this thread's arena.
void PutExtraFields(TraceContext& ctx, const Attrs& attrs, std::string traceId, std::string spanId,
                    std::string parentId, int64_t parent, int64_t maxLength) {
  using AnyValue = opentelemetry::proto::common::v1::AnyValue;
  using value::TextValue;
  constexpr int kFixed = 5;
  int64_t n = kFixed;
  for (const auto& kv : attrs) n += kv.value().value_case() != AnyValue::VALUE_NOT_SET ? 1 : 0;
  if (!ctx.Fields) ctx.Fields = TraceContext::NewFields();
  auto next = attrs.begin();
  int made = 0;
  ctx.Fields->PutEach(n, [&](hmap::ValueRoom& room) -> std::pair<std::string, ValuePtr> {
    switch (made++) {
      case 0:
        return {"extern_platform", room.Make<TextValue>("otelcol")};
      case 1:
        return {"x-trace-id", room.Make<TextValue>(std::move(traceId))};
      case 2:
        return {"x-span-id", room.Make<TextValue>(std::move(spanId))};
      case 3:
        return {"x-parent-id", room.Make<TextValue>(std::move(parentId))};
      case 4:
        return {"x-parent-id1", room.Make<value::DecimalValue>(parent)};
      default: {
        while (next->value().value_case() == AnyValue::VALUE_NOT_SET) ++next;
        const auto& kv = *next++;
        return {kv.key(), room.Make<TextValue>(Cut(AttributeText(kv.value()), maxLength))};
      }
    }
  });
}

}  // namespace

void OTLPManager::convertTrace(const TraceRequest& r, const Config& conf) {
  const auto& o = conf.ConfOtel;
  const bool inOrder = o.OtelTxProcessServerSpanInOrderEnabled;
  // The profile workers wake once for the request's transactions.
  const korvex::agent::trace::ProfileBatch batch;
  std::vector<const Span*> txs;
  int64_t spans = 0;
  BorrowedSpans borrowed(borrowed_, spareNodes_);
  for (const auto& rs : r.resource_spans()) {
    for (const auto& ss : rs.scope_spans()) spans += ss.spans_size();
  }
  borrowed.Reserve(static_cast<size_t>(spans));
  // Spans of one trace mostly follow each other: their trace id is written out once.
  std::string_view lastTrace;
  std::string traceHex;
  for (const auto& rs : r.resource_spans()) {
    for (const auto& ss : rs.scope_spans()) {
      // Non-owning as the spans are.
      const std::shared_ptr<const Scope> scope(std::shared_ptr<const Scope>(), &ss.scope());
      for (const Span& s : ss.spans()) {
        const bool noParent = AllZeroId(s.parent_span_id());
        if (!inOrder && o.OtelTxRootSpanEnabled && noParent) {
          txs.push_back(&s);
          continue;
        }
        switch (s.kind()) {
          case Span::SPAN_KIND_SERVER:
            if (inOrder) {
              SendTraceEnd(s, conf);
            } else {
              txs.push_back(&s);
            }
            break;
          case Span::SPAN_KIND_UNSPECIFIED:
          case Span::SPAN_KIND_INTERNAL:
          case Span::SPAN_KIND_CLIENT:
          case Span::SPAN_KIND_PRODUCER:
          case Span::SPAN_KIND_CONSUMER: {
            if (inOrder && o.OtelTxRootSpanEnabled && noParent) {
              SendTraceEnd(s, conf);
              break;
            }
            auto node = borrowed.Borrow(scope, s);
            if (s.trace_id() != lastTrace || traceHex.empty()) {
              lastTrace = s.trace_id();
              traceHex = HexId(lastTrace);
            }
            spanCollector.Put(traceHex, std::move(node));
            break;
          }
          default:
            conf_.Log->Println("KXOTLP0204", "Unknown kind of span, " + std::to_string(s.kind()));
        }
      }
    }
  }
  for (const Span* s : txs) SendTraceEnd(*s, conf);
  TraceSpans.fetch_add(spans);
}

void OTLPManager::SendTraceEnd(const Span& s, const Config& conf) {
  const auto& o = conf.ConfOtel;
  const bool debug = o.DebugOtelGrpcServerEnabled;
  const auto& attrs = s.attributes();
  std::string traceId = HexId(s.trace_id());
  std::string spanId = HexId(s.span_id());
  std::string parentId = HexId(s.parent_span_id());

  std::shared_ptr<TraceContext> ctx = korvex::agent::trace::NewTraceContext();
  ctx->Txid = korvex::baselib::util::keygen::Next();
  const int64_t parent = SpanIdValue(parentId);
  if (debug && !parentId.empty()) {
    conf_.Log->Debugf("KXOT020701 Set callerStepId parent= %s, mcallerStepId=%lld",
                      parentId.c_str(), static_cast<long long>(parent));
  }
  // The context is filled before it enters the running table, so no thread that reads running
  // contexts sees it change.
  ctx->StartTime = Millis(s.start_time_unix_nano());
  ctx->EndTime = Millis(s.end_time_unix_nano());
  ctx->Elapsed = Duration(s);
  ctx->Mtid = CreateMtid(traceId);

  // Room for the lookups of texts that are not text values; each lookup empties its room.
  std::string room, hostRoom;
  std::string url;
  if (o.OtelTxPathSetByNameEnabled) {
    url =
        korvex::baselib::util::pathutil::Join({GetHttpHost(attrs, conf, hostRoom), "/", s.name()});
    if (debug) {
      conf_.Log->Debugf("KXOT020702 Set Tx path by name= %s, url=%s", s.name().c_str(),
                        url.c_str());
    }
  } else if (url = GetHttpUrl(attrs, conf, room); url.empty()) {
    const std::string& path = GetHttpPath(attrs, conf, room);
    url = korvex::baselib::util::pathutil::Join(
        {GetHttpHost(attrs, conf, hostRoom), "/", path.empty() ? s.name() : path});
  }
  // Into the URL a pooled context kept, which stays with the context instead of being freed on
  // the profile worker.
  ctx->SetServiceURL(urlutil::NewURL(url));
  const std::string& ip = GetRemoteIP(attrs, conf, room);
  ctx->RemoteIp = IPv4Value(ip);
  ctx->WClientId = HashStr(ip);
  ctx->HttpMethod = GetHttpMethod(attrs, conf, room);
  api::StartTx(ctx);

  auto root = NodeOf(s, TakeNode(spareNodes_));
  spanCollector.PutRoot(traceId, root);
  const auto detached = spanCollector.GetAndClear(traceId, spanId);
  profileSpan(ctx, detached, conf);
  // Detached nodes still hold their children and next siblings: with those links gone each one
  // is released here, not taken for a span that a tree still holds.
  for (const auto& n : detached) {
    n->Child.reset();
    n->Next.reset();
    n->Tail = nullptr;
  }
  // A root the tree let go serves the next span; one it still holds waits there.
  if (root.use_count() == 1) RecycleNode(std::move(root), spareNodes_);

  if (o.OtelMtraceStepIDByTraceEnabled && o.OtelVirtualHttpcEnabled) {
    const auto apiTime =
        static_cast<int32_t>(DecimalOrZero(GetAttrByKeys(attrs, o.OtelAttrTxAPITimeKeys)));
    const std::string& name =
        o.OtelVirtualHttpcName.empty() ? std::string("external http call") : o.OtelVirtualHttpcName;
    const int64_t stepId = SpanIdValue(spanId);
    api::ProfileHttpc(ctx, ctx->EndTime - apiTime, ctx->ServiceURL->Path + "-" + name + " ",
                      apiTime, 200, "", 0, 0, stepId, nullptr);
    if (debug) {
      conf_.Log->Debugf("KXOT020703 Add virtual http call %s, stepid by spanid = %s, stepid=%lld",
                        name.c_str(), spanId.c_str(), static_cast<long long>(stepId));
    }
  }

  ctx->McallerStepId = parent;
  ctx->Status = Decimal32OrZero(GetHttpStatusCode(attrs, conf, room));
  PutExtraFields(*ctx, attrs, std::move(traceId), std::move(spanId), std::move(parentId), parent,
                 o.OtelAttrValueMaxLength);
  if (const std::string& err = GetError(attrs, conf, room); !err.empty()) {
    const auto e = TextError(err);
    api::ProfileError(ctx, &e);
  }

  const int32_t urlHash = HashStr(ctx->ServiceURL->Path);
  if (o.OtelGatewayEnabled) {
    const int64_t apiTime = DecimalOrZero(GetAttrByKeys(attrs, o.OtelAttrTxAPITimeKeys));
    const int64_t gwTime = DecimalOrZero(GetAttrByKeys(attrs, o.OtelAttrTxGWTimeKeys));
    korvex::agent::counter::meter::GetInstanceMeterGateway().Add(
        urlHash, ctx->Elapsed, static_cast<int32_t>(gwTime), static_cast<int32_t>(apiTime),
        ctx->Error);
    korvex::agent::stat::GetInstanceStatTranxGateway().Add(urlHash, ctx->Status, ctx->Elapsed,
                                                           gwTime, apiTime, ctx->Error);
    if (o.OtelReplaceTxRespTimeEnabled) {
      if (const auto t = ParseDecimal(GetAttrByKeys(attrs, o.OtelAttrReplaceTxRespTimeKeys))) {
        ctx->Elapsed = static_cast<int32_t>(*t);
      }
    }
  }
  if (conf.ConfStat.TxStatusMeterEnabled) {
    korvex::agent::counter::meter::GetInstanceMeterStatus().Add(ctx->Status, ctx->Elapsed);
  }
  if (conf.ConfStat.StatTxStatusEnabled) {
    korvex::agent::stat::GetInstanceStatTranxStatus().Add(ctx->Status, urlHash, ctx->Elapsed,
                                                          ctx->Error);
  }
  (void)korvex::agent::trace::PutContext(ctx->Txid, ctx);
  api::EndTx(ctx);
}

void OTLPManager::profileSpan(const std::shared_ptr<TraceContext>& ctx,
                              const std::vector<std::shared_ptr<span::Node>>& nodes,
                              const Config& conf) {
  if (nodes.empty()) return;
  const bool debug = conf.ConfOtel.DebugOtelGrpcServerEnabled;
  // A failure adds no step of this call.
  (void)logutil::Guard(
      *conf_.Log, "KXOTLP020501", "panic ",
      [&] {
        korvex::agent::trace::StepList steps;
        steps.reserve(nodes.size());
        for (const auto& n : nodes) {
          if (debug) {
            conf_.Log->Debugf(
                "KXOTLP0205 profileSpan node ID=%s,PID=%s,child=%s,next=%s,idx=%d,parent=%d",
                n->ID.c_str(), n->PID.c_str(), n->Child ? "true" : "false",
                n->Next ? "true" : "false", n->StepID, n->PStepID);
          }
          const auto* held = std::any_cast<CustomScopeSpan>(&n->Data);
          if (held == nullptr || !held->span) continue;
          const Span& s = *held->span;
          if (debug) {
            conf_.Log->Debugf(
                "KXOTLP0206 profileSpan span ID=%s,PID=%s,Spanid=%s,name=%s, span.kind=%d",
                HexId(s.trace_id()).c_str(), n->PID.c_str(), n->ID.c_str(), s.name().c_str(),
                static_cast<int>(s.kind()));
          }
          StepPtr st;
          if (s.kind() == Span::SPAN_KIND_INTERNAL || s.kind() == Span::SPAN_KIND_CLIENT) {
            st = SpanToSqlStep(ctx, s, conf);
            if (!st) st = SpanToHttpcStep(ctx, s, conf);
          }
          if (!st) st = SpanToMsgStep(ctx, s, conf);
          if (!st) continue;
          st->SetIndex(n->StepID);
          st->SetParent(n->PStepID);
          st->SetTrue(step::FLAG_ALREADY_SET_INDEX);
          steps.push_back(std::move(st));
        }
        ctx->Profile->Append(steps);
      },
      logutil::GuardStack::kAfterStackWord);
}

StepPtr OTLPManager::SpanToMsgStep(const std::shared_ptr<TraceContext>& ctx, const Span& s,
                                   const Config& conf) {
  const auto& o = conf.ConfOtel;
  std::string title = s.name();
  if (o.OtelPrintSpanIDToNameEnabled) {
    title += " [" + HexId(s.span_id()) + ", parent:" + HexId(s.parent_span_id()) + "]";
  }
  std::string desc = Cut(AttributesJson(s.attributes()), o.OtelAttrToMessageMaxLength);
  return api::GetProfileMsgStep(ctx, Millis(s.start_time_unix_nano()), title, desc, Duration(s), 0);
}

StepPtr OTLPManager::SpanToSqlStep(const std::shared_ptr<TraceContext>& ctx, const Span& s,
                                   const Config& conf) {
  const auto err = GetEventError(s.events(), conf);
  const std::exception* e = err ? &*err : nullptr;
  std::string dbcRoom, sqlRoom;
  const std::string& dbc = GetDBConn(s.attributes(), conf, dbcRoom);
  if (const std::string& sql = GetSqlQuery(s.attributes(), conf, sqlRoom); !sql.empty()) {
    return api::GetProfileSqlStep(ctx, Millis(s.start_time_unix_nano()), dbc, sql, "", Duration(s),
                                  0, 0, e);
  }
  if (!dbc.empty()) {
    return api::GetProfileDBCStep(ctx, Millis(s.start_time_unix_nano()), dbc, Duration(s), 0, 0, e);
  }
  return nullptr;
}

StepPtr OTLPManager::SpanToHttpcStep(const std::shared_ptr<TraceContext>& ctx, const Span& s,
                                     const Config& conf) {
  std::string rawRoom;
  const std::string& raw = GetHttpCallUrl(s.attributes(), conf, rawRoom);
  if (raw.empty()) return nullptr;
  const urlutil::URL u = urlutil::NewURL(raw);
  std::string port = GetHttpCallUrlPort(s.attributes(), conf);
  if (port.empty()) port = u.RawPort;
  const std::string_view scheme = u.Protocol.empty() ? "" : "://";
  const std::string_view colon = port.empty() ? "" : ":";
  const std::string_view ask = u.RawQuery.empty() ? "" : "?";
  const std::string_view parts[] = {u.Protocol, scheme, u.Host, colon,
                                    port,       u.Path, ask,    u.RawQuery};

  std::string statusRoom;
  const int32_t status = Decimal32OrZero(GetHttpStatusCode(s.attributes(), conf, statusRoom));
  std::optional<korvex::baselib::util::exception::CustomException> err =
      GetEventError(s.events(), conf);
  if (!err && status >= 400) {
    err = TextError("Status Code: " + std::to_string(status));
  }
  // The call's text is parsed as the step needs it; mostly it is the attribute as it came.
  std::optional<urlutil::URL> reparsed;
  if (!JoinsTo(raw, parts)) {
    std::string text;
    for (std::string_view p : parts) text += p;
    reparsed = urlutil::NewURL(text);
  }
  return api::GetProfileHttpcStep(ctx, Millis(s.start_time_unix_nano()), reparsed ? *reparsed : u,
                                  Duration(s), status, "", 0, 0, SpanIdBytesValue(s.span_id()),
                                  err ? &*err : nullptr);
}

}  // namespace korvex::extension::otlp
