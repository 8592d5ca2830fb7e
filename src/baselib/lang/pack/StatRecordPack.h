#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/pack/AbstractPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/util/hmap/Enumeration.h"
#include "error/Error.h"

namespace korvex::baselib::lang::pack {

/// What the record packs of the statistics share: after the header, the blob of the record block
/// (int16 record count, then the records) and the decimal RecordCount. The block is encoded once
/// when the table is turned into the pack, so writing the pack only copies bytes; it is decoded
/// only on demand.
///
/// `Derived` writes one record with `WriteRecord(out, rec)` and, where it can be read back, reads
/// one with `static std::shared_ptr<Rec> ReadRecord(in)`.
template <class Derived, class Rec, int16_t kCode, class Count>
class StatRecordPack : public AbstractPack {
 public:
  using RecordPtr = std::shared_ptr<Rec>;
  /// The block's count is an int16.
  static constexpr int64_t MAX_RECORDS = 32767;

  int16_t GetPackType() const override { return kCode; }
  void Write(io::DataOutputX& out) override {
    AbstractPack::Write(out);
    out.WriteBlob(Records);
    out.WriteDecimal(RecordCount);
  }
  void Read(io::DataInputX& in) override {
    AbstractPack::Read(in);
    Records = in.ReadBlob();
    RecordCount = static_cast<Count>(in.ReadDecimal());
  }

  /// Encodes exactly n records taken from `records` (n at most MAX_RECORDS: the rest stay
  /// unsent, as the block cannot count them). Fewer elements than n, or a null one, raise.
  Derived& SetRecords(int64_t n, korvex::baselib::util::hmap::Enumeration<RecordPtr>& records) {
    return Encode(n, [&]() -> const Rec& {
      if (!records.HasMoreElements()) throw Error("fewer records than counted");
      const auto next = records.NextElement();
      if (!next.HasValue() || next.Get() == nullptr) throw Error("a record that is not one");
      return *next.Get();
    });
  }

  std::vector<uint8_t> Records;
  Count RecordCount = 0;

 protected:
  Derived& SetRecordsList(const std::list<RecordPtr>& records) {
    auto it = records.begin();
    return Encode(static_cast<int64_t>(records.size()), [&]() -> const Rec& {
      const RecordPtr& r = *it++;
      if (r == nullptr) throw Error("a record that is not one");
      return *r;
    });
  }

  // int16 n and the records; n is cut to MAX_RECORDS and never negative.
  template <class Next>
  Derived& Encode(int64_t n, Next&& next) {
    n = n < 0 ? 0 : (n > MAX_RECORDS ? MAX_RECORDS : n);
    io::DataOutputX out;
    out.WriteShort(static_cast<int16_t>(n));
    for (int64_t i = 0; i < n; i++) self().WriteRecord(out, next());
    Records = out.TakeByteArray();
    RecordCount = static_cast<Count>(n);
    return self();
  }

  // The block's records in order, each given to add; the block's own count is trusted, and each
  // record is read before it is kept.
  template <class Add>
  void Decode(Add&& add) const {
    io::DataInputX in(Records);
    const int16_t n = in.ReadShort();
    for (int16_t i = 0; i < n; i++) add(Derived::ReadRecord(in));
  }

  std::list<RecordPtr> DecodeList() const {
    std::list<RecordPtr> out;
    Decode([&](RecordPtr r) { out.push_back(std::move(r)); });
    return out;
  }

  // "<name>", the header, ",records=" and the count, ",bytes=" and the block length.
  std::string Text(std::string_view name) const {
    return detail::LineText({name, AbstractPack::ToString(),
                             ",records=", std::to_string(RecordCount),
                             ",bytes=", std::to_string(Records.size())});
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace korvex::baselib::lang::pack
