#pragma once

#include <sys/ipc.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace korvex::agent::counter::php {

// The block shared with the PHP extension, 136 bytes in the host's byte order:
// active_stat 5 x int64 (0), current_time uint64 (40), okind int32 (48), padding (52),
// pcode int64 (56), oid int32 (64), padding (68), config (72), config1 (80), config2 (88) uint64,
// tps_count (96), satisfied_count (100), tolerated_count (104), req_count (108) uint32,
// resp_sum uint64 (112), basetime_count (120), ignore_count (124) uint32, ignore_resp_sum (128).
inline constexpr size_t SHM_SIZE = 136;
inline constexpr size_t SHM_OFF_CURRENT_TIME = 40;
inline constexpr size_t SHM_OFF_OKIND = 48;
inline constexpr size_t SHM_OFF_PCODE = 56;
inline constexpr size_t SHM_OFF_OID = 64;
inline constexpr size_t SHM_OFF_CONFIG = 72;
inline constexpr size_t SHM_OFF_CONFIG1 = 80;
inline constexpr size_t SHM_OFF_CONFIG2 = 88;
// The extension's transaction counters, zeroed by every agent write.
inline constexpr size_t SHM_OFF_TX_COUNTERS = 96;
inline constexpr size_t SHM_OFF_RESP_SUM = 112;
inline constexpr size_t SHM_OFF_BASETIME_COUNT = 120;
inline constexpr size_t SHM_OFF_IGNORE_COUNT = 124;
inline constexpr size_t SHM_OFF_IGNORE_RESP_SUM = 128;

/// What one read of the block gives.
struct ShmValues {
  int64_t method_count = 0;
  int64_t httpc_count = 0;
  int64_t sql_count = 0;
  int64_t dbc_count = 0;
  int64_t socket_count = 0;
  uint64_t current_time = 0;
  int32_t okind = 0;
  int64_t pcode = 0;
  int32_t oid = 0;
  uint32_t tps_count = 0;
  uint32_t satisfied_count = 0;
  uint32_t tolerated_count = 0;
  uint32_t req_count = 0;
  uint64_t resp_sum = 0;
  uint32_t basetime_count = 0;
  uint32_t ignore_count = 0;
  uint64_t ignore_resp_sum = 0;
};

/// The agent's fields of a write.
struct ShmConfig {
  uint64_t current_time = 0;
  uint64_t config = 0;
  uint64_t config1 = 0;
  uint64_t config2 = 0;
  int32_t okind = 0;
  int64_t pcode = 0;
  int32_t oid = 0;
};

/// The System V block and semaphore set (one semaphore, value 1 = free) under one key. Both are
/// created with mode 0660 and, when found, used only when IPC_STAT shows the agent's user, root
/// or the sharing group as owner and (for the block) the expected size; the semaphore is taken
/// with a bounded wait and the undo flag, so a holder that dies gives it back. Not thread-safe:
/// one pass uses it at a time.
class KorvexShm {
 public:
  /// How long a take of the semaphore waits before the pass gives up on the block.
  static constexpr int64_t kSemWaitMillis = 500;

  /// group: the group the agent shares the block and the set with (the web server's, whose
  /// processes run the extension). A block or set of that group is used, and one the agent's user
  /// owns is given to that group.
  explicit KorvexShm(std::optional<gid_t> group = std::nullopt) : group_(group) {}
  ~KorvexShm() { korvex_shm_detach(); }
  KorvexShm(const KorvexShm&) = delete;
  KorvexShm& operator=(const KorvexShm&) = delete;

  /// Gets (creating when missing) and attaches the block. The segment id; -1 when it cannot be
  /// got or fails the owner and size check, -2 when it cannot be attached.
  int32_t korvex_shm_init(int64_t shm_key);
  /// Gets the semaphore set, creating it when missing. It is set to 1 when this call created it,
  /// or when no operation has ever been made on it (the extension made it and has not set it
  /// yet), so a hold of the extension is never released. The set id, or -1.
  int32_t korvex_sem_init(int64_t shm_key);
  /// Takes the semaphore, waiting at most kSemWaitMillis. 1, or -1.
  int32_t korvex_sem_down();
  /// Gives it back. 1, or -2.
  int32_t korvex_sem_up();
  /// Holding the semaphore, copies the block into out. 0 without a block (out untouched), -1
  /// when the semaphore cannot be taken (out untouched), 1 when read.
  int32_t korvex_shm_read(ShmValues& out);
  /// Holding the semaphore, writes the agent's fields: an ordinary write zeroes bytes 96 to 135
  /// and leaves active_stat; a reset write (active_stat_reset not 0) zeroes everything else.
  /// Without a block or the semaphore, nothing.
  void korvex_shm_set_config(const ShmConfig& c, int32_t active_stat_reset);
  /// Reads the block and writes it under one hold of the semaphore, so an increment the
  /// extension makes in between is never zeroed unread. Result as korvex_shm_read; the write
  /// happens only after a read.
  int32_t korvex_shm_exchange(ShmValues& out, const ShmConfig& c, int32_t active_stat_reset);
  /// Detaches the block when one is attached. 1; -1 when detaching fails.
  int32_t korvex_shm_detach();

  int32_t shm_id() const { return shm_id_; }
  int32_t sem_id() const { return sem_id_; }
  bool attached() const { return shm_data_ != nullptr; }

 private:
  void ReadLocked(ShmValues& out) const;
  void WriteLocked(const ShmConfig& c, int32_t active_stat_reset);

  // Whether the agent uses an object of this owner: its own user, root or the sharing group.
  bool Trusted(const struct ipc_perm& perm) const;
  // Gives an object of the agent's user to the sharing group; whether perm was changed for an
  // IPC_SET.
  bool ShareWithGroup(struct ipc_perm& perm) const;

  const std::optional<gid_t> group_;
  int32_t shm_id_ = -1;
  int32_t sem_id_ = -1;
  unsigned char* shm_data_ = nullptr;
};

}  // namespace korvex::agent::counter::php
