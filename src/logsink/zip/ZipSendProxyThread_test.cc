#include "logsink/zip/ZipSendProxyThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "baselib/lang/pack/pack.h"
#include "baselib/util/compressutil/compressutil.h"
#include "baselib/util/sync/LoopThread.h"
#include "test/support/ConfigFixture.h"
#include "test/support/Hex.h"
#include "test/support/Wait.h"

namespace korvex::logsink::zip {
namespace {

namespace pack = korvex::baselib::lang::pack;
using korvex::agent::config::Config;
using test::support::Hex;
using test::support::ToHex;

// A log-sink pack with category "c" whose content fills it to `size` bytes as batched (type code
// included): 24 bytes of layout around the content.
std::shared_ptr<pack::LogSinkPack> PackOf(size_t size, int64_t time, char fill = 'x') {
  auto p = std::make_shared<pack::LogSinkPack>();
  p->Time = time;
  p->Category = "c";
  p->Content = std::string(size - 24, fill);
  return p;
}

// The same pack written out by hand: type, short header, version, category, tag hash, empty tags,
// line, content, no fields.
std::vector<uint8_t> HandWritten(const std::string& time_hex, const std::string& content) {
  std::string content_hex;
  for (unsigned char ch : content) content_hex += ToHex(&ch, 1) + " ";
  return Hex("17 0A | 00 | 00 00 00 00 | " + time_hex + " | 00 | 01 63 | 00 | 50 00 | 00 | " +
             ToHex(std::vector<uint8_t>{static_cast<uint8_t>(content.size())}) + " " + content_hex +
             "| 00");
}

class ZipSendProxyThreadTest : public ::testing::Test {
 protected:
  ZipSendProxyThreadTest() {
    auto c = std::make_shared<Config>();
    auto& l = c->ConfLogSink;
    l.LogSinkQueueSize = 4;
    l.MaxWaitTime = 2000;
    l.MaxBufferSize = 65536;
    l.LogSinkZipMinSize = 100;
    conf_ = c;
  }

  std::unique_ptr<ZipSendProxyThread> Make() {
    ZipSendProxyThread::Hooks h;
    h.Config = [this] {
      std::lock_guard lock(mu_);
      return conf_;
    };
    // The send queue: refuses while room_ is false, waiting its time out.
    h.Offer = [this](const std::shared_ptr<pack::ZipPack>& env, int64_t wait,
                     const std::function<bool()>& stop) {
      {
        // Its own lock: the stop reads the configuration, under mu_.
        std::unique_lock lock(room_mu_);
        offers_++;
        room_cv_.wait_for(lock, std::chrono::milliseconds(wait), [&] { return room_ || stop(); });
        if (!room_) return false;
      }
      std::lock_guard lock(mu_);
      sent_.push_back(env);
      return true;
    };
    h.Send = [this](std::shared_ptr<pack::ZipPack> env) {
      std::lock_guard lock(mu_);
      sent_.push_back(std::move(env));
      ended_++;
    };
    h.Info = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      info_.push_back(line);
    };
    return std::make_unique<ZipSendProxyThread>(h);
  }

  // Every pack queued so far, appended one step each.
  static void Drain(ZipSendProxyThread& z) {
    while (z.Queue.Size() > 0) z.Step(0);
  }

  std::vector<std::shared_ptr<pack::ZipPack>> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

  // The plain records of an envelope.
  static std::vector<uint8_t> Plain(const pack::ZipPack& env) {
    if (env.Status != pack::ZIPPED) return env.Records;
    auto plain = korvex::baselib::util::compressutil::UnZip(env.Records);
    return plain ? *plain : std::vector<uint8_t>{};
  }

  void SetRoom(bool room) {
    {
      std::lock_guard lock(room_mu_);
      room_ = room;
    }
    room_cv_.notify_all();
  }
  int Offers() {
    std::lock_guard lock(room_mu_);
    return offers_;
  }

