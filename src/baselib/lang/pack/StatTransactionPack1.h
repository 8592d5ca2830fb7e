#pragma once

#include <list>
#include <memory>
#include <string>

#include "baselib/lang/pack/StatRecordPack.h"
#include "baselib/lang/pack/TransactionRec.h"

namespace korvex::baselib::lang::pack {

/// Type 0x0901: the transaction statistics of one period. After the record block and count: one
/// byte 0 and the decimal Spec.
class StatTransactionPack1 final
    : public StatRecordPack<StatTransactionPack1, TransactionRec, PACK_STAT_SERVICE_1, int64_t> {
 public:
  using StatRecordPack::SetRecordsList;

  void Write(io::DataOutputX& out) override {
    StatRecordPack::Write(out);
    out.WriteByte(0).WriteDecimal(Spec);
  }
  /// The byte before Spec is read whatever it holds.
  void Read(io::DataInputX& in) override {
    StatRecordPack::Read(in);
    (void)in.ReadByte();
    Spec = in.ReadDecimal();
  }
  /// New records read from the block, each with its own version.
  std::list<std::shared_ptr<TransactionRec>> GetRecords() const { return DecodeList(); }
  std::string ToString() const {
    return detail::LineText(
        {"StatService1 ", AbstractPack::ToString(), ",records=", std::to_string(RecordCount),
         ",spec=", std::to_string(Spec), ",bytes=", std::to_string(Records.size())});
  }

  void WriteRecord(io::DataOutputX& out, const TransactionRec& r) const {
    WriteTransactionRec(out, r, Version);
  }
  static std::shared_ptr<TransactionRec> ReadRecord(io::DataInputX& in) {
    return ReadTransactionRec(in);
  }

  int64_t Spec = 0;     // the multi-server trace spec hash
  uint8_t Version = 4;  // of the records put into the block; not on the wire at pack level
};

}  // namespace korvex::baselib::lang::pack
