// Damaged datagrams, random and mutated from valid ones, walked frame by frame and every frame
// decoded, written back and closed: no crash, no leak, no exception other than korvex::Error,
// and no allocation beyond the datagram's size class. Runs for KX_FUZZ_SECONDS seconds
// (default 3).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/udp/FrameWalk.h"
#include "baselib/lang/pack/udp/udp.h"
#include "error/Error.h"
#include "test/support/CountingNew.h"
#include "test/support/Fuzz.h"

namespace korvex::baselib::lang::pack::udp {
namespace {

using korvex::test::support::FuzzSeconds;
using korvex::test::support::g_largest_allocation;
using korvex::test::support::g_live_allocations;
using korvex::test::support::SizeClassLimit;

const uint8_t kTypes[] = {TX_START,      TX_DB_CONN,  TX_SQL,         TX_HTTPC,     TX_ERROR,
                          TX_MSG,        TX_METHOD,   TX_SECURE_MSG,  TX_SQL_PARAM, TX_RESULT_SET,
                          TX_WEB_SOCKET, TX_PARAM,    ACTIVE_STACK_1, ACTIVE_STACK, ACTIVE_STATS,
                          DBCONN_POOL,   CONFIG_INFO, RELAY_PACK,     TX_START_END, TX_END};
const int32_t kVersions[] = {10100, 10103, 10105, 10108, 10109, 10110, 20101,
                             20104, 30101, 30103, 45000, 50100, 50101};

// A body whose every text holds `text` (numbers read it as such), long enough for any record.
std::vector<uint8_t> Body(uint8_t type, int32_t ver, const std::string& text) {
  io::DataOutputX out;
  if (type == ACTIVE_STACK) {
    out.WriteTextShortLength("1, 42, " + text);
    return out.TakeByteArray();
  }
  for (int i = 0; i < 7; i++) out.WriteLong(ver + i);
  for (int i = 0; i < 30; i++) out.WriteTextShortLength(text);
  return out.TakeByteArray();
}

// Valid datagrams of one to four frames of every type and version, decoded and written again by
// our own writers.
std::vector<std::vector<uint8_t>> Seeds() {
  const std::string texts[] = {
      "12",        "-7",           "password=x;u=1", "a, b, c",
      "1,2,3,4,5", "1|jdbc:x|2|3", "k=v\nz=1",       "http://u:p@h:8/x?q=1"};
  std::vector<std::vector<uint8_t>> seeds;
  size_t n = 0;
  for (uint8_t type : kTypes) {
    for (int32_t ver : kVersions) {
      io::DataOutputX d;
      for (size_t k = 0; k <= n % 4; k++) {
        std::unique_ptr<UdpPack> p;
        try {
          p = ToPack(type, ver, Body(type, ver, texts[(n + k) % std::size(texts)]));
        } catch (const korvex::Error&) {
          continue;  // a relay of other bytes, an active stack of too few parts
        }
        WriteFrame(d, *p);
        ClosePack(std::move(p));
      }
      seeds.push_back(d.TakeByteArray());
      n++;
    }
  }
  return seeds;
}

std::vector<uint8_t> Mutate(std::vector<uint8_t> b, std::mt19937_64& rng) {
  static const uint8_t kSpecial[] = {0x00, 0x01, 0x02, 0x0F, 0x1E, 0x27, 0x28,
                                     0x2A, 0x7F, 0x80, 0xE6, 0xF4, 0xFE, 0xFF};
  return korvex::test::support::Mutate(std::move(b), rng, kSpecial);
}

// Frame headers of any type and version around random bodies.
std::vector<uint8_t> Random(std::mt19937_64& rng) {
  io::DataOutputX d;
  const int frames = 1 + static_cast<int>(rng() % 3);
  for (int f = 0; f < frames; f++) {
    const auto type =
        rng() % 4 == 0 ? static_cast<uint8_t>(rng()) : kTypes[rng() % std::size(kTypes)];
    const auto ver =
        rng() % 4 == 0 ? static_cast<int32_t>(rng()) : kVersions[rng() % std::size(kVersions)];
    const size_t len = rng() % 96;
    d.WriteByte(type).WriteInt(ver).WriteInt(static_cast<int32_t>(len));
    for (size_t i = 0; i < len; i++) d.WriteByte(static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng()));
  }
  return d.TakeByteArray();
}

// As the receiver would: every frame decoded, its debug text made, written back, closed. A
// frame that fails to decode is dropped and the walk goes on.
void Exercise(const std::vector<uint8_t>& datagram, int64_t* decoded) {
  FrameWalk walk(datagram);
  Frame f;
  while (walk.Next(f)) {
    std::unique_ptr<UdpPack> p;
    try {
      p = ToPack(f.Type, f.Version, f.Body);
    } catch (const korvex::Error&) {
      continue;
    }
    if (p == nullptr) continue;
    (*decoded)++;
    (void)p->ToString();
    io::DataOutputX out;
    WriteFrame(out, *p);
    ClosePack(std::move(p));
  }
}

TEST(UdpFuzzTest, DamagedDatagramsAreRejectedPackByPack) {
  const double seconds = FuzzSeconds();
  const std::vector<std::vector<uint8_t>> seeds = Seeds();
  int64_t decoded = 0;
  for (const auto& s : seeds) ASSERT_NO_THROW(Exercise(s, &decoded));
  // Every type's pool now holds the one pack a datagram uses at a time.

  std::mt19937_64 rng(20261214);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6));
  int64_t runs = 0;
  int failures = 0;
  do {
    for (int i = 0; i < 256 && failures < 5; i++, runs++) {
      const std::vector<uint8_t> input =
          rng() % 4 == 0 ? Random(rng) : Mutate(seeds[rng() % seeds.size()], rng);
      const int64_t live = g_live_allocations.load();
      g_largest_allocation = 0;
      try {
        Exercise(input, &decoded);
      } catch (const std::exception& e) {
        ADD_FAILURE() << typeid(e).name() << ": " << e.what() << " input size " << input.size();
        failures++;
      }
      // Taken before any failure report allocates.
      const size_t largest = g_largest_allocation.load();
      const int64_t left = g_live_allocations.load() - live;
      if (largest > SizeClassLimit(input.size())) {
        ADD_FAILURE() << "allocated " << largest << " bytes for an input of " << input.size();
        failures++;
      }
      // Something made once on first use (a pool's growth) is no leak: it stays at the second
      // run of the same datagram.
      int64_t again = 0;
      if (left != 0) {
        const int64_t before = g_live_allocations.load();
        Exercise(input, &decoded);
        again = g_live_allocations.load() - before;
      }
      if (again != 0) {
        ADD_FAILURE() << "allocations left behind: " << again << " for an input of "
                      << input.size();
        failures++;
      }
    }
  } while (failures < 5 && std::chrono::steady_clock::now() < deadline);
  std::printf("%lld datagrams, %lld packs decoded in %.0f s\n", static_cast<long long>(runs),
              static_cast<long long>(decoded), seconds);
}

}  // namespace
}  // namespace korvex::baselib::lang::pack::udp
