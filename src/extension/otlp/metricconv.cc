/*
 * Turns the metrics of an OTLP request into one of two outputs, chosen for the whole request by
 * one configuration flag. On the open-metric road a metric gives a help record and its data points
 * give labelled samples, gathered in a single OpenMetric that goes out at the end. On the log-sink
 * road a data point becomes a pack of its own, handed on as soon as it is filled. convertMetrics
 * picks the road and dispatches on the kind of data; the small helpers beneath it build the
 * labels, times, tags and texts.
 */
#include <charconv>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "baselib/lang/value/DecimalValue.h"
#include "baselib/lang/value/DoubleValue.h"
#include "baselib/lang/value/TextArray.h"
#include "baselib/lang/value/TextValue.h"
#include "extension/otlp/OTLPManager.h"
#include "extension/otlp/otlp.h"

namespace korvex::extension::otlp {

namespace {
namespace metrics = opentelemetry::proto::metrics::v1;
namespace common = opentelemetry::proto::common::v1;
namespace open = korvex::baselib::lang::pack::open;
namespace value = korvex::baselib::lang::value;
namespace pack = korvex::baselib::lang::pack;
using korvex::baselib::zemtra::OpenMetric;
using Attributes = google::protobuf::RepeatedPtrField<common::KeyValue>;

// Samples carry the point's time truncated to whole seconds, in milliseconds.
int64_t SampleTime(uint64_t ns) { return static_cast<int64_t>(ns / 1000000000u) * 1000; }

// printf's "%.<precision>f" of the value: to_chars with a precision is defined as printf's.
std::string Fixed(double v, int precision) {
  char buf[512];  // the widest double in fixed form has 309 digits before the point
  // Rounds to the given number of digits: 0.999 with precision 2 gives "1.00", and 20.0 with
  // precision 0 gives "20" without a point.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
  // to_chars writes no terminating zero, so the end of the text must come from res.ptr.
  return std::string(buf, res.ptr);
}

// A sample's own labels with room for `extra` more and the batch's default labels, so that
// adding them does not move the vector again.
std::vector<open::Label> Reserved(const OpenMetric& om, size_t own, size_t extra) {
  std::vector<open::Label> out;
  out.reserve(own + extra + om.DefaultLabelCount());
  return out;
}

std::vector<open::Label> Labels(const OpenMetric& om, const Attributes& attrs) {
  auto out = Reserved(om, static_cast<size_t>(attrs.size()), 1);
  for (const auto& kv : attrs) out.emplace_back(kv.key(), AttributeText(kv.value()));
  return out;
}

std::vector<open::Label> CopyOf(const OpenMetric& om, const std::vector<open::Label>& labels,
                                size_t extra = 0) {
  auto out = Reserved(om, labels.size(), extra);
  out.insert(out.end(), labels.begin(), labels.end());
  return out;
}

// Takes name and labels by value and moves them into the sample. A caller with one sample per
// point, such as Numbers, hands over its fresh vector without a copy; the others go through Add or
// AddWith, which copy first.
void AddOwn(OpenMetric& om, std::string name, std::vector<open::Label> labels, int64_t ts,
            double val) {
  open::Zemtra z;
  z.Metric = std::move(name);
  z.label = std::move(labels);
  z.timestamp = ts;
  z.val = val;
  om.AddMetric(std::move(z));
}

// A copy of the point's labels each: every sample owns its own.
void Add(OpenMetric& om, std::string name, const std::vector<open::Label>& labels, int64_t ts,
         double val) {
  AddOwn(om, std::move(name), CopyOf(om, labels), ts, val);
}

// Like Add, with one more label placed after the point's own: "le" for a bucket, "quantile" for a
// summary. The shared label vector stays unchanged, so the next sample of the point starts from
// the same set.
void AddWith(OpenMetric& om, std::string name, const std::vector<open::Label>& labels,
             const char* key, std::string text, int64_t ts, double val) {
  auto l = CopyOf(om, labels, 1);
  l.emplace_back(key, std::move(text));
  AddOwn(om, std::move(name), std::move(l), ts, val);
}

// A point with no value counts as 0 here, so it still gives a sample, whereas sendNumbers leaves
// the field out. Integers pass through double, which is exact only up to 2^53: 9007199254740993
// becomes 9007199254740992.
double NumberValue(const metrics::NumberDataPoint& p) {
  switch (p.value_case()) {
    case metrics::NumberDataPoint::kAsInt:
      return static_cast<double>(p.as_int());
    case metrics::NumberDataPoint::kAsDouble:
      return p.as_double();
    default:
      return 0;
  }
}

// Gauges and sums share this path and differ only in the type text of the help record. The help
// record is added even when the metric has no points.
void Numbers(const metrics::Metric& m,
             const google::protobuf::RepeatedPtrField<metrics::NumberDataPoint>& points,
             const char* type, OpenMetric& om) {
  om.AddHelp(m.name(), m.description(), type);
  for (const auto& p : points) {
    om.MarkPoint();
    AddOwn(om, m.name(), Labels(om, p.attributes()), SampleTime(p.time_unix_nano()),
           NumberValue(p));
  }
}

// A typed value of an attribute: texts, integers and doubles keep their kind, the rest is text.
std::shared_ptr<value::Value> ToValue(const common::AnyValue& v) {
  switch (v.value_case()) {
    case common::AnyValue::kStringValue:
      return value::NewTextValue(v.string_value());
    case common::AnyValue::kIntValue:
      return value::NewDecimalValue(v.int_value());
    case common::AnyValue::kDoubleValue:
      return value::NewDoubleValue(v.double_value());
    default:
      // Booleans, bytes, arrays, key-value lists and an unset value end here, in the same text
      // form that the open-metric labels use.
      return value::NewTextValue(AttributeText(v));
  }
}

// One log-sink pack of a data point: category, type tag, time; the caller adds the fields.
std::shared_ptr<pack::LogSinkPack> PointPack(const metrics::Metric& m, const char* type,
                                             uint64_t ns) {
  auto p = std::make_shared<pack::LogSinkPack>();
  p->Category = m.name();
  p->Tags.PutString("type", type);
  // Whole milliseconds are kept, unlike in SampleTime: 1700000000987654321 ns gives 1700000000987
  // here and 1700000000000 there.
  p->Time = static_cast<int64_t>(ns / 1000000u);
  return p;
}

void Tag(pack::LogSinkPack& p, const Attributes& attrs) {
  for (const auto& kv : attrs) p.Tags.Put(kv.key(), ToValue(kv.value()));
}

// Keeps the order of the buckets, so element i is the count of bucket i. As decimal text a count
// keeps its full unsigned 64-bit range.
std::vector<std::string> CountTexts(const google::protobuf::RepeatedField<uint64_t>& counts) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(counts.size()));
  for (uint64_t c : counts) out.push_back(std::to_string(c));
  return out;
}
}  // namespace

