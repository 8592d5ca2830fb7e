#include "logsink/watch/WatchLogManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "agent/counter/meter/meter.h"
#include "agent/secure/SecurityMaster.h"
#include "baselib/lang/pack/LogSinkPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/cmdutil/cmdutil.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/queue/RequestQueue.h"
#include "logsink/watch/LineReader.h"
#include "logsink/watch/WatchLog.h"
#include "logsink/zip/PackPool.h"
#include "test/support/ConfigFixture.h"
#include "test/support/FakeClock.h"
#include "test/support/LogCapture.h"
#include "test/support/TempDir.h"
#include "test/support/Wait.h"
#include "util/logutil/logutil.h"

namespace korvex::logsink::watch {
namespace {

namespace fs = std::filesystem;
namespace pack = korvex::baselib::lang::pack;
using korvex::test::support::FakeClock;

// The packs handed over, as the zip thread's queue would take them: with a capacity, a full
// queue refuses.
class Sink {
 public:
  PackSink Fn() {
    return EachPack([this](std::shared_ptr<pack::LogSinkPack> p, const RoomWait&) {
      std::function<void()> during;
      {
        std::lock_guard lock(mu_);
        during = std::exchange(during_, nullptr);
      }
      if (during) during();
      std::lock_guard lock(mu_);
      if (capacity_ >= 0 && static_cast<int64_t>(packs_.size()) >= capacity_) return false;
      packs_.push_back(std::move(p));
      return true;
    });
  }
  void SetCapacity(int64_t c) {
    std::lock_guard lock(mu_);
    capacity_ = c;
  }
  // Runs once, at the next hand-over before its packs are taken: what happens while a pass waits.
  void AtNextHandOver(std::function<void()> f) {
    std::lock_guard lock(mu_);
    during_ = std::move(f);
  }
  std::vector<std::string> Contents() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& p : packs_) out.push_back(p->Content);
    return out;
  }
  std::vector<std::shared_ptr<pack::LogSinkPack>> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(packs_, {});
  }

 private:
  std::mutex mu_;
  int64_t capacity_ = -1;
  std::function<void()> during_;
  std::vector<std::shared_ptr<pack::LogSinkPack>> packs_;
};

// Runs a writer process: "sh -c script" with the file as $1.
void Shell(const std::string& script, const fs::path& file) {
  const auto r =
      korvex::baselib::util::cmdutil::Pipeline({{"sh", {"-c", script, "writer", file.string()}}});
  ASSERT_FALSE(r.Err.has_value()) << *r.Err;
}

std::vector<std::string> Lines(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// n empty files w0.log, w1.log, ... in the folder, and the keys of a watcher watchlog.<i> of each.
std::vector<fs::path> EmptyFiles(const fs::path& folder, int n, std::string& keys) {
  std::vector<fs::path> files;
  for (int i = 0; i < n; ++i) {
    files.push_back(folder / ("w" + std::to_string(i) + ".log"));
    std::ofstream(files.back()).close();
    keys += "watchlog." + std::to_string(i) + ".enabled=true\nwatchlog." + std::to_string(i) +
            ".file=" + files.back().string() + "\n";
  }
  return files;
}

// The descriptors of this process that lead to the file, removed or not.
int OpenDescriptors(const fs::path& file) {
  int n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    n += !ec && (target == file.string() || target == file.string() + " (deleted)");
  }
  return n;
}

// Watched files below a fresh home, on the real clock: a pass's wait for room ends by time, as
// the agent's does.
class WatchedFilesTest : public korvex::test::support::ConfigFixture {
 protected:
  void SetUp() override {
    // The log's home first: the fixture's home is the configuration's.
    korvex::test::support::UseProgramLogHome();
    ConfigFixture::SetUp();
    SetSettings(DefaultSettings());
    logs_ = home_.Path() / "l";
    fs::create_directories(logs_);
  }
  void TearDown() override {
    SetSettings(DefaultSettings());
    ConfigFixture::TearDown();
  }

  fs::path logs_;
};

// The same on the test's clock, which moves only when a test moves it.
class WatchLogManagerTest : public WatchedFilesTest {
 protected:
  // One watcher of watchlog.1 on the file, made active at the file's end, as the thread's start
  // leaves it.
  std::unique_ptr<WatchLogManager> Watch(const fs::path& file, const std::string& more = "") {
    Load(("watchlog_enabled=true\nwatchlog.1.enabled=true\nwatchlog.1.file=" + file.string() +
          "\n" + more)
             .c_str());
    auto m = std::make_unique<WatchLogManager>(sink_.Fn());
    m->resetDogList(true);
    m->watchEnabled.store(true);
    return m;
  }
  // An empty file, followed from its end after a first pass.
  std::unique_ptr<WatchLogManager> WatchEmpty(const fs::path& file) {
    Shell(": > \"$1\"", file);
    auto m = Watch(file);
    Pass(*m);
    return m;
  }
  // The manager's thread watching the file, its table made.
  std::unique_ptr<WatchLogManager> Started(const fs::path& file) {
    Load(("watchlog_enabled=true\nwatchlog_check_interval=100\nwatchlog.1.enabled=true\n"
          "watchlog.1.file=" +
          file.string() + "\n")
             .c_str());
    auto m = std::make_unique<WatchLogManager>(sink_.Fn());
    m->Start();
    EXPECT_TRUE(korvex::test::support::Eventually([&] { return m->Get("1") != nullptr; }));
    return m;
  }
  // Looks until the road took `lines` lines, each look moving the agent clock past the watcher's
  // check interval.
  bool Took(size_t lines) {
    return korvex::test::support::Eventually([&] {
      clock_.Advance(1000);
      return sink_.Contents().size() == lines;
    });
  }
  // A pass after the check interval.
  void Pass(WatchLogManager& m) {
    clock_.Advance(1000);
    m.process();
  }

  Sink sink_;
  FakeClock clock_{1'800'000'000'000};
};

TEST_F(WatchLogManagerTest, TheThreadFollowsTheFileUntilStopped) {
  const fs::path file = logs_ / "a.log";
  Shell("echo 'before start' > \"$1\"", file);
  auto m = Started(file);
  Shell("seq -f 'line %g' 1 3 >> \"$1\"", file);
  EXPECT_TRUE(Took(3));
  EXPECT_EQ(sink_.Contents(), Lines("line ", 1, 3));
  m->Stop();
  m.reset();  // joins at once: the wait is woken
}

// The stop ends the thread and counts every line its watchers leave unread, in the file and in
// one a rotation moved away, since an agent started again follows each file from its end: what
// the road took and what the stop counted are all that was written. A copytruncate just before
// the stop, after the last look, is told as the next pass would have told it: the backlog the copy
// took counted as far as it was counted ahead, the new content past the old place all counted.
TEST_F(WatchLogManagerTest, TheStopCountsTheLinesLeftUnread) {
  struct Case {
    const char* name;
    bool outage;         // the road refuses from the first lines on
    const char* rotate;  // then, with lines of the new file; null: none
    bool late;           // the rotation comes after the last look, just before the stop
  };
  const Case cases[] = {
      {"the road has room", false, nullptr, false},
      {"an outage", true, nullptr, false},
      {"an outage, then a rename", true, "mv \"$1\" \"$1.1\"", false},
      {"an outage, then a copytruncate before the stop", true, "cp \"$1\" \"$1.1\" && : > \"$1\"",
       true},
  };
  const auto& meter = korvex::agent::counter::meter::GetInstanceMeterSelf();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_.Take();
    sink_.SetCapacity(-1);
    const fs::path file = logs_ / "a.log";
    fs::remove(file.string() + ".1");
    Shell(": > \"$1\"", file);
    auto m = Started(file);
    Shell("seq -f 'first %g' 1 5 >> \"$1\"", file);
    ASSERT_TRUE(Took(5));
    // From here on: a truncation may also be told by the thread's look before the stop.
    const int64_t dropped = meter.WatchlogDropped();
    if (c.outage) sink_.SetCapacity(0);
    Shell("seq -f 'held %g' 1 3000 >> \"$1\"", file);
    int written = 5 + 3000;
    // More than the backlog held: the new file grows past the old place.
    const auto rotate = [&] {
      if (c.rotate == nullptr) return;
      Shell(std::string(c.rotate) + " && seq -f 'after %g' 1 5000 >> \"$1\"", file);
      written += 5000;
    };
    if (!c.late) {
      rotate();
      // The new file at the name is followed (the folder's events wake the thread).
      ASSERT_TRUE(korvex::test::support::Eventually([&] { return OpenDescriptors(file) == 1; }));
    }
    if (c.outage) {
      // Passes run and are refused meanwhile (here, beside the thread's own: they never overlap).
      Pass(*m);
      Pass(*m);
    }
    if (c.late) rotate();
    const pack::Contents left = m->Finish();
    const int64_t counted = meter.WatchlogDropped() - dropped;
    if (c.late) {
      EXPECT_LE(left.log_lines, counted);
    } else {
      EXPECT_EQ(left.log_lines, counted);
    }
    EXPECT_EQ(static_cast<int64_t>(sink_.Contents().size()) + counted, written);
    if (c.outage) {
      EXPECT_EQ(counted, written - 5);
    }
    m.reset();
  }
}

