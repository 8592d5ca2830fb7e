/*
 * Exercises the send pipeline without sender threads and inspects what each call leaves in the
 * send queue. A test calls Use() to load an encrypt level and empty the queue, sends a pack
 * through an entry point, then calls Take() to remove the queued element and learn which queue
 * held it. Use() has to come before the send, because it clears the queue and sets the level that
 * the entry point reads. The tests keep their own pointer to the pack, so they can compare the
 * stamped fields with the queued bytes.
 */
#include "agent/data/data.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "agent/counter/meter/meter.h"
#include "agent/data/PackSink.h"
#include "baselib/lang/pack/EventPack.h"
#include "baselib/lang/pack/LogSinkPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/dateutil/dateutil.h"
#include "net/net.h"
#include "test/support/ConfigFixture.h"
#include "test/support/TestClock.h"

namespace korvex::agent::data {

using korvex::test::support::TestClock;
namespace {

namespace pack = korvex::baselib::lang::pack;

// A pack of any type code that records what the pipeline stamped.
class Probe : public pack::AbstractPack {
 public:
  explicit Probe(int16_t type) : type_(type) {}
  int16_t GetPackType() const override { return type_; }

 private:
  // Send and SendHide choose the flush from this code through IsFlushByPack; the other entry
  // points used with Probe ignore it.
  int16_t type_;
};

// No sender threads: what the entry points queue stays in the send queue for inspection.
class SendPipelineTest : public korvex::test::support::ConfigFixture {
 protected:
  void Use(int encrypt_level) {
    Load(("korvex.okind=kind-a\nencrypt_level=" + std::to_string(encrypt_level) + "\n").c_str());
    net::InitSenderQueueForTest();
    // An element left over from earlier would be the one Take() returns, or would fail its check
    // that nothing remains.
    net::GetTcpQueue()->Clear();
  }