double indexToUpperBound(int32_t index, int32_t scale, double multiplier) {
  // ldexp yields 2^-scale exactly, for negative scales too. Index 3 at scale 1 with multiplier 2
  // gives 2 × 2^(3 × 0.5), about 5.66; index 3 at scale -1 with multiplier 1 gives 2^6 = 64.
  return multiplier * std::exp2(static_cast<double>(index) * std::ldexp(1.0, -scale));
}

void ConvertZemtraForGuage(const metrics::Metric& m, OpenMetric& om) {
  Numbers(m, m.gauge().data_points(), "gauge", om);
}

void ConvertZemtraForSum(const metrics::Metric& m, OpenMetric& om) {
  Numbers(m, m.sum().data_points(), "counter", om);
}

// OTLP counts each bucket on its own, while the "le" samples are cumulative, so the counts are
// summed on the way. Max, min and sum are optional in the point and give a sample only when set;
// the count is always written.
void ConvertZemtraForHistogram(const metrics::Metric& m, OpenMetric& om) {
  const std::string& name = m.name();
  om.AddHelp(name, m.description(), "histogram");
  for (const auto& p : m.histogram().data_points()) {
    om.MarkPoint();
    const auto labels = Labels(om, p.attributes());
    const int64_t ts = SampleTime(p.time_unix_nano());
    if (p.has_max()) Add(om, name + "_max", labels, ts, p.max());
    if (p.has_min()) Add(om, name + "_min", labels, ts, p.min());
    if (p.has_sum()) Add(om, name + "_sum", labels, ts, p.sum());
    Add(om, name + "_count", labels, ts, static_cast<double>(p.count()));
    uint64_t total = 0;
    // Stops at the shorter list, since reading a repeated field past its size is invalid. A point
    // with bounds but no counts therefore gives no finite bucket.
    const int n = std::min(p.explicit_bounds_size(), p.bucket_counts_size());
    const std::string bucket = name + "_bucket";
    for (int i = 0; i < n; i++) {
      // With bounds 10 and 20 and counts 1, 2, 3 the samples are le=10 with 1 and le=20 with 3;
      // the last count has no bound and appears only under "+Inf".
      total += p.bucket_counts(i);
      AddWith(om, bucket, labels, "le", Fixed(p.explicit_bounds(i), 0), ts,
              static_cast<double>(total));
    }
    // Summed anew over the whole list, because the running total leaves out counts beyond the last
    // bound. For counts 1, 2, 3 this is 6, and for an empty list 0.
    uint64_t all = 0;
    for (uint64_t c : p.bucket_counts()) all += c;
    AddWith(om, bucket, labels, "le", "+Inf", ts, static_cast<double>(all));
  }
}