// While no pass runs, no watcher holds its file open (a removed file would stay allocated and its
// file system could not be unmounted): watching off from the start with a watcher of its own on,
// switched off by a reload, and the thread ended by shutdown.
TEST_F(WatchLogManagerTest, NoFileIsHeldOpenWhileNoPassRuns) {
  struct Case {
    const char* name;
    bool watching;       // at the start
    const char* reload;  // then, with the watcher's keys; null: none
  };
  const Case cases[] = {
      {"off from the start", false, nullptr},
      {"switched off by a reload", true, ""},
      {"ended by shutdown", true, "watchlog_enabled=true\nshutdown=true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = logs_ / "a.log";
    Shell("echo old > \"$1\"", file);
    const std::string watcher = "watchlog.1.enabled=true\nwatchlog.1.file=" + file.string() + "\n";
    Load(((c.watching ? "watchlog_enabled=true\nwatchlog_check_interval=10\n" : "") + watcher)
             .c_str());
    auto m = std::make_unique<WatchLogManager>(sink_.Fn());
    m->Start();
    ASSERT_TRUE(korvex::test::support::Eventually([&] { return m->Get("1") != nullptr; }));
    // Holds the manager's lock, as the rebuild under way does until its end.
    m->processDateFormatFiles();
    ASSERT_TRUE(m->Get("1")->IsActive());
    if (c.watching) {
      // Passes run: the file stays open between them.
      ASSERT_TRUE(korvex::test::support::Eventually([&] { return OpenDescriptors(file) == 1; }));
      Reload(c.reload + watcher);
      m->Run();  // as the reload thread does
    }
    EXPECT_TRUE(korvex::test::support::Eventually([&] { return OpenDescriptors(file) == 0; }));
    m->Stop();
    m.reset();
  }
}

TEST_F(WatchLogManagerTest, BurstIsSentOverPassesInOrderWithoutRepeats) {
  const fs::path file = logs_ / "a.log";
  Shell("head -c 1000 /dev/zero | tr '\\0' x >> \"$1\"; echo >> \"$1\"", file);
  auto m = Watch(file);
  Pass(*m);
  EXPECT_TRUE(sink_.Contents().empty()) << "what was there before is not sent";

  Shell("seq -f 'line %g' 1 3000 >> \"$1\"", file);
  Pass(*m);
  EXPECT_EQ(sink_.Contents(), Lines("line ", 1, 2048));
  m->process();  // before the check interval: nothing
  EXPECT_EQ(sink_.Contents().size(), 2048u);
  Pass(*m);
  EXPECT_EQ(sink_.Contents(), Lines("line ", 1, 3000));

  const auto p = sink_.Take().front();
  EXPECT_EQ(p->Category, "1");  // the last path element of the watcher's id
  EXPECT_EQ(p->Tags.GetString("file"), file.string());
  EXPECT_EQ(p->Line, static_cast<int64_t>(fs::file_size(file)));
}

TEST_F(WatchLogManagerTest, AFullQueueKeepsThePlaceInTheFile) {
  const fs::path file = logs_ / "a.log";
  auto m = Watch(file);
  Shell(": > \"$1\"", file);
  Pass(*m);
  Shell("seq -f 'line %g' 1 3000 >> \"$1\"", file);
  sink_.SetCapacity(700);
  Pass(*m);
  EXPECT_EQ(sink_.Contents(), Lines("line ", 1, 700));
  Pass(*m);  // still full
  EXPECT_EQ(sink_.Contents().size(), 700u);
  sink_.SetCapacity(-1);
  Pass(*m);
  Pass(*m);
  EXPECT_EQ(sink_.Contents(), Lines("line ", 1, 3000));
}

// Packs come back from the zip thread's pool as they were last sent: none may carry the tags,
// fields, category or tag hash of its last line into the next.
TEST_F(WatchLogManagerTest, APackFromThePoolCarriesNothingOfItsLastLine) {
  std::vector<PackPtr> used;
  for (int i = 0; i < 3; ++i) {
    auto p = std::make_shared<pack::LogSinkPack>();
    p->Category = "AppLog";
    p->Tags.PutString("@txid", "9");
    p->Tags.PutString("file", "/old.log");
    p->Fields.PutString("f", "x");
    p->TagHash = 77;
    p->Content = "an older and longer line";
    used.push_back(std::move(p));
  }
  korvex::logsink::zip::GetPackPool().Give(used);
  const fs::path file = logs_ / "a.log";
  auto m = WatchEmpty(file);
  Shell("seq -f 'line %g' 1 3 >> \"$1\"", file);
  Pass(*m);
  ASSERT_EQ(sink_.Contents(), Lines("line ", 1, 3));
  for (const auto& p : sink_.Take()) {
    EXPECT_EQ(p->Category, "1");
    EXPECT_EQ(p->Tags.GetString("file"), file.string());
    EXPECT_FALSE(p->Tags.ContainsKey("@txid"));
    EXPECT_TRUE(p->Fields.IsEmpty());
    // The hash of its own tags, made once a pass: written as a pack whose hash is made as it is
    // written.
    EXPECT_NE(p->TagHash, 77);
    pack::LogSinkPack fresh;
    fresh.Time = p->Time;
    fresh.Pcode = p->Pcode;
    fresh.Oid = p->Oid;
    fresh.Okind = p->Okind;
    fresh.Onode = p->Onode;
    fresh.Category = p->Category;
    fresh.Tags.PutAll(p->Tags);
    fresh.Line = p->Line;
    fresh.Content = p->Content;
    EXPECT_EQ(pack::ToBytesPack(*p), pack::ToBytesPack(fresh));
  }
}

// However many packs the pool holds when a pass starts (none, part of a batch, a batch, more),
// the pass hands them out first and then makes new ones: every line in order, each in a pack of
// its own.
TEST_F(WatchLogManagerTest, APassTakesThePoolsPacksFirstThenMakesNewOnes) {
  const fs::path file = logs_ / "a.log";
  auto m = WatchEmpty(file);
  auto& pool = korvex::logsink::zip::GetPackPool();
  for (const size_t pooled : {0, 10, 256, 300}) {
    SCOPED_TRACE(pooled);
    std::vector<PackPtr> left;
    (void)pool.Take(left, SIZE_MAX);
    std::vector<PackPtr> given;
    std::set<const pack::LogSinkPack*> from_pool;
    for (size_t i = 0; i < pooled; ++i) {
      given.push_back(std::make_shared<pack::LogSinkPack>());
      from_pool.insert(given.back().get());
    }
    pool.Give(given);
    Shell("seq -f 'line %g' 1 600 >> \"$1\"", file);
    Pass(*m);
    const auto packs = sink_.Take();
    ASSERT_EQ(packs.size(), 600u);
    std::set<const pack::LogSinkPack*> seen;
    size_t reused = 0;
    for (size_t i = 0; i < packs.size(); ++i) {
      EXPECT_EQ(packs[i]->Content, "line " + std::to_string(i + 1));
      seen.insert(packs[i].get());
      reused += from_pool.count(packs[i].get());
    }
    EXPECT_EQ(seen.size(), packs.size()) << "a pack carried two lines";
    EXPECT_EQ(reused, pooled);
  }
}

// A pack from the pool that carries this file's tag hash keeps its tag map only when it holds as
// many tags as the file's: one with a tag more, or with fields, leaves with the file's tags alone.
TEST_F(WatchLogManagerTest, APackWithTheFilesTagHashKeepsOnlyTheFilesTags) {
  const fs::path file = logs_ / "a.log";
  auto m = WatchEmpty(file);
  Shell("echo first >> \"$1\"", file);
  Pass(*m);
  const auto first = sink_.Take();
  ASSERT_EQ(first.size(), 1u);
  const int64_t hash = first[0]->TagHash;
  ASSERT_NE(hash, 0);

  struct Case {
    std::string name;
    bool extra_tag;
    bool field;
  };
  const Case cases[] = {
      {"same tags", false, false}, {"a tag more", true, false}, {"with a field", false, true}};
  std::vector<PackPtr> used;
  std::vector<const pack::LogSinkPack*> given;
  for (const Case& c : cases) {
    auto p = std::make_shared<pack::LogSinkPack>();
    p->Tags.PutAll(first[0]->Tags);
    if (c.extra_tag) p->Tags.PutString("@txid", "9");
    if (c.field) p->Fields.PutString("f", "x");
    p->TagHash = hash;
    p->Content = c.name;
    given.push_back(p.get());
    used.push_back(std::move(p));
  }
  korvex::logsink::zip::GetPackPool().Give(used);
  Shell("printf 'a\\nb\\nc\\n' >> \"$1\"", file);
  Pass(*m);
  const auto packs = sink_.Take();
  ASSERT_EQ(packs.size(), 3u);
  for (const auto& p : packs) {
    SCOPED_TRACE(p->Content);
    EXPECT_NE(std::find(given.begin(), given.end(), p.get()), given.end())
        << "the pass took its packs from the pool";
    // Written as a new pack with the file's tags and this line.
    pack::LogSinkPack want;
    want.Time = p->Time;
    want.Pcode = first[0]->Pcode;
    want.Oid = first[0]->Oid;
    want.Okind = first[0]->Okind;
    want.Onode = first[0]->Onode;
    want.Category = first[0]->Category;
    want.Tags.PutAll(first[0]->Tags);
    want.Line = p->Line;
    want.Content = p->Content;
    EXPECT_EQ(pack::ToBytesPack(*p), pack::ToBytesPack(want));
  }
}

// The road's queue, smaller than the burst and emptied by another thread: the pass waits for room
// and the whole burst arrives in one pass, in order.
TEST_F(WatchLogManagerTest, ABurstWaitsForRoomInTheQueue) {
  korvex::baselib::util::queue::RequestQueue<std::shared_ptr<pack::LogSinkPack>> queue(100);
  std::vector<std::string> got;
  std::thread consumer([&] {
    while (got.size() < 3000) {
      const auto p = queue.GetWait(10000);
      if (p == nullptr) return;
      got.push_back(p->Content);
    }
  });
  const fs::path file = logs_ / "a.log";
  Shell(": > \"$1\"", file);
  Load(("watchlog_enabled=true\nwatchlog_read_count=6\nwatchlog.1.enabled=true\n"
        "watchlog.1.file=" +
        file.string() + "\n")
           .c_str());
  WatchLogManager m(PackSink([&](std::span<PackPtr> packs, const RoomWait&) {
    return queue.PutBatchTimeout(packs, 10000, [] { return false; });
  }));
  m.resetDogList(true);
  m.watchEnabled.store(true);  // as the thread's start leaves it
  Shell("seq -f 'line %g' 1 3000 >> \"$1\"", file);
  Pass(m);
  consumer.join();
  EXPECT_EQ(got, Lines("line ", 1, 3000));
}

// The road's queue keeps its taker asleep until it is half full or the pass ends, however the
// pass's lines fall into batches: a last full batch is followed by an empty hand-over. On the real
// clock, so that only a wake-up ends the taker's wait.
TEST(WatchLogTest, ThePassEndWakesASleepingTaker) {
  korvex::test::support::TempDir dir;
  korvex::agent::config::Config conf;
  conf.ConfLogSink.WatchLogReadCount = 1000;
  for (const int lines : {10, 256, 600}) {
    SCOPED_TRACE(lines);
    korvex::baselib::util::queue::RequestQueue<std::shared_ptr<pack::LogSinkPack>> queue(1000);
    std::atomic<bool> stop{false};
    std::atomic<size_t> count{0};
    std::vector<std::string> got;
    std::vector<size_t> batches;
    std::thread consumer([&] {
      std::vector<std::shared_ptr<pack::LogSinkPack>> out;
      while (count.load() < static_cast<size_t>(lines) &&
             queue.TakeBatchTimeout(out, 256, 3600000, [&] { return stop.load(); }) > 0) {
        for (const auto& p : out) got.push_back(p->Content);
        count = got.size();
        out.clear();
      }
    });
    const std::string file = (dir.Path() / ("w" + std::to_string(lines) + ".log")).string();
    Shell("seq -f 'line %g' 1 " + std::to_string(lines) + " > \"$1\"", file);
    WatchLog w("w.log");
    w.Config("w.log", file);
    w.ActivateFirst();
    w.CheckInterval = 0;
    w.Process(1, conf, PackSink([&](std::span<PackPtr> packs, const RoomWait&) {
                batches.push_back(packs.size());
                return PutPassBatch(queue, packs, 10000, [] { return false; });
              }));
    EXPECT_TRUE(korvex::test::support::Eventually([&] {
      return count.load() == static_cast<size_t>(lines);
    })) << "the taker was left asleep with "
        << queue.Size() << " packs";
    stop = true;
    queue.Notify();
    consumer.join();
    EXPECT_EQ(got, Lines("line ", 1, lines));
    EXPECT_LT(batches.back(), PASS_BATCH) << "the pass did not end its hand-over";
  }
}

// A full batch leaves the taker asleep and the second wakes it, in a queue of the default size
// (half full) as in a large one (two batches: the pool keeps no more packs than that).
TEST(WatchLogTest, PassBatchesWakeTheTakerAtTheSecondFullBatch) {
  for (const int64_t capacity : {1000, 100000}) {
    SCOPED_TRACE(capacity);
    korvex::baselib::util::queue::RequestQueue<PackPtr> queue(capacity);
    std::atomic<int> looks{0};
    std::atomic<bool> stop{false};
    auto taken = std::async(std::launch::async, [&] {
      std::vector<PackPtr> out;
      (void)queue.TakeBatchTimeout(out, 1000, 3600000, [&] {
        ++looks;
        return stop.load();
      });
      return out.size();
    });
    // The taker looks at its stop condition under the queue's lock, which it gives up as it sleeps.
    ASSERT_TRUE(korvex::test::support::Eventually([&] { return looks.load() > 0; }));
    for (int round = 0; round < 2; ++round) {
      std::vector<PackPtr> batch(PASS_BATCH);
      for (auto& p : batch) p = std::make_shared<pack::LogSinkPack>();
      EXPECT_EQ(PutPassBatch(queue, batch, 1000, [] { return false; }), PASS_BATCH);
      if (round == 0) {
        EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
      }
    }
    if (taken.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the taker was left asleep";
      stop = true;
      queue.Notify();
    }
    EXPECT_EQ(taken.get(), 2 * PASS_BATCH);
  }
}

// A pack from the pool that bears the mark of the fields a pass fixed gets only its line's fields
// set; once the identity, the tags or the category change, every field is set again.
TEST(WatchLogTest, APooledPackIsSetAnewWhenThePassesFixedFieldsChange) {
  struct Case {
    const char* name;
    void (*change)(korvex::agent::config::Config&, WatchLog&);
  };
  const Case cases[] = {
      {"nothing", [](korvex::agent::config::Config&, WatchLog&) {}},
      {"kind",
       [](korvex::agent::config::Config& conf, WatchLog&) {
         conf.OKIND = 7;
         conf.OKIND_NAME = "kind";
       }},
      {"category", [](korvex::agent::config::Config&, WatchLog& w) { w.Category = "other"; }},
  };
  korvex::test::support::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = (dir.Path() / (std::string(c.name) + ".log")).string();
    Shell("seq -f 'line %g' 1 3 > \"$1\"", file);
    korvex::agent::config::Config conf;
    conf.ConfLogSink.WatchLogReadCount = 1000;
    WatchLog w("w.log");
    w.Config("w.log", file);
    w.ActivateFirst();
    w.CheckInterval = 0;
    std::vector<PackPtr> got;
    const PackSink sink = [&](std::span<PackPtr> packs, const RoomWait&) {
      for (auto& p : packs) got.push_back(std::move(p));
      return packs.size();
    };
    w.Process(1, conf, sink);
    ASSERT_EQ(got.size(), 3u);
    std::vector<const pack::LogSinkPack*> given;
    for (const auto& p : got) given.push_back(p.get());
    korvex::logsink::zip::GetPackPool().Give(got);

    c.change(conf, w);
    Shell("seq -f 'next %g' 1 3 >> \"$1\"", file);
    w.Process(2, conf, sink);
    ASSERT_EQ(got.size(), 3u);
    for (const auto& p : got) {
      SCOPED_TRACE(p->Content);
      EXPECT_NE(std::find(given.begin(), given.end(), p.get()), given.end())
          << "the pass took its packs from the pool";
      EXPECT_EQ(p->Okind, conf.OKIND);
      EXPECT_EQ(p->Category, w.Category);
      pack::LogSinkPack want;
      want.Time = p->Time;
      want.Pcode = p->Pcode;
      want.Oid = p->Oid;
      want.Okind = conf.OKIND;
      want.Category = w.Category;
      want.Tags.PutString("file", file);
      if (const std::string oname = korvex::agent::secure::GetSecurityMaster().ONAME();
          !oname.empty()) {
        want.Tags.PutString("oname", oname);
      }
      if (conf.OKIND != 0) want.Tags.PutString("okindName", conf.OKIND_NAME);
      want.Line = p->Line;
      want.Content = p->Content;
      EXPECT_EQ(pack::ToBytesPack(*p), pack::ToBytesPack(want));
    }
  }
}

