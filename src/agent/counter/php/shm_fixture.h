#pragma once

// Test-only: a unique System V key per test, whose block and semaphore set are removed at the
// end, and the extension's side of the block.

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "agent/counter/php/KorvexShm.h"

namespace korvex::agent::counter::php::testing {

class ShmKey {
 public:
  ShmKey() {
    static std::atomic<int> n{0};
    // Unique per process and test; the high bits keep clear of the default key 6600.
    key_ = 0x4b000000 | ((::getpid() & 0xffff) << 8) | (n++ & 0xff);
  }
  ~ShmKey() {
    const int shm = ::shmget(key_, 0, 0);
    if (shm >= 0) ::shmctl(shm, IPC_RMID, nullptr);
    const int sem = ::semget(key_, 0, 0);
    if (sem >= 0) ::semctl(sem, 0, IPC_RMID);
  }

  ShmKey(const ShmKey&) = delete;
  ShmKey& operator=(const ShmKey&) = delete;

  // The extension's view of the block: attached on its own.
  unsigned char* Attach() {
    const int id = ::shmget(key_, SHM_SIZE, IPC_CREAT | 0660);
    EXPECT_GE(id, 0);
    void* p = ::shmat(id, nullptr, 0);
    EXPECT_NE(p, reinterpret_cast<void*>(-1));
    return static_cast<unsigned char*>(p);
  }
  int SemId() { return ::semget(key_, 1, 0); }
  int SemValue() { return ::semctl(SemId(), 0, GETVAL); }
  static bool SemOp(int sem, short delta) {
    struct sembuf op {
      0, delta, SEM_UNDO
    };
    return ::semop(sem, &op, 1) == 0;
  }
  static std::vector<uint8_t> Bytes(const unsigned char* p) {
    return std::vector<uint8_t>(p, p + SHM_SIZE);
  }

  int32_t key_ = 0;
};

}  // namespace korvex::agent::counter::php::testing
