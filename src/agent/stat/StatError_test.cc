/*
 * Exercises StatError against a recording sink: error ids, dictionary texts, snaps, record
 * contents, numbering and eviction. The tests feed AddError, then read back what was sent, mostly
 * through SentRecords or Snaps. Both helpers empty the sink and keep one type of pack, so snaps
 * must be read before the period's records or they are lost.
 */
#include "agent/stat/StatError.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "agent/stat/stat_testing.h"
#include "baselib/lang/pack/ErrorSnapPack1.h"
#include "baselib/lang/pack/StatErrorPack.h"
#include "baselib/lang/step/MessageStep.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/hash/hash.h"

namespace korvex::agent::stat {
namespace {

namespace pack = korvex::baselib::lang::pack;
using korvex::baselib::util::hash::HashStr;
using stattest::Route;

class StatErrorTest : public stattest::StatFixture {
 protected:
  void SetUp() override {
    StatFixture::SetUp();
    Use("");
  }
  ErrorThrowable Thr(const char* cls) {
    ErrorThrowable t;
    t.ErrorClassName = cls;
    t.ErrorStack = {4, 5};
    return t;
  }
  std::vector<pack::ErrorRec> SentRecords(int64_t now) {
    std::vector<pack::ErrorRec> out;
    for (auto& s : sink_.Take()) {
      if (auto p = std::dynamic_pointer_cast<pack::StatErrorPack>(s.pack)) {
        EXPECT_EQ(p->Time, now);
        // Assigned, not appended: with several statistics packs in the sink the last one's records
        // are returned, with none an empty list.
        out = p->GetRecords();
      }
    }
    return out;
  }
  std::vector<std::shared_ptr<pack::ErrorSnapPack1>> Snaps() {
    std::vector<std::shared_ptr<pack::ErrorSnapPack1>> out;
    for (auto& s : sink_.Take()) {
      if (auto p = std::dynamic_pointer_cast<pack::ErrorSnapPack1>(s.pack)) {
        EXPECT_EQ(s.route, Route::kSend);
        out.push_back(p);
      }
    }
    return out;
  }
};

TEST_F(StatErrorTest, GivesTheErrorIdAndSendsBothTexts) {
  StatError e(sink_);
  // The blanks and the newline around the message must reach neither the hash nor the text.
  const int64_t id = e.AddError(Thr("java.io.IOException"), "  disk full \n", 9, false, {}, 0, 0);
  const int32_t cls = HashStr("java.io.IOException");
  const int32_t msg = HashStr("disk full");
  // Both halves pass through uint32_t: a negative message hash would otherwise sign-extend and
  // overwrite the class half with ones.
  EXPECT_EQ(id, static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(cls)) << 32) |
                                     static_cast<uint32_t>(msg)));
  auto texts = sink_.Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].kind, pack::TEXT_ERROR);
  // The message text goes out before the class text.
  EXPECT_EQ(texts[0].hash, msg);
  EXPECT_EQ(texts[0].text, "disk full");
  EXPECT_EQ(texts[1].hash, cls);
  EXPECT_EQ(texts[1].text, "java.io.IOException");
}

TEST_F(StatErrorTest, ABlankMessageCountsWithHashZero) {
  StatError e(sink_);
  const int64_t id = e.AddError(Thr("E"), "   ", 9, false, {}, 0, 0);
  // The low 32 bits of the id are the message half.
  EXPECT_EQ(static_cast<int32_t>(id), 0);
  e.Send(60000, sink_);
  auto records = SentRecords(60000);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Msg, 0);
  EXPECT_EQ(records[0].Count, 1);
}

TEST_F(StatErrorTest, OneSnapPerPairAndPeriod) {
  StatError e(sink_);
  std::vector<StatError::StepPtr> steps{
      std::make_shared<korvex::baselib::lang::step::MessageStep>()};
  e.AddError(Thr("E"), "first", 9, true, steps, 3, 77);
  e.AddError(Thr("E"), "second", 9, true, steps, 3, 77);
  // Service 10 makes a separate pair, whose row is counted but gets no snap number.
  e.AddError(Thr("E"), "other service", 10, false, steps, 3, 77);  // snaps switched off
  auto snaps = Snaps();
  ASSERT_EQ(snaps.size(), 1u);
  const int64_t seq = snaps[0]->Seq;
  EXPECT_EQ(snaps[0]->AppendType, 3);
  EXPECT_EQ(snaps[0]->AppendHash, 77);
  EXPECT_EQ(snaps[0]->Profile, korvex::baselib::lang::step::ToBytesStep(steps));
  // The expected stack is encoded by a second pack, so the test does not depend on the format
  // SetStack writes.
  pack::ErrorSnapPack1 want;
  want.SetStack(std::vector<int32_t>{4, 5});
  EXPECT_EQ(snaps[0]->Stack, want.Stack);

  e.Send(60000, sink_);
  auto records = SentRecords(60000);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].ClassHash, HashStr("E"));
  EXPECT_EQ(records[0].Service, 9);
  EXPECT_EQ(records[0].Count, 2);
  EXPECT_EQ(records[0].SnapSeq, seq);
  EXPECT_EQ(records[0].Msg, HashStr("first"));  // the message of the snap
  EXPECT_EQ(records[1].SnapSeq, 0);

  e.AddError(Thr("E"), "again", 9, true, steps, 3, 77);  // a new period: a new snap
  snaps = Snaps();
  ASSERT_EQ(snaps.size(), 1u);
  // Neither the pair's second error nor the one with snaps off used up a number, and the change of
  // period does not restart the numbering.
  EXPECT_EQ(snaps[0]->Seq, seq + 1);
}

TEST_F(StatErrorTest, SnapNumbersStartAtTheCorrectedClock) {
  const int64_t before = korvex::baselib::util::dateutil::Now();
  StatError e(sink_);
  // The counter starts at a reading taken after before and is raised before it is returned, so it
  // is greater even within one clock tick.
  EXPECT_GT(e.NextErrorSnapSeq(), before);
}

TEST_F(StatErrorTest, The501stPairEvictsTheFirst) {
  StatError e(sink_);
  for (int32_t service = 1; service <= 501; service++) {
    // One class under 501 services gives 501 distinct pairs, one more than MAX_ERRORS.
    e.AddError(Thr("E"), "", service, false, {}, 0, 0);
  }
  EXPECT_EQ(e.Size(), 500);
  e.Send(60000, sink_);
  auto records = SentRecords(60000);
  ASSERT_EQ(records.size(), 500u);
  // Service 1 was the oldest and is gone; the others keep their order of arrival.
  EXPECT_EQ(records.front().Service, 2);
  EXPECT_EQ(records.back().Service, 501);
}

}  // namespace
}  // namespace korvex::agent::stat