// Blanks are dropped from either end alone as from both; a line of text only is sent whole.
TEST_F(WatchLogManagerTest, BlanksAtEitherEndAreDropped) {
  const fs::path file = logs_ / "a.log";
  auto m = WatchEmpty(file);
  Shell("printf ' lead\\nbody\\ntrail\\t\\n\\vboth \\n~\\n' >> \"$1\"", file);
  Pass(*m);
  EXPECT_EQ(sink_.Contents(), (std::vector<std::string>{"lead", "body", "trail", "both", "~"}));
}

TEST_F(WatchLogManagerTest, ALineIsSentOnlyWhenComplete) {
  const fs::path file = logs_ / "a.log";
  auto m = WatchEmpty(file);
  Shell("printf 'first half, ' >> \"$1\"", file);
  Pass(*m);
  EXPECT_TRUE(sink_.Contents().empty());
  Shell("printf 'second half\\r\\n  \\n\\t\\n  padded  \\n' >> \"$1\"", file);
  Pass(*m);
  EXPECT_EQ(sink_.Contents(), (std::vector<std::string>{"first half, second half", "padded"}));

  // A line that outgrows the longest line is sent in pieces rather than held.
  sink_.Take();
  Shell("head -c 70000 /dev/zero | tr '\\0' y >> \"$1\"", file);
  Pass(*m);
  ASSERT_EQ(sink_.Contents().size(), 1u);
  EXPECT_EQ(sink_.Contents()[0].size(), MAX_LINE_SIZE);
  Shell("echo >> \"$1\"", file);
  Pass(*m);
  ASSERT_EQ(sink_.Contents().size(), 2u);
  EXPECT_EQ(sink_.Contents()[1].size(), 70000 - MAX_LINE_SIZE);

  // A piece ends before a character that the longest size would cut (U+00E9 is C3 A9).
  sink_.Take();
  Shell("head -c 65535 /dev/zero | tr '\\0' y >> \"$1\"; printf '\\303\\251z\\n' >> \"$1\"", file);
  Pass(*m);
  const auto pieces = sink_.Contents();
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), MAX_LINE_SIZE - 1);
  EXPECT_EQ(pieces[0].find_first_not_of('y'), std::string::npos);
  EXPECT_EQ(pieces[1], "\xC3\xA9z");
}

TEST_F(WatchLogManagerTest, WordsFilterAndRepeat) {
  const fs::path file = logs_ / "a.log";
  Shell(": > \"$1\"", file);
  auto m = Watch(file, "watchlog.1.words=ERROR,WARN\n");
  Pass(*m);
  Shell("printf 'ERROR and WARN\\nonly INFO\\nWARN alone\\n' >> \"$1\"", file);
  Pass(*m);
  EXPECT_EQ(sink_.Contents(),
            (std::vector<std::string>{"ERROR and WARN", "ERROR and WARN", "WARN alone"}));

  // A line sent once a word may carry a batch past its size (a line with both words after 255
  // packs): none is lost or repeated where the line falls across the batch's end.
  (void)sink_.Take();
  Shell("seq 1 300 | awk '{ print ($1 % 2 ? \"ERROR WARN \" : \"WARN \") $1 }' >> \"$1\"", file);
  Pass(*m);
  std::vector<std::string> want;
  for (int i = 1; i <= 300; ++i) {
    want.insert(want.end(), i % 2 ? 2 : 1, (i % 2 ? "ERROR WARN " : "WARN ") + std::to_string(i));
  }
  EXPECT_EQ(sink_.Contents(), want);
}

// The watcher waits while the road has no room (the collector away, or a send queue that takes a
// few packs a pass), reading nothing, and reads on from its place once there is room. Each ordinary
// event during that wait, and without one: every line written arrives once or is counted dropped.
// Only what lay unread when a truncation threw it away is lost, counted in lines and logged, and
// only the lines past the watcher's place: none without an outage, since the watcher had read
// them all before. What a file holds after a truncation arrives whole from its start, also when
// it grew past the old place before the watcher looked, or was truncated while a pass waited to
// hand its lines over; of a backlog that no count reached, the log and watchlogDroppedBytes tell
// the bytes.
// A stop leaves what was not read in the file.
TEST_F(WatchLogManagerTest, RotationsAndTruncationsDuringAnOutageAndWithout) {
  enum class Road { kRoom, kNoRoom, kSlow };
  struct Case {
    const char* name;
    std::string event;  // shell, $1 the name, once the backlog is written; a reload, a stop
    std::string again;  // shell after a pass that follows the event
    bool truncates;     // the event throws away what the file held
    int after = 3;      // lines written at the name after the event
    // The event comes while a pass hands over its first packs, and the road has room from then
    // on.
    bool in_pass = false;
    // The lines have one width and the same text after their number, and the new content's line
    // ends fall where the backlog's did: the text before the old place ends alike.
    bool alike = false;
  };
  const std::string conf = (home_.Path() / "logrotate.conf").string();
  const std::string logrotate = "printf '%s {\\n %s\\n rotate 1\\n}\\n' \"$1\" ";
  const Case cases[] = {
      {"new lines", "", "", false},
      {"logrotate create",
       logrotate + "create > " + conf + " && logrotate -f -s " + conf + ".state " + conf, "",
       false},
      {"logrotate copytruncate",
       logrotate + "copytruncate > " + conf + " && logrotate -f -s " + conf + ".state " + conf, "",
       true},
      {"truncate to 0", "truncate -s 0 \"$1\"", "", true},
      {"truncate, then fast growth past the old place", "truncate -s 0 \"$1\"", "", true, 3000},
      {"truncate while a pass hands over, then growth", "truncate -s 0 \"$1\"", "", true, 3000,
       true},
      {"truncate, then growth past the old place in lines alike there", "truncate -s 0 \"$1\"", "",
       true, 300, false, true},
      {"removal", "rm \"$1\"", "", false},
      {"a file moved back", "mv \"$1\" \"$1.1\" && echo interim > \"$1\"",
       "mv \"$1\" \"$1.2\" && mv \"$1.1\" \"$1\"", false},
      {"a reload", "reload", "", false},
      {"the stop", "stop", "", false, 0},
  };
  const auto& meter = korvex::agent::counter::meter::GetInstanceMeterSelf();
  int n = 0;
  for (const Road road : {Road::kRoom, Road::kNoRoom, Road::kSlow}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (road == Road::kRoom     ? ", no outage"
                                          : road == Road::kNoRoom ? ", the road without room"
                                                                  : ", a slow road"));
      (void)sink_.Take();
      sink_.SetCapacity(-1);
      korvex::test::support::LogCapture log;
      const fs::path folder = logs_ / ("case" + std::to_string(++n));
      fs::create_directories(folder);
      const fs::path file = folder / "app.log";
      Shell("seq -f 'old %g' 1 50 > \"$1\"", file);
      // Every line logged where the capture sees it: the truncation's is the behaviour.
      const std::string watcher =
          "_log_interval=0\nlog_stdout_enabled=true\n"
          "watchlog_enabled=true\nwatchlog_check_interval=3600000\n"
          "watchlog.1.enabled=true\nwatchlog.1.file=" +
          file.string() + "\n";
      Load(watcher.c_str());
      // The thread follows the folder's events between the passes the test runs.
      auto m = std::make_unique<WatchLogManager>(sink_.Fn());
      m->Start();
      ASSERT_TRUE(korvex::test::support::Eventually([&] { return m->Get("1") != nullptr; }));
      m->processDateFormatFiles();  // the first rebuild has ended
      const int64_t counted_before = meter.WatchlogDropped();
      const int64_t bytes_before = meter.WatchlogDroppedBytes();
      // A pass, on a road that takes 10 packs more at each pass while it is slow.
      bool outage = false;
      const auto pass = [&] {
        if (outage) sink_.SetCapacity(road == Road::kSlow ? sink_.Contents().size() + 10 : 0);
        Pass(*m);
      };
      std::map<std::string, std::vector<std::string>> written;
      // Alike: numbered to one width, "backlog 0001" as "after 000001".
      const auto write = [&](const std::string& what, int lines, const std::string& tail = "") {
        const size_t digits = c.alike ? 11 - what.size() : 0;
        for (int i = 1; i <= lines; ++i) {
          const std::string number = std::to_string(i);
          written[what].push_back(what + " " +
                                  std::string(digits - std::min(digits, number.size()), '0') +
                                  number + tail);
        }
        if (lines > 0) {
          const std::string format = digits > 0 ? "%0" + std::to_string(digits) + "g" : "%g";
          Shell("seq -f '" + what + " " + format + tail + "' 1 " + std::to_string(lines) +
                    " >> \"$1\"",
                file);
        }
      };
      write("before", 3);
      pass();
      ASSERT_EQ(sink_.Contents(), written["before"]);

      outage = road != Road::kRoom;
      // In a pass: lines long enough that a pass reads more than once (LineReader::BUFFER), and
      // the new content reaches past what it read before the truncation. Alike: more than the
      // 64 bytes that end each line are the same.
      const std::string tail = c.in_pass ? " " + std::string(200, 'x')
                               : c.alike
                                   ? " \"GET /healthz HTTP/1.1\" 200 2 \"-\" \"kube-probe/1.27\" "
                                     "upstream=127.0.0.1:8080 rt=0.001"
                                   : "";
      const auto start = static_cast<size_t>(fs::file_size(file));
      write("backlog", c.in_pass ? 3000 : 100, tail);
      if (c.in_pass) {
        if (outage) pass();
        sink_.AtNextHandOver([&] {
          Shell(c.event, file);
          write("after", c.after, tail);
          outage = false;
          sink_.SetCapacity(-1);
        });
      } else {
        pass();
        if (c.event == "reload") {
          Reload(watcher + "logsink_txidtag=@tx\n");
          m->Run();  // as the reload thread does
        } else if (c.event == "stop") {
          Reload(watcher + "shutdown=true\n");
          m->Run();
        } else if (!c.event.empty()) {
          Shell(c.event, file);
        }
        // As long as what stood before the backlog, so that the new lines end where its did.
        if (c.alike) write("interim", 1, " " + std::string(start - 14, '.'));
        if (!c.again.empty()) {
          written["interim"] = {"interim"};
          pass();
          Shell(c.again, file);
        }
        write("after", c.after, tail);
      }
      if (c.event == "stop") {
        EXPECT_TRUE(korvex::test::support::Eventually([&] { return OpenDescriptors(file) == 0; }));
      } else {
        pass();
        outage = false;
        sink_.SetCapacity(-1);
        for (int i = 0; i < 3; ++i) Pass(*m);
      }
      m->Stop();
      m.reset();
      EXPECT_EQ(OpenDescriptors(file), 0);

      std::map<std::string, std::vector<std::string>> got;
      int64_t received = 0;
      for (const std::string& line : sink_.Contents()) {
        got[line.substr(0, line.find(' '))].push_back(line);
        ++received;
      }
      int64_t total = 0;
      for (const auto& [what, lines] : written) total += static_cast<int64_t>(lines.size());
      const int64_t counted = meter.WatchlogDropped() - counted_before;
      const int64_t bytes = meter.WatchlogDroppedBytes() - bytes_before;
      const std::string text = log.Text();
      EXPECT_EQ(got.count("old"), 0u) << "what the file held before the watcher followed it";
      EXPECT_EQ(got["before"], written["before"]);
      EXPECT_EQ(got["interim"], written["interim"]);
      // Of the backlog, what was read before a truncation, from its start.
      const size_t read = got["backlog"].size();
      EXPECT_EQ(got["backlog"], std::vector<std::string>(written["backlog"].begin(),
                                                         written["backlog"].begin() + read));
      if (c.event == "stop") {
        // Not read before the stop: counted, as an agent started again follows the file from its
        // end.
        EXPECT_EQ(counted, static_cast<int64_t>(written["backlog"].size() - read));
        EXPECT_TRUE(got["after"].empty());
        EXPECT_EQ(read, road == Road::kRoom ? 100u : road == Road::kSlow ? 10u : 0u);
        continue;
      }
      EXPECT_EQ(got["after"], written["after"]) << "the file's new content, whole";
      if (!c.truncates) {
        EXPECT_EQ(read, written["backlog"].size());
        EXPECT_EQ(counted, 0);
        EXPECT_EQ(text.find("[KX-LOGS-010]"), std::string::npos) << text;
        continue;
      }
      // Without an outage the watcher had read the backlog, but for a truncation while a pass
      // hands over: what no count reached is counted and logged in bytes.
      const bool counts = road != Road::kRoom || !c.in_pass;
      if (counts) {
        EXPECT_EQ(received + counted, total) << received << " received, " << counted << " counted";
        EXPECT_EQ(bytes, 0);
      } else {
        EXPECT_EQ(counted, 0);
        EXPECT_LT(received, total);
        EXPECT_GT(bytes, 0);
      }
      if (c.in_pass) {
        EXPECT_GT(read, 0u);
        EXPECT_LT(read, written["backlog"].size());
      } else {
        EXPECT_EQ(read, road == Road::kRoom ? 100u : road == Road::kSlow ? 10u : 0u);
      }
      const std::string line = "[KX-LOGS-010] " + file.string() +
                               " was truncated and is read again from its start; of what lay "
                               "unread in it, " +
                               std::to_string(counted) + " lines are counted dropped and ";
      EXPECT_NE(text.find(line + (counts ? "0 bytes" : "")), std::string::npos) << text;
      if (!counts) {
        EXPECT_EQ(text.find(line + "0 bytes"), std::string::npos) << text;
      }
    }
  }
}

