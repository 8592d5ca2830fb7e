#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/AbstractPack.h"
#include "baselib/lang/pack/open/open.h"

namespace korvex::baselib::lang::pack {

namespace detail {

// The records block gzip-compressed when it is longer than 100 bytes; `*zip` says whether it is,
// so a block rebuilt small after a compressed one is never flagged as compressed.
void CompressBlock(std::vector<uint8_t>* block, uint8_t* zip);
// The gunzipped block when `zip` is 1 and it gunzips; otherwise the stored bytes are decoded as
// they are, and this gives nothing.
std::optional<std::vector<uint8_t>> Unzipped(std::span<const uint8_t> bytes, uint8_t zip);
// "pack:<name>zip:<zip>bytes<length>"
std::string OpenPackText(std::string_view name, uint8_t zip, size_t length);

}  // namespace detail

/// The body of the open-metric packs: the zip flag (one byte) and the records block as a blob.
/// The block is a version byte 0, the record count as int16 and the records; it is built once
/// (SetRecords, reset, or the first Write) and then written as it stands.
template <class Record, int16_t kCode>
class OpenMetricPack : public AbstractPack {
 public:
  int16_t GetPackType() const override { return kCode; }

  OpenMetricPack& SetRecords(std::vector<Record> list) {
    records = std::move(list);
    return reset(*records);
  }

  /// Builds the block from the list. Only the first MAX_RECORDS records fit the count; a
  /// producer with more splits them over several packs.
  OpenMetricPack& reset(std::span<const Record> list) {
    io::DataOutputX out;
    const auto n = static_cast<size_t>(std::min<int64_t>(std::ssize(list), open::MAX_RECORDS));
    out.WriteByte(0).WriteShort(static_cast<int16_t>(n));
    for (size_t i = 0; i < n; ++i) list[i].Write(out);
    bytes = out.TakeByteArray();
    detail::CompressBlock(&bytes, &zip);
    return *this;
  }

  void Write(io::DataOutputX& out) override {
    AbstractPack::Write(out);
    if (bytes.empty()) {
      if (records) {
        reset(*records);
      } else {
        reset({});
      }
    }
    out.WriteByte(zip).WriteBlob(bytes);
  }

  /// Keeps the block as read; GetRecords decodes it.
  void Read(io::DataInputX& in) override {
    AbstractPack::Read(in);
    zip = in.ReadByte();
    bytes = in.ReadBlob();
  }

  /// The records, decoding the block on the first call. Raises korvex::Error on a malformed
  /// block.
  const std::vector<Record>& GetRecords() {
    if (bytes.empty()) {
      static const std::vector<Record> kNone;
      return kNone;
    }
    if (records) return *records;
    return GetUnpack();
  }

  /// Decodes the block into a fresh list, keeps it and returns it.
  const std::vector<Record>& GetUnpack() {
    records.emplace();
    if (bytes.empty()) return *records;
    const std::optional<std::vector<uint8_t>> plain = detail::Unzipped(bytes, zip);
    io::DataInputX in(plain ? std::span<const uint8_t>(*plain) : std::span<const uint8_t>(bytes));
    (void)in.ReadByte();
    // A negative count reads nothing; the list grows only with records actually read.
    const int16_t n = in.ReadShort();
    std::vector<Record> list;
    for (int16_t i = 0; i < n; ++i) list.emplace_back().Read(in);
    records = std::move(list);
    return *records;
  }

  std::string ToStrint() const { return detail::OpenPackText(Name(), zip, bytes.size()); }
  std::string String() const { return ToStrint(); }

  uint8_t zip = 0;
  std::vector<uint8_t> bytes;  // the block as on the wire; empty until built or read
  std::optional<std::vector<Record>> records;

 protected:
  virtual std::string_view Name() const = 0;
};

}  // namespace korvex::baselib::lang::pack
