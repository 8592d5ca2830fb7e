/*
 * Runs the task against real shared memory and semaphores, with the tests playing the extension by
 * writing into the block at fixed offsets. Most tests call processShm and process by hand, so
 * passes and cycles follow a known order, and a settable clock stands in for time where intervals
 * matter. Two tests fork: one checks access between different users, the other runs a writer
 * process against the live reader thread. What reaches the packs is read from the pack itself or
 * from the recording sink.
 */
#include "agent/counter/php/TaskActiveStatShm.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/counter/php/php.h"
#include "agent/counter/php/shm_fixture.h"
#include "baselib/lang/pack/TagCountPack.h"
#include "test/support/ConfigFixture.h"
#include "test/support/RecordingSink.h"
#include "test/support/TestClock.h"
#include "test/support/Wait.h"

namespace korvex::agent::counter::php {
namespace {

namespace pack = korvex::baselib::lang::pack;
namespace support = korvex::test::support;
using korvex::agent::config::Config;
using korvex::baselib::util::sync::LoopThread;

// The task and the test's own view of the block meet under key_. A task made in a test body is
// destroyed before the fixture's sink_, which its hooks point to.
class TaskShmTest : public support::ConfigFixture, protected testing::ShmKey {
 protected:
  // The PHP type reads its keys with the prefix "korvex." from the file.
  std::shared_ptr<const Config> Php(const std::string& text) {
    // Puts the prefix before every line, so "a=1\nb=2" becomes "korvex.a=1\nkorvex.b=2\n". The
    // last line may lack its newline, and empty text gives an empty file, which means the
    // defaults.
    std::string file;
    size_t begin = 0;
    while (begin < text.size()) {
      size_t nl = text.find('\n', begin);
      if (nl == std::string::npos) nl = text.size();
      file += "korvex." + text.substr(begin, nl - begin) + "\n";
      begin = nl + 1;
    }
    return Load(file.c_str(), 4);
  }
  // The PHP type's record from the file text, on this test's key, read every millisecond.
  std::shared_ptr<Config> Conf(const std::string& text = "") {
    // A copy is made because the loaded record is const and the key and interval have to be
    // overwritten.
    auto c = std::make_shared<Config>(*Php(text));
    c->ShmKey = key_;
    c->ConfPHP.ExtActiveStackShmTimeInterval = 1;
    return c;
  }
  TaskActiveStatShm::Hooks Hooks(std::shared_ptr<Config> conf) {
    TaskActiveStatShm::Hooks h;
    h.Config = [conf] { return conf; };
    h.Identity = [] { return std::pair<int64_t, int32_t>(77, 88); };
    h.Sink = &sink_;
    h.Wait = [](LoopThread& t, int64_t ms) { return t.WaitMillis(ms); };
    return h;
  }
  // The active counts lie at the very start of the block, 8 bytes each, so five of them fill its
  // first 40 bytes.
  static void SetActive(unsigned char* block, std::vector<int64_t> counts) {
    std::memcpy(block, counts.data(), counts.size() * sizeof(int64_t));
  }
  support::RecordingSink sink_;
};

TEST_F(TaskShmTest, FlagWords) {
  struct Case {
    const char* conf;
    uint64_t config;
    uint64_t config1;
  };
  const uint64_t kConfig = 0x107CF7FFFFFEC09FULL;
  const uint64_t kConfig1 = 0x00F83E03ULL;
  // The first case pins both words for the defaults. Each of the others changes one setting and
  // expects exactly one bit of one word to move, which also shows that its neighbours stay put.
  // The sense is not always direct: trace_sql_normalize_enabled=false sets bit 14 of the second
  // word, while mtrace_auto_inject_enabled=false clears bit 60 of the first.
  const Case cases[] = {
      {"", kConfig, kConfig1},
      {"trace_user_using_ip=true", kConfig | 1ULL << 5, kConfig1},
      {"profile_redis_error_ignore_empty=true", kConfig | 1ULL << 43, kConfig1},
      {"profile_odbc_error_ignore_empty=false", kConfig & ~(1ULL << 52), kConfig1},
      {"mtrace_auto_inject_enabled=false", kConfig & ~(1ULL << 60), kConfig1},
      {"net_udp_trace_ignoretime_enabled=true", kConfig | 1ULL << 59, kConfig1},
      {"active_stack_enabled=true", kConfig, kConfig1 | 1ULL << 18},
      {"trace_sql_normalize_enabled=false", kConfig, kConfig1 | 1ULL << 14},
      {"ext.active_stack_internal_enabled=false", kConfig, kConfig1 & ~(1ULL << 23)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    const auto conf = Php(c.conf);
    EXPECT_EQ(BuildConfig(*conf), c.config);
    EXPECT_EQ(BuildConfig1(*conf), c.config1);
  }
  EXPECT_EQ(BuildConfig(*Php("enabled=false")) & 2, 0u);
}

TEST_F(TaskShmTest, ResetDecision) {
  // The start must not be 0, because a LastResetTime_ of 0 means that the clock has not been
  // started.
  auto& clock = support::TestClock(1'000'000'000);
  TaskActiveStatShm task(Hooks(Conf()));
  EXPECT_FALSE(task.isReset(0, 0)) << "the first call only starts the clock";
  struct Case {
    int64_t after_s;
    int32_t atx, astat;
    bool reset;
  };
  // By default the early rule opens at 1800 s and the plain interval at 3600 s. With 40 or 99
  // active transactions the limit is 50, so 51 resets; with 100 it is 100 + 100 = 200, so 201
  // resets. At 3600 s the counts no longer matter, as the case with 200 and 400 shows.
  const Case cases[] = {
      {1799, 0, 0, false},   {1800, 0, 0, true},     {1800, 40, 51, true},
      {1800, 40, 50, false}, {1800, 200, 401, true}, {1800, 200, 400, false},
      {1800, 99, 51, true},  {1800, 100, 201, true}, {1800, 100, 200, false},
      {3599, 40, 0, false},  {3600, 40, 0, true},    {3600, 200, 400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.after_s) + "s atx " + std::to_string(c.atx) + " astat " +
                 std::to_string(c.astat));
    // The time is set from the common start, not advanced. isReset does not move LastResetTime_
    // once it is set, so the cases do not affect one another.
    clock.Set(1'000'000'000 + c.after_s * 1000);
    EXPECT_EQ(task.isReset(c.atx, c.astat), c.reset);
  }
}

// The extension's counts in the pack's key order, and a reset decided by the counter thread
// carried out by the reader's next pass.
TEST_F(TaskShmTest, ActiveCountsAndTheResetWrite) {
  auto& clock = support::TestClock(2'000'000'000);
  TaskActiveStatShm task(Hooks(Conf()));
  task.processShm();  // creates the block and the semaphore set
  unsigned char* ext = Attach();
  SetActive(ext, {1, 2, 3, 4, 5});  // method, httpc, sql, dbc, socket
  // The first pass ran before the counts were written, so a second one is needed to read them.
  task.processShm();
  EXPECT_EQ(task.LastConfigs(), (std::vector<uint64_t>{0x107CF7FFFFFEC09FULL, 0x00F83E03ULL, 0}));

  auto p = pack::NewCounterPack1();
  p->ActSvcCount = 3;
  // This is the first call that reaches isReset, so it starts the clock and cannot ask for a
  // reset.
  task.process(*p);
  EXPECT_EQ(p->ActiveStat, (std::vector<int16_t>{1, 3, 2, 4, 5}));
  EXPECT_FALSE(task.ResetPending());

  // With no active transactions, 1800 s is enough for the early rule.
  clock.Advance(1800 * 1000);
  p = pack::NewCounterPack1();
  p->ActSvcCount = 0;
  task.process(*p);
  EXPECT_TRUE(task.ResetPending());
  // process only set the flag; the block is cleared by this pass, which then drops the flag.
  task.processShm();
  EXPECT_FALSE(task.ResetPending());
  std::vector<int64_t> active(5);
  std::memcpy(active.data(), ext, 40);
  EXPECT_EQ(active, (std::vector<int64_t>(5, 0))) << "reset write";
  int64_t pcode;
  std::memcpy(&pcode, ext + SHM_OFF_PCODE, 8);
  EXPECT_EQ(pcode, 77);
  ::shmdt(ext);
}

// Runs fn in a child process as user and group 65534 (nobody, nogroup) alone; its exit status,
// or kCannotSwitch. fn makes system calls only.
constexpr id_t kOtherId = 65534;
// Differs from the codes 0 to 4 that the functions run in the child return.
constexpr int kCannotSwitch = 99;
template <class Fn>
int AsOtherUser(Fn fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const gid_t g = kOtherId;
    // The user id goes last, because giving up root first would take away the right to change the
    // groups. The child leaves through _exit, so it does not run the exit handlers and buffered
    // output it inherited from the test process.
    if (::setgroups(1, &g) != 0 || ::setgid(kOtherId) != 0 || ::setuid(kOtherId) != 0) {
      ::_exit(kCannotSwitch);
    }
    ::_exit(fn());
  }
  int status = 0;
  // -1 stands for a failed fork or wait and for a child ended by a signal, none of which can be
  // mistaken for an exit status.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(TaskShmTest, TheBlockAndTheSemaphoreAreSharedWithTheNamedGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "the extension's side runs as another user: needs root";
  // A system without an entry for this id gets the number itself as the group's name.
  const struct group* g = ::getgrgid(kOtherId);
  const std::string group = g != nullptr ? g->gr_name : std::to_string(kOtherId);
  struct Case {
    const char* name;
    bool extension_first;
    const char* conf;
    bool shared;
  };
  const Case cases[] = {
      {"extension first, group named", true, "shm_group=", true},
      {"extension first, no group", true, "", false},
      {"agent first, group named", false, "shm_group=", true},
      {"agent first, no group", false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate key for each case keeps one case from finding the block and semaphore left by
    // another.
    testing::ShmKey key;
    const key_t k = key.key_;
    auto conf = Conf(c.conf[0] != 0 ? c.conf + group : "");
    conf->ShmKey = k;
    TaskActiveStatShm task(Hooks(conf));
    if (c.extension_first) {
      // The web server's process makes both with its own ids and never sets the semaphore.
      const int made = AsOtherUser([k] {
        const int shm = ::shmget(k, SHM_SIZE, IPC_CREAT | 0660);
        if (shm < 0 || ::semget(k, 1, IPC_CREAT | 0660) < 0) return 1;
        void* p = ::shmat(shm, nullptr, 0);
        if (p == reinterpret_cast<void*>(-1)) return 2;
        // The value that ActiveCounts must show first if the agent was able to read the block.
        const int64_t method = 5;
        std::memcpy(p, &method, sizeof method);
        return ::shmdt(p) == 0 ? 0 : 3;
      });
      if (made == kCannotSwitch) GTEST_SKIP() << "cannot switch to user id " << kOtherId;
      ASSERT_EQ(made, 0);
      task.processShm();
      // Without a named group the exchange yields no read, so the count stays at 0 although the
      // block holds 5.
      EXPECT_EQ(task.ActiveCounts()[0], c.shared ? 5 : 0);
      if (c.shared) {
        EXPECT_EQ(key.SemValue(), 1) << "set free once, taken and given back";
      }
    } else {
      task.processShm();
      // The extension attaches and takes the semaphore as the agent does.
      const int used = AsOtherUser([k] {
        // No create flag is passed, so the child finds only what the agent has made. The ids alone
        // prove little: write access is tested by the attach and by the semaphore operations.
        const int shm = ::shmget(k, 0, 0);
        const int sem = ::semget(k, 0, 0);
        if (shm < 0 || sem < 0) return 1;
        void* p = ::shmat(shm, nullptr, 0);
        if (p == reinterpret_cast<void*>(-1)) return 2;
        // IPC_NOWAIT turns a semaphore that is not free into status 3 instead of a hang, and
        // SEM_UNDO has the kernel reverse the operation if the child ends early.
        struct sembuf take {
          0, -1, SEM_UNDO | IPC_NOWAIT
        };
        struct sembuf give {
          0, 1, SEM_UNDO
        };
        if (::semop(sem, &take, 1) != 0 || ::semop(sem, &give, 1) != 0) return 3;
        return ::shmdt(p) == 0 ? 0 : 4;
      });
      if (used == kCannotSwitch) GTEST_SKIP() << "cannot switch to user id " << kOtherId;
      // Where access is not expected any nonzero status will do, whichever step was refused.
      EXPECT_EQ(used == 0, c.shared) << "child status " << used;
    }
  }
}

TEST_F(TaskShmTest, ActiveStatOffResetsEveryPassAndReportsZeros) {
  support::TestClock(3'000'000'000);
  auto conf = Conf("active_stat_enabled=false");
  TaskActiveStatShm task(Hooks(conf));
  task.processShm();
  unsigned char* ext = Attach();
  SetActive(ext, {9, 9, 9, 9, 9});
  // No reset was requested through process here; the disabled setting alone makes the pass clear
  // the nines.
  task.processShm();
  std::vector<int64_t> active(5);
  std::memcpy(active.data(), ext, 40);
  EXPECT_EQ(active, (std::vector<int64_t>(5, 0)));
  auto p = pack::NewCounterPack1();
  task.process(*p);
  // process leaves ActiveStat alone when the setting is off, so these zeros are the new pack's
  // own.
  EXPECT_EQ(p->ActiveStat, (std::vector<int16_t>(5, 0)));
  EXPECT_TRUE(task.ResetPending());
  ::shmdt(ext);
}

TEST_F(TaskShmTest, TransactionCountersAndMetricsPack) {
  support::TestClock(4'000'000'000);
  auto conf = Conf("shm_tx_counter_enabled=true\nshm_send_metrics_enabled=true");
  TaskActiveStatShm task(Hooks(conf));
  task.processShm();
  unsigned char* ext = Attach();
  auto put = [&](size_t off, uint32_t v) { std::memcpy(ext + off, &v, 4); };
  // One cycle is two reader passes followed by one process. The first pass zeroes the block, so
  // only the two counters written again, tps_count and req_count, arrive twice; the others count
  // once.
  auto cycle = [&](uint32_t tps) {
    put(96, tps);  // tps_count
    put(100, 2);   // satisfied
    put(104, 1);   // tolerated
    put(108, 10);  // req_count
    uint64_t resp = 400;
    std::memcpy(ext + SHM_OFF_RESP_SUM, &resp, 8);
    put(120, 6);        // basetime
    put(124, 7);        // ignore
    task.processShm();  // read and zeroed
    put(96, tps);       // the same again in a second pass of the cycle
    put(108, 10);
    task.processShm();
    auto p = pack::NewCounterPack1();
    p->Duration = 5;
    p->Time = 4'000'000'000;
    task.process(*p);
    return p;
  };
  // These sums are taken and dropped from the fields, which is why the second cycle shows 8 and
  // not 16.
  auto first = cycle(4);
  EXPECT_EQ(first->ServiceCount, 0) << "the first cycle only starts";
  auto second = cycle(4);
  EXPECT_EQ(second->ServiceCount, 8) << "both passes counted";
  EXPECT_EQ(second->ServiceTime, 400);
  EXPECT_EQ(second->ApdexSatisfied, 2);
  EXPECT_EQ(second->ApdexTolerated, 1);
  EXPECT_EQ(second->ApdexTotal, 8);
  // Two passes of 10 requests over 5 seconds give 4 per second. Likewise 4 + 4 transactions give
  // 1.6 per second, and 400 ms shared by 8 of them gives 50. The first cycle added nothing to the
  // averages, so they equal the second cycle's own values.
  EXPECT_FLOAT_EQ(second->ArrivalRate, 20.0f / 5);
  EXPECT_FLOAT_EQ(second->Tps, 8.0f / 5);
  EXPECT_EQ(second->RespTime, 50);

  const auto sent = sink_.Packs();
  // The metrics pack goes out in the first cycle too, unlike the counter fields, so the second
  // cycle's pack is at index 1.
  ASSERT_EQ(sent.size(), 2u);
  const auto* m = dynamic_cast<const pack::TagCountPack*>(sent[1].pack.get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Category, "php_shm");
  EXPECT_EQ(m->Time, 4'000'000'000);
  std::vector<std::string> keys;
  for (auto it = m->Data.Keys(); it.HasMoreElements();) keys.push_back(it.NextString());
  // Compares the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"tps_count", "satisfied_count", "tolerated_count",
                                            "req_count", "resp_sum", "basetime_count",
                                            "ignoretime_count", "ignore_resp_sum"}));
  EXPECT_EQ(m->GetLong("tps_count"), 8);
  EXPECT_EQ(m->GetLong("req_count"), 20);
  EXPECT_EQ(m->GetLong("basetime_count"), 6);
  ::shmdt(ext);
}

// A child process plays the extension: it takes the semaphore for every change, sometimes
// holding it across a pause, while the agent's reader exchanges the block every millisecond and
// the counter thread takes the sums. Every transaction it counts arrives exactly once.
TEST_F(TaskShmTest, CountersFromAnotherProcessAreNeverLost) {
  auto conf = Conf("shm_send_metrics_enabled=true");
  TaskActiveStatShm task(Hooks(conf));
  task.processShm();  // the agent creates the block and the free semaphore
  const int sem = SemId();
  ASSERT_GE(sem, 0);
  constexpr uint32_t kTx = 3000;

  // Forking before Start means that no reader thread exists yet whose locks could be copied into
  // the child in a held state.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    unsigned char* b = static_cast<unsigned char*>(::shmat(::shmget(key_, 0, 0), nullptr, 0));
    for (uint32_t i = 0; i < kTx; ++i) {
      // The semaphore is held from reading the counters until they are written back. If the agent
      // could zero the block in between, the child would restore the old totals and they would be
      // counted twice.
      if (!SemOp(sem, -1)) ::_exit(2);
      uint32_t tps, req;
      uint64_t resp;
      std::memcpy(&tps, b + 96, 4);
      std::memcpy(&req, b + 108, 4);
      std::memcpy(&resp, b + SHM_OFF_RESP_SUM, 8);
      ++tps;
      // 30 of the 3000 rounds pause for 2 ms with the new value still unwritten, which widens the
      // span in which a missing lock would show.
      if (i % 100 == 0) {
        const timespec pause{0, 2'000'000};
        ::nanosleep(&pause, nullptr);  // the agent's read waits meanwhile
      }
      ++req;
      resp += 3;
      std::memcpy(b + 96, &tps, 4);
      std::memcpy(b + 108, &req, 4);
      std::memcpy(b + SHM_OFF_RESP_SUM, &resp, 8);
      const int64_t method = i % 7;
      std::memcpy(b, &method, 8);
      if (!SemOp(sem, 1)) ::_exit(3);
    }
    ::_exit(0);
  }

  task.Start();
  uint64_t tps = 0, req = 0, resp = 0;
  // Each call runs one counter cycle and adds up the metrics packs it sent. Take empties the sink,
  // so no pack is added twice.
  auto take = [&] {
    auto p = pack::NewCounterPack1();
    task.process(*p);
    for (const auto& s : sink_.Take()) {
      const auto* m = dynamic_cast<const pack::TagCountPack*>(s.pack.get());
      tps += m->GetLong("tps_count");
      req += m->GetLong("req_count");
      resp += m->GetLong("resp_sum");
    }
  };
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) take();
  // A child that failed on the semaphore exits with 2 or 3, which would make the totals below
  // meaningless.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The reader's passes after the child's last change bring the rest.
  ASSERT_TRUE(support::Eventually([&] {
    take();
    // Waiting for at least kTx lets the loop end on too many as well; the exact comparison
    // afterwards then catches transactions counted twice.
    return tps >= kTx;
  }));
  EXPECT_EQ(tps, kTx);
  EXPECT_EQ(req, kTx);
  // Every transaction added 3, so the sum must be 9000.
  EXPECT_EQ(resp, 3 * kTx);
  // The reader may be inside a pass right now; it gives the semaphore back after each.
  EXPECT_TRUE(support::Eventually([&] { return SemValue() == 1; }));
}

}  // namespace
}  // namespace korvex::agent::counter::php
