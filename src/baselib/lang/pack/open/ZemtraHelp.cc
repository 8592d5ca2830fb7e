/*
 * Moves a metric's description to and from bytes, with property a map again after a completed
 * read.
 */
#include "baselib/lang/pack/open/ZemtraHelp.h"

namespace korvex::baselib::lang::pack::open {

namespace value = korvex::baselib::lang::value;

void ZemtraHelp::Write(io::DataOutputX& out) const {
  out.WriteByte(0).WriteText(Metric);
  if (property != nullptr) {
    value::WriteMapValue(out, *property);
  } else {
    // A null property goes out as an empty map, so the record keeps the shape that Read expects.
    value::WriteMapValue(out, value::MapValue());
  }
}

ZemtraHelp& ZemtraHelp::Read(io::DataInputX& in) {
  (void)in.ReadByte();
  Metric = in.ReadText();
  property = value::ReadMapValue(in);
  // Put must find a map after any input.
  if (property == nullptr) property = value::NewMapValue();
  return *this;
}

std::string ZemtraHelp::ToString() const {
  return Metric + " " + (property != nullptr ? property->ToString() : "null");
}

}  // namespace korvex::baselib::lang::pack::open
