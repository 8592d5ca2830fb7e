/*
 * Exchanges counters and settings with the PHP extension through a System V shared memory block
 * guarded by one semaphore. korvex_shm_init and korvex_sem_init must both succeed before a
 * transfer can work; each transfer then takes the semaphore, copies the block out, writes it or
 * does both, and gives the semaphore back. Without an attached block a transfer does nothing, and
 * without the semaphore it gives up.
 */
#include "agent/counter/php/KorvexShm.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace korvex::agent::counter::php {

namespace {

constexpr int kMode = 0660;

// The caller defines the semctl argument (SUSv2).
union semun {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

// Copying through memcpy reads a T at any offset without needing the address to be aligned or the
// bytes to be a T object.
template <class T>
T Load(const unsigned char* base, size_t off) {
  T v;
  std::memcpy(&v, base + off, sizeof v);
  return v;
}

template <class T>
void Store(unsigned char* base, size_t off, T v) {
  std::memcpy(base + off, &v, sizeof v);
}

}  // namespace

bool KorvexShm::Trusted(const struct ipc_perm& perm) const {
  return perm.uid == ::geteuid() || perm.uid == 0 || (group_ && perm.gid == *group_);
}

bool KorvexShm::ShareWithGroup(struct ipc_perm& perm) const {
  // False also when the group already matches, which spares a needless IPC_SET. The change below
  // is made in the caller's copy and takes effect only with that IPC_SET.
  if (!group_ || perm.uid != ::geteuid() || perm.gid == *group_) return false;
  perm.gid = *group_;
  return true;
}

int32_t KorvexShm::korvex_shm_init(int64_t shm_key) {
  // A repeated init drops the earlier mapping first, as shm_data_ can hold just one.
  korvex_shm_detach();
  // Keeps the low 32 bits of the key. korvex_sem_init narrows the same way, so one shm_key names
  // both the block and the set.
  const key_t key = static_cast<key_t>(static_cast<uint32_t>(shm_key));
  int id = ::shmget(key, SHM_SIZE, IPC_CREAT | kMode);
  if (id < 0 && errno == EINVAL) id = ::shmget(key, 0, 0);  // exists with another size
  // Recorded before the checks, so shm_id() can name a segment that is then refused; attached()
  // tells whether the block is usable.
  shm_id_ = id;
  if (id < 0) return -1;
  struct shmid_ds ds {};
  if (::shmctl(id, IPC_STAT, &ds) != 0 || !Trusted(ds.shm_perm) || ds.shm_segsz < SHM_SIZE) {
    return -1;
  }
  // Without it the extension cannot attach; a failure shows there as its own.
  if (ShareWithGroup(ds.shm_perm)) (void)::shmctl(id, IPC_SET, &ds);
  void* p = ::shmat(id, nullptr, 0);
  // shmat reports failure as the address -1, not as null.
  if (p == reinterpret_cast<void*>(-1)) return -2;
  shm_data_ = static_cast<unsigned char*>(p);
  return id;
}

int32_t KorvexShm::korvex_sem_init(int64_t shm_key) {
  const key_t key = static_cast<key_t>(static_cast<uint32_t>(shm_key));
  // Cleared first, so after a failed init korvex_sem_down returns -1 instead of working on an
  // earlier set.
  sem_id_ = -1;
  int id = ::semget(key, 1, IPC_CREAT | IPC_EXCL | kMode);
  if (id < 0) {
    if (errno != EEXIST) return -1;
    id = ::semget(key, 1, 0);
    if (id < 0) return -1;
  }
  struct semid_ds ds {};
  semun arg{};
  arg.buf = &ds;
  if (::semctl(id, 0, IPC_STAT, arg) != 0 || !Trusted(ds.sem_perm) || ds.sem_nsems < 1) {
    return -1;
  }
  if (ShareWithGroup(ds.sem_perm)) (void)::semctl(id, 0, IPC_SET, arg);
  // Free it while nobody can hold it: no side has taken it since it was made (this call's, or
  // one the extension made and has not set yet), as System V sets are started.
  if (ds.sem_otime == 0) {
    semun one{};
    one.val = 1;
    if (::semctl(id, 0, SETVAL, one) != 0) return -1;
  }
  sem_id_ = id;
  return id;
}

int32_t KorvexShm::korvex_sem_down() {
  if (sem_id_ < 0) return -1;
  struct sembuf op {
    0, -1, SEM_UNDO
  };
  // 500 ms splits into 0 s and 500,000,000 ns; the nanosecond part has to stay below one second.
  struct timespec wait {
    kSemWaitMillis / 1000, (kSemWaitMillis % 1000) * 1000000
  };
  for (;;) {
    if (::semtimedop(sem_id_, &op, 1, &wait) == 0) return 1;
    // A signal ends the wait with EINTR and the take is tried again; a timeout or another error
    // gives -1.
    if (errno != EINTR) return -1;
  }
}

int32_t KorvexShm::korvex_sem_up() {
  if (sem_id_ < 0) return -2;
  // The undo flag must match the one in korvex_sem_down: the take records +1 for process exit and
  // this cancels it. Without it, an exit after a normal release would raise the free value from 1
  // to 2.
  struct sembuf op {
    0, 1, SEM_UNDO
  };
  return ::semop(sem_id_, &op, 1) == 0 ? 1 : -2;
}

void KorvexShm::ReadLocked(ShmValues& out) const {
  unsigned char copy[SHM_SIZE];
  std::memcpy(copy, shm_data_, SHM_SIZE);
  out.method_count = Load<int64_t>(copy, 0);
  out.httpc_count = Load<int64_t>(copy, 8);
  out.sql_count = Load<int64_t>(copy, 16);
  out.dbc_count = Load<int64_t>(copy, 24);
  out.socket_count = Load<int64_t>(copy, 32);
  out.current_time = Load<uint64_t>(copy, SHM_OFF_CURRENT_TIME);
  out.okind = Load<int32_t>(copy, SHM_OFF_OKIND);
  out.pcode = Load<int64_t>(copy, SHM_OFF_PCODE);
  out.oid = Load<int32_t>(copy, SHM_OFF_OID);
  out.tps_count = Load<uint32_t>(copy, 96);
  out.satisfied_count = Load<uint32_t>(copy, 100);
  out.tolerated_count = Load<uint32_t>(copy, 104);
  out.req_count = Load<uint32_t>(copy, 108);
  out.resp_sum = Load<uint64_t>(copy, SHM_OFF_RESP_SUM);
  out.basetime_count = Load<uint32_t>(copy, SHM_OFF_BASETIME_COUNT);
  out.ignore_count = Load<uint32_t>(copy, SHM_OFF_IGNORE_COUNT);
  out.ignore_resp_sum = Load<uint64_t>(copy, SHM_OFF_IGNORE_RESP_SUM);
}

void KorvexShm::WriteLocked(const ShmConfig& c, int32_t active_stat_reset) {
  // Clearing comes before the stores, or a reset would wipe the fields just written. The ordinary
  // branch clears 136 - 96 = 40 bytes.
  if (active_stat_reset != 0) {
    std::memset(shm_data_, 0, SHM_SIZE);
  } else {
    std::memset(shm_data_ + SHM_OFF_TX_COUNTERS, 0, SHM_SIZE - SHM_OFF_TX_COUNTERS);
  }
  Store<uint64_t>(shm_data_, SHM_OFF_CURRENT_TIME, c.current_time);
  Store<int32_t>(shm_data_, SHM_OFF_OKIND, c.okind);
  Store<int64_t>(shm_data_, SHM_OFF_PCODE, c.pcode);
  Store<int32_t>(shm_data_, SHM_OFF_OID, c.oid);
  Store<uint64_t>(shm_data_, SHM_OFF_CONFIG, c.config);
  Store<uint64_t>(shm_data_, SHM_OFF_CONFIG1, c.config1);
  Store<uint64_t>(shm_data_, SHM_OFF_CONFIG2, c.config2);
}

int32_t KorvexShm::korvex_shm_read(ShmValues& out) {
  if (shm_data_ == nullptr) return 0;
  if (korvex_sem_down() != 1) return -1;
  ReadLocked(out);
  korvex_sem_up();
  return 1;
}

// The transaction counters are zeroed here without being handed back; korvex_shm_exchange is the
// call that reads them first.
void KorvexShm::korvex_shm_set_config(const ShmConfig& c, int32_t active_stat_reset) {
  if (shm_data_ == nullptr || korvex_sem_down() != 1) return;
  WriteLocked(c, active_stat_reset);
  korvex_sem_up();
}

int32_t KorvexShm::korvex_shm_exchange(ShmValues& out, const ShmConfig& c,
                                       int32_t active_stat_reset) {
  if (shm_data_ == nullptr) return 0;
  if (korvex_sem_down() != 1) return -1;
  // The read has to come first, as the write zeroes the counters it returns.
  ReadLocked(out);
  WriteLocked(c, active_stat_reset);
  korvex_sem_up();
  return 1;
}

int32_t KorvexShm::korvex_shm_detach() {
  if (shm_data_ == nullptr) return 1;
  const int rc = ::shmdt(shm_data_);
  // Cleared even when shmdt fails, so no later call touches the old address. The segment itself
  // stays in the kernel for the extension.
  shm_data_ = nullptr;
  return rc == 0 ? 1 : -1;
}

}  // namespace korvex::agent::counter::php