// A rotation that moves the file away (a rename, or a removal) and puts a new one at the name:
// the old file's lines not yet read, more than two passes take, arrive first, then the new
// file's, every line once and in order. The writer may go on in the old file until it reopens the
// name; those lines arrive too, until the old file has been left unchanged for LEFT_QUIET_MILLIS.
TEST_F(WatchLogManagerTest, AFileMovedAwayIsReadToItsEnd) {
  struct Case {
    const char* name;
    std::string rotate;  // shell, $1 the watched name
    bool pass_between;   // a pass before the new file appears
    bool moved;          // the old file is at "$1.1" and written to after the rotation
  };
  const std::string conf = home_.Path() / "logrotate.conf";
  const Case cases[] = {
      {"renamed", "mv \"$1\" \"$1.1\"", false, true},
      {"renamed, the new file after a pass", "mv \"$1\" \"$1.1\"", true, true},
      {"logrotate create",
       "printf '%s {\\n create\\n rotate 1\\n}\\n' \"$1\" > " + conf + " && logrotate -f -s " +
           conf + ".state " + conf,
       false, true},
      {"removed", "rm \"$1\"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)sink_.Take();
    const fs::path file = logs_ / "app.log";
    const fs::path old = logs_ / "app.log.1";
    fs::remove(file);
    fs::remove(old);
    auto m = WatchEmpty(file);
    Shell("seq -f 'before %g' 1 5000 >> \"$1\"", file);
    Shell(c.rotate, file);
    std::vector<std::string> want = Lines("before ", 1, 5000);
    if (c.moved) {
      Shell("seq -f 'late %g' 1 3 >> \"$1\"", old);
      const auto late = Lines("late ", 1, 3);
      want.insert(want.end(), late.begin(), late.end());
    }
    if (c.pass_between) {
      Pass(*m);
      ASSERT_EQ(sink_.Contents(), Lines("before ", 1, 2048));
    }
    Shell("seq -f 'new %g' 1 3 >> \"$1\"", file);
    for (int i = 0; i < 3; ++i) Pass(*m);
    for (int i = 1; i <= 3; ++i) want.push_back("new " + std::to_string(i));
    ASSERT_EQ(sink_.Contents(), want);
    if (!c.moved) continue;

    // The writer has not reopened the name yet.
    Shell("echo 'later' >> \"$1\"", old);
    Pass(*m);
    want.emplace_back("later");
    // Once the old file has been left unchanged for a while, it is no longer read.
    clock_.Advance(LEFT_QUIET_MILLIS);
    Pass(*m);
    Shell("echo 'too late' >> \"$1\"", old);
    Shell("echo 'new 4' >> \"$1\"", file);
    Pass(*m);
    want.emplace_back("new 4");
    EXPECT_EQ(sink_.Contents(), want);
  }
}

// The same in the record mode: the old file's last record is sent before the new file's first.
TEST_F(WatchLogManagerTest, AFileMovedAwayIsReadToItsEndInTheRecordMode) {
  const fs::path file = logs_ / "app.log";
  auto m = WatchEmpty(file);
  Shell("printf '%s\\n' '-- {\"@txid\":\"1\"} --' >> \"$1\"", file);
  Pass(*m);
  Shell("printf '%s\\n' '-- {\"@txid\":\"2\"} --' 'tail' >> \"$1\" && mv \"$1\" \"$1.1\"", file);
  Shell("printf '%s\\n' '-- {\"@txid\":\"3\"} --' 'new' >> \"$1\"", file);
  Pass(*m);
  EXPECT_EQ(sink_.Contents(),
            (std::vector<std::string>{"-- {\"@txid\":\"1\"} --", "-- {\"@txid\":\"2\"} --\ntail",
                                      "-- {\"@txid\":\"3\"} --\nnew"}));
}

// Two rename rotations while the application's writer keeps its descriptor, so that it goes on in
// the file it opened, renamed twice, and another writer adds at the name: every line of each file
// arrives once and in its order, also with the watcher a pass behind. Once the files moved away
// have stood unchanged for LEFT_QUIET_MILLIS they are closed.
TEST_F(WatchLogManagerTest, TwoRotationsWithAWriterThatKeepsItsDescriptorLoseNoLine) {
  struct Case {
    const char* name;
    int backlog;  // lines the writer adds before the first rotation
  };
  const Case cases[] = {{"read between the rotations", 10}, {"a pass behind", 5000}};
  const std::string rotate = "mv \"$1\" \"$1.1\" && : > \"$1\"";
  const std::string rotate_again = "mv \"$1.1\" \"$1.2\" && " + rotate;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)sink_.Take();
    const fs::path file = logs_ / "app.log";
    for (const char* suffix : {"", ".1", ".2"}) fs::remove(file.string() + suffix);
    auto m = WatchEmpty(file);
    std::ofstream app(file, std::ios::app);  // never reopens the name
    int written = 0;
    const auto write = [&](int n) {
      for (int i = 0; i < n; ++i) app << "app " << ++written << '\n';
      app.flush();
    };
    write(c.backlog);
    Shell(rotate, file);
    Pass(*m);
    write(10);
    Shell("seq -f 'second %g' 1 10 >> \"$1\"", file);
    Shell(rotate_again, file);
    write(10);
    Shell("seq -f 'third %g' 1 10 >> \"$1\"", file);
    for (int i = 0; i < 5; ++i) Pass(*m);

    std::map<std::string, std::vector<std::string>> got;
    const auto contents = sink_.Contents();
    for (const std::string& line : contents) got[line.substr(0, line.find(' '))].push_back(line);
    EXPECT_EQ(got["app"], Lines("app ", 1, written));
    EXPECT_EQ(got["second"], Lines("second ", 1, 10));
    EXPECT_EQ(got["third"], Lines("third ", 1, 10));
    EXPECT_EQ(contents.size(), static_cast<size_t>(written + 20));

    app.close();
    clock_.Advance(LEFT_QUIET_MILLIS);
    Pass(*m);
    EXPECT_EQ(OpenDescriptors(file.string() + ".1"), 0);
    EXPECT_EQ(OpenDescriptors(file.string() + ".2"), 0);
    EXPECT_EQ(OpenDescriptors(file), 1);
  }
}

// Rotations of each shape, as an application's writer meets them: it keeps its descriptor and goes
// on writing to its file after a rotation has moved it away, until it reopens the name. Whatever
// passes through the watched name, between two passes or faster, every line written arrives once
// or is counted dropped; none arrives twice, and here none is lost.
TEST_F(WatchLogManagerTest, EveryFileThatPassesThroughTheNameIsReadOnceOrCounted) {
  struct Case {
    const char* name;
    int files;           // made at the name in turn, each written and then rotated away
    std::string rotate;  // shell, $1 the name, $2 the rotation's number from 1
    int passes;          // passes with each file at the name, and after each rotation
    std::string end;     // shell once the last file is written, $1 the name
  };
  const std::string rename = "mv \"$1\" \"$1.$2\"";
  // logrotate's numbering: each older file moves up one number first.
  const std::string shift =
      "for i in 9 8 7 6 5 4 3 2 1; do if [ -e \"$1.$i\" ]; then mv \"$1.$i\" \"$1.$((i+1))\"; "
      "fi; done; mv \"$1\" \"$1.1\"";
  const Case cases[] = {
      // An operator undoing a rotation, or a tool that swaps two files by renames.
      {"a file moved back to the name", 1, rename, 1, "mv \"$1\" \"$1.2\" && mv \"$1.1\" \"$1\""},
      {"five moved files still written", 5, rename, 1, ""},
      {"ten moved files still written", 10, rename, 1, ""},
      {"rotations faster than the check interval", 5, rename, 0, ""},
      {"ten rotations faster than the check interval", 10, rename, 0, ""},
      {"numbered rotations faster than the check interval", 4, shift, 0, ""},
  };
  const auto& meter = korvex::agent::counter::meter::GetInstanceMeterSelf();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)sink_.Take();
    const int64_t counted_before = meter.WatchlogDropped();
    const fs::path folder = logs_ / ("case" + std::to_string(++n));
    fs::create_directories(folder);
    const fs::path file = folder / "app.log";
    auto m = WatchEmpty(file);
    std::vector<std::unique_ptr<std::ofstream>> writers;
    std::vector<std::string> written;
    const auto write = [&](size_t w, int lines) {
      for (int i = 0; i < lines; ++i) {
        written.push_back("f" + std::to_string(w + 1) + " " + std::to_string(written.size()));
        *writers[w] << written.back() << '\n';
      }
      writers[w]->flush();
    };
    // Every writer's file but the last is rotated away; each one moved is written again after.
    for (int f = 0; f <= c.files; ++f) {
      writers.push_back(std::make_unique<std::ofstream>(file, std::ios::app));
      write(writers.size() - 1, 20);
      for (int i = 0; i < c.passes; ++i) Pass(*m);
      if (f == c.files) break;
      const auto r = korvex::baselib::util::cmdutil::Pipeline(
          {{"sh", {"-c", c.rotate, "rotate", file.string(), std::to_string(f + 1)}}});
      ASSERT_FALSE(r.Err.has_value()) << *r.Err;
      for (size_t w = 0; w < writers.size(); ++w) write(w, 3);
      for (int i = 0; i < c.passes; ++i) Pass(*m);
    }
    if (!c.end.empty()) Shell(c.end, file);
    for (size_t w = 0; w < writers.size(); ++w) write(w, 5);
    for (int i = 0; i < 4; ++i) Pass(*m);

    std::map<std::string, int> times;
    for (const std::string& line : sink_.Contents()) times[line]++;
    std::vector<std::string> twice;
    int64_t received = 0;
    for (const std::string& line : written) {
      if (times[line] > 1) twice.push_back(line);
      received += times[line] > 0;
    }
    EXPECT_TRUE(twice.empty()) << twice.size() << " lines arrived more than once, first "
                               << twice.front();
    EXPECT_EQ(times.size(), written.size()) << "lines that were never written";
    const int64_t counted = meter.WatchlogDropped() - counted_before;
    EXPECT_EQ(static_cast<int64_t>(written.size()), received + counted)
        << received << " received, " << counted << " counted";
    EXPECT_EQ(counted, 0);
  }
}

