/*
 * Pins the bytes of the profile pack and of the split-step pack against hand-written hex, then
 * reads them back. TwoSteps builds the sample steps and kTwoSteps holds the block they must encode
 * to, so the two have to change together. The tests also cover an empty step list, a rejected
 * record mark, and the split pack's absence from the factory.
 */
#include "baselib/lang/pack/ProfilePack.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/lang/pack/ProfileStepSplitPack.h"
#include "baselib/lang/pack/pack_testing.h"
#include "baselib/lang/step/DBCStep.h"
#include "baselib/lang/step/MessageStep.h"
#include "error/Error.h"
#include "test/support/Hex.h"

namespace korvex::baselib::lang::pack {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;
using packtest::kZeroHeader;
using packtest::Written;
namespace step = korvex::baselib::lang::step;

// An all-zero TxRecord: the mark, the blob length 53, then its fields.
constexpr const char* kZeroRecord =
    "0A 35 | 00 00 00 00 00 00 00 00 | 00 00 00 00 00 00 00 00 00 00 00 00 | 00 | 00 00"
    " | 00 00 00 00 | 00 00 00 00 | 00 | 00 | 00 | 00 | 00 | 00 | 00 | 00 00 00 | 00 | 00"
    " | 00 | 00 | 00 | 00 00 00 | 00 00 00 00";

// Values are chosen to show in the bytes: StartTime 300 appears as 02 01 2C and Hash -1 as 01 FF.
std::vector<std::unique_ptr<step::Step>> TwoSteps() {
  std::vector<std::unique_ptr<step::Step>> steps;
  auto dbc = std::make_unique<step::DBCStep>();
  dbc->Index = 1;
  dbc->StartTime = 300;
  dbc->Hash = -1;
  steps.push_back(std::move(dbc));
  auto msg = std::make_unique<step::MessageStep>();
  msg->Parent = 1;
  msg->Index = 2;
  msg->Desc = "d";
  steps.push_back(std::move(msg));
  return steps;
}
// Each step takes 11 bytes, so the block is 22 long, which is the blob length 16 in the expected
// hex and the step_bytes=22 in the text test.
constexpr const char* kTwoSteps =
    "08 00 01 01 02 01 2C 01 FF 00 00 | 07 01 01 01 02 00 00 00 00 01 64";

TEST(ProfilePackTest, WritesTheRecordThenTheStepBlock) {
  auto made = CreatePack(PACK_PROFILE);
  ASSERT_NE(made, nullptr);
  auto& p = dynamic_cast<ProfilePack&>(*made);
  p.SetProfile(TwoSteps());
  const auto want = Hex(std::string(kZeroHeader) + kZeroRecord + " | 16 | " + kTwoSteps);
  EXPECT_EQ(ToHex(Written(p)), ToHex(want));

  // Set only after the byte comparison, which expects an all-zero record; the round trip then has
  // non-default values to carry.
  p.Transaction.Txid = 9;
  p.Transaction.TxName = "t";
  // ToBytesPack puts the type code in front, and ToPack picks the class from it, so the cast below
  // also checks that choice.
  auto back = ToPack(ToBytesPack(p));
  auto* got = dynamic_cast<ProfilePack*>(back.get());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Transaction.Txid, 9);
  EXPECT_EQ(got->Transaction.TxName, "t");
  EXPECT_EQ(ToHex(got->Steps), ToHex(Hex(kTwoSteps)));
}

TEST(ProfilePackTest, NoStepsWriteAnEmptyBlob) {
  ProfilePack p;
  // An empty range must still write the blob's length byte, 00, because Read always expects a blob
  // after the record.
  p.SetProfile(std::vector<std::unique_ptr<step::Step>>{});
  EXPECT_EQ(ToHex(Written(p)), ToHex(Hex(std::string(kZeroHeader) + kZeroRecord + " | 00")));
}

TEST(ProfilePackTest, OlderRecordMarkFailsTheWholePack) {
  auto bytes = Hex(std::string("03 00 | ") + kZeroHeader + kZeroRecord + " | 00");
  // Index 15 skips the 2 bytes of type code and the 13 of the header, landing on the record's
  // first byte, the mark 0A.
  bytes[2 + 13] = 9;
  EXPECT_THROW(ToPack(bytes), korvex::Error);
}

TEST(ProfileStepSplitPackTest, WritesTheLayout) {
  struct Case {
    const char* name;
    int64_t txid;
    int32_t inx;
    bool steps;
    std::string body;
  } cases[] = {
      {"no steps", 1, 2, false, "00 | 00 00 00 00 00 00 00 01 | 01 02 | 00"},
      {"two steps", -1, 300, true,
       std::string("00 | FF FF FF FF FF FF FF FF | 02 01 2C | 16 | ") + kTwoSteps},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileStepSplitPack p;
    p.Txid = c.txid;
    p.Inx = c.inx;
    if (c.steps) {
      EXPECT_EQ(&p.SetProfile(TwoSteps()), &p);
    }
    const auto bytes = Written(p);
    EXPECT_EQ(ToHex(bytes), ToHex(Hex(std::string(kZeroHeader) + c.body)));

    ProfileStepSplitPack back;
    io::DataInputX in(bytes);
    back.Read(in);
    // Nothing left over shows that Read consumed exactly what Write produced, including the
    // leading byte it discards.
    EXPECT_EQ(in.Available(), 0);
    EXPECT_EQ(back.Txid, c.txid);
    EXPECT_EQ(back.Inx, c.inx);
    EXPECT_EQ(ToHex(back.Steps), ToHex(p.Steps));
  }
}

TEST(ProfileStepSplitPackTest, NotBuiltByTheFactoryAndText) {
  EXPECT_EQ(CreatePack(PACK_PROFILE_STEP_SPLIT), nullptr);
  EXPECT_EQ(GetPackTypeString(PACK_PROFILE_STEP_SPLIT), "Unknown");
  ProfileStepSplitPack p;
  p.Time = 1700000000123;
  p.Inx = 3;
  p.SetProfile(TwoSteps());
  // The date-time drops the last 123 milliseconds of Time, while the header text prints the number
  // whole.
  EXPECT_EQ(p.ToString(),
            "Step \nPcode= 0 ,Oid= 0 ,Okind= 0 ,ONode= 0 ,Time= 1700000000123\n"
            " time=20231114 22:13:20 inx=3 step_bytes=22");
}

}  // namespace
}  // namespace korvex::baselib::lang::pack
