/*
 * Covers the path from report text to packs: Decode turns XML into an NvidiaSmi, ToPacks turns
 * that into a pack per GPU, and the tests read the entries back by key. The conversions of single
 * element texts are checked apart from any XML, so a wrong unit shows up there first. Bad input
 * has two outcomes: an unreadable value becomes 0, while a bad pid or broken XML empties the whole
 * result. Expected numbers and key positions follow the reports built in testdata and have to
 * change with them.
 */
#include "thirdparty/nvidiasmi/NvidiaSmi.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "baselib/lang/value/DecimalValue.h"
#include "baselib/lang/value/FloatValue.h"
#include "baselib/lang/value/TextValue.h"
#include "thirdparty/nvidiasmi/test_report.h"

namespace korvex::thirdparty::nvidiasmi {
namespace {

namespace value = korvex::baselib::lang::value;
namespace testdata = korvex::thirdparty::nvidiasmi::testdata;

TEST(NvidiaSmiValueTest, Kinds) {
  struct Case {
    const char* text;
    int64_t bytes;
  };
  // The case of the unit's letters decides the scale: "5 kB" is 5 x 1000 but "5 KB" is 5 x 1024,
  // while "7 MB" is 7 x 1000000 and "1 mB" is 1 << 20. A unit that is not known, as in "9 mib",
  // leaves the number unscaled. A missing unit, a second space, a fraction or trailing words give
  // 0.
  const Case bytes[] = {
      {"1234 MiB", 1234LL << 20},
      {"N/A", 0},
      {"", 0},
      {"2 KiB", 2048},
      {"3 GiB", 3LL << 30},
      {"1 TiB", 1LL << 40},
      {"5 kB", 5000},
      {"5 KB", 5120},
      {"7 MB", 7000000},
      {"2 GB", 2000000000},
      {"1 TB", 1000000000000LL},
      {"1 mB", 1 << 20},
      {"1 gB", 1 << 30},
      {"1 tB", 1LL << 40},
      {"9 mib", 9},
      {"9 B", 9},
      {"1234  MiB", 0},
      {"12.5 MiB", 0},
      {"1234", 0},
      {"x MiB", 0},
      {"1 MiB used", 0},
  };
  for (const auto& c : bytes) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseBytes(c.text), c.bytes);
  }

  struct FloatCase {
    const char* text;
    const char* strip;
    float want;
  };
  // The strip argument is a set of characters, not a suffix: "CF" removes either letter, and 113 F
  // stays 113 with no conversion. What remains must parse as a whole, so "45 C" stripped of "%"
  // and "1.5.2 W" both give 0.
  const FloatCase floats[] = {
      {"35 %", "%", 35},  {"N/A", "%", 0},      {"", "%", 0},     {"70.25 W", "W", 70.25f},
      {"45 C", "CF", 45}, {"113 F", "CF", 113}, {"45 C", "%", 0}, {"1.5.2 W", "W", 0},
  };
  for (const auto& c : floats) {
    SCOPED_TRACE(c.text);
    // Exact comparison holds because each expected value, 70.25 included, has an exact float form.
    EXPECT_EQ(ParseFloatWithout(c.text, c.strip), c.want);
  }

  EXPECT_EQ(ParseInteger("17"), 17);
  EXPECT_EQ(ParseInteger("-3"), -3);
  EXPECT_EQ(ParseInteger("N/A"), 0);
  // A leading number is not enough; the text after it makes the result 0 and not 4.
  EXPECT_EQ(ParseInteger("4 pages"), 0);
}