// While no pass runs, the thread waits on the folder's events: a file made at the name is opened
// as the kernel tells of it, so that its lines arrive although it is moved away and removed
// before the next pass. Without the thread no one sees it: its loss is logged.
TEST_F(WatchLogManagerTest, AFileThatPassesThroughTheNameBetweenTwoPassesIsRead) {
  for (const bool thread : {true, false}) {
    SCOPED_TRACE(thread ? "the thread waits" : "no thread");
    (void)sink_.Take();
    const fs::path file = logs_ / (thread ? "t.log" : "n.log");
    Load(("watchlog_enabled=true\nwatchlog_check_interval=3600000\nwatchlog.1.enabled=true\n"
          "watchlog.1.file=" +
          file.string() + "\n")
             .c_str());
    auto m = std::make_unique<WatchLogManager>(sink_.Fn());
    if (thread) {
      m->Start();
      ASSERT_TRUE(korvex::test::support::Eventually([&] { return m->Get("1") != nullptr; }));
      // The rebuild watches the folder before it lets the lock go.
      m->processDateFormatFiles();
    } else {
      m->resetDogList(true);
      m->watchEnabled.store(true);
    }
    korvex::test::support::LogCapture log;
    Shell("seq -f 'passing %g' 1 5 > \"$1\"", file);
    if (thread) {
      ASSERT_TRUE(korvex::test::support::Eventually([&] { return OpenDescriptors(file) == 1; }));
    }
    Shell("mv \"$1\" \"$1.1\" && rm \"$1.1\"", file);
    Pass(*m);
    const std::string text = log.Text();
    if (thread) {
      EXPECT_EQ(sink_.Contents(), Lines("passing ", 1, 5));
    } else {
      EXPECT_TRUE(sink_.Contents().empty());
      EXPECT_NE(text.find("[KX-LOGS-008] A file that passed through " + file.string() +
                          " was gone before it could be read: removed"),
                std::string::npos)
          << text;
    }
    m->Stop();
  }
}

// Rotations while the watcher reads nothing (its queue refuses). Files that left the name stay
// while their writers may add to them: beyond LEFT_FILES, one that has stood unchanged for
// LEFT_QUIET_MILLIS is given up, and beyond LEFT_FILES_MOST the one unchanged longest, written or
// not. The lines each still held, its unfinished last one too, are counted dropped at once, and
// every line of the others arrives; an unfinished last line is counted too when its file is let
// go after LEFT_QUIET_MILLIS.
TEST_F(WatchLogManagerTest, FilesGivenUpBeyondTheBoundsAreCountedInLines) {
  struct Case {
    const char* name;
    size_t files;  // moved away, one a pass
    bool quiet;    // then left unchanged for LEFT_QUIET_MILLIS
    size_t given_up;
  };
  const Case cases[] = {
      {"LEFT_FILES + 1, still written: all kept", LEFT_FILES + 1, false, 0},
      {"LEFT_FILES + 1, quiet: the oldest goes", LEFT_FILES + 1, true, 1},
      {"LEFT_FILES_MOST + 1, still written: the oldest goes", LEFT_FILES_MOST + 1, false, 1},
  };
  const auto& meter = korvex::agent::counter::meter::GetInstanceMeterSelf();
  constexpr int kLines = 10;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)sink_.Take();
    const fs::path folder = logs_ / ("bound" + std::to_string(++n));
    fs::create_directories(folder);
    const fs::path file = folder / "app.log";
    auto m = WatchEmpty(file);
    const int64_t before = meter.WatchlogDropped();
    sink_.SetCapacity(0);
    for (size_t i = 0; i < c.files; ++i) {
      const std::string name = "f" + std::to_string(i) + " ";
      Shell("seq -f '" + name + "%g' 1 " + std::to_string(kLines) + " >> \"$1\" && printf '" +
                name + "tail' >> \"$1\" && mv \"$1\" \"$1." + std::to_string(i) +
                "\" && : > \"$1\"",
            file);
      Pass(*m);
    }
    if (c.quiet) {
      clock_.Advance(LEFT_QUIET_MILLIS);
      Pass(*m);
    }
    // The oldest file went whole, its unfinished last line too.
    EXPECT_EQ(meter.WatchlogDropped() - before, static_cast<int64_t>(c.given_up) * (kLines + 1));
    sink_.SetCapacity(-1);
    for (int i = 0; i < 3; ++i) Pass(*m);
    std::vector<std::string> want;
    for (size_t i = c.given_up; i < c.files; ++i) {
      const auto lines = Lines("f" + std::to_string(i) + " ", 1, kLines);
      want.insert(want.end(), lines.begin(), lines.end());
    }
    EXPECT_EQ(sink_.Contents(), want);

    clock_.Advance(LEFT_QUIET_MILLIS);
    Pass(*m);
    EXPECT_EQ(meter.WatchlogDropped() - before,
              static_cast<int64_t>(c.files) * (kLines + 1) -
                  static_cast<int64_t>(c.files - c.given_up) * kLines);
  }
}

TEST_F(WatchLogManagerTest, AppLogRecordsAndLevels) {
  const fs::path file = logs_ / "app.log";
  Shell(": > \"$1\"", file);
  auto m = Watch(file);
  Pass(*m);
  // The first line with a record switches the watcher to records; the rest waits for the next
  // pass.
  Shell("printf '%s\\n' 'L0 -- {\"@txid\":\"16\"} --' 'not yet' >> \"$1\"", file);
  Pass(*m);
  ASSERT_EQ(sink_.Contents(), (std::vector<std::string>{"L0 -- {\"@txid\":\"16\"} --"}));
  Pass(*m);
  sink_.Take();

  Shell(
      "printf '%s\\n' 'L1 -- {\"@txid\":\"17\",\"user\":\"kim\"} --' L2 L3 "
      "'L4 -- {\"level\":\"warn\"} --' L5 >> \"$1\"",
      file);
  Pass(*m);
  Shell("printf '%s\\n' '-- {\"n\":1} --' >> \"$1\"", file);
  Pass(*m);
  const auto packs = sink_.Take();
  ASSERT_EQ(packs.size(), 3u);
  EXPECT_EQ(packs[0]->Content, "L1 -- {\"@txid\":\"17\",\"user\":\"kim\"} --\nL2\nL3");
  EXPECT_EQ(packs[0]->Category, "AppLog");
  // The record's tags are hashed as the pack is written.
  EXPECT_EQ(packs[0]->TagHash, 0);
  EXPECT_EQ(packs[0]->Tags.GetString("@txid"), "17");
  EXPECT_EQ(packs[0]->Tags.GetString("user"), "kim");
  EXPECT_EQ(packs[1]->Content, "L4 -- {\"level\":\"warn\"} --\nL5");
  EXPECT_EQ(packs[1]->Tags.GetString("level"), "warn");
  EXPECT_EQ(packs[1]->Category, "1");
  // A number value is no app-log record: no tags of it, category unchanged.
  EXPECT_EQ(packs[2]->Content, "-- {\"n\":1} --");
  EXPECT_EQ(packs[2]->Tags.GetString("n"), "");
  EXPECT_EQ(packs[2]->Category, "1");
}

// Reads without any of the pattern's anchors let their lines skip the record check: a record is
// still found in the first read that holds it, whole or cut across two reads.
TEST_F(WatchLogManagerTest, ARecordIsFoundWhereverTheReadsFall) {
  struct Case {
    const char* name;
    size_t at;  // the record's offset in the file
  };
  const Case cases[] = {
      {"in the first read", 10000},
      {"cut across the first two reads", LineReader::BUFFER - 10},
      {"in the second read", LineReader::BUFFER + 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = logs_ / (std::string(c.name) + ".log");
    Shell(": > \"$1\"", file);
    auto m = Watch(file, "watchlog_read_count=100\n");
    Pass(*m);
    std::vector<std::string> want;
    {
      // Lines of 100 bytes with their line feed, the last one longer to end where the record
      // starts.
      std::ofstream out(file, std::ios::app);
      for (size_t left = c.at; left > 0;) {
        const size_t size = left >= 200 ? 100 : left;
        std::string line = "filler " + std::to_string(want.size()) + " ";
        line.resize(size - 1, 'x');
        out << line << '\n';
        want.push_back(line);
        left -= size;
      }
      want.emplace_back("R -- {\"@txid\":\"7\"} --");
      out << want.back() << "\nafter\n";
    }
    Pass(*m);
    const auto packs = sink_.Take();
    ASSERT_EQ(packs.size(), want.size());
    for (size_t i = 0; i + 1 < packs.size(); ++i) {
      ASSERT_EQ(packs[i]->Content, want[i]);
      ASSERT_EQ(packs[i]->Category, "1");
    }
    EXPECT_EQ(packs.back()->Content, want.back());
    EXPECT_EQ(packs.back()->Category, "AppLog");
    EXPECT_EQ(packs.back()->Tags.GetString("@txid"), "7");
  }
}

TEST(ApplyAppLogTest, Matches) {
  auto lazy = std::make_shared<AppLogSettings>(*DefaultSettings());
  lazy->AppLogPattern = std::make_shared<const re2::RE2>(R"(-- (\{.*?\}) --)");
  struct Case {
    std::string name;
    std::shared_ptr<const AppLogSettings> settings;
    std::string text;
    bool applied;
    std::string category;
    std::map<std::string, std::string> tags;
  };
  const Case cases[] = {
      {"one record",
       DefaultSettings(),
       R"(x -- {"@txid":"17","user":"kim"} -- y)",
       true,
       "AppLog",
       {{"@txid", "17"}, {"user", "kim"}}},
      {"number value", DefaultSettings(), R"(-- {"n":1} --)", false, "c", {}},
      {"not an object", DefaultSettings(), R"(-- {broken} --)", false, "c", {}},
      {"no marker", DefaultSettings(), R"({"a":"b"})", false, "c", {}},
      {"two records",
       lazy,
       R"(-- {"a":"1"} -- and -- {"@txid":"2"} --)",
       true,
       "AppLog",
       {{"a", "1"}, {"@txid", "2"}}},
      {"empty text", DefaultSettings(), "", false, "c", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pack::LogSinkPack p;
    p.Category = "c";
    EXPECT_EQ(WatchLog::ApplyAppLog(&p, c.text, *c.settings), c.applied);
    EXPECT_EQ(p.Category, c.category);
    EXPECT_EQ(p.Tags.Size(), static_cast<int64_t>(c.tags.size()));
    for (const auto& [k, v] : c.tags) EXPECT_EQ(p.Tags.GetString(k), v);
  }
  // An empty-matching pattern ends.
  auto empty = std::make_shared<AppLogSettings>(*DefaultSettings());
  empty->AppLogPattern = std::make_shared<const re2::RE2>("(x*)");
  pack::LogSinkPack p;
  EXPECT_FALSE(WatchLog::ApplyAppLog(&p, "abc", *empty));
}

TEST_F(WatchLogManagerTest, ConfigurationBuildsTheTable) {
  Load(("watchlog_enabled=true\n"
        "watchlog.b.enabled=true\nwatchlog.b.file=" +
        (logs_ / "b.log").string() +
        "\nwatchlog.b.check_interval=200\n"
        "watchlog.a.enabled=false\nwatchlog.a.file=" +
        (logs_ / "a.log").string() + "\nwatchlog.c.enabled=true\n")
           .c_str());
  WatchLogManager m(sink_.Fn());
  m.resetDogList(true);
  auto ws = m.Watchers();
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[0]->Id, "a");
  EXPECT_FALSE(ws[0]->IsActive());
  EXPECT_EQ(ws[1]->Id, "b");
  EXPECT_TRUE(ws[1]->IsActive());
  EXPECT_EQ(ws[1]->CheckInterval, 1000);
  EXPECT_EQ(ws[1]->FilePos, 0) << "b.log does not exist yet: it is read from its start";

  // logsink.files wins over the watchlog keys.
  Reload("logsink_enabled=true\nlogsink.files= " + (logs_ / "x.log").string() +
         " ,\nwatchlog.b.enabled=true\nwatchlog.b.file=" + (logs_ / "b.log").string() + "\n");
  m.Run();
  ws = m.Watchers();
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0]->Id, (logs_ / "x.log").string());
  EXPECT_EQ(ws[0]->Category, "x.log");
}