  std::mutex mu_;
  std::mutex room_mu_;
  std::condition_variable room_cv_;
  bool room_ = true;  // guarded by room_mu_
  int offers_ = 0;    // guarded by room_mu_
  size_t ended_ = 0;  // envelopes sent as the thread ended
  std::shared_ptr<Config> conf_;
  std::vector<std::shared_ptr<pack::ZipPack>> sent_;
  std::vector<std::string> info_;
};

TEST_F(ZipSendProxyThreadTest, BatchesByAgeOfPackTimesAndCompressesFromMinSize) {
  auto z = Make();
  const std::string content(16, 'x');
  ASSERT_EQ(pack::ToBytesPack(*PackOf(40, 1000)).size(), 40u);
  z->Add(PackOf(40, 1000));
  z->Add(PackOf(40, 1500));
  Drain(*z);
  EXPECT_TRUE(Sent().empty()) << "1500 ms after the first is not old enough";
  z->Add(PackOf(40, 3000));
  Drain(*z);

  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->RecordCount, 3);
  EXPECT_EQ(sent[0]->Status, pack::ZIPPED);
  std::vector<uint8_t> want;
  for (const char* t :
       {"00 00 00 00 00 00 03 E8", "00 00 00 00 00 00 05 DC", "00 00 00 00 00 00 0B B8"}) {
    auto one = HandWritten(t, content);
    want.insert(want.end(), one.begin(), one.end());
  }
  ASSERT_EQ(want.size(), 120u);
  EXPECT_EQ(ToHex(Plain(*sent[0])), ToHex(want));
  // The header is the send pipeline's to stamp.
  EXPECT_EQ(sent[0]->Pcode, 0);
  EXPECT_EQ(sent[0]->Oid, 0);
}

TEST_F(ZipSendProxyThreadTest, BatchRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<size_t, int64_t>> packs;  // size, time
    int32_t max_buffer;
    bool idle_wait;                // an empty wait follows the packs
    std::vector<int64_t> batches;  // record counts of the envelopes sent
    uint8_t last_status;
    int32_t send_queue_bytes = 0;  // net_send_queue_max_bytes; 0: no bound
  };
  const Case cases[] = {
      {"one small pack goes out plain after the idle wait", {{60, 1000}}, 65536, true, {1}, 0},
      {"an empty wait sends nothing", {}, 65536, true, {}, 0},
      {"packs without a time never start the age rule",
       {{40, 0}, {40, 0}, {40, 900000}},
       65536,
       false,
       {},
       0},
      {"the idle wait sends timeless packs", {{40, 0}, {40, 0}}, 65536, true, {2}, 0},
      {"a pack alone above the buffer size leaves at once", {{200, 1000}}, 100, false, {1}, 1},
      {"the buffer size is reached by the second pack",
       {{60, 1000}, {60, 1001}, {30, 1002}},
       120,
       false,
       {2},
       1},
      {"half the send queue's byte bound is reached by the second pack",
       {{300, 1000}, {300, 1001}, {30, 1002}},
       65536,
       false,
       {2},
       1,
       1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conf_->ConfLogSink.MaxBufferSize = c.max_buffer;
    conf_->NetSendQueueMaxBytes = c.send_queue_bytes;
    sent_.clear();
    auto z = Make();
    for (auto [size, time] : c.packs) {
      z->Add(PackOf(size, time));
      Drain(*z);
    }
    if (c.idle_wait) z->Step(0);
    auto sent = Sent();
    ASSERT_EQ(sent.size(), c.batches.size());
    for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ(sent[i]->RecordCount, c.batches[i]);
    if (!sent.empty()) {
      EXPECT_EQ(sent.back()->Status, c.last_status);
    }
  }
}

TEST_F(ZipSendProxyThreadTest, SinglePlainRecordIsTheWrittenPack) {
  auto z = Make();
  z->Add(PackOf(60, 1000, 'y'));
  Drain(*z);
  z->Step(0);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->Status, pack::UN_ZIPPED);
  EXPECT_EQ(ToHex(sent[0]->Records),
            ToHex(HandWritten("00 00 00 00 00 00 03 E8", std::string(36, 'y'))));
}