TEST(NvidiaSmiTest, TwoGpusGiveTwoPacksInTableOrder) {
  const auto report = Decode(testdata::TwoGpuReport());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->Timestamp, "Mon Dec 14 02:00:00 2026");
  // An assertion that stops the test, since the lines below index both GPUs.
  ASSERT_EQ(report->GPUS.size(), 2u);
  EXPECT_EQ(report->GPUS[0].Get("ProductName"), "Tesla T4");
  EXPECT_EQ(report->GPUS[1].Get("ID"), "00000000:00:05.0");

  // Pcode and oid differ, so swapping them on the way into the pack would fail below.
  const auto packs = ToPacks(*report, 42, 7, 1700000000000);
  ASSERT_EQ(packs.size(), 2u);
  for (const auto& p : packs) {
    EXPECT_EQ(p->Category, "server_nvidiasmi");
    EXPECT_EQ(p->Pcode, 42);
    EXPECT_EQ(p->Oid, 7);
    EXPECT_EQ(p->Time, 1700000000000);
    EXPECT_EQ(p->GetTag("DriverVersion"), "535.104.05");
    EXPECT_EQ(p->GetTag("AttachedGpus"), "2");
    // The timestamp is a data entry and not a tag, which leaves just the two tags checked above.
    EXPECT_EQ(p->Tags.Size(), 2);
    EXPECT_EQ(std::dynamic_pointer_cast<value::TextValue>(p->Get("Timestamp"))->Val,
              "Mon Dec 14 02:00:00 2026");
  }

  const auto& first = *packs[0];
  // Gives -1 for a missing key or another value type, to tell both from the 0 that unparsable text
  // yields.
  auto decimal = [&](const char* key) {
    const auto v = std::dynamic_pointer_cast<value::DecimalValue>(first.Get(key));
    return v != nullptr ? v->Val : int64_t{-1};
  };
  auto real = [&](const char* key) {
    const auto v = std::dynamic_pointer_cast<value::FloatValue>(first.Get(key));
    return v != nullptr ? v->Val : -1.0f;
  };
  // The marker separates an absent entry from one that holds an empty text.
  auto text = [&](const char* key) {
    const auto v = std::dynamic_pointer_cast<value::TextValue>(first.Get(key));
    return v != nullptr ? v->Val : std::string("<absent>");
  };
  EXPECT_EQ(decimal("UsedFbMemoryUsageGpu"), 1234LL << 20);
  EXPECT_EQ(decimal("TotalFbMemoryUsageGpu"), 15360LL << 20);
  // The first GPU has two "used" elements, 1234 MiB under fb_memory_usage and N/A under
  // bar1_memory_usage; this key must read the second.
  EXPECT_EQ(decimal("Used"), 0) << "N/A";
  EXPECT_EQ(real("GpuUtil"), 35.0f);
  EXPECT_EQ(real("PowerDraw"), 70.25f);
  EXPECT_EQ(real("GpuTemp"), 45.0f);
  // The entry exists with value 0 although the report has no such element; an absent entry would
  // read -1 here.
  EXPECT_EQ(real("GpuTempMaxThreshold"), 0.0f) << "missing element";
  EXPECT_EQ(decimal("RetiredCount"), 3);
  EXPECT_EQ(text("ID"), "00000000:00:04.0");
  EXPECT_EQ(text("FanSpeed"), "N/A");
  EXPECT_EQ(text("PciBusID"), "00000000:00:04.0");
  EXPECT_EQ(text("Serial"), "") << "missing element gives an empty text";
  EXPECT_EQ(decimal("Pid0"), 1201);
  EXPECT_EQ(decimal("Pid1"), 1202);
  // Numbering starts at 0, so two processes end at Pid1.
  EXPECT_EQ(first.Get("Pid2"), nullptr);
  EXPECT_EQ(text("ProcessName1"), "/usr/bin/python3");
  // A process's memory stays text with its unit, unlike the GPU's own memory entries, which become
  // byte counts.
  EXPECT_EQ(text("UsedMemory0"), "300 MiB");
  EXPECT_EQ(text("SupportedGraphicsClock0"), "1590 MHz");
  // Graphics clocks are numbered across all memory clocks: 1590 and 1575 belong to the first, so
  // the 300 of the second gets index 2 and not 0.
  EXPECT_EQ(text("SupportedGraphicsClock2"), "300 MHz");
  EXPECT_EQ(text("Value0"), "5001 MHz");
  EXPECT_EQ(text("Value1"), "405 MHz");

  // Order: Timestamp, then the table's rows with the lists at their places.
  std::vector<std::string> keys;
  for (auto it = first.Data.Keys(); it.HasMoreElements();) keys.push_back(it.NextString());
  const std::vector<std::string> head = {"Timestamp", "ID", "MemClockClocksGpu", "L1Cache",
                                         "ProductName"};
  ASSERT_GE(keys.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 5), head);
  // A key that is not found gives keys.size(), so a missing key fails the neighbour checks below
  // instead of passing by chance.
  const auto pos = [&](const std::string& k) {
    return std::find(keys.begin(), keys.end(), k) - keys.begin();
  };
  // The two processes fill one unbroken block between table rows, from GpuInstanceId0 to
  // UsedMemory1.
  EXPECT_EQ(pos("GpuInstanceId0"), pos("ClocksThrottleReasonApplicationsClocksSetting") + 1);
  EXPECT_EQ(pos("MemClockApplicationsClocksGpu"), pos("UsedMemory1") + 1);
  EXPECT_EQ(pos("SupportedGraphicsClock0"), pos("DeviceMemoryDoubleBitVolatileEccErrorsGpu") + 1);
  EXPECT_EQ(pos("Value0"), pos("EccObject") + 1);
  EXPECT_EQ(keys.back(), "MemoryUtil");
  // 1 + 110 single entries + 2 processes x 6 + 3 graphics clocks + 2 memory clocks.
  EXPECT_EQ(keys.size(), 1u + 110u + 12u + 3u + 2u);
  // A set drops repeats, so equal sizes prove that no numbered list key collides with another
  // entry.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());

  // The second GPU has no processes.
  EXPECT_EQ(packs[1]->Get("Pid0"), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<value::TextValue>(packs[1]->Get("ProductName"))->Val,
            "Tesla V100");
}

TEST(NvidiaSmiTest, RejectedReports) {
  struct Case {
    const char* name;
    std::string xml;
  };
  // One bad pid rejects the whole report, not just its process. 4294967296 is 2^32, which cut to
  // 32 bits would pass as pid 0.
  const Case cases[] = {
      {"pid not a number", testdata::Report(testdata::Gpu("1", "<pid>abc</pid>"))},
      {"pid beyond 32 bits", testdata::Report(testdata::Gpu("1", "<pid>4294967296</pid>"))},
      {"not closed", "<nvidia_smi_log><gpu id=\"1\">"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Decode(c.xml).has_value());
  }
}

TEST(NvidiaSmiTest, DeclarationAndDoctypeBeforeTheReportAreAccepted) {
  // The DOCTYPE names an external DTD that the test does not supply; decoding has to work without
  // it.
  const std::string xml =
      "<?xml version=\"1.0\" ?><!DOCTYPE nvidia_smi_log SYSTEM \"nvsmi_device_v12.dtd\">" +
      testdata::Report(testdata::Gpu("1", "<pid>5</pid>"));
  const auto report = Decode(xml);
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->GPUS.size(), 1u);
  ASSERT_EQ(report->GPUS[0].Processes.size(), 1u);
  EXPECT_EQ(report->GPUS[0].Processes[0].Pid, 5);
}

}  // namespace
}  // namespace korvex::thirdparty::nvidiasmi
