#pragma once

#include <list>
#include <memory>
#include <string>

#include "baselib/lang/pack/SqlRec.h"
#include "baselib/lang/pack/StatRecordPack.h"

namespace korvex::baselib::lang::pack {

/// Type 0x0a00: the SQL statistics of one period.
class StatSqlPack final : public StatRecordPack<StatSqlPack, SqlRec, PACK_STAT_SQL, int32_t> {
 public:
  using StatRecordPack::SetRecordsList;

  /// New records read from the block.
  std::list<std::shared_ptr<SqlRec>> GetRecords() const { return DecodeList(); }
  std::string ToString() const { return Text("StatSql "); }

  static void WriteRecord(io::DataOutputX& out, const SqlRec& r) { r.Write(out); }
  static std::shared_ptr<SqlRec> ReadRecord(io::DataInputX& in) {
    auto r = std::make_shared<SqlRec>();
    r->Read(in);
    return r;
  }
};

}  // namespace korvex::baselib::lang::pack
