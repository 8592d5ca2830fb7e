#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "baselib/lang/pack/LogSinkPack.h"
#include "baselib/zemtra/OpenMetric.h"
#include "extension/otlp/OTLPConfig.h"
#include "opentelemetry/proto/common/v1/common.pb.h"
#include "opentelemetry/proto/logs/v1/logs.pb.h"
#include "opentelemetry/proto/metrics/v1/metrics.pb.h"

// The OTLP receiver: a gRPC server with the trace, metrics and logs export services, whose
// handlers only queue; three workers of the OTLPManager convert what was queued.
namespace korvex::extension::otlp {

/// An attribute value as text: texts as they are, booleans, integers in decimal, doubles in the
/// shortest form that reads back, bytes and arrays as "[a b]", key-value lists as "map[k:v ...]"
/// by ascending key, an empty value as "<nil>".
std::string AttributeText(const opentelemetry::proto::common::v1::AnyValue& v);
/// A log body as text: texts as they are, booleans, integers, doubles as a JSON number, bytes in
/// Base64, arrays and key-value lists as JSON, an empty body as the empty text.
std::string BodyText(const opentelemetry::proto::common::v1::AnyValue& v);
/// The attributes as one JSON object, keys in byte order (a repeated key with its last value),
/// bytes in Base64, "<", ">" and "&" escaped.
std::string AttributesJson(
    const google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>& attrs);
/// Four dot-separated decimal parts, each kept to its low 8 bits (0 when not a number), as a
/// big-endian value; 0 for any other text.
int32_t IPv4Value(std::string_view ip);
/// The 16 hexadecimal digits of a span id as its 64 bits; 0 for any other text.
int64_t SpanIdValue(std::string_view hex);
/// Whether every byte of an id is 0 (the empty id too).
bool AllZeroId(std::string_view id);
/// Lower-case hexadecimal of an id, or the empty text when all its bytes are 0.
std::string HexId(std::string_view id);
/// HexId written into out, which keeps its room.
void HexIdTo(std::string& out, std::string_view id);
/// The low 64 bits of a 32-digit hexadecimal trace id, as a signed value; 0 for any other text.
int64_t CreateMtid(std::string_view traceId);

/// A tag of a log-sink pack, as MapValue::Assign takes it.
using LogTag = std::pair<std::string, std::shared_ptr<korvex::baselib::lang::value::Value>>;
/// One log record as a log-sink pack of category "otel_log": the attributes as text tags, then
/// "file" (from "log.file.name"), "traceID", "spanID" and `after`; the body as content. The pack
/// may be one made before (a pool kept it): every field is set as on a new pack, and tag entries
/// it holds already under the same names are kept. `room` is the caller's, kept between calls.
void SetLogPack(korvex::baselib::lang::pack::LogSinkPack& p,
                const opentelemetry::proto::logs::v1::LogRecord& record,
                std::span<const LogTag> after, std::vector<LogTag>& room);

/// multiplier × 2^(index × 2^−scale): the upper bound of an exponential-histogram bucket.
double indexToUpperBound(int32_t index, int32_t scale, double multiplier);

/// The open-metric road: each metric's help record, then its samples (name, name_sum, name_count,
/// name_bucket with "le", or name with "quantile"), labelled with the point's attributes.
void ConvertZemtraForGuage(const opentelemetry::proto::metrics::v1::Metric& m,
                           korvex::baselib::zemtra::OpenMetric& om);
void ConvertZemtraForSum(const opentelemetry::proto::metrics::v1::Metric& m,
                         korvex::baselib::zemtra::OpenMetric& om);
void ConvertZemtraForHistogram(const opentelemetry::proto::metrics::v1::Metric& m,
                               korvex::baselib::zemtra::OpenMetric& om);
void ConvertZemtraForExponentialHistogram(const opentelemetry::proto::metrics::v1::Metric& m,
                                          korvex::baselib::zemtra::OpenMetric& om);
void ConvertZemtraForSummary(const opentelemetry::proto::metrics::v1::Metric& m,
                             korvex::baselib::zemtra::OpenMetric& om);
void ExponentialHistogramToZemtra(
    const std::string& name,
    const opentelemetry::proto::metrics::v1::ExponentialHistogramDataPoint& p,
    korvex::baselib::zemtra::OpenMetric& om);

}  // namespace korvex::extension::otlp
