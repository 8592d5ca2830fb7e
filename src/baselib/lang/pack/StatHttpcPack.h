#pragma once

#include <list>
#include <memory>
#include <string>

#include "baselib/lang/pack/HttpcRec.h"
#include "baselib/lang/pack/StatRecordPack.h"

namespace korvex::baselib::lang::pack {

/// Type 0x0b00: the outgoing-call statistics of one period.
class StatHttpcPack final
    : public StatRecordPack<StatHttpcPack, HttpcRec, PACK_STAT_HTTPC, int32_t> {
 public:
  using StatRecordPack::SetRecordsList;

  /// New records read from the block.
  std::list<std::shared_ptr<HttpcRec>> GetRecords() const { return DecodeList(); }
  std::string ToString() const { return Text("StatHttpc "); }

  static void WriteRecord(io::DataOutputX& out, const HttpcRec& r) { r.Write(out); }
  static std::shared_ptr<HttpcRec> ReadRecord(io::DataInputX& in) {
    auto r = std::make_shared<HttpcRec>();
    r->Read(in);
    return r;
  }
};

}  // namespace korvex::baselib::lang::pack