TEST_F(ZipSendProxyThreadTest, FullQueueRefuses) {
  auto z = Make();
  for (int i = 0; i < 6; i++) z->Add(PackOf(40, 1000 + i));
  EXPECT_EQ(z->Queue.Size(), 4);
}

// While the send queue has no room for an envelope (the collector away), the thread holds it and
// takes no more packs: its queue fills and refuses, so that a watcher stops reading and its file
// keeps the lines. Once there is room the envelope goes, then the packs that waited; stopped while
// it holds one, the thread sends it and the rest at its end. Each pack goes once, in order.
TEST_F(ZipSendProxyThreadTest, AnEnvelopeTheSendQueueHasNoRoomForIsHeld) {
  for (const bool room_again : {true, false}) {
    SCOPED_TRACE(room_again ? "room again" : "stopped while held");
    conf_ = std::make_shared<Config>(*conf_);
    conf_->ConfLogSink.MaxBufferSize = 100;
    conf_->ConfLogSink.MaxWaitTime = 20;
    sent_.clear();
    ended_ = 0;
    {
      std::lock_guard lock(room_mu_);
      offers_ = 0;
    }
    SetRoom(false);
    auto z = Make();
    z->Start();
    std::vector<uint8_t> want;
    const auto add = [&](size_t size, int64_t time, char fill) {
      auto p = PackOf(size, time, fill);
      const auto bytes = pack::ToBytesPack(*p);
      want.insert(want.end(), bytes.begin(), bytes.end());
      z->Add(std::move(p));
    };
    add(120, 1000, 'a');  // a batch on its own
    ASSERT_TRUE(korvex::test::support::Eventually([&] { return Offers() >= 2; }));
    for (int i = 0; i < 4; i++) add(40, 1001 + i, static_cast<char>('b' + i));
    EXPECT_EQ(z->Queue.Size(), 4);
    EXPECT_FALSE(z->Queue.Put(PackOf(40, 2000)));
    EXPECT_TRUE(Sent().empty());

    if (room_again) {
      SetRoom(true);
    } else {
      z->Stop();
    }
    std::vector<uint8_t> got;
    ASSERT_TRUE(korvex::test::support::Eventually([&] {
      got.clear();
      for (const auto& env : Sent()) {
        const auto plain = Plain(*env);
        got.insert(got.end(), plain.begin(), plain.end());
      }
      return got.size() >= want.size();
    }));
    EXPECT_EQ(ToHex(got), ToHex(want));
    z.reset();
    EXPECT_EQ(ended_, room_again ? 0u : Sent().size());
  }
}

// A burst seals envelope after envelope, compressed beside the thread: they leave in the order
// their packs came, every pack once, whether the send queue takes them as they come or the thread
// is stopped while it holds the first.
TEST_F(ZipSendProxyThreadTest, ABurstsEnvelopesLeaveInOrder) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped while held" : "room");
    conf_ = std::make_shared<Config>(*conf_);
    conf_->ConfLogSink.LogSinkQueueSize = 1000;
    conf_->ConfLogSink.MaxBufferSize = 1000;
    conf_->ConfLogSink.MaxWaitTime = 3600000;
    sent_.clear();
    SetRoom(!stopped);
    auto z = Make();
    z->Start();
    std::vector<uint8_t> want;
    for (int i = 0; i < 600; i++) {
      auto p = PackOf(200, 1000 + i, static_cast<char>('a' + i % 26));
      const auto bytes = pack::ToBytesPack(*p);
      want.insert(want.end(), bytes.begin(), bytes.end());
      ASSERT_TRUE(z->Queue.Put(std::move(p)));
    }
    if (stopped) {
      ASSERT_TRUE(korvex::test::support::Eventually([&] { return Offers() >= 1; }));
      z->Stop();
    }
    std::vector<uint8_t> got;
    size_t compressed = 0;
    ASSERT_TRUE(korvex::test::support::Eventually([&] {
      got.clear();
      compressed = 0;
      for (const auto& env : Sent()) {
        const auto plain = Plain(*env);
        got.insert(got.end(), plain.begin(), plain.end());
        compressed += env->Status == pack::ZIPPED ? 1 : 0;
      }
      return got.size() >= want.size();
    }));
    EXPECT_EQ(got, want);
    EXPECT_EQ(compressed, Sent().size());
    EXPECT_GE(Sent().size(), 100u);
    z.reset();
  }
}

