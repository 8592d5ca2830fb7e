#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "agent/config/ConfigReloader.h"
#include "agent/config/internal.h"
#include "lang/conf/conf.h"
#include "test/support/ConfigFixture.h"
#include "test/support/TempDir.h"
#include "test/support/Wait.h"

namespace korvex::agent::config {

using korvex::test::support::ConfigFixture;
namespace {

namespace fs = std::filesystem;

struct CountingObserver : lang::conf::Runnable {
  std::atomic<int> runs{0};
  void Run() override { ++runs; }
};

class ReloadTest : public ConfigFixture {
 protected:
  void SetUp() override {
    ConfigFixture::SetUp();
    static auto* observer = [] {
      auto o = std::make_shared<CountingObserver>();
      lang::conf::AddConfObserver("ReloadTestCounter", o);
      return o.get();
    }();
    observer_ = observer;
    observer_->runs = 0;
  }

  // Rewrites the file and moves its modification time forward by whole seconds, as a later edit.
  void Rewrite(const std::string& text) {
    mtime_ += std::chrono::seconds(10);
    WriteConf(text, mtime_);
  }

  // The observers' runs once they reach `expected` (or after 10 s): the reload thread, woken by
  // the same change, may have applied it first and be running them still.
  int Runs(int expected) {
    (void)korvex::test::support::Eventually([&] { return observer_->runs >= expected; },
                                            std::chrono::seconds(10));
    return observer_->runs;
  }