// Local time is the C library's while it lives: nine hours east of UTC, a zone that needs no zone
// files.
class EastOfUtc {
 public:
  EastOfUtc() {
    const char* saved = std::getenv("TZ");
    had_ = saved != nullptr;
    if (had_) saved_ = saved;
    ::setenv("TZ", "XST-9", 1);
  }
  ~EastOfUtc() {
    had_ ? ::setenv("TZ", saved_.c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
  }
  EastOfUtc(const EastOfUtc&) = delete;
  EastOfUtc& operator=(const EastOfUtc&) = delete;

 private:
  std::string saved_;
  bool had_ = false;
};

TEST_F(WatchLogManagerTest, DatePatternMovesAtLocalMidnight) {
  const EastOfUtc zone;
  // 2026-12-14 23:59:59 in XST.
  clock_.Set(1'797'260'399'000);
  const std::string pattern = (logs_ / "app-%Y%m%d.log").string();
  Shell(": > \"$1\"", logs_ / "app-20261214.log");
  Load(("logsink_enabled=true\nlogsink_interval=1000\nlogsink_stop_interval=60000\n"
        "logsink.files=" +
        pattern + "\n")
           .c_str());
  WatchLogManager m(sink_.Fn());
  m.resetDogList(true);
  m.watchEnabled.store(true);  // as the thread's start leaves it
  ASSERT_EQ(m.Watchers().size(), 1u);
  EXPECT_EQ(m.Watchers()[0]->Id, (logs_ / "app-20261214.log").string());
  EXPECT_EQ(m.Watchers()[0]->Category, "app-%Y%m%d.log");

  // Before the next pass the old file gets a last line and the new day's file already has one.
  Shell("echo 'late line' >> \"$1\"", logs_ / "app-20261214.log");
  Shell("echo 'first line' >> \"$1\"", logs_ / "app-20261215.log");
  clock_.Advance(2000);
  m.process();
  m.process();
  clock_.Advance(1000);
  m.process();
  auto ws = m.Watchers();
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(ws[1]->Id, (logs_ / "app-20261215.log").string());
  EXPECT_EQ(ws[1]->Category, "app-%Y%m%d.log");
  EXPECT_EQ(ws[0]->ExpirationTime, 1'797'260'401'000 + 60000);
  auto got = sink_.Contents();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"first line", "late line"}));

  clock_.Advance(61000);
  m.process();
  ASSERT_EQ(m.Watchers().size(), 1u);
  EXPECT_EQ(m.Watchers()[0]->Id, (logs_ / "app-20261215.log").string());
}

// A reload at the change of day keeps the watcher of the day's last file until it expires, and
// the new day's file is read from its start, whether the day's first pass came before the reload
// or not: every line of either file arrives, in order.
TEST_F(WatchLogManagerTest, AReloadAtTheChangeOfDayLosesNoLine) {
  const EastOfUtc zone;
  const std::string pattern = (logs_ / "app-%Y%m%d.log").string();
  const fs::path yesterday = logs_ / "app-20261214.log";
  const fs::path today = logs_ / "app-20261215.log";
  const std::string conf =
      "logsink_enabled=true\nlogsink_interval=1000\nlogsink.files=" + pattern + "\n";
  for (const bool pass_first : {true, false}) {
    SCOPED_TRACE(pass_first ? "the day's first pass before the reload" : "the reload first");
    (void)sink_.Take();
    fs::remove(yesterday);
    fs::remove(today);
    // 2026-12-14 23:59:59 in XST.
    clock_.Set(1'797'260'399'000);
    Shell(": > \"$1\"", yesterday);
    Load(conf.c_str());
    WatchLogManager m(sink_.Fn());
    m.resetDogList(true);
    m.watchEnabled.store(true);  // as the thread's start leaves it
    m.process();
    Shell("echo 'late 1' >> \"$1\"", yesterday);
    clock_.Advance(2000);
    Shell("echo 'first' >> \"$1\"", today);
    if (pass_first) m.process();
    Reload(conf + "debug_logsink_enabled=true\n");
    m.Run();
    Shell("echo 'late 2' >> \"$1\"", yesterday);
    Shell("echo 'second' >> \"$1\"", today);
    for (int i = 0; i < 2; ++i) {
      clock_.Advance(1000);
      m.process();
    }
    std::map<std::string, std::vector<std::string>> got;
    for (const auto& p : sink_.Take()) got[p->Tags.GetString("file")].push_back(p->Content);
    EXPECT_EQ(got[yesterday.string()], (std::vector<std::string>{"late 1", "late 2"}));
    EXPECT_EQ(got[today.string()], (std::vector<std::string>{"first", "second"}));
  }
}

TEST_F(WatchLogManagerTest, ReloadsDuringPasses) {
  const fs::path file = logs_ / "a.log";
  Shell(": > \"$1\"", file);
  const std::string conf = "logsink_enabled=true\nlogsink.files=" + file.string() + "\n";
  Load(conf.c_str());
  WatchLogManager m(sink_.Fn());
  m.resetDogList(true);
  m.watchEnabled.store(true);  // as the thread's start leaves it
  m.process();
  std::atomic<bool> done{false};
  std::thread reloader([&] {
    for (int i = 0; !done.load(); ++i) {
      Reload(conf + (i % 2 ? "logsink_txidtag=@tx\n" : "debug_logsink_enabled=true\n"));
      m.Run();
    }
  });
  for (int i = 0; i < 20; ++i) {
    Shell("seq -f 'line %g' 1 10 >> \"$1\"", file);
    clock_.Advance(1000);
    m.process();
  }
  done.store(true);
  reloader.join();
  clock_.Advance(1000);
  m.process();
  EXPECT_EQ(sink_.Contents().size(), 200u);
}

