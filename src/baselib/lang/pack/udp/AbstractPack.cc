/*
 * Moves a datagram record to or from the wire by one walk over its fields, so reading and writing
 * share the same order. Read and Write run Header where the record has one, then Body. Ver must be
 * set first, since it selects the layout.
 */
#include "baselib/lang/pack/udp/AbstractPack.h"

#include "baselib/util/dateutil/dateutil.h"

namespace korvex::baselib::lang::pack::udp {

namespace dateutil = korvex::baselib::util::dateutil;

void AbstractPack::Header(Fields& f) {
  f.Binary(Txid);
  f.Binary(Time);
  f.Binary(Elapsed);
  f.Binary(Cpu);
  f.Binary(Mem);
  if (Ver > 20000) {
    f.Binary(Pid);
    f.Binary(ThreadId);
    return;
  }
  // Versions below 10109 carry neither field, so without this a reused record would keep old
  // values.
  if (f.Reading()) {
    Index = -1;
    Parent = -1;
  }
  if (Ver >= 10101) f.Binary(Pid);
  if (Ver >= 10104) f.Binary(ThreadId);
  if (Ver >= 10109) {
    f.Binary(Index);
    f.Binary(Parent);
  }
}

void AbstractPack::Read(io::DataInputX& in) {
  Fields f(in, &long_text_);
  if (HasHeader()) Header(f);
  Body(f);
}

void AbstractPack::Write(io::DataOutputX& out) {
  Fields f(out);
  if (HasHeader()) Header(f);
  Body(f);
}

void AbstractPack::ReleaseLarge() {
  // The texts a peer can grow are the fields of the version read last; most records read none
  // that long, and skip the walk.
  if (!long_text_) return;
  // Body walks the layout of the current Ver, so Clear must call this before it resets the record.
  Fields f{Fields::Release{}};
  Body(f);
}

std::string AbstractPack::HeaderString() const {
  return "ver=" + std::to_string(Ver) + " Txid=" + std::to_string(Txid) +
         ",Time=" + dateutil::DateTime(Time) + ",Elapsed=" + std::to_string(Elapsed) +
         ",Cpu=" + std::to_string(Cpu) + ",Mem=" + std::to_string(Mem) +
         ",Pid=" + std::to_string(Pid) + ",Tid=" + std::to_string(ThreadId);
}

}  // namespace korvex::baselib::lang::pack::udp
