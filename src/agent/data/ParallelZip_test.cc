#include "agent/data/ParallelZip.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "baselib/lang/pack/pack.h"
#include "baselib/util/compressutil/compressutil.h"
#include "test/support/Wait.h"

namespace korvex::agent::data {
namespace {

namespace pack = korvex::baselib::lang::pack;
using namespace std::chrono_literals;

std::shared_ptr<pack::ZipPack> Sealed(const std::string& records) {
  auto env = std::make_shared<pack::ZipPack>();
  env->RecordCount = 1;
  env->Records.assign(records.begin(), records.end());
  env->Status = pack::UN_ZIPPED;
  return env;
}

std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The helpers finish in whatever order they like; the owner gets the envelopes back in the order
// it handed them in, each with its own result. The first is held in its compressor until every
// later one has been compressed.
TEST(ParallelZipTest, EnvelopesComeBackInTheOrderTheyWentIn) {
  std::mutex mu;
  std::condition_variable cv;
  int compressed = 0;  // guarded by mu: envelopes other than the first done
  const int later = 5;
  ParallelZip zip(
      2, [](std::exception_ptr) {},
      [&](std::span<const uint8_t> records) {
        std::vector<uint8_t> out(records.rbegin(), records.rend());
        std::unique_lock lock(mu);
        if (records.front() == 'a') {
          cv.wait(lock, [&] { return compressed == later; });
        } else {
          compressed++;
          cv.notify_all();
        }
        return std::optional<std::vector<uint8_t>>(std::move(out));
      });
  const std::vector<std::string> in = {"a-first", "b-1", "c-2", "d-3", "e-4", "f-5"};
  for (const auto& r : in) zip.Put(Sealed(r), 1);
  EXPECT_EQ(zip.Pending(), in.size());
  ASSERT_TRUE(test::support::Eventually([&] {
    std::lock_guard lock(mu);
    return compressed == later;
  }));
  for (const auto& r : in) {
    SCOPED_TRACE(r);
    auto done = zip.Take(true);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->Env->Status, pack::ZIPPED);
    EXPECT_EQ(Text(done->Env->Records), std::string(r.rbegin(), r.rend()));
    EXPECT_EQ(Text(done->Result.Room), r) << "the plain storage is given back";
    EXPECT_EQ(done->Result.PlainSize, r.size());
  }
  EXPECT_EQ(zip.Pending(), 0u);
  EXPECT_FALSE(zip.Take(true)) << "nothing pending: no wait";
}

TEST(ParallelZipTest, TheOldestStillBeingCompressedIsNotTakenWithoutWaiting) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  ParallelZip zip(
      1, [](std::exception_ptr) {},
      [&](std::span<const uint8_t> records) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return go; });
        return std::optional<std::vector<uint8_t>>(
            std::vector<uint8_t>(records.begin(), records.end()));
      });
  zip.Put(Sealed("slow"), 1);
  EXPECT_FALSE(zip.Take(false));
  EXPECT_EQ(zip.Pending(), 1u);
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(test::support::Eventually([&] { return zip.Take(false).has_value(); }));
  EXPECT_EQ(zip.Pending(), 0u);
}

// Whatever the compressor does, the envelope comes back whole: gzip as one thread would make it,
// or its records plain and the failure marked, never lost.
TEST(ParallelZipTest, ResultsAreThoseOfOneThread) {
  const std::string records(3000, 'q');
  const std::vector<uint8_t> plain(records.begin(), records.end());
  struct Case {
    const char* name;
    ZipBatch::Compressor zip;
    int64_t min_size;
    uint8_t status;
    bool failed;
  };
  const Case cases[] = {
      {"gzip", {}, 100, pack::ZIPPED, false},
      {"below the minimum size", {}, 3001, pack::UN_ZIPPED, false},
      {"a compressor that fails",
       [](std::span<const uint8_t>) { return std::optional<std::vector<uint8_t>>(); }, 100,
       pack::UN_ZIPPED, true},
      {"a compressor that throws",
       [](std::span<const uint8_t>) -> std::optional<std::vector<uint8_t>> {
         throw std::bad_alloc();
       },
       100, pack::UN_ZIPPED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParallelZip zip(
        2, [](std::exception_ptr) {}, c.zip);
    zip.Put(Sealed(records), c.min_size);
    auto done = zip.Take(true);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->Env->Status, c.status);
    EXPECT_EQ(done->Result.ZipFailed, c.failed);
    EXPECT_EQ(done->Result.PlainSize, plain.size());
    if (c.status == pack::ZIPPED) {
      EXPECT_EQ(done->Env->Records, *korvex::baselib::util::compressutil::DoZip(plain));
    } else {
      EXPECT_EQ(done->Env->Records, plain);
    }
  }
}

// An owner that ends without taking back what it handed in does not wait for the stage to
// compress it all: each helper finishes the envelope it has begun and ends, and what was never
// taken back goes with the stage. The helpers are held in their first envelopes until the end
// has begun.
TEST(ParallelZipTest, EndsWithEnvelopesPending) {
  std::mutex mu;
  std::condition_variable cv;
  int begun = 0;         // guarded by mu: compressions begun
  bool release = false;  // guarded by mu
  auto zip = std::make_unique<ParallelZip>(
      2, [](std::exception_ptr) {},
      [&](std::span<const uint8_t> in) {
        std::unique_lock lock(mu);
        begun++;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return korvex::baselib::util::compressutil::DoZip(in);
      });
  std::vector<std::weak_ptr<pack::ZipPack>> handed;
  for (int i = 0; i < 20; i++) {
    auto env = Sealed(std::string(70000, static_cast<char>('a' + i)));
    handed.push_back(env);
    zip->Put(std::move(env), 1);
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return begun == 2; })) << begun << " begun";
  }
  std::promise<void> ended;
  std::thread end([&] {
    zip.reset();
    ended.set_value();
  });
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  if (ended.get_future().wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the stage's end waits for what was never taken back";
    std::fflush(nullptr);
    std::_Exit(1);  // the helpers still use this frame
  }
  end.join();
  // Two held, and at most one more each before it saw the end.
  EXPECT_LE(begun, 4);
  for (const auto& env : handed) EXPECT_TRUE(env.expired());
}

}  // namespace
}  // namespace korvex::agent::data
