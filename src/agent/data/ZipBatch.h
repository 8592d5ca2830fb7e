#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "baselib/lang/pack/Pack.h"
#include "baselib/lang/pack/ZipPack.h"

namespace korvex::agent::data {

/// The batch of a zip thread: packs written back to back with their type codes, their count and
/// the time of the batch's first pack. One thread owns a batch.
class ZipBatch {
 public:
  /// Compresses records; none on failure.
  using Compressor =
      std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t> records)>;

  /// Appends the pack whole: a pack that fails to write raises and leaves the batch as it was.
  /// True when the batch is due: it holds maxBuffer bytes or more, or (when its first pack had a
  /// time) this pack's time is maxWait ms or more after that one's. Only pack times count, never
  /// the clock.
  bool Append(korvex::baselib::lang::pack::Pack& pack, int64_t maxBuffer, int64_t maxWait);
  bool Empty() const { return buffer_.empty(); }
  /// The batch as an envelope with the given time, its records compressed (Status 1) from
  /// minSize bytes on by zip (none: gzip); the batch starts anew.
  struct Taken {
    std::shared_ptr<korvex::baselib::lang::pack::ZipPack> Env;
    size_t PlainSize = 0;
    // gzip failed: the records stay plain under Status 0 rather than being lost.
    bool ZipFailed = false;
  };
  Taken Take(int64_t time, int64_t minSize, const Compressor& zip = {});

  /// Take in two halves, for a batch compressed on another thread. Seal: the batch as a plain
  /// envelope (Status 0) with the given time; the batch starts anew in `room` (storage a
  /// compressed batch gave back) or, without it, in fresh room as large as this batch.
  std::shared_ptr<korvex::baselib::lang::pack::ZipPack> Seal(int64_t time,
                                                             std::vector<uint8_t> room = {});
  struct Compressed {
    size_t PlainSize = 0;
    bool ZipFailed = false;
    // The plain bytes' storage once compressed records replaced them, for a later Seal.
    std::vector<uint8_t> Room;
  };
  /// Compresses a sealed envelope's records (Status 1) from minSize bytes on by zip (none: gzip).
  static Compressed Compress(korvex::baselib::lang::pack::ZipPack& env, int64_t minSize,
                             const Compressor& zip = {});

 private:
  std::shared_ptr<korvex::baselib::lang::pack::ZipPack> sealPlain(int64_t time);
  // The next batch's storage: room when it is not too large to keep, and at least plainSize.
  void renew(std::vector<uint8_t> room, size_t plainSize);

  // A batch's storage kept for the next batch is at most this large.
  static constexpr size_t MAX_KEPT = 4u << 20;

  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> scratch_;  // one pack, kept out of the batch until written whole
  int64_t count_ = 0;
  korvex::baselib::lang::pack::Contents holds_;  // what the batch's packs carry
  int64_t firstTime_ = 0;                        // 0: no timed pack yet
};

}  // namespace korvex::agent::data
