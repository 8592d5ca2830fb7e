#pragma once

#include <string>

#include "baselib/lang/pack/ServiceRec.h"
#include "baselib/lang/pack/StatRecordPack.h"

namespace korvex::baselib::lang::pack {

/// Type 0x0900: service statistics in the wider record; written only (the agent sends its
/// service statistics as StatTransactionPack1).
class StatServicePack final
    : public StatRecordPack<StatServicePack, ServiceRec, PACK_STAT_SERVICE, int64_t> {
 public:
  std::string ToString() const { return Text("StatService "); }

  static void WriteRec(io::DataOutputX& out, const ServiceRec& r) { WriteServiceRec(out, r); }
  static void WriteRecord(io::DataOutputX& out, const ServiceRec& r) { WriteRec(out, r); }
};

}  // namespace korvex::baselib::lang::pack
