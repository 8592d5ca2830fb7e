/*
 * Checks what OpenMetric sends: the order and bytes of the packs, the default labels on the
 * samples, and the cut into several packs. SendAll collects the packs in the order they are sent,
 * so index 0 is a help pack and the samples start at index 1. The tests cast the packs to their
 * types by that order alone, without a checked cast.
 */
#include "baselib/zemtra/OpenMetric.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "baselib/lang/pack/pack.h"
#include "test/support/Hex.h"

namespace korvex::baselib::zemtra {
namespace {

namespace pack = korvex::baselib::lang::pack;
using test::support::Hex;
using test::support::ToHex;

// A sample without labels, so that the labels found later come from the test's own calls.
open::Zemtra Sample(std::string metric, int64_t ts, double val) {
  open::Zemtra z;
  z.Metric = std::move(metric);
  z.timestamp = ts;
  z.val = val;
  return z;
}

std::vector<std::shared_ptr<pack::Pack>> SendAll(OpenMetric& m, int64_t time) {
  std::vector<std::shared_ptr<pack::Pack>> out;
  m.Send(time, [&out](std::shared_ptr<pack::Pack> p) { out.push_back(std::move(p)); });
  return out;
}

// The labels as "key=value" texts, in their order on the sample.
std::vector<std::string> LabelsOf(const open::Zemtra& z) {
  std::vector<std::string> out;
  for (const auto& l : z.label) out.push_back(l.String());
  return out;
}

// Compares the whole sample pack byte by byte. The block length 2E is 46: 3 bytes for version and
// record count, then 43 for the one sample.
TEST(OpenMetricTest, SendsHelpPackThenSamplePackAsWritten) {
  OpenMetric m;
  m.AddDefaultLabel("oname", "o");
  m.AddDefaultLabel("hostname", "h");
  m.AddHelp("g", "d", "gauge");
  open::Zemtra z = Sample("g", 1700000000000, 7.0);
  z.AddLabel("k", "v");
  m.AddMetric(z);

  auto sent = SendAll(m, 5);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->GetPackType(), pack::PACK_ZEMTRA_HELP_PACK);
  // Type, short header with time 5, zip flag 0, then the block as a blob: version, count 1, the
  // sample: version, "g", 3 labels (its own first), timestamp, 7.0.
  EXPECT_EQ(ToHex(pack::ToBytesPack(*sent[1])),
            ToHex(Hex("16 03 | 00 | 00 00 00 00 | 00 00 00 00 00 00 00 05 | 00 | 2E |"
                      "00 | 00 01 |"
                      "00 | 01 67 | 03 | 01 6B 01 76 | 05 6F 6E 61 6D 65 01 6F |"
                      "08 68 6F 73 74 6E 61 6D 65 01 68 |"
                      "00 00 01 8B CF E5 68 00 | 40 1C 00 00 00 00 00 00")));
  auto& help = static_cast<pack::ZemtraHelpPack&>(*sent[0]);
  ASSERT_EQ(help.GetRecords().size(), 1u);
  EXPECT_EQ(help.GetRecords()[0].Metric, "g");
  EXPECT_EQ(help.GetRecords()[0].property->GetString("help"), "d");
  EXPECT_EQ(help.GetRecords()[0].property->GetString("type"), "gauge");
  EXPECT_EQ(help.Time, 5);
}

// An empty batch still sends one help pack and one sample pack, both stamped with the time.
TEST(OpenMetricTest, DefaultLabelsAndBatches) {
  OpenMetric m;
  auto empty = SendAll(m, 9);
  ASSERT_EQ(empty.size(), 2u);
  for (auto& p : empty) {
    EXPECT_EQ(p->GetTime(), 9);
  }
  EXPECT_TRUE(static_cast<pack::ZemtraPack&>(*empty[1]).GetRecords().empty());

  m.AddDefaultLabel("a", "1");
  m.AddDefaultLabel("b", "2");
  open::Zemtra z = Sample("s", 0, 1);
  // Passed by value, so z itself gets no labels and can be added again below without carrying "a"
  // and "b" twice.
  m.AddMetric(z);
  // Added between the two samples, so only the second one carries it.
  m.AddDefaultLabel("late", "x");
  m.AddMetric(z);
  // Equal help records are not merged: both reach the pack.
  m.AddHelp("s", "", "counter");
  m.AddHelp("s", "", "counter");
  auto sent = SendAll(m, 1);
  auto& samples = static_cast<pack::ZemtraPack&>(*sent[1]);
  ASSERT_EQ(samples.GetRecords().size(), 2u);
  EXPECT_EQ(LabelsOf(samples.GetRecords()[0]), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(LabelsOf(samples.GetRecords()[1]), (std::vector<std::string>{"a=1", "b=2", "late=x"}));
  EXPECT_EQ(static_cast<pack::ZemtraHelpPack&>(*sent[0]).GetRecords().size(), 2u);

  // The defaults stay for the next batch; the lists start empty.
  EXPECT_EQ(m.HelpCount() + m.MetricCount(), 0u);
  m.AddMetric(Sample("t", 0, 2));
  // The pack is a temporary, which is enough here because LabelsOf returns copies of the texts.
  EXPECT_EQ(LabelsOf(m.GetZemtraPack()->GetRecords()[0]),
            (std::vector<std::string>{"a=1", "b=2", "late=x"}));
  // Returns the three labels that were in force and leaves none.
  EXPECT_EQ(m.ResetDefaultLabels({}).size(), 3u);
}

// The timestamps number the samples from 0, so the last pack's timestamp of MAX_RECORDS shows that
// none was lost or repeated at the cut.
TEST(OpenMetricTest, MoreSamplesThanOneCountHoldsGoInSeveralPacks) {
  OpenMetric m;
  for (int64_t i = 0; i < open::MAX_RECORDS + 1; i++) m.AddMetric(Sample("m", i, 0));
  auto sent = SendAll(m, 1);
  // One empty help pack, then two sample packs.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(static_cast<pack::ZemtraPack&>(*sent[1]).GetRecords().size(),
            static_cast<size_t>(open::MAX_RECORDS));
  EXPECT_EQ(static_cast<pack::ZemtraPack&>(*sent[2]).GetRecords().size(), 1u);
  EXPECT_EQ(static_cast<pack::ZemtraPack&>(*sent[2]).GetRecords()[0].timestamp, open::MAX_RECORDS);
}

}  // namespace
}  // namespace korvex::baselib::zemtra