  // The one element queued, and on which queue.
  struct Queued {
    // 1 or 2 for the queue that held the element, 0 when both were empty.
    int queue = 0;
    std::shared_ptr<net::TcpSend> e;
  };
  // The sizes are read before GetNoWait, since removing the element empties the queue it came
  // from. Had a test filled both queues, this would report 1 and the size check would fail on the
  // element left behind.
  Queued Take() {
    auto* q = net::GetTcpQueue();
    Queued out;
    out.queue = q->Size1() > 0 ? 1 : q->Size2() > 0 ? 2 : 0;
    out.e = q->GetNoWait();
    EXPECT_EQ(q->Size(), 0);
    return out;
  }
};

TEST_F(SendPipelineTest, FlagQueueAndFlushByEntryAndEncryptLevel) {
  using Entry = std::function<void(std::shared_ptr<pack::Pack>)>;
  const Entry send = [](auto p) { Send(p); };
  // Paired below with a counter pack, which Send would flush, to show that the caller's choice
  // wins over the type.
  const Entry send_flush_false = [](auto p) { SendFlush(p, false); };
  const Entry send_profile = [](auto p) { SendProfile(p); };
  const Entry send_hide = [](auto p) { SendHide(p); };
  const Entry send_hide_flush = [](auto p) { SendHideFlush(p, true); };
  const Entry send_secure = [](auto p) { SendSecureFlush(p, true); };
  // The default sink takes the same roads as the functions it stands for.
  const Entry sink_flush = [](auto p) { DefaultPackSink().SendFlush(p, false); };
  const Entry sink_profile = [](auto p) { DefaultPackSink().SendProfile(p); };
  const Entry sink_hide_flush = [](auto p) { DefaultPackSink().SendHideFlush(p, true); };
  // A failed ASSERT leaves only this lambda, so the test body goes on to its own null check.
  // Timeout 0 asks for no waiting.
  const Entry offer = [](auto p) { ASSERT_TRUE(Offer(p, false, 0, [] { return false; })); };
  // The expected flag and queue follow from the entry's rule and the level's column. "SendHide" at
  // level 2 reads column 1 of kHide, giving flag 1 and queue 1, and a service stat is not a
  // flushed type. "SendSecureFlush 0" falls into the last column, as any level other than 1 and 2
  // does, giving flag 2 and queue 2.
  struct Case {
    const char* name;
    int level;
    const Entry* entry;
    int16_t type;
    uint8_t flag;
    int queue;
    bool flush;
  } cases[] = {
      {"Send counter", 2, &send, pack::PACK_COUNTER_1, 1, 1, true},
      {"Send service stat", 2, &send, pack::PACK_STAT_SERVICE, 1, 1, false},
      {"Send general stat", 2, &send, pack::PACK_STAT_GENERAL, 1, 1, true},
      {"SendFlush", 2, &send_flush_false, pack::PACK_COUNTER_1, 1, 1, false},
      {"SendProfile", 2, &send_profile, pack::PACK_PROFILE, 1, 2, false},
      {"SendHide", 2, &send_hide, pack::PACK_STAT_SERVICE, 1, 1, false},
      {"SendSecureFlush", 2, &send_secure, pack::PACK_PARAMETER, 2, 2, true},
      {"Send 1", 1, &send, pack::PACK_COUNTER_1, 0, 1, true},
      {"SendHide 1", 1, &send_hide, pack::PACK_EVENT, 1, 1, true},
      {"SendSecureFlush 1", 1, &send_secure, pack::PACK_PARAMETER, 1, 1, true},
      {"SendProfile 1", 1, &send_profile, pack::PACK_PROFILE, 0, 2, false},
      {"Send 3", 3, &send, pack::PACK_COUNTER_1, 2, 1, true},
      {"SendHideFlush 3", 3, &send_hide_flush, pack::PACK_STAT_SERVICE, 2, 2, true},
      {"SendSecureFlush 0", 0, &send_secure, pack::PACK_PARAMETER, 2, 2, true},
      {"sink SendFlush", 2, &sink_flush, pack::PACK_COUNTER_1, 1, 1, false},
      {"sink SendProfile", 2, &sink_profile, pack::PACK_PROFILE, 1, 2, false},
      {"sink SendHideFlush 3", 3, &sink_hide_flush, pack::PACK_STAT_SERVICE, 2, 2, true},
      {"Offer", 2, &offer, pack::PACK_LOGSINK, 1, 1, false},
      {"Offer 1", 1, &offer, pack::PACK_LOGSINK, 0, 1, false},
      {"Offer 3", 3, &offer, pack::PACK_LOGSINK, 2, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reloaded for each row, because the level comes from the configuration at the time of the
    // send.
    Use(c.level);
    auto p = std::make_shared<Probe>(c.type);
    (*c.entry)(p);
    Queued q = Take();
    ASSERT_NE(q.e, nullptr);
    EXPECT_EQ(q.queue, c.queue);
    EXPECT_EQ(q.e->flag, c.flag);
    EXPECT_EQ(q.e->flush, c.flush);
    // Queued as written after the stamping: the pack itself is dropped by the caller's thread.
    EXPECT_EQ(q.e->bytes, pack::ToBytesPack(*p));
    // Before the identity is known the project code and object id are stamped as 0.
    EXPECT_EQ(p->Pcode, 0);
    EXPECT_EQ(p->Oid, 0);
    EXPECT_EQ(p->Okind, config::GetConfig()->OKIND);
    // Without this check, the comparison above would also pass if the kind had not been loaded and
    // both sides were 0.
    EXPECT_NE(p->Okind, 0);
  }
}

// A producer whose file keeps its lines offers their packs: one the full send queue refuses stays
// the producer's, neither counted nor lost, where an ordinary send of it is counted dropped.
TEST_F(SendPipelineTest, AnOfferTheFullSendQueueRefusesIsNotCounted) {
  Use(2);
  auto* q = net::GetTcpQueue();
  const int64_t capacity1 = q->GetCapacity1();
  const int64_t capacity2 = q->GetCapacity2();
  // Leaves one place in queue 1, the queue that Offer and SendFlush use; queue 2 keeps its
  // capacity.
  q->SetCapacity(1, capacity2);
  auto& meter = korvex::agent::counter::meter::GetInstanceMeterSelf();
  // Builds a new pack on each call. Its origin is a watched file, and the test expects a refused
  // SendFlush of it to raise WatchlogDropped by one.
  const auto line = [] {
    auto p = std::make_shared<pack::LogSinkPack>();
    p->Content = "a line";
    p->From = pack::LogSinkPack::Origin::kWatchedFile;
    return p;
  };
  // Takes the only place, so that the next offer meets a full queue.
  ASSERT_TRUE(Offer(line(), false, 0, [] { return false; }));
  // The meter is a shared instance, so the test compares against these starting values and not
  // against 0.
  const int64_t dropped = meter.WatchlogDropped();
  const int64_t refused_bytes = meter.SendRefusedBytes();
  EXPECT_FALSE(Offer(line(), false, 0, [] { return false; }));
  EXPECT_EQ(meter.WatchlogDropped(), dropped);
  EXPECT_EQ(meter.SendRefusedBytes(), refused_bytes);
  // The same kind of pack on the same full queue, but through the ordinary send: here the refusal
  // is counted.
  EXPECT_FALSE(SendFlush(line(), false));
  EXPECT_EQ(meter.WatchlogDropped(), dropped + 1);
  EXPECT_GT(meter.SendRefusedBytes(), refused_bytes);
  (void)q->GetNoWait();
  // With one element taken out there is room again, and the producer's later offer succeeds.
  EXPECT_TRUE(Offer(line(), false, 0, [] { return false; }));
  q->SetCapacity(capacity1, capacity2);
  q->Clear();
}

TEST_F(SendPipelineTest, TextBatchIsTimeStampedAndFlushed) {
  for (int level : {1, 2, 5}) {
    SCOPED_TRACE(level);
    Use(level);
    auto p = std::make_shared<pack::TextPack>();
    const int64_t before = baselib::util::dateutil::Now();
    Sent(p);
    Queued q = Take();
    ASSERT_NE(q.e, nullptr);
    EXPECT_EQ(q.queue, 1);
    // Every column of kStamped names queue 1, and only level 1 gets flag 1; level 5 stands for the
    // other levels.
    EXPECT_EQ(q.e->flag, level == 1 ? 1 : 2);
    EXPECT_TRUE(q.e->flush);
    // Now() is read before and after the send, so the stamped time must lie between the two
    // readings.
    EXPECT_GE(p->Time, before);
    EXPECT_LE(p->Time, baselib::util::dateutil::Now());
  }
}

// The time is the agent clock plus the correction; a Uuid already set is kept.
TEST_F(SendPipelineTest, EventIsStampedTimedGivenAUuidAndFlushed) {
  namespace dateutil = korvex::baselib::util::dateutil;
  constexpr int64_t START = 1'700'000'000'000;
  struct Case {
    int level;
    const char* uuid;
    uint8_t flag;
  } cases[] = {{1, "", 1}, {2, "", 2}, {5, "", 2}, {2, "kept-id", 2}};
  TestClock(START);
  (void)dateutil::SetServerTime(START + 5000, 1.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + " " + c.uuid);
    Use(c.level);
    auto p = std::make_shared<pack::EventPack>();
    p->Uuid = c.uuid;
    SendEvent(p);
    Queued q = Take();
    ASSERT_NE(q.e, nullptr);
    // Queued as written after the stamping: the pack itself is dropped by the caller's thread.
    EXPECT_EQ(q.e->bytes, pack::ToBytesPack(*p));
    EXPECT_EQ(q.queue, 1);
    EXPECT_EQ(q.e->flag, c.flag);
    EXPECT_TRUE(q.e->flush);
    EXPECT_EQ(p->Time, START + 5000);
    EXPECT_EQ(p->Okind, config::GetConfig()->OKIND);
    EXPECT_NE(p->Okind, 0);
    if (*c.uuid != '\0') {
      EXPECT_EQ(p->Uuid, c.uuid);
    } else {
      // The generated id is random, so only its length is checked: 32 hex digits and 4 hyphens
      // make 36.
      EXPECT_EQ(p->Uuid.size(), 36u);
    }
  }
  (void)dateutil::SetServerTime(dateutil::SystemNow(), 1.0);
}

TEST_F(SendPipelineTest, TagCountGetsIdentityTags) {
  Use(2);
  auto p = pack::NewTagCountPack();
  // SendTagCount takes a shared pack, and the test needs its own reference to read the tags after
  // the send.
  std::shared_ptr<pack::TagCountPack> shared(std::move(p));
  SendTagCount(shared, false);
  Queued q = Take();
  ASSERT_NE(q.e, nullptr);
  EXPECT_EQ(q.e->flag, 1);
  EXPECT_FALSE(q.e->flush);
  EXPECT_EQ(shared->GetTag("okindName"), "kind-a");
  // Use() sets neither of these names, so only the presence of the tags is checked.
  EXPECT_TRUE(shared->Tags.ContainsKey("oname"));
  EXPECT_TRUE(shared->Tags.ContainsKey("onodeName"));
}

// Stamping dereferences the pack, so each of these entry points has to return on null before it
// gets there.
TEST_F(SendPipelineTest, EmptyPacksAreIgnored) {
  Use(2);
  Send(nullptr);
  SendFlush(nullptr, true);
  SendProfile(nullptr);
  SendHide(nullptr);
  SendSecureFlush(nullptr, true);
  Sent(nullptr);
  SendEvent(nullptr);
  SendTagCount(nullptr, true);
  EXPECT_EQ(net::GetTcpQueue()->Size(), 0);
}

}  // namespace
}  // namespace korvex::agent::data
