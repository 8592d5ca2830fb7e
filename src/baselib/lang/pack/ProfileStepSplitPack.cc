/*
 * Encodes, decodes and prints one piece of a transaction's steps, with Write and Read keeping the
 * same field order.
 */
#include "baselib/lang/pack/ProfileStepSplitPack.h"

#include "baselib/util/dateutil/dateutil.h"

namespace korvex::baselib::lang::pack {

void ProfileStepSplitPack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  // Read must consume the leading 0 too, or Txid would start one byte early.
  out.WriteByte(0).WriteLong(Txid).WriteDecimal(Inx).WriteBlob(Steps);
}

void ProfileStepSplitPack::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  (void)in.ReadByte();
  Txid = in.ReadLong();
  // Decimals are read as 64-bit values, hence the narrowing to Inx.
  Inx = static_cast<int32_t>(in.ReadDecimal());
  Steps = in.ReadBlob();
}

std::string ProfileStepSplitPack::ToString() const {
  return "Step " + AbstractPack::ToString() +
         " time=" + korvex::baselib::util::dateutil::DateTime(Time) +
         " inx=" + std::to_string(Inx) + " step_bytes=" + std::to_string(Steps.size());
}

}  // namespace korvex::baselib::lang::pack