  CountingObserver* observer_ = nullptr;
  fs::file_time_type mtime_ = fs::file_time_type::clock::now();
};

TEST_F(ReloadTest, ChangedFileIsAppliedAndObserversRunOnce) {
  EXPECT_EQ(Load("net_udp_port=7000\n")->NetUdpPort, 7000);
  observer_->runs = 0;
  auto before = GetConfig();

  Rewrite("net_udp_port=7100\n");
  internal::ReloadStep(true);
  EXPECT_EQ(GetConfig()->NetUdpPort, 7100);
  EXPECT_EQ(Runs(1), 1);
  EXPECT_EQ(before->NetUdpPort, 7000);  // a held snapshot never changes

  internal::ReloadStep(true);  // unchanged file: nothing to do
  EXPECT_EQ(observer_->runs, 1);
}

// A thread that read the record before a reload reads the new one after it, through the copy it
// keeps as through GetConfig, and a thread that never read any gets the current one.
TEST_F(ReloadTest, ReadConfigFollowsEachReload) {
  Load("net_udp_port=7000\n");
  const auto port = [] { return ReadConfig([](const Config& c) { return c.NetUdpPort; }); };
  EXPECT_EQ(port(), 7000);
  EXPECT_EQ(port(), 7000);
  Rewrite("net_udp_port=7100\n");
  internal::ReloadStep(true);
  EXPECT_EQ(port(), 7100);
  EXPECT_EQ(port(), 7100);
  EXPECT_EQ(GetConfig()->NetUdpPort, 7100);
  int32_t fresh = 0;
  std::thread([&] { fresh = port(); }).join();
  EXPECT_EQ(fresh, 7100);
}

TEST_F(ReloadTest, DeletedFileGivesDefaultsWithoutObservers) {
  EXPECT_EQ(Load("net_udp_port=7000\nqueue_udp_size=9\n")->QueueUdpSize, 9);
  observer_->runs = 0;
  fs::remove(home_.Path() / "korvex.conf");
  internal::ReloadStep(true);
  auto c = GetConfig();
  EXPECT_EQ(c->NetUdpPort, 6600);
  EXPECT_EQ(c->QueueUdpSize, 2048);
  EXPECT_EQ(observer_->runs, 0);
  EXPECT_TRUE(FilterPrefix("net").empty());

  Rewrite("queue_udp_size=10\n");  // recreated: loaded again, observers run
  internal::ReloadStep(true);
  EXPECT_EQ(GetConfig()->QueueUdpSize, 10);
  EXPECT_EQ(Runs(1), 1);
}

TEST_F(ReloadTest, FileThatDoesNotParseKeepsPreviousRecord) {
  EXPECT_EQ(Load("queue_udp_size=9\n")->QueueUdpSize, 9);
  observer_->runs = 0;
  Rewrite("queue_udp_size=\\u00zz\n");
  internal::ReloadStep(true);
  EXPECT_EQ(GetConfig()->QueueUdpSize, 9);
  EXPECT_EQ(getValue("queue_udp_size"), "9");
  EXPECT_EQ(observer_->runs, 0);
  Rewrite("queue_udp_size=11\n");
  internal::ReloadStep(true);
  EXPECT_EQ(GetConfig()->QueueUdpSize, 11);
  EXPECT_EQ(Runs(1), 1);
}

// A value whose references do not expand costs only its own key: the access key and every other
// key still load at start and at a reload, in bounded time.
TEST_F(ReloadTest, ValueThatDoesNotExpandLeavesTheRestOfTheFile) {
  std::string doubling = "zz0=ab\n";
  for (int i = 1; i < 48; ++i) {
    doubling += "zz" + std::to_string(i) + "=${zz" + std::to_string(i - 1) + "}${zz" +
                std::to_string(i - 1) + "}\n";
  }
  const std::string base = "accesskey=key-1\nnet_udp_port=7000\n";
  struct Case {
    const char* name;
    std::string bad;
  } cases[] = {
      {"unterminated", "zz=${\n"},
      {"self reference", "zz=${zz}\n"},
      {"reference to the bad key", "zz=${zz}\nqueue_udp_size=${zz}\n"},
      {"48 keys each doubling the one before", doubling},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    auto conf = Load((base + c.bad).c_str());  // as after a restart
    EXPECT_EQ(conf->AccessKey, "key-1");
    EXPECT_EQ(conf->NetUdpPort, 7000);
    EXPECT_EQ(conf->QueueUdpSize, 2048);
    EXPECT_EQ(getValue("zz"), "");

    Load("net_udp_port=6000\n");
    observer_->runs = 0;
    Rewrite(base + c.bad);  // as a reload
    internal::ReloadStep(true);
    EXPECT_EQ(GetConfig()->AccessKey, "key-1");
    EXPECT_EQ(GetConfig()->NetUdpPort, 7000);
    EXPECT_EQ(Runs(1), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  }
}

TEST_F(ReloadTest, FileCreatedAfterStartIsLoaded) {
  EXPECT_EQ(Load(nullptr)->QueueUdpSize, 2048);
  Rewrite("queue_udp_size=12\n");
  internal::ReloadStep(true);
  EXPECT_EQ(GetConfig()->QueueUdpSize, 12);
}

TEST_F(ReloadTest, ConfigHomeAndNameFromEnvironment) {
  home_.Write("korvex.conf", "queue_udp_size=1\n");
  home_.Write("cfg/my.conf", "queue_udp_size=2\n");
  SetEnv("KORVEX_CONFIG_HOME", (home_.Path() / "cfg").string());
  SetEnv("KORVEX_CONFIG", "/my.conf");
  EXPECT_EQ(GetConfig()->QueueUdpSize, 2);
}

TEST_F(ReloadTest, ChecksAreSpacedThreeSeconds) {
  Load("queue_udp_size=1\n");
  internal::ReloadStep(false);  // the creation's check was just now
  Rewrite("queue_udp_size=2\n");
  internal::ReloadStep(false);
  EXPECT_EQ(GetConfig()->QueueUdpSize, 1);
}

TEST_F(ReloadTest, SetAppTypeSticksAcrossReloads) {
  Load("korvex.queue_udp_size=5\nqueue_udp_size=6\n", 3);
  SetAppType(4);
  EXPECT_EQ(GetConfig()->AppType, 4);
  Rewrite("korvex.queue_udp_size=5\nqueue_udp_size=6\n");
  internal::ReloadStep(true);
  EXPECT_EQ(GetConfig()->AppType, 4);
  EXPECT_EQ(GetConfig()->QueueUdpSize, 5);
}

// Polls with a deadline; the thread under test gets the time it needs.
void WaitFor(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST_F(ReloadTest, WaitForShutdownReturnsOnceAReloadSetsIt) {
  Load("");
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    WaitForShutdown();
    returned = true;
  });
  Rewrite("net_udp_port=7100\n");
  internal::ReloadStep(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned.load());  // a reload without shutdown does not end the wait
  Rewrite("shutdown=true\n");
  internal::ReloadStep(true);
  waiter.join();
  EXPECT_TRUE(returned.load());
}

TEST(ConfigReloaderTest, EndsWhenStopConditionHolds) {
  std::atomic<int> steps{0};
  ConfigReloader r([&] { ++steps; }, [&] { return steps.load() >= 3; },
                   std::chrono::milliseconds(1));
  r.Start();
  WaitFor([&] { return steps.load() >= 3; });
  r.Stop();
  EXPECT_EQ(steps.load(), 3);
}

TEST(ConfigReloaderTest, FailingStepDoesNotEndTheThread) {
  std::atomic<int> steps{0};
  ConfigReloader r(
      [&] {
        if (++steps < 3) throw std::runtime_error("boom");
      },
      [&] { return steps.load() >= 3; }, std::chrono::milliseconds(1));
  r.Start();
  WaitFor([&] { return steps.load() >= 3; });
  r.Stop();
  EXPECT_EQ(steps.load(), 3);
}

TEST(ConfigReloaderTest, StopInterruptsTheWait) {
  ConfigReloader r([] {}, [] { return false; }, std::chrono::hours(1));
  r.Start();
  auto start = std::chrono::steady_clock::now();
  r.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The reload thread sleeps until the file changes, however it is changed; each change is seen
// without waiting for a period.
TEST_F(ReloadTest, ReloadThreadSeesEveryKindOfChange) {
  EXPECT_EQ(Load("queue_udp_size=1\n")->QueueUdpSize, 1);
  const fs::path file = home_.Path() / "korvex.conf";
  struct Case {
    const char* name;
    std::function<void()> change;
    int32_t want;
  } cases[] = {
      {"rewritten in place",
       [&] {
         std::ofstream out(file, std::ios::trunc);  // the same file, its contents replaced
         out << "queue_udp_size=2\n";
       },
       2},
      {"replaced by a rename",
       [&] {
         home_.Write("korvex.conf.new", "queue_udp_size=3\n");
         fs::rename(home_.Path() / "korvex.conf.new", file);
       },
       3},
      {"deleted", [&] { fs::remove(file); }, 2048},
      {"created again", [&] { home_.Write("korvex.conf", "queue_udp_size=4\n"); }, 4},
      {"replaced by a link",
       [&] {
         home_.Write("real/a.conf", "queue_udp_size=5\n");
         fs::remove(file);
         fs::create_symlink(home_.Path() / "real/a.conf", file);
       },
       5},
      {"link target rewritten", [&] { home_.Write("real/a.conf", "queue_udp_size=6\n"); }, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    WaitFor([&] { return GetConfig()->QueueUdpSize == c.want; });
    EXPECT_EQ(GetConfig()->QueueUdpSize, c.want);
  }
}

TEST(ConfigReloaderTest, StepsOnlyWhenTheWatchedFileChanges) {
  korvex::test::support::TempDir home;
  const fs::path dir = home.Path() / "cfg";
  const fs::path file = dir / "k.conf";
  home.Write("cfg/k.conf", "a=1\n");
  std::atomic<int> steps{0};
  ConfigReloader r([&] { ++steps; }, [] { return false; }, std::chrono::milliseconds(1), {},
                   [&] { return file.string(); });
  r.Start();
  const auto quiet = [&] {
    const int before = steps.load();
    std::this_thread::sleep_for(
        std::chrono::milliseconds(300));  // past the interval and a settling
    return steps.load() == before;
  };
  EXPECT_TRUE(quiet()) << "watched, nothing changed";

  home.Write("cfg/other.txt", "x");
  EXPECT_TRUE(quiet()) << "another file of the directory";

  home.Write("cfg/k.conf", "a=2\n");
  WaitFor([&] { return steps.load() == 1; });
  EXPECT_EQ(steps.load(), 1);
  EXPECT_TRUE(quiet()) << "one step for one change";

  // The directory gone: timed looks until it is back, then watched again.
  fs::remove_all(dir);
  WaitFor([&] { return steps.load() > 10; });
  EXPECT_GT(steps.load(), 10);
  home.Write("cfg/k.conf", "a=3\n");
  WaitFor(quiet);
  EXPECT_TRUE(quiet()) << "watched again";
  const int watched = steps.load();
  home.Write("cfg/k.conf", "a=4\n");
  WaitFor([&] { return steps.load() > watched; });
  EXPECT_EQ(steps.load(), watched + 1);
  r.Stop();
}

// Run under -DKX_SANITIZE=thread: one thread reloads and publishes identity variables while
// others read snapshots, lookups and the environment.
TEST_F(ReloadTest, ConcurrentReloadAndReads) {
  Load("net_udp_port=7000\nobject_name=a\n");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) {
      Rewrite("net_udp_port=" + std::to_string(7000 + i) + "\nobject_name=n" + std::to_string(i) +
              "\nkorvex.server.host=h1,h2\n");
      internal::ReloadStep(true);
      baselib::util::envutil::Set("korvex.oname", "agent-" + std::to_string(i));
    }
    done = true;
  });
  auto reader = [&] {
    int64_t sum = 0;
    while (!done) {
      auto c = GetConfig();
      sum += c->NetUdpPort + static_cast<int64_t>(c->ObjectName.size() + c->KorvexHost.size());
      sum += static_cast<int64_t>(getValue("korvex.oname").size());
      sum += static_cast<int64_t>(baselib::util::envutil::Get("korvex.oname").size());
    }
    EXPECT_GT(sum, 0);
  };
  std::thread r1(reader), r2(reader);
  writer.join();
  r1.join();
  r2.join();
  EXPECT_EQ(GetConfig()->NetUdpPort, 7039);
  Unset("korvex.oname");
}

// A thread that asks while another fills the first record waits for the file's values: a record
// seen before them would start the session without its access key.
TEST_F(ReloadTest, FirstRecordIsSeenOnlyOnceFilledFromTheFile) {
  // A long file keeps the first fill busy while the second thread asks.
  std::string text = "accesskey=k1\nnet_udp_port=7001\n";
  for (int i = 0; i < 10000; ++i) text += "unused_key_" + std::to_string(i) + "=v\n";
  WriteConf(text);
  SetEnv("KORVEX_APP_TYPE", "3");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ResetForTest();
    std::atomic<bool> started{false}, done{false};
    std::thread filler([&] {
      started = true;
      (void)GetConfig();
      done = true;
    });
    while (!started) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    std::shared_ptr<const Config> c;
    do {
      c = GetConfig();
    } while (!done && c->AccessKey == "k1");
    filler.join();
    EXPECT_EQ(c->AccessKey, "k1");
    EXPECT_EQ(c->NetUdpPort, 7001);
  }
}

// A reset that meets another thread making the first record: the reloader that thread installs
// after the reset, once woken by a change of the file, ends rather than make a record of its own;
// making one would replace, and so destroy, that reloader on its own thread.
TEST_F(ReloadTest, AReloaderLeftBehindByAResetEndsInsteadOfMakingARecord) {
  // A long file keeps the other thread's fill busy while the reset comes.
  std::string text = "accesskey=k1\n";
  for (int i = 0; i < 10000; ++i) text += "unused_key_" + std::to_string(i) + "=v\n";
  SetEnv("KORVEX_APP_TYPE", "3");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Rewrite(text);
    ResetForTest();
    std::atomic<bool> started{false};
    std::thread other([&] {
      started = true;
      (void)GetConfig();
    });
    while (!started) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
    ResetForTest();
    other.join();
    Rewrite("accesskey=again\n");  // wakes a reloader that the other thread left
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(GetConfig()->AccessKey, "again");
}

}  // namespace
}  // namespace korvex::agent::config
