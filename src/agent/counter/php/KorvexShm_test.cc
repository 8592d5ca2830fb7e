/*
 * Runs KorvexShm against real System V objects, with the test playing the extension through its
 * own attachment and semaphore operations. Layouts are checked byte by byte in both directions:
 * the agent's writes are compared with a hex dump, and a hand-made block is read back into
 * ShmValues. Other cases cover creation, refusal of unsuitable blocks and a semaphore that someone
 * else holds.
 */
#include "agent/counter/php/KorvexShm.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>

#include "agent/counter/php/shm_fixture.h"
#include "test/support/Hex.h"

namespace korvex::agent::counter::php {
namespace {

using korvex::test::support::Hex;
using korvex::test::support::ToHex;
class ShmTest : public ::testing::Test, protected testing::ShmKey {};

// The multi-byte values mostly have differing bytes, so a wrong offset, width or byte order shows
// in the dump. The oid of -2 appears there as FE FF FF FF.
ShmConfig SampleConfig() {
  ShmConfig c;
  c.current_time = 0x0000018C6A2B3C4DULL;
  c.config = 0x107CF7FFFFFEC09FULL;
  c.config1 = 0x00F83E03ULL;
  c.config2 = 0;
  c.okind = 0x01020304;
  c.pcode = 0x1122334455667788LL;
  c.oid = -2;
  return c;
}

TEST_F(ShmTest, CreatesBlockAndFreeSemaphoreWithMode0660) {
  KorvexShm shm;
  const int32_t id = shm.korvex_shm_init(key_);
  ASSERT_GE(id, 0);
  ASSERT_GE(shm.korvex_sem_init(key_), 0);
  struct shmid_ds ds {};
  ASSERT_EQ(::shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0660);
  EXPECT_EQ(ds.shm_segsz, SHM_SIZE);
  struct semid_ds sds {};
  union {
    int val;
    struct semid_ds* buf;
  } arg{};
  arg.buf = &sds;
  ASSERT_EQ(::semctl(SemId(), 0, IPC_STAT, arg), 0);
  EXPECT_EQ(sds.sem_perm.mode & 0777, 0660);
  // A new set has to end up at 1, or the first take would wait until its timeout.
  EXPECT_EQ(SemValue(), 1);
}

// Each byte is followed by a space, so results can be joined directly: Repeat("AA", 2) gives "AA
// AA ".
std::string Repeat(const char* byte, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(byte) + " ";
  return s;
}

// The agent's seven fields of SampleConfig with the given padding bytes.
std::string AgentFields(const char* pad) {
  // The expected bytes are little-endian: current_time 0x0000018C6A2B3C4D starts with 4D 3C 2B 6A.
  // With both paddings the fields fill 56 bytes, offsets 40 to 95.
  return std::string("4D 3C 2B 6A 8C 01 00 00 | 04 03 02 01 | ") + Repeat(pad, 4) +
         "| 88 77 66 55 44 33 22 11 | FE FF FF FF | " + Repeat(pad, 4) +
         "| 9F C0 FE FF FF F7 7C 10 | 03 3E F8 00 00 00 00 00 | 00 00 00 00 00 00 00 00 | ";
}

// Ordinary write: active_stat and the padding stay, bytes 96 to 135 become 0.
// Reset write: zero everywhere but the agent's seven fields.
TEST_F(ShmTest, WriteLayouts) {
  struct Case {
    const char* name;
    int32_t reset;
    std::string want;
  };
  // Each expected block adds up to 40 + 56 + 40 = 136 bytes.
  const Case cases[] = {
      {"ordinary", 0, Repeat("AA", 40) + "| " + AgentFields("AA") + Repeat("00", 40)},
      {"reset", 1, Repeat("00", 40) + "| " + AgentFields("00") + Repeat("00", 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char* ext = Attach();
    // A fill that is neither zero nor a sample value tells bytes left alone (AA) from bytes
    // cleared (00).
    std::memset(ext, 0xAA, SHM_SIZE);
    KorvexShm shm;
    ASSERT_GE(shm.korvex_shm_init(key_), 0);
    ASSERT_GE(shm.korvex_sem_init(key_), 0);
    shm.korvex_shm_set_config(SampleConfig(), c.reset);
    EXPECT_EQ(ToHex(Bytes(ext)), ToHex(Hex(c.want)));
    EXPECT_EQ(SemValue(), 1) << "given back";
    ::shmdt(ext);
  }
}

TEST_F(ShmTest, ReadLayout) {
  unsigned char* ext = Attach();
  // Values with the top bit set, such as ignore_count FF FF FF FF, would expose a field read with
  // the wrong sign or width. resp_sum 19 01 reads as 0x119, so its second byte must count too.
  const auto block =
      Hex("01 00 00 00 00 00 00 00 | 02 00 00 00 00 00 00 00 | 03 00 00 00 00 00 00 00 |"
          "04 00 00 00 00 00 00 00 | FF FF FF FF FF FF FF FF |"  // active_stat, socket -1
          "10 00 00 00 00 00 00 00 | 07 00 00 00 | 00 00 00 00 | 09 00 00 00 00 00 00 00 |"
          "0B 00 00 00 | 00 00 00 00 | FF FF FF FF FF FF FF FF | 00 00 00 00 00 00 00 00 |"
          "00 00 00 00 00 00 00 00 |"  // flag words
          "15 00 00 00 | 16 00 00 00 | 17 00 00 00 | 18 00 00 00 | 19 01 00 00 00 00 00 00 |"
          "1A 00 00 00 | FF FF FF FF | 1C 00 00 00 00 00 00 80");
  ASSERT_EQ(block.size(), SHM_SIZE);
  std::memcpy(ext, block.data(), SHM_SIZE);
  KorvexShm shm;
  ShmValues v;
  // Reading before init returns 0 and must leave v at its defaults, which the next check relies
  // on.
  EXPECT_EQ(shm.korvex_shm_read(v), 0) << "nothing attached";
  EXPECT_EQ(v.method_count, 0);
  ASSERT_GE(shm.korvex_shm_init(key_), 0);
  ASSERT_GE(shm.korvex_sem_init(key_), 0);
  ASSERT_EQ(shm.korvex_shm_read(v), 1);
  EXPECT_EQ(v.method_count, 1);
  EXPECT_EQ(v.httpc_count, 2);
  EXPECT_EQ(v.sql_count, 3);
  EXPECT_EQ(v.dbc_count, 4);
  EXPECT_EQ(v.socket_count, -1);
  EXPECT_EQ(v.current_time, 0x10u);
  EXPECT_EQ(v.okind, 7);
  EXPECT_EQ(v.pcode, 9);
  EXPECT_EQ(v.oid, 11);
  EXPECT_EQ(v.tps_count, 0x15u);
  EXPECT_EQ(v.satisfied_count, 0x16u);
  EXPECT_EQ(v.tolerated_count, 0x17u);
  EXPECT_EQ(v.req_count, 0x18u);
  EXPECT_EQ(v.resp_sum, 0x119u);
  EXPECT_EQ(v.basetime_count, 0x1Au);
  EXPECT_EQ(v.ignore_count, 0xFFFFFFFFu);
  EXPECT_EQ(v.ignore_resp_sum, 0x800000000000001CULL);
  EXPECT_EQ(ToHex(Bytes(ext)), ToHex(block)) << "a read changes nothing";
  ::shmdt(ext);
}

TEST_F(ShmTest, RefusesABlockOfAnotherSizeOrOwner) {
  {
    // 64 bytes is less than the 136 needed, so init finds the segment but refuses it. It is
    // removed afterwards so that the same key can be used for a full-sized one.
    const int small = ::shmget(key_, 64, IPC_CREAT | 0660);
    ASSERT_GE(small, 0);
    KorvexShm shm;
    EXPECT_EQ(shm.korvex_shm_init(key_), -1);
    EXPECT_FALSE(shm.attached());
    ::shmctl(small, IPC_RMID, nullptr);
  }
  const int id = ::shmget(key_, SHM_SIZE, IPC_CREAT | 0660);
  ASSERT_GE(id, 0);
  struct shmid_ds ds {};
  ASSERT_EQ(::shmctl(id, IPC_STAT, &ds), 0);
  if (::geteuid() != 0) GTEST_SKIP() << "handing the block to another user needs root";
  // The test runs as root here and passes no group, so an owner other than uid 0 matches none of
  // the accepted ones.
  ds.shm_perm.uid = 65534;
  ASSERT_EQ(::shmctl(id, IPC_SET, &ds), 0);
  KorvexShm shm;
  EXPECT_EQ(shm.korvex_shm_init(key_), -1);
  EXPECT_FALSE(shm.attached());
}

// A set the extension holds is neither released by the agent's init nor waited on for ever.
TEST_F(ShmTest, AHeldSemaphoreIsKeptAndWaitedOnForABoundedTime) {
  KorvexShm first;
  ASSERT_GE(first.korvex_shm_init(key_), 0);
  ASSERT_GE(first.korvex_sem_init(key_), 0);
  const int sem = SemId();
  // The extension takes it (with the undo flag of a process that dies holding it).
  ASSERT_TRUE(SemOp(sem, -1));
  KorvexShm second;
  ASSERT_GE(second.korvex_shm_init(key_), 0);
  ASSERT_GE(second.korvex_sem_init(key_), 0);
  EXPECT_EQ(SemValue(), 0) << "the hold stays";
  ShmValues v;
  // A fresh block holds 0 here, so 99 would be overwritten if a failed exchange still copied
  // anything out.
  v.method_count = 99;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(second.korvex_shm_exchange(v, ShmConfig{}, 0), -1);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The window runs from 450 ms to 2000 ms: slightly early wake-ups and a busy machine pass, while
  // a take that returns at once does not.
  EXPECT_GE(waited, std::chrono::milliseconds(KorvexShm::kSemWaitMillis - 50));
  EXPECT_LT(waited, std::chrono::milliseconds(KorvexShm::kSemWaitMillis * 4));
  EXPECT_EQ(v.method_count, 99) << "untouched";
  // Once the holder gives the semaphore back, the same object succeeds without another init.
  ASSERT_TRUE(SemOp(sem, 1));
  EXPECT_EQ(second.korvex_shm_exchange(v, ShmConfig{}, 0), 1);
}

}  // namespace
}  // namespace korvex::agent::counter::php
