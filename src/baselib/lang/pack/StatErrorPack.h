/*
 * Carries error records as one encoded block and copies them out again on request. The base class
 * drives the encoding and decoding; the static functions here supply the form of a single record.
 */
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "baselib/lang/pack/ErrorRec.h"
#include "baselib/lang/pack/StatRecordPack.h"

namespace korvex::baselib::lang::pack {

/// Type 0x0c00: the error statistics of one period.
class StatErrorPack final
    : public StatRecordPack<StatErrorPack, ErrorRec, PACK_STAT_ERROR, int32_t> {
 public:
  void SetRecordsArray(std::span<const ErrorRec> records) {
    auto it = records.begin();
    // Each call hands out the next record and advances, so Encode may call this no more often than
    // the count passed beside it.
    Encode(static_cast<int64_t>(records.size()), [&]() -> const ErrorRec& { return *it++; });
  }
  /// New records read from the block.
  std::vector<ErrorRec> GetRecords() const {
    std::vector<ErrorRec> out;
    Decode([&](std::shared_ptr<ErrorRec> r) { out.push_back(*r); });
    return out;
  }

  static void WriteRec(io::DataOutputX& out, const ErrorRec& r) { r.Write(out); }
  static std::shared_ptr<ErrorRec> ReadRec(io::DataInputX& in) {
    auto r = std::make_shared<ErrorRec>();
    r->Read(in);
    return r;
  }
  static void WriteRecord(io::DataOutputX& out, const ErrorRec& r) { WriteRec(out, r); }
  static std::shared_ptr<ErrorRec> ReadRecord(io::DataInputX& in) { return ReadRec(in); }
};

}  // namespace korvex::baselib::lang::pack