// Writes the samples of one point and no help record; the caller has to add that once per metric
// beforehand.
void ExponentialHistogramToZemtra(const std::string& name,
                                  const metrics::ExponentialHistogramDataPoint& p, OpenMetric& om) {
  om.MarkPoint();
  const auto labels = Labels(om, p.attributes());
  const int64_t ts = SampleTime(p.time_unix_nano());
  const double multiplier = p.has_min() && p.min() > 0 ? p.min() : 1;
  // Keyed by bound so that the loop below meets the bounds in ascending order, which a cumulative
  // count needs. Buckets that fall on the same bound add up in one entry instead of giving two
  // samples.
  std::map<double, uint64_t> byBound;
  const auto& pos = p.positive();
  for (int i = 0; i < pos.bucket_counts_size(); i++) {
    byBound[indexToUpperBound(pos.offset() + i, p.scale(), multiplier)] += pos.bucket_counts(i);
  }
  const auto& neg = p.negative();
  for (int i = 0; i < neg.bucket_counts_size(); i++) {
    byBound[indexToUpperBound(neg.offset() - i - 1, p.scale(), multiplier)] += neg.bucket_counts(i);
  }
  uint64_t total = 0;
  const std::string bucket = name + "_bucket";
  for (const auto& [bound, count] : byBound) {
    // Scale 0, offset 0, multiplier 1 and positive counts 1, 1 give the bounds 1 and 2, hence
    // le=1.00 with 1 and le=2.00 with 2.
    total += count;
    AddWith(om, bucket, labels, "le", Fixed(bound, 2), ts, static_cast<double>(total));
  }
  // Uses the point's own count and not the running total, so "+Inf" and "_count" agree whatever
  // the buckets add up to.
  AddWith(om, bucket, labels, "le", "+Inf", ts, static_cast<double>(p.count()));
  Add(om, name + "_count", labels, ts, static_cast<double>(p.count()));
  // An absent sum is written as 0, whereas the plain histogram leaves the sample out.
  Add(om, name + "_sum", labels, ts, p.has_sum() ? p.sum() : 0);
}

void ConvertZemtraForExponentialHistogram(const metrics::Metric& m, OpenMetric& om) {
  om.AddHelp(m.name(), m.description(), "histogram");
  for (const auto& p : m.exponential_histogram().data_points()) {
    ExponentialHistogramToZemtra(m.name(), p, om);
  }
}

// Quantile samples carry the bare metric name and are told apart by their label; only the sum and
// the count get a suffix.
void ConvertZemtraForSummary(const metrics::Metric& m, OpenMetric& om) {
  const std::string& name = m.name();
  om.AddHelp(name, m.description(), "summary");
  for (const auto& p : m.summary().data_points()) {
    om.MarkPoint();
    const auto labels = Labels(om, p.attributes());
    const int64_t ts = SampleTime(p.time_unix_nano());
    Add(om, name + "_sum", labels, ts, p.sum());
    Add(om, name + "_count", labels, ts, static_cast<double>(p.count()));
    for (const auto& q : p.quantile_values()) {
      AddWith(om, name, labels, "quantile", Fixed(q.quantile(), 2), ts, q.value());
    }
  }
}

void OTLPManager::SendMetricGuage(const metrics::Metric& m) {
  sendNumbers(m, m.gauge().data_points(), "Gauge");
}

void OTLPManager::SendMetricSum(const metrics::Metric& m) {
  sendNumbers(m, m.sum().data_points(), "Sum");
}

