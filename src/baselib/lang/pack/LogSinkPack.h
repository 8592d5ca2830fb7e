#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "baselib/lang/pack/AbstractPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/value/MapValue.h"

namespace korvex::baselib::lang::pack {

namespace value = korvex::baselib::lang::value;

/// Type 0x170a: one log record. Body after the header: version byte 0, Category (text), TagHash
/// (decimal), Tags (byte 80 and map body), Line (decimal), Content (text), a fields flag byte
/// and, when it is 1, Fields (byte 80 and map body).
// Aligned to a cache line, with the fields a reader of a log file sets for each line (the
// header's time, Line, Content) in the first two: a pack kept for reuse is then taken back from
// the thread that last wrote it two lines at a time, not seven.
class alignas(64) LogSinkPack final : public AbstractPack {
 public:
  int16_t GetPackType() const override { return PACK_LOGSINK; }
  /// A TagHash of 0 over tags that are not empty is computed first (ResetTagHash).
  void Write(io::DataOutputX& out) override;
  /// A map in any form other than a map reads as the empty map and reading goes on. Clears
  /// ReuseMark.
  void Read(io::DataInputX& in) override;

  /// The tags as written (byte 80 and map body); TagHash becomes their hash whatever it was.
  std::vector<uint8_t> ResetTagHash();
  /// The tags as written, TagHash untouched.
  std::vector<uint8_t> GetTabAsBytes() const;

  /// Where the record came from, for the drop counters; never written.
  enum class Origin : uint8_t { kOther, kOtlp, kWatchedFile };
  /// An OTLP record or a watched file's line; any other record is one pack.
  Contents Carries() const override {
    switch (From) {
      case Origin::kOtlp:
        return {.otlp_records = 1};
      case Origin::kWatchedFile:
        return {.log_lines = 1};
      default:
        return {.packs = 1};
    }
  }

  const std::string& GetContent() const { return Content; }
  void SetContent(std::string content) { Content = std::move(content); }
  /// Byte 1, Content (text), Line (decimal).
  std::vector<uint8_t> GetContentBytes() const;
  /// The inverse of GetContentBytes. Never fails: empty bytes or a first byte other than 1
  /// change nothing, and bytes that end early keep what was read before the end.
  void SetContentBytes(std::span<const uint8_t> bytes);

  /// Oid, Okind and Onode, where not 0 and not yet tagged, become the decimal tags "oid",
  /// "okind" and "onode"; any tag added resets TagHash to 0 so the next Write rehashes, and
  /// ReuseMark to 0.
  void TransferOidToTag();
  std::string ToString() const;

  /// Never written. A producer that reuses packs marks the ones whose Category, identity, Tags,
  /// TagHash and Fields it has set as one of its fixed sets (a mark it never gives another set),
  /// and sets only Time, Line and Content of a pack that comes back with that mark. 0: no mark.
  /// Whoever changes one of those fields of a marked pack sets it to 0.
  uint64_t ReuseMark = 0;
  /// Set by the producer; one of the fields a reuse mark covers. Never written.
  Origin From = Origin::kOther;
  int64_t Line = 0;
  int64_t TagHash = 0;  // 0: not computed yet
  std::string Content;
  std::string Category;
  // A record carries a handful of tags; one pack is made per log line.
  value::MapValue Tags{8};
  /// None are sent while empty.
  value::MapValue Fields;
};

inline std::unique_ptr<LogSinkPack> NewLogSinkPack() { return std::make_unique<LogSinkPack>(); }

}  // namespace korvex::baselib::lang::pack