// A reload rebuilds the table: a watchlog.<id> watcher of the same file keeps its place, so the
// lines written since the last pass arrive once, under its new words; another file for the id is
// followed from its end.
TEST_F(WatchLogManagerTest, AReloadKeepsTheWatchersPlaceInItsFile) {
  struct Case {
    const char* name;
    std::string more;  // added to the configuration by the reload
    bool other_file;   // the reload gives the id another file
    std::vector<std::string> want;
  };
  const fs::path other = logs_ / "other.log";
  const std::vector<Case> cases = {
      {"an unrelated key", "logsink_txidtag=@tx\n", false, {"line 1", "line 2", "line 3"}},
      {"the watcher's own interval",
       "watchlog.1.check_interval=1500\n",
       false,
       {"line 1", "line 2", "line 3"}},
      {"the watcher's words", "watchlog.1.words=3\n", false, {"line 1", "line 3"}},
      {"another file", "", true, {"line 1", "other new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)sink_.Take();
    const fs::path file = logs_ / "a.log";
    Shell(": > \"$1\"", file);
    Shell("echo 'other old' > \"$1\"", other);
    const std::string conf = "watchlog_enabled=true\nwatchlog.1.enabled=true\nwatchlog.1.file=";
    auto m = Watch(file);
    Pass(*m);
    Shell("echo 'line 1' >> \"$1\"", file);
    Pass(*m);
    Shell("printf 'line 2\\nline 3\\n' >> \"$1\"", file);
    Reload(conf + (c.other_file ? other : file).string() + "\n" + c.more);
    m->Run();
    Shell("echo 'other new' >> \"$1\"", other);
    Pass(*m);
    Pass(*m);
    EXPECT_EQ(sink_.Contents(), c.want);
  }
}

// A watcher that a reload disables stops where it is; enabled again, it follows its file from
// the end it has then: what was written meanwhile is not sent.
TEST_F(WatchLogManagerTest, AWatcherEnabledAgainFollowsItsFileFromItsEnd) {
  const fs::path file = logs_ / "a.log";
  auto m = WatchEmpty(file);
  const std::string conf = "watchlog_enabled=true\nwatchlog.1.file=" + file.string() + "\n";
  Shell("echo 'line 1' >> \"$1\"", file);
  Pass(*m);
  Reload(conf + "watchlog.1.enabled=false\n");
  m->Run();
  Shell("echo 'while off' >> \"$1\"", file);
  Pass(*m);
  Reload(conf + "watchlog.1.enabled=true\n");
  m->Run();
  Shell("echo 'line 2' >> \"$1\"", file);
  Pass(*m);
  EXPECT_EQ(sink_.Contents(), (std::vector<std::string>{"line 1", "line 2"}));
}

// A watcher in record mode stays in it across a reload while the app-log pattern stays; a new
// pattern puts it back to lines, at the same place.
TEST_F(WatchLogManagerTest, AReloadKeepsTheRecordModeWhileThePatternStays) {
  const fs::path file = logs_ / "app.log";
  auto m = WatchEmpty(file);
  const std::string conf =
      "watchlog_enabled=true\nwatchlog.1.enabled=true\nwatchlog.1.file=" + file.string() + "\n";
  Shell("printf '%s\\n' '-- {\"@txid\":\"1\"} --' >> \"$1\"", file);
  Pass(*m);
  Shell("printf '%s\\n' '-- {\"@txid\":\"2\"} --' 'more' >> \"$1\"", file);
  Reload(conf + "logsink_txidtag=@tx\n");
  m->Run();
  Pass(*m);
  // Records still: the line after the record is part of it.
  EXPECT_EQ(sink_.Contents(),
            (std::vector<std::string>{"-- {\"@txid\":\"1\"} --", "-- {\"@txid\":\"2\"} --\nmore"}));

  (void)sink_.Take();
  Reload(conf + "logsink_applogpattern=<<(.*)>>\n");
  m->Run();
  Shell("printf '%s\\n' '-- {\"@txid\":\"3\"} --' 'more' >> \"$1\"", file);
  Pass(*m);
  EXPECT_EQ(sink_.Contents(), (std::vector<std::string>{"-- {\"@txid\":\"3\"} --", "more"}));
}

// The owner of a watched folder puts a link (to a file only the agent may read), a FIFO or a
// folder at the watched name: none is read, the open never blocks, the other watcher goes on,
// and a regular file put there again is read from its start.
TEST_F(WatchLogManagerTest, OnlyARegularFileAtTheNameIsRead) {
  struct Case {
    const char* name;
    std::string make;  // shell, $1 the watched name
  };
  const fs::path secret = logs_ / "secret";
  Shell("echo 'the secret' > \"$1\" && chmod 600 \"$1\"", secret);
  const Case cases[] = {
      {"a symbolic link", "ln -s " + secret.string() + " \"$1\""},
      {"a FIFO", "mkfifo \"$1\""},
      {"a folder", "mkdir \"$1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)sink_.Take();
    const fs::path file = logs_ / "a.log";
    const fs::path other = logs_ / "b.log";
    fs::remove_all(file);
    Shell("echo 'old' > \"$1\"", file);
    Shell(": > \"$1\"", other);
    auto m = Watch(file, "watchlog.2.enabled=true\nwatchlog.2.file=" + other.string() + "\n");
    Pass(*m);
    Shell("echo 'before' >> \"$1\"", file);
    Pass(*m);
    Shell("mv \"$1\" \"$1.1\"", file);
    Shell(c.make, file);
    Shell("echo 'other' >> \"$1\"", other);
    // A pass that blocked would never end: it runs beside the test, and a FIFO left blocking is
    // opened for writing to let it go.
    for (int i = 0; i < 2; ++i) {
      auto pass = std::async(std::launch::async, [&] { Pass(*m); });
      if (pass.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the pass blocked";
        Shell("echo > \"$1\"", file);
      }
      pass.get();
    }
    EXPECT_EQ(sink_.Contents(), (std::vector<std::string>{"before", "other"}));

    fs::remove_all(file);
    Shell("printf 'new 1\\nnew 2\\n' > \"$1\"", file);
    Pass(*m);
    EXPECT_EQ(sink_.Contents(), (std::vector<std::string>{"before", "other", "new 1", "new 2"}));
  }
}

// A file found after the watcher started is new content, read from its start: one that appears
// later, one made before the first pass, one re-created after a delete.
TEST_F(WatchLogManagerTest, AFileFoundLaterIsReadFromItsStart) {
  struct Case {
    const char* name;
    bool exists_at_start;
    bool pass_before;  // a pass while the file is missing
  };
  const Case cases[] = {
      {"appears after a pass", false, true},
      {"appears before the first pass", false, false},
      {"re-created after a delete", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)sink_.Take();
    const fs::path file = logs_ / "a.log";
    fs::remove(file);
    if (c.exists_at_start) Shell("echo 'old' > \"$1\"", file);
    auto m = Watch(file);
    if (c.exists_at_start) {
      Pass(*m);
      Shell("echo 'before' >> \"$1\"", file);
      Pass(*m);
      fs::remove(file);
    }
    if (c.pass_before) Pass(*m);
    Shell("seq -f 'new %g' 1 3 > \"$1\"", file);
    Pass(*m);
    std::vector<std::string> want = Lines("new ", 1, 3);
    if (c.exists_at_start) want.insert(want.begin(), "before");
    EXPECT_EQ(sink_.Contents(), want);
  }
}

// A hole of 64 GiB (a writer going on far past the end; ext4 allows files of 16 TiB) is jumped:
// the pass ends in a moment, the other file's lines arrive in it, and so does the line after the
// hole.
TEST_F(WatchLogManagerTest, AHugeHoleHoldsUpNoWatcher) {
  const fs::path holed = logs_ / "a.log";
  const fs::path other = logs_ / "b.log";
  Shell(": > \"$1\"", holed);
  Shell(": > \"$1\"", other);
  auto m = Watch(holed, "watchlog.2.enabled=true\nwatchlog.2.file=" + other.string() + "\n");
  Pass(*m);
  Shell("echo first >> \"$1\" && truncate -s 64G \"$1\" && echo 'after the hole' >> \"$1\"", holed);
  Shell("echo other >> \"$1\"", other);
  auto pass = std::async(std::launch::async, [&] { Pass(*m); });
  if (pass.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    ADD_FAILURE() << "the hole held the pass up";
    fs::resize_file(holed, 0);  // ends the read of the hole
  }
  pass.get();
  EXPECT_EQ(sink_.Contents(), (std::vector<std::string>{"first", "after the hole", "other"}));
}

// A writer that goes on at its offset after a copy-and-truncate rotation leaves a hole of NUL
// bytes before its next lines: the hole is skipped, in either mode, and the lines after it arrive.
TEST_F(WatchLogManagerTest, AHoleInASparseFileIsSkipped) {
  for (const bool records : {false, true}) {
    SCOPED_TRACE(records ? "records" : "lines");
    (void)sink_.Take();
    const fs::path file = logs_ / (records ? "r.log" : "l.log");
    auto m = WatchEmpty(file);
    const std::string first = records ? "-- {\"@txid\":\"1\"} --" : "first";
    Shell("echo '" + first + "' >> \"$1\"", file);
    Pass(*m);
    // 64 MiB of hole, then two lines, the second after a few NUL bytes more.
    Shell(
        "truncate -s 0 \"$1\" && printf 'after 1\\n\\0\\0\\0after 2\\n' | "
        "dd of=\"$1\" bs=1M seek=64 conv=notrunc status=none",
        file);
    Pass(*m);
    Pass(*m);
    const std::vector<std::string> want =
        records ? std::vector<std::string>{first, "after 1\nafter 2"}
                : std::vector<std::string>{first, "after 1", "after 2"};
    EXPECT_EQ(sink_.Contents(), want);
  }
}

// The log-sink road as the agent has it: a queue that a pass's hand-overs wait on for room as the
// pass allows, which the watcher thread's stop wakes, and a taker that empties it as the collector
// lets the agent: it reads (everything), is away (nothing), or is stalled (a few packs now and
// then). What the queue took counts as delivered: the zip thread hands it on, or the network's
// stop counts it.
class QueueRoad {
 public:
  enum class Collector { kReads, kAway, kStalled };

  explicit QueueRoad(int64_t capacity) : queue_(capacity), taker_([this] { Take(); }) {}
  ~QueueRoad() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    queue_.Notify();
    taker_.join();
  }
  QueueRoad(const QueueRoad&) = delete;
  QueueRoad& operator=(const QueueRoad&) = delete;

  Road Get() {
    return Road(PackSink([this](std::span<PackPtr> packs, const RoomWait& room) {
                  const size_t taken = PutPassBatch(queue_, packs, room.Left(), room.stop);
                  if (taken < packs.size()) refusals_.fetch_add(1);
                  return taken;
                }),
                [this] { queue_.Notify(); });
  }
  void Set(Collector c) {
    {
      std::lock_guard lock(mu_);
      collector_ = c;
    }
    cv_.notify_all();
    queue_.Notify();
  }
  // Hand-overs the queue refused.
  int64_t Refusals() const { return refusals_.load(); }
  size_t Taken() {
    std::lock_guard lock(mu_);
    return taken_.size();
  }
  // Every line the road took, once the collector has read what the queue holds.
  std::vector<std::string> Drained() {
    Set(Collector::kReads);
    EXPECT_TRUE(korvex::test::support::Eventually([&] { return queue_.Size() == 0; },
                                                  std::chrono::seconds(30)));
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  void Take() {
    std::vector<PackPtr> out;
    for (;;) {
      Collector c;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return done_ || collector_ != Collector::kAway; });
        if (done_) return;
        c = collector_;
      }
      (void)queue_.TakeBatchTimeout(out, c == Collector::kStalled ? 10 : 256, 100,
                                    [&] { return Changed(c); });
      {
        std::lock_guard lock(mu_);
        for (const auto& p : out) taken_.push_back(p->Content);
      }
      out.clear();
      if (c == Collector::kStalled) {
        // A few packs a tenth of a second.
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::milliseconds(100),
                     [&] { return done_ || collector_ != c; });
      }
    }
  }
  bool Changed(Collector c) {
    std::lock_guard lock(mu_);
    return done_ || collector_ != c;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;                        // guarded by mu_
  Collector collector_ = Collector::kReads;  // guarded by mu_
  std::vector<std::string> taken_;           // guarded by mu_
  std::atomic<int64_t> refusals_{0};
  korvex::baselib::util::queue::RequestQueue<PackPtr> queue_;
  std::thread taker_;  // last: it uses the members above
};

// What the log says a watched name lost, per file: the lines a truncation (KX-LOGS-010) or the
// stop (KX-LOGS-011) counted, and the bytes they give where lines could not be counted.
struct Told {
  int64_t lines = 0;
  int64_t bytes = 0;
  int truncations = 0;
  int stops = 0;
};
std::map<std::string, Told> LossesTold(const std::string& log) {
  std::map<std::string, Told> told;
  static const re2::RE2 truncated(
      R"(\[KX-LOGS-010\] (?:An earlier file of )?(\S+) was truncated and is read again from its )"
      R"(start; of what lay unread in it, (\d+) lines are counted dropped and (\d+) bytes more)");
  static const re2::RE2 stopped(
      R"(\[KX-LOGS-011\] Left (\d+) unread lines of (\S+) at the stop, and (\d+) bytes more)");
  re2::StringPiece in(log);
  std::string file;
  int64_t lines = 0, bytes = 0;
  while (RE2::FindAndConsume(&in, truncated, &file, &lines, &bytes)) {
    told[file].lines += lines;
    told[file].bytes += bytes;
    told[file].truncations++;
  }
  in = re2::StringPiece(log);
  while (RE2::FindAndConsume(&in, stopped, &lines, &file, &bytes)) {
    told[file].lines += lines;
    told[file].bytes += bytes;
    told[file].stops++;
  }
  return told;
}

