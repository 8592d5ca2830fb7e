/*
 * Checks the metric conversion at two levels. A table of cases feeds single hand-built metrics to
 * the open-metric converters and compares the samples as text. A fixture then runs whole requests
 * through an OTLPManager whose hooks collect the outgoing packs in vectors, once for each road.
 * The fixture starts on the open-metric road, and a test changes the shared configuration before
 * processing to take the other one.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "baselib/lang/pack/ZemtraHelpPack.h"
#include "baselib/lang/pack/ZemtraPack.h"
#include "extension/otlp/OTLPManager.h"
#include "extension/otlp/otlp.h"

namespace korvex::extension::otlp {
namespace {

namespace metrics = opentelemetry::proto::metrics::v1;
namespace pack = korvex::baselib::lang::pack;
using korvex::baselib::zemtra::OpenMetric;

// Has digits below the second and below the millisecond, so both truncations show: samples expect
// 1700000000000, log-sink packs 1700000000987.
constexpr uint64_t kNs = 1700000000987654321ull;

// "name{k=v,...}=value" per sample, in order.
std::vector<std::string> Samples(OpenMetric& om) {
  std::vector<std::string> out;
  for (const auto& z : om.resetZemtra()) {
    std::string s = z.Metric + "{";
    for (size_t i = 0; i < z.label.size(); i++) s += (i ? "," : "") + z.label[i].String();
    char v[64];
    // %g drops trailing zeros, so 7.0 reads "7" in the expected texts.
    std::snprintf(v, sizeof v, "%g", z.val);
    out.push_back(s + "}=" + v);
    // EXPECT and not ASSERT, because the fatal form returns without a value and compiles only in
    // void functions.
    EXPECT_EQ(z.timestamp, 1700000000000);
  }
  return out;
}

void Attr(google::protobuf::RepeatedPtrField<opentelemetry::proto::common::v1::KeyValue>* a,
          const std::string& k, const std::string& v) {
  auto* kv = a->Add();
  kv->set_key(k);
  kv->mutable_value()->set_string_value(v);
}

TEST(MetricConversionTest, OpenMetricSamplesByKind) {
  // The converters share one signature, so a plain function pointer is enough to choose between
  // them.
  struct Case {
    const char* name;
    std::function<void(metrics::Metric&)> fill;
    void (*convert)(const metrics::Metric&, OpenMetric&);
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"gauge with an int value",
       [](metrics::Metric& m) {
         auto* p = m.mutable_gauge()->add_data_points();
         p->set_as_int(7);
         p->set_time_unix_nano(kNs);
         Attr(p->mutable_attributes(), "k", "v");
       },
       &ConvertZemtraForGuage,
       {"m{k=v}=7"}},
      {"sum without a value",
       [](metrics::Metric& m) { m.mutable_sum()->add_data_points()->set_time_unix_nano(kNs); },
       &ConvertZemtraForSum,
       {"m{}=0"}},
      {"histogram with bounds",
       [](metrics::Metric& m) {
         auto* p = m.mutable_histogram()->add_data_points();
         p->set_time_unix_nano(kNs);
         for (double b : {10.0, 20.0}) p->add_explicit_bounds(b);
         // One count more than there are bounds; the third belongs above 20 and shows only in the
         // "+Inf" sample: 1, 1+2=3, 1+2+3=6.
         for (uint64_t c : {1, 2, 3}) p->add_bucket_counts(c);
         p->set_count(6);
         p->set_sum(50);
         Attr(p->mutable_attributes(), "a", "b");
       },
       &ConvertZemtraForHistogram,
       {"m_sum{a=b}=50", "m_count{a=b}=6", "m_bucket{a=b,le=10}=1", "m_bucket{a=b,le=20}=3",
        "m_bucket{a=b,le=+Inf}=6"}},
      {"histogram with bounds but no counts, min and max",
       [](metrics::Metric& m) {
         auto* p = m.mutable_histogram()->add_data_points();
         p->set_time_unix_nano(kNs);
         // A bound without any count must give no finite bucket, only "+Inf" with 0. The sum is
         // left unset, so no "_sum" sample is expected either.
         p->add_explicit_bounds(0.25);
         p->set_min(1);
         p->set_max(9);
       },
       &ConvertZemtraForHistogram,
       {"m_max{}=9", "m_min{}=1", "m_count{}=0", "m_bucket{le=+Inf}=0"}},
      {"summary quantiles",
       [](metrics::Metric& m) {
         auto* p = m.mutable_summary()->add_data_points();
         p->set_time_unix_nano(kNs);
         p->set_sum(3);
         p->set_count(2);
         // The second quantile, 0.999, shows the rounding to two digits: its label reads 1.00.
         for (auto [q, v] : {std::pair{0.5, 1.0}, std::pair{0.999, 2.0}}) {
           auto* qv = p->add_quantile_values();
           qv->set_quantile(q);
           qv->set_value(v);
         }
       },
       &ConvertZemtraForSummary,
       {"m_sum{}=3", "m_count{}=2", "m{quantile=0.50}=1", "m{quantile=1.00}=2"}},
      {"exponential histogram at scale 0",
       [](metrics::Metric& m) {
         auto* p = m.mutable_exponential_histogram()->add_data_points();
         p->set_time_unix_nano(kNs);
         // At scale 0 a bucket's bound is 2^index, so offset 0 with two counts gives 1 and 2. The
         // sum is not set and must still appear as 0.
         p->set_scale(0);
         p->mutable_positive()->set_offset(0);
         p->mutable_positive()->add_bucket_counts(1);
         p->mutable_positive()->add_bucket_counts(1);
         p->set_count(2);
       },
       &ConvertZemtraForExponentialHistogram,
       {"m_bucket{le=1.00}=1", "m_bucket{le=2.00}=2", "m_bucket{le=+Inf}=2", "m_count{}=2",
        "m_sum{}=0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metrics::Metric m;
    m.set_name("m");
    m.set_description("d");
    c.fill(m);
    // A new OpenMetric for each case keeps samples and help records of earlier cases out of the
    // counts below.
    OpenMetric om;
    c.convert(m, om);
    EXPECT_EQ(Samples(om), c.want);
    auto helps = om.resetZemtraHelp();
    // Fatal, since the next line reads the first element.
    ASSERT_EQ(helps.size(), 1u);
    EXPECT_EQ(helps[0].property->GetString("help"), "d");
  }
  // Exact comparison works here: 2^-1 is a double without rounding, and in the second check 3 ×
  // 2^-1 is exactly 1.5, so both sides take exp2 of the same number.
  EXPECT_EQ(indexToUpperBound(-1, 0, 1), 0.5);
  EXPECT_EQ(indexToUpperBound(3, 1, 2), 2 * std::exp2(1.5));
}

// Connects a manager to in-memory hooks: sent_ collects what passes through Send, logs_ what
// passes through SendLog. The hooks capture this, so the fixture has to outlive the manager.
class MetricRequestTest : public ::testing::Test {
 protected:
  MetricRequestTest() {
    auto c = std::make_shared<korvex::agent::config::Config>();
    c->Oname = "o";
    c->ConfOtel.OtelMetricZemtraEnabled = true;
    conf_ = c;
    OTLPManager::Hooks h;
    // Reads conf_ at each call, and conf_ points to the same object a test can change, so a flag
    // set after construction still takes effect.
    h.Config = [this] { return conf_; };
    h.Oname = [] { return std::string("o"); };
    h.Hostname = [] { return std::optional<std::string>("h"); };
    h.Send = [this](std::shared_ptr<pack::Pack> p) { sent_.push_back(std::move(p)); };
    h.SendLog = [this](std::span<OTLPManager::LogPackPtr> packs, const OTLPManager::Stop&) {
      // Moves the packs out of the span and reports the full number as taken.
      for (auto& p : packs) logs_.push_back(std::move(p));
      return packs.size();
    };
    manager_ = std::make_unique<OTLPManager>(h, NewOTLPConfig({}));
  }

  // Builds one gauge with the given number of identical points, followed by a metric that has a
  // name but no data.
  static MetricRequest Gauges(int points) {
    MetricRequest r;
    auto* m = r.add_resource_metrics()->add_scope_metrics()->add_metrics();
    m->set_name("g");
    for (int i = 0; i < points; i++) {
      auto* p = m->mutable_gauge()->add_data_points();
      p->set_as_int(7);
      p->set_time_unix_nano(kNs);
      Attr(p->mutable_attributes(), "k", "v");
    }
    // A metric without data is skipped.
    r.mutable_resource_metrics(0)->mutable_scope_metrics(0)->add_metrics()->set_name("none");
    return r;
  }

  std::shared_ptr<korvex::agent::config::Config> conf_;
  std::vector<std::shared_ptr<pack::Pack>> sent_;
  std::vector<std::shared_ptr<pack::LogSinkPack>> logs_;
  // Declared last and so destroyed first, while the configuration and the vectors its hooks use
  // still exist.
  std::unique_ptr<OTLPManager> manager_;
};

TEST_F(MetricRequestTest, HelpPackThenSamplePackWithDefaultLabelsLast) {
  manager_->processMetricRequest(Gauges(1));
  // Fatal, because the casts below rely on both the number and the order of the packs: help first,
  // then samples.
  ASSERT_EQ(sent_.size(), 2u);
  auto& help = static_cast<pack::ZemtraHelpPack&>(*sent_[0]);
  auto& samples = static_cast<pack::ZemtraPack&>(*sent_[1]);
  ASSERT_EQ(help.GetRecords().size(), 1u);
  EXPECT_EQ(help.GetRecords()[0].property->GetString("type"), "gauge");
  ASSERT_EQ(samples.GetRecords().size(), 1u);
  const auto& z = samples.GetRecords()[0];
  EXPECT_EQ(z.Metric, "g");
  EXPECT_EQ(z.val, 7.0);
  EXPECT_EQ(z.timestamp, 1700000000000);
  std::vector<std::string> labels;
  for (const auto& l : z.label) labels.push_back(l.String());
  // The point's own attribute comes first, then the default labels in the order convertMetrics
  // added them.
  EXPECT_EQ(labels, (std::vector<std::string>{"k=v", "oname=o", "hostname=h"}));
  EXPECT_NE(samples.Time, 0);
  EXPECT_TRUE(logs_.empty());
}

TEST_F(MetricRequestTest, LogSinkRoadGivesOnePackPerPointAndTwoEmptyOpenPacks) {
  conf_->ConfOtel.OtelMetricZemtraEnabled = false;
  manager_->processMetricRequest(Gauges(3));
  // Read straight after processMetricRequest returns, so the test relies on the packs having
  // reached the hook by then.
  ASSERT_EQ(logs_.size(), 3u);
  EXPECT_EQ(logs_[0]->Category, "g");
  EXPECT_EQ(logs_[0]->Time, 1700000000987);
  EXPECT_EQ(logs_[0]->Tags.GetString("type"), "Gauge");
  EXPECT_EQ(logs_[0]->Tags.GetString("k"), "v");
  // PointPack and Tag set no "oname"; the tag is added between send and the SendLog hook.
  EXPECT_EQ(logs_[0]->Tags.GetString("oname"), "o");
  EXPECT_EQ(logs_[0]->Fields.GetLong("value.i"), 7);
  // The open-metric packs are sent on this road as well, which is why two arrive although they
  // hold no records.
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_TRUE(static_cast<pack::ZemtraHelpPack&>(*sent_[0]).GetRecords().empty());
  EXPECT_TRUE(static_cast<pack::ZemtraPack&>(*sent_[1]).GetRecords().empty());
}

}  // namespace
}  // namespace korvex::extension::otlp
