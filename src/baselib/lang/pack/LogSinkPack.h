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
class LogSinkPack final : public AbstractPack {
 public:
  int16_t GetPackType() const override { return PACK_LOGSINK; }
  /// A TagHash of 0 over tags that are not empty is computed first (ResetTagHash).
  void Write(io::DataOutputX& out) override;
  /// A map in any form other than a map reads as the empty map and reading goes on.
  void Read(io::DataInputX& in) override;

  /// The tags as written (byte 80 and map body); TagHash becomes their hash whatever it was.
  std::vector<uint8_t> ResetTagHash();
  /// The tags as written, TagHash untouched.
  std::vector<uint8_t> GetTabAsBytes() const;

  const std::string& GetContent() const { return Content; }
  void SetContent(std::string content) { Content = std::move(content); }
  /// Byte 1, Content (text), Line (decimal).
  std::vector<uint8_t> GetContentBytes() const;
  /// The inverse of GetContentBytes. Never fails: empty bytes or a first byte other than 1
  /// change nothing, and bytes that end early keep what was read before the end.
  void SetContentBytes(std::span<const uint8_t> bytes);

  /// Oid, Okind and Onode, where not 0 and not yet tagged, become the decimal tags "oid",
  /// "okind" and "onode"; any tag added resets TagHash to 0 so the next Write rehashes.
  void TransferOidToTag();
  std::string ToString() const;

  std::string Category;
  int64_t TagHash = 0;  // 0: not computed yet
  // A record carries a handful of tags; one pack is made per log line.
  value::MapValue Tags{8};
  int64_t Line = 0;
  std::string Content;
  /// None are sent while empty.
  value::MapValue Fields;
};

inline std::unique_ptr<LogSinkPack> NewLogSinkPack() { return std::make_unique<LogSinkPack>(); }

}  // namespace korvex::baselib::lang::pack