// The kind of the number is kept: an integer goes in as a decimal value, a double as a double
// value, both under the same field name. A point with neither is still sent, with its tags but
// without "value.i".
void OTLPManager::sendNumbers(
    const metrics::Metric& m,
    const google::protobuf::RepeatedPtrField<metrics::NumberDataPoint>& points, const char* type) {
  for (const auto& dp : points) {
    auto p = PointPack(m, type, dp.time_unix_nano());
    if (dp.value_case() == metrics::NumberDataPoint::kAsInt) {
      p->Fields.Put("value.i", value::NewDecimalValue(dp.as_int()));
    } else if (dp.value_case() == metrics::NumberDataPoint::kAsDouble) {
      p->Fields.Put("value.i", value::NewDoubleValue(dp.as_double()));
    }
    Tag(*p, dp.attributes());
    // The pack is given away here, so fields and tags have to be complete before this call.
    send(std::move(p));
  }
}

// An optional value that is not set leaves its field out, so a reader can tell a missing maximum
// from one of 0.
void OTLPManager::SendMetricHistogram(const metrics::Metric& m) {
  for (const auto& dp : m.histogram().data_points()) {
    auto p = PointPack(m, "Histogram", dp.time_unix_nano());
    if (dp.has_max()) p->Fields.Put("max.i", value::NewDoubleValue(dp.max()));
    if (dp.has_min()) p->Fields.Put("min.i", value::NewDoubleValue(dp.min()));
    if (dp.has_sum()) p->Fields.Put("sum.i", value::NewDoubleValue(dp.sum()));
    Tag(*p, dp.attributes());
    send(std::move(p));
  }
}

void OTLPManager::SendMetricExponentialHistogram(const metrics::Metric& m) {
  for (const auto& dp : m.exponential_histogram().data_points()) {
    auto p = PointPack(m, "ExponentialHistogram", dp.time_unix_nano());
    p->Fields.Put("negative_bucket_count.i",
                  value::NewTextArray(CountTexts(dp.negative().bucket_counts())));
    p->Fields.Put("positive_bucket_count.i",
                  value::NewTextArray(CountTexts(dp.positive().bucket_counts())));
    Tag(*p, dp.attributes());
    send(std::move(p));
  }
}

void OTLPManager::SendMetricSummary(const metrics::Metric& m) {
  for (const auto& dp : m.summary().data_points()) {
    auto p = PointPack(m, "Summary", dp.time_unix_nano());
    p->Fields.Put("count.i", value::NewDecimalValue(static_cast<int64_t>(dp.count())));
    p->Fields.Put("flags.i", value::NewTextValue(std::to_string(dp.flags())));
    p->Fields.Put("sum.i", value::NewDoubleValue(dp.sum()));
    // One pair of fields: the last quantile remains.
    for (const auto& q : dp.quantile_values()) {
      p->Fields.Put("quantile.i", value::NewDoubleValue(q.quantile()));
      p->Fields.Put("value.i", value::NewDoubleValue(q.value()));
    }
    Tag(*p, dp.attributes());
    send(std::move(p));
  }
}

void OTLPManager::convertMetrics(const MetricRequest& r,
                                 const korvex::agent::config::Config& conf) {
  OpenMetric om;
  // Default labels come before any conversion, because Reserved asks for their number when it
  // sizes the vectors.
  om.AddDefaultLabel("oname", conf.Oname);
  // Without a known host name the label is left out rather than set to an empty text.
  if (auto host = hooks_.Hostname()) om.AddDefaultLabel("hostname", *host);
  // Read once, so that one request never mixes the two roads.
  const bool zemtra = conf.ConfOtel.OtelMetricZemtraEnabled;
  for (const auto& rm : r.resource_metrics()) {
    for (const auto& sm : rm.scope_metrics()) {
      for (const auto& m : sm.metrics()) {
        switch (m.data_case()) {
          case metrics::Metric::kGauge:
            zemtra ? ConvertZemtraForGuage(m, om) : SendMetricGuage(m);
            break;
          case metrics::Metric::kSum:
            zemtra ? ConvertZemtraForSum(m, om) : SendMetricSum(m);
            break;
          case metrics::Metric::kHistogram:
            zemtra ? ConvertZemtraForHistogram(m, om) : SendMetricHistogram(m);
            break;
          case metrics::Metric::kExponentialHistogram:
            zemtra ? ConvertZemtraForExponentialHistogram(m, om)
                   : SendMetricExponentialHistogram(m);
            break;
          case metrics::Metric::kSummary:
            zemtra ? ConvertZemtraForSummary(m, om) : SendMetricSummary(m);
            break;
          default:
            break;  // no data
        }
      }
    }
  }
  // Runs on the log-sink road too, where nothing was added to om; the help pack and the sample
  // pack then go out empty.
  om.Send(korvex::baselib::util::dateutil::Now(), hooks_.Send);
}

}  // namespace korvex::extension::otlp
