/*
 * Writes, reads, merges and prints the statistics of one outgoing call target. Counts and times go
 * through shared helpers, while the three key numbers before them and Service after them are
 * handled here. Write and Read have to keep the same field order.
 */
#include "baselib/lang/pack/HttpcRec.h"

#include "baselib/lang/pack/RecordSums.h"
#include "baselib/lang/pack/TimeCount.h"
#include "baselib/lang/pack/pack.h"

namespace korvex::baselib::lang::pack {

// These sums are enough for a standard deviation without the single times: 2 and 4 give count 2,
// sum 6 and squares 20, so the variance is 20 / 2 - 3 * 3 = 1.
double HttpcRec::GetDeviation() const { return detail::Deviation(CountTotal, TimeSum, TimeStd); }

void HttpcRec::Merge(const HttpcRec& other) { detail::MergeCallSums(*this, other); }

void HttpcRec::Write(io::DataOutputX& out) const {
  out.WriteInt(Url).WriteInt(Host).WriteInt(Port);
  detail::WriteCallTimes(out, *this);
  out.WriteDecimal(Service);
}

HttpcRec& HttpcRec::Read(io::DataInputX& in) {
  Url = in.ReadInt();
  Host = in.ReadInt();
  Port = in.ReadInt();
  // Service is read only when the helper returns true. An older record ends before it, so reading
  // on would take bytes that belong to whatever follows; Service then keeps the value it had.
  if (detail::ReadCallTimes(in, *this)) Service = static_cast<int32_t>(in.ReadDecimal());
  return *this;
}

std::string HttpcRec::ToString() const {
  using std::to_string;
  return detail::LineText({"HttpRec ",
                           "url=",
                           to_string(Url),
                           ", host=",
                           to_string(Host),
                           ", port=",
                           to_string(Port),
                           ", count_total=",
                           to_string(CountTotal),
                           ", count_error=",
                           to_string(CountError),
                           ", time_sum=",
                           to_string(TimeSum),
                           ", time_std=",
                           to_string(TimeStd),
                           ", time_min=",
                           to_string(TimeMin),
                           ", time_max=",
                           to_string(TimeMax),
                           ", service=",
                           to_string(Service)});
}

}  // namespace korvex::baselib::lang::pack