using ZipSendProxyConfigTest = korvex::test::support::ConfigFixture;

// A queue without a bound would hold whatever the receivers hand over.
TEST_F(ZipSendProxyConfigTest, AQueueSizeOfZeroOrLessInTheFileLeavesTheQueueBounded) {
  for (const char* text : {"logsink_queue_size=0\n", "logsink_queue_size=-5\n"}) {
    SCOPED_TRACE(text);
    Reload(text);
    ZipSendProxyThread z(ZipSendProxyThread::DefaultHooks());
    EXPECT_EQ(z.Queue.GetCapacity(), 1000);
  }
}

TEST_F(ZipSendProxyThreadTest, DebugLineGivesStatusRecordsAndSizes) {
  conf_->ConfLogSink.DebugLogSinkZipEnabled = true;
  auto z = Make();
  z->Add(PackOf(60, 1000));
  Drain(*z);
  z->Step(0);
  std::lock_guard lock(mu_);
  ASSERT_EQ(info_.size(), 1u);
  EXPECT_EQ(info_[0], ZipDebugText(0, 1, 60, 60));
  EXPECT_NE(info_[0].find("Zip status= 0  records= 1  |  60 => 60\n"), std::string::npos);
}

TEST_F(ZipSendProxyThreadTest, ThreadSendsOnIdleWaitAndEndsOnShutdown) {
  conf_->ConfLogSink.MaxWaitTime = 20;
  auto z = Make();
  z->Start();
  z->Add(PackOf(60, 1000));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Sent().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(Sent().size(), 1u);

  auto down = std::make_shared<Config>(*conf_);
  down->Shutdown = true;
  {
    std::lock_guard lock(mu_);
    conf_ = down;
  }
  while (z->Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(z->Running());
}

// Ended by shutdown or by Stop, the thread sends what its batch holds, whose wait is far off;
// its queue then refuses, so that a watcher reads those lines again.
TEST_F(ZipSendProxyThreadTest, AtItsEndTheThreadSendsWhatItHolds) {
  for (const bool shutdown : {true, false}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "Stop");
    conf_ = std::make_shared<Config>(*conf_);
    conf_->Shutdown = false;
    conf_->ConfLogSink.MaxWaitTime = 3600000;
    sent_.clear();
    auto z = Make();
    z->Start();
    std::vector<uint8_t> want;
    for (int i = 0; i < 3; i++) {
      z->Add(PackOf(40, 1000 + i, static_cast<char>('a' + i)));
      const uint8_t low = static_cast<uint8_t>(0xE8 + i);
      auto one = HandWritten("00 00 00 00 00 00 03 " + ToHex(&low, 1),
                             std::string(16, static_cast<char>('a' + i)));
      want.insert(want.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(korvex::test::support::Eventually([&] { return z->Queue.Size() == 0; }));
    EXPECT_TRUE(Sent().empty());

    if (shutdown) {
      auto down = std::make_shared<Config>(*conf_);
      down->Shutdown = true;
      {
        std::lock_guard lock(mu_);
        conf_ = down;
      }
      // As the configuration does once it has set shutdown.
      korvex::baselib::util::sync::LoopThread::WakeAll();
    } else {
      z->Stop();
    }
    ASSERT_TRUE(korvex::test::support::Eventually([&] { return !z->Running(); }));
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]->RecordCount, 3);
    EXPECT_EQ(ToHex(Plain(*sent[0])), ToHex(want));
    EXPECT_FALSE(z->Queue.Put(PackOf(40, 2000)));
  }
}

}  // namespace
}  // namespace korvex::logsink::zip