// The road's waiting states (the collector reading, away, stalled) with one, ten and fifty
// watched files, and with four watchers that each hold twelve files a rotation moved away during
// the outage. While the road has no room a pass waits for it once, for all its files: every file
// is still looked at every pass, and the lines past its place counted. So a copytruncate of every
// file at once, as logrotate makes it, throws away only what no look could count (here, with
// nothing written between the last look and the copy, nothing uncounted), and each file's loss
// is told in a line of its own, none swallowed by another's within the log's cool-down. The stop
// ends the pass's wait at once, whatever the number of files. Every line written arrives once or
// is counted, exactly.
TEST_F(WatchedFilesTest, APassWaitsOnceForAllItsFilesAndTheStopEndsTheWait) {
  using Collector = QueueRoad::Collector;
  struct Scale {
    const char* name;
    int watchers;
    int moved;  // files each watcher's name passes on to a rotation during the outage
  };
  const Scale scales[] = {{"one file", 1, 0},
                          {"ten files", 10, 0},
                          {"fifty files", 50, 0},
                          {"four watchers, each with twelve files moved away", 4, 12}};
  const struct {
    const char* name;
    Collector collector;
  } roads[] = {{"the collector reads", Collector::kReads},
               {"the collector away", Collector::kAway},
               {"the collector stalled", Collector::kStalled}};
  constexpr int kBacklog = 150;  // lines a file, more than the road's queue takes
  constexpr auto kBound = std::chrono::milliseconds(ROOM_WAIT_MILLIS + 2000);  // a busy machine
  const auto& meter = korvex::agent::counter::meter::GetInstanceMeterSelf();
  int n = 0;
  for (const Scale& scale : scales) {
    for (const auto& road : roads) {
      SCOPED_TRACE(std::string(scale.name) + ", " + road.name);
      const fs::path folder = logs_ / ("case" + std::to_string(++n));
      fs::create_directories(folder);
      std::string conf =
          "watchlog_enabled=true\nwatchlog_check_interval=100\nlog_stdout_enabled=true\n";
      const std::vector<fs::path> files = EmptyFiles(folder, scale.watchers, conf);
      Load(conf.c_str());
      QueueRoad queue(100);
      auto m = std::make_unique<WatchLogManager>(queue.Get());
      m->Start();
      ASSERT_TRUE(
          korvex::test::support::Eventually([&] { return m->Watchers().size() == files.size(); }));
      m->processDateFormatFiles();  // the first rebuild has ended
      const int64_t counted_before = meter.WatchlogDropped();
      const int64_t bytes_before = meter.WatchlogDroppedBytes();

      std::map<int, std::vector<std::string>> written;
      const auto write = [&](int w, const fs::path& to, const std::string& what, int lines) {
        std::ofstream out(to, std::ios::app);
        for (int i = 1; i <= lines; ++i) {
          written[w].push_back("w" + std::to_string(w) + " " + what + " " + std::to_string(i));
          out << written[w].back() << '\n';
        }
      };
      const auto total = [&] {
        size_t all = 0;
        for (const auto& [w, lines] : written) all += lines.size();
        return all;
      };
      for (int w = 0; w < scale.watchers; ++w) write(w, files[w], "before", 5);
      ASSERT_TRUE(korvex::test::support::Eventually([&] { return queue.Taken() == total(); },
                                                    std::chrono::seconds(30)));

      queue.Set(road.collector);
      for (int w = 0; w < scale.watchers; ++w) {
        for (int k = 1; k <= scale.moved; ++k) {
          write(w, files[w], "moved" + std::to_string(k), 10);
          Shell("mv \"$1\" \"$1." + std::to_string(k) + "\" && : > \"$1\"", files[w]);
        }
        write(w, files[w], "backlog", kBacklog);
      }
      // The thread follows every file a rotation moved away.
      for (int w = 0; w < scale.watchers; ++w) {
        for (int k = 1; k <= scale.moved; ++k) {
          const fs::path moved = files[w].string() + "." + std::to_string(k);
          ASSERT_TRUE(korvex::test::support::Eventually([&] { return OpenDescriptors(moved) == 1; },
                                                        std::chrono::seconds(10)))
              << moved;
        }
      }
      if (road.collector == Collector::kReads) {
        ASSERT_TRUE(korvex::test::support::Eventually([&] { return queue.Taken() == total(); },
                                                      std::chrono::seconds(30)));
      } else {
        // The thread's passes meet the outage: a watcher's next read (once a second) is refused.
        ASSERT_TRUE(korvex::test::support::Eventually([&] { return queue.Refusals() > 0; },
                                                      std::chrono::seconds(10)));
        // A pass of the test's own, beside the thread's (they never overlap): one wait for room,
        // not one a file, and a look at every file.
        const auto start = std::chrono::steady_clock::now();
        m->process();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, kBound) << std::chrono::duration_cast<std::chrono::milliseconds>(took);
      }
      // A copytruncate of every name at once, then the new content. Each file's loss is logged,
      // also within the log's cool-down as the agent has it (10 s).
      korvex::test::support::LogCapture log;
      korvex::util::logutil::SetLogInterval(10);
      {
        std::vector<std::string> args = {"-c", "for f; do cp \"$f\" \"$f.ct\" && : > \"$f\"; done",
                                         "rotate"};
        for (const fs::path& f : files) args.push_back(f.string());
        const auto r = korvex::baselib::util::cmdutil::Pipeline({{"sh", args}});
        ASSERT_FALSE(r.Err.has_value()) << *r.Err;
      }
      for (int w = 0; w < scale.watchers; ++w) write(w, files[w], "after", 5);
      m->process();

      const int64_t counted_before_stop = meter.WatchlogDropped();
      const auto start = std::chrono::steady_clock::now();
      const pack::Contents left = m->Finish(korvex::baselib::util::dateutil::SystemNow() + 5000);
      const auto stopped = std::chrono::steady_clock::now() - start;
      const std::map<std::string, Told> told = LossesTold(log.Text());
      EXPECT_LT(stopped, kBound) << std::chrono::duration_cast<std::chrono::milliseconds>(stopped);
      m.reset();
      const std::vector<std::string> received = queue.Drained();

      std::map<std::string, int> times;
      for (const std::string& line : received) times[line]++;
      for (int w = 0; w < scale.watchers; ++w) {
        SCOPED_TRACE(files[w].string());
        int64_t got = 0;
        for (const std::string& line : written[w]) {
          EXPECT_LE(times[line], 1) << line;
          got += times[line] > 0;
        }
        const auto t = told.find(files[w].string());
        const Told loss = t == told.end() ? Told{} : t->second;
        EXPECT_EQ(got + loss.lines, static_cast<int64_t>(written[w].size()))
            << got << " received, " << loss.lines << " counted";
        EXPECT_EQ(loss.bytes, 0);
        EXPECT_EQ(loss.truncations, 1) << "the copytruncate, told once for the file";
      }
      EXPECT_EQ(received.size() + static_cast<size_t>(meter.WatchlogDropped() - counted_before),
                total());
      EXPECT_EQ(meter.WatchlogDroppedBytes(), bytes_before);
      EXPECT_EQ(left.log_lines, meter.WatchlogDropped() - counted_before_stop);
      if (road.collector == Collector::kReads) {
        EXPECT_EQ(counted_before_stop, counted_before) << "a copytruncate of what was read";
      }
    }
  }
}

// Two files, each truncated once within the log's cool-down (10 s), then each past what the stop
// may count: each file's loss shows in a line of its own (KX-LOGS-010, KX-LOGS-011), none
// swallowed by the other's, and in command 35, in lines as far as they could be counted
// (watchlogDropped) and in bytes beyond (watchlogDroppedBytes). With what arrived, they make up
// every line written.
TEST_F(WatchLogManagerTest, EachFilesLossShowsInALineOfItsOwnAndInCommand35) {
  constexpr int64_t kLine = 100;  // bytes a line, its line feed with it
  // A line a pass, and while the road holds a watcher back a look counts 64 KiB past the place:
  // the rest of a backlog is known only in bytes.
  std::string conf =
      "watchlog_enabled=true\nwatchlog_check_interval=3600000\nlog_stdout_enabled=true\n"
      "watchlog_read_count=1\nwatchlog_line_size=1\n";
  const std::vector<fs::path> files = EmptyFiles(logs_, 2, conf);
  Load(conf.c_str());
  auto m = std::make_unique<WatchLogManager>(sink_.Fn());
  m->Start();
  ASSERT_TRUE(korvex::test::support::Eventually([&] { return m->Watchers().size() == 2; }));
  m->processDateFormatFiles();  // the first rebuild has ended
  auto& meter = korvex::agent::counter::meter::GetInstanceMeterSelf();
  const auto before = meter.GetMeterSelfStat();
  ASSERT_NE(before, nullptr);

  std::map<std::string, int64_t> written;
  const auto write = [&](const fs::path& f, int lines) {
    std::ofstream out(f, std::ios::app);
    for (int i = 0; i < lines; ++i) {
      std::string line = f.filename().string() + " " + std::to_string(++written[f.string()]) + " ";
      line.resize(kLine - 1, 'x');
      out << line << '\n';
    }
  };
  for (const fs::path& f : files) write(f, 1);
  Pass(*m);
  ASSERT_EQ(sink_.Contents().size(), files.size());
  for (const fs::path& f : files) write(f, 2000);
  sink_.SetCapacity(0);  // the collector away
  Pass(*m);
  m->process();  // a look before the check interval: it reads nothing, and counts on

  korvex::test::support::LogCapture log;
  korvex::util::logutil::SetLogInterval(10);  // the agent's cool-down
  for (const fs::path& f : files) Shell("cp \"$1\" \"$1.1\" && : > \"$1\"", f);
  Pass(*m);
  for (const fs::path& f : files) write(f, 500);
  // Past its deadline already: the stop reads nothing.
  const pack::Contents left = m->Finish(korvex::baselib::util::dateutil::SystemNow());
  const std::map<std::string, Told> told = LossesTold(log.Text());
  m.reset();

  std::map<std::string, int64_t> received;
  for (const std::string& line : sink_.Contents()) {
    received[(logs_ / line.substr(0, line.find(' '))).string()]++;
  }
  int64_t lines = 0;
  int64_t bytes = 0;
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.string());
    const auto t = told.find(f.string());
    ASSERT_NE(t, told.end()) << "no line tells this file's loss";
    EXPECT_EQ(t->second.truncations, 1);
    EXPECT_EQ(t->second.stops, 1);
    EXPECT_GT(t->second.lines, 0) << "the look counted part of the backlog";
    EXPECT_EQ(t->second.bytes % kLine, 0);
    EXPECT_EQ(received[f.string()] + t->second.lines + t->second.bytes / kLine,
              written[f.string()]);
    lines += t->second.lines;
    bytes += t->second.bytes;
  }
  EXPECT_EQ(left.log_lines, 0);
  const auto after = meter.GetMeterSelfStat();
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->GetLong("watchlogDropped") - before->GetLong("watchlogDropped"), lines);
  EXPECT_EQ(after->GetLong("watchlogDroppedBytes") - before->GetLong("watchlogDroppedBytes"),
            bytes);
}

// The stop counts what its watchers leave unread with one budget for all of them: four watchers,
// each with its file and twelve that a rotation moved away, 8 MiB written to each after the last
// look (416 MiB in all: more than the stop's budget, and more than its deadline lets a slow disk
// give) and none of it in the page cache. The stop ends within its deadline, its count in lines as
// far as it read and in bytes beyond, which together make up every line written.
TEST_F(WatchedFilesTest, TheStopCountsManyLargeColdFilesWithinItsDeadline) {
  constexpr int kWatchers = 4;
  constexpr int kMoved = 12;
  constexpr int64_t kBytes = int64_t{8} << 20;  // a file
  constexpr int64_t kLine = 128;
  constexpr int64_t kDeadline = 300;                                    // ms from the stop's start
  constexpr auto kBound = std::chrono::milliseconds(kDeadline + 1200);  // a busy machine
  std::string conf =
      "watchlog_enabled=true\nwatchlog_check_interval=3600000\nlog_stdout_enabled=true\n";
  const std::vector<fs::path> names = EmptyFiles(logs_, kWatchers, conf);
  Load(conf.c_str());
  auto m = std::make_unique<WatchLogManager>(
      PackSink([](std::span<PackPtr> packs, const RoomWait&) { return packs.size(); }));
  m->Start();
  ASSERT_TRUE(
      korvex::test::support::Eventually([&] { return m->Watchers().size() == names.size(); }));
  m->processDateFormatFiles();  // the first rebuild has ended
  // Each rotation moves the file away empty, and a look follows the new one: the writer goes on
  // in the file it has open.
  std::vector<fs::path> files;
  for (const fs::path& name : names) {
    for (int k = 1; k <= kMoved; ++k) {
      files.push_back(name.string() + "." + std::to_string(k));
      Shell("mv \"$1\" \"$1." + std::to_string(k) + "\" && : > \"$1\"", name);
      m->process();
      ASSERT_EQ(OpenDescriptors(files.back()), 1) << files.back();
    }
    files.push_back(name);
  }
  std::string block;
  while (block.size() < (1 << 20)) {
    std::string line = "line " + std::to_string(block.size() / kLine) + " ";
    line.resize(kLine - 1, 'x');
    block += line + '\n';
  }
  for (const fs::path& f : files) {
    Descriptor fd{::open(f.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)};
    ASSERT_TRUE(fd) << f;
    for (int64_t done = 0; done < kBytes; done += static_cast<int64_t>(block.size())) {
      ASSERT_EQ(::write(fd.Get(), block.data(), block.size()), static_cast<ssize_t>(block.size()));
    }
    // On the disk, and out of the page cache: a count reads it from the disk.
    ASSERT_EQ(::fdatasync(fd.Get()), 0);
    ASSERT_EQ(::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_DONTNEED), 0);
  }

  korvex::test::support::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  const pack::Contents left = m->Finish(korvex::baselib::util::dateutil::SystemNow() + kDeadline);
  const auto took = std::chrono::steady_clock::now() - start;
  const std::map<std::string, Told> told = LossesTold(log.Text());
  m.reset();
  EXPECT_LT(took, kBound) << std::chrono::duration_cast<std::chrono::milliseconds>(took);
  int64_t lines = 0;
  int64_t bytes = 0;
  for (const fs::path& name : names) {
    SCOPED_TRACE(name.string());
    const auto t = told.find(name.string());
    ASSERT_NE(t, told.end()) << "no line tells this file's loss";
    EXPECT_EQ(t->second.stops, 1);
    EXPECT_EQ(t->second.bytes % kLine, 0);
    EXPECT_EQ(t->second.lines + t->second.bytes / kLine, (kMoved + 1) * kBytes / kLine);
    lines += t->second.lines;
    bytes += t->second.bytes;
  }
  EXPECT_EQ(left.log_lines, lines);
  EXPECT_GT(lines, 0) << "the stop counted in lines as far as it read";
  EXPECT_GT(bytes, 0) << "and in bytes beyond";
}

}  // namespace
}  // namespace korvex::logsink::watch
