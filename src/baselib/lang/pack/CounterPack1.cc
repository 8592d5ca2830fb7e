/*
 * Turns one counter snapshot into a single blob behind the pack header, and back. Write fills a
 * separate buffer through WriteBody, and Read hands the blob's bytes to ReadBody. The body carries
 * no field names, so both functions must keep the same order and encoding; a change to one needs
 * its match in the other. Optional groups open with a byte that is 0 when absent. Meter maps share
 * one block writer, while their readers pick the entry layout from the first byte.
 */
#include "baselib/lang/pack/CounterPack1.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "baselib/lang/PKIND.h"
#include "baselib/lang/POID.h"
#include "baselib/util/envutil/envutil.h"
#include "baselib/util/stringutil/stringutil.h"
#include "error/Error.h"

namespace korvex::baselib::lang::pack {

namespace {

// The first byte of a newer meter block; a decimal's length byte is never 9.
constexpr uint8_t METER_MARKER = 9;
// Short arrays carry their count in one byte.
constexpr size_t MAX_SHORT_ARRAY = 255;

void WriteShortArray(io::DataOutputX& out, const std::vector<int16_t>& v) {
  // The count byte and the loop use the same clamped n. With 300 entries it writes 255 and the
  // first 255 values; casting 300 itself would give 44, and the reader would take the remaining
  // values for later fields.
  const size_t n = std::min(v.size(), MAX_SHORT_ARRAY);
  out.WriteByte(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; i++) out.WriteShort(v[i]);
}

std::vector<int16_t> ReadShortArray(io::DataInputX& in) {
  const int n = in.ReadByte();
  std::vector<int16_t> v;
  v.reserve(static_cast<size_t>(n));  // at most 255, whatever the input
  for (int i = 0; i < n; i++) v.push_back(in.ReadShort());
  return v;
}

// Keeps the low 32 bits: 4294967301 comes back as 5. Values that began as int32 fields in
// WriteBody fit.
int32_t ReadInt32Decimal(io::DataInputX& in) { return static_cast<int32_t>(in.ReadDecimal()); }

void WriteTx(io::DataOutputX& out, const TxMeter* m) {
  static const TxMeter kZero;
  // A null meter is written as four zeros and not skipped, because the block's count has already
  // gone out and the reader expects that many entries.
  if (m == nullptr) m = &kZero;
  out.WriteDecimal(m->Time).WriteDecimal(m->Count).WriteDecimal(m->Error).WriteDecimal(m->Actx);
}

// Time, Count, Error, and Actx in the newer layout.
void ReadTx(io::DataInputX& in, TxMeter& m, bool with_actx) {
  m.Time = in.ReadDecimal();
  m.Count = ReadInt32Decimal(in);
  m.Error = ReadInt32Decimal(in);
  if (with_actx) m.Actx = ReadInt32Decimal(in);
}

// Null: the byte 0. Set: the marker (unless `marked` is false), the count, then each entry. The
// count and the entries come from one locked walk, so they agree while callers still fill the map.
template <class Map, class Each>
void WriteMeterBlock(io::DataOutputX& out, const Map* map, bool marked, Each each) {
  // Null and empty differ in a marked block: null is the byte 0 and reads back as null, while an
  // empty map gives the marker and a count of 0 and reads back as an empty map.
  if (map == nullptr) {
    out.WriteByte(0);
    return;
  }
  if (marked) out.WriteByte(METER_MARKER);
  map->Visit([&](int64_t count) { out.WriteDecimal(count); },
             [&](const auto& e) { each(e.GetKey(), e.GetValue().get()); });
}

// The count of a meter block whose first byte is `b` (not 0): 1 to 8 is the older layout's
// decimal length byte, above 8 the newer layout's marker before a full decimal. Nothing is sized
// from it: every entry is read before it is stored.
int64_t ReadMeterCount(io::DataInputX& in, uint8_t b, bool* newer) {
  *newer = b > 8;
  // A 9 is dropped and the count follows as a whole decimal; a 2 is part of the count and says how
  // long it is, so it must be handed on and not read again.
  return *newer ? in.ReadDecimal() : in.ReadDecimalLen(b);
}

template <class V>
std::unique_ptr<hmap::IntKeyLinkedMap<V>> ReadIntKeyMeters(io::DataInputX& in) {
  const uint8_t b = in.ReadByte();
  if (b == 0) return nullptr;
  bool newer = false;
  const int64_t n = ReadMeterCount(in, b, &newer);
  auto map = std::make_unique<hmap::IntKeyLinkedMap<V>>();
  for (int64_t i = 0; i < n; i++) {
    const int32_t key = in.ReadInt();
    auto m = std::make_shared<V>();
    ReadTx(in, *m, newer);
    // Both layouts carry the two fetch fields after the common part, so they are read whatever
    // newer says; only Actx depends on it. An older entry is key, Time, Count, Error, FetchCount,
    // FetchTime.
    if constexpr (std::is_same_v<V, pack::SqlMeter>) {
      m->FetchCount = in.ReadDecimal();
      m->FetchTime = in.ReadDecimal();
    }
    (void)map->Put(key, std::move(m));
  }
  return map;
}

// Count b as for the int-keyed blocks; entries of project and kind, the older layout without
// OKind and Actx.
std::unique_ptr<TxMeterKeyMap> ReadGroupMeters(io::DataInputX& in) {
  const uint8_t b = in.ReadByte();
  if (b == 0) return nullptr;
  bool newer = false;
  const int64_t n = ReadMeterCount(in, b, &newer);
  auto map = std::make_unique<TxMeterKeyMap>();
  for (int64_t i = 0; i < n; i++) {
    const int64_t pcode = in.ReadDecimal();
    // The kind sits between the project code and the meter in newer entries only; older entries
    // are filed under kind 0.
    const int32_t okind = newer ? ReadInt32Decimal(in) : 0;
    auto m = std::make_shared<TxMeter>();
    ReadTx(in, *m, newer);
    (void)map->Put(NewPKIND(pcode, okind), std::move(m));
  }
  return map;
}

// No marker in either generation; entries always carry Actx.
std::unique_ptr<TxMeterKeyMap> ReadPOidMeters(io::DataInputX& in) {
  const uint8_t b = in.ReadByte();
  if (b == 0) return nullptr;
  bool newer = false;
  const int64_t n = ReadMeterCount(in, b, &newer);
  auto map = std::make_unique<TxMeterKeyMap>();
  for (int64_t i = 0; i < n; i++) {
    const int64_t pcode = in.ReadDecimal();
    const int32_t oid = ReadInt32Decimal(in);
    auto m = std::make_shared<TxMeter>();
    // Actx is read whatever newer says: the writer sends this block unmarked, so its first byte is
    // a count length such as 1, and newer comes out false although each entry has the field.
    ReadTx(in, *m, true);
    (void)map->Put(NewPOID(pcode, oid), std::move(m));
  }
  return map;
}

// A key of a project-keyed meter map: the project code and the second field.
template <class K>
const K& KeyAs(const hmap::LinkedKeyPtr& key) {
  // PKIND-keyed and POID-keyed maps share the type TxMeterKeyMap, so the compiler can't tell them
  // apart. The cast gives null for another key type and for a null key, and both raise.
  const auto* k = dynamic_cast<const K*>(key.get());
  if (k == nullptr) throw Error("meter map holds a key of another kind");
  return *k;
}

void WriteBody(const CounterPack1& p, io::DataOutputX& o) {
  o.WriteDecimal(p.Duration)
      .WriteDecimal(p.Cputime)
      .WriteDecimal(p.HeapTot)
      .WriteDecimal(p.HeapUse)
      .WriteDecimal(p.HeapPerm)
      .WriteDecimal(p.HeapPendingFinalization)
      .WriteDecimal(p.GcCount)
      .WriteDecimal(p.GcTime)
      .WriteDecimal(p.ServiceCount)
      .WriteDecimal(p.ServiceError)
      .WriteDecimal(p.ServiceTime)
      .WriteDecimal(p.SqlCount)
      .WriteDecimal(p.SqlError)
      .WriteDecimal(p.SqlTime)
      .WriteDecimal(p.SqlFetchCount)
      .WriteDecimal(p.SqlFetchTime)
      .WriteDecimal(p.HttpcCount)
      .WriteDecimal(p.HttpcError)
      .WriteDecimal(p.HttpcTime)
      .WriteDecimal(p.ActSvcCount);
  WriteShortArray(o, p.ActSvcSlice);
  o.WriteFloat(p.Cpu)
      .WriteFloat(p.CpuSys)
      .WriteFloat(p.CpuUsr)
      .WriteFloat(p.CpuWait)
      .WriteFloat(p.CpuSteal)
      .WriteFloat(p.CpuIrq)
      .WriteFloat(p.CpuProc)
      .WriteDecimal(p.CpuCores)
      .WriteFloat(p.Mem)
      .WriteFloat(p.Swap)
      .WriteFloat(p.Disk)
      .WriteDecimal(p.ThreadTotalStarted)
      .WriteDecimal(p.ThreadCount)
      .WriteDecimal(p.ThreadDaemon)
      .WriteDecimal(p.ThreadPeakCount);
  // One flag covers both pool maps, so they go out as a pair: if either is null, a 0 is written
  // and the other is left out too.
  if (p.DbNumActive != nullptr && p.DbNumIdle != nullptr) {
    o.WriteByte(1);
    p.DbNumActive->ToBytes(o);
    p.DbNumIdle->ToBytes(o);
  } else {
    o.WriteByte(0);
  }
  if (p.Netstat != nullptr) {
    const NETSTAT& n = *p.Netstat;
    o.WriteByte(1).WriteDecimal(n.Est).WriteDecimal(n.FinW).WriteDecimal(n.CloW).WriteDecimal(
        n.TimW);
  } else {
    o.WriteByte(0);
  }
  o.WriteDecimal(p.ProcFd).WriteFloat(p.Tps).WriteDecimal(p.RespTime).WriteShort(p.ApType);
  if (p.Websocket != nullptr) {
    const WEBSOCKET& w = *p.Websocket;
    o.WriteByte(1).WriteDecimal(w.Count).WriteDecimal(w.In).WriteDecimal(w.Out);
  } else {
    o.WriteByte(0);
  }
  o.WriteDecimal(p.Starttime)
      .WriteDecimal(p.PackDropped)
      .WriteDecimal(p.HostIp)
      .WriteDecimal(p.MacHash);
  if (p.Extra != nullptr) {
    o.WriteByte(1);
    p.Extra->WriteValue(o);
  } else {
    o.WriteByte(0);
  }
  // Pid goes out as a plain int, unlike the int32 counters around it, and ReadBody takes it with
  // ReadInt; changing one side alone shifts all that follows.
  o.WriteInt(p.Pid);
  WriteShortArray(o, p.ActiveStat);
  o.WriteDecimal(p.ThreadPoolActiveCount).WriteDecimal(p.ThreadPoolQueueSize);

  WriteMeterBlock(o, p.TxcallerOidMeter.get(), true, [&](int32_t k, const TxMeter* m) {
    o.WriteInt(k);
    WriteTx(o, m);
  });
  WriteMeterBlock(o, p.SqlMeter.get(), true, [&](int32_t k, const SqlMeter* m) {
    o.WriteInt(k);
    WriteTx(o, m);
    o.WriteDecimal(m != nullptr ? m->FetchCount : 0).WriteDecimal(m != nullptr ? m->FetchTime : 0);
  });
  WriteMeterBlock(o, p.HttpcMeter.get(), true, [&](int32_t k, const HttpcMeter* m) {
    o.WriteInt(k);
    WriteTx(o, m);
  });
  WriteMeterBlock(o, p.TxcallerGroupMeter.get(), true,
                  [&](const hmap::LinkedKeyPtr& k, const TxMeter* m) {
                    const PKIND& key = KeyAs<PKIND>(k);
                    o.WriteDecimal(key.PCode).WriteDecimal(key.OKind);
                    WriteTx(o, m);
                  });
  o.WriteDecimal(0);  // the retired caller-kind meter
  if (p.TxcallerUnknown != nullptr) {
    // 2 says that Actx follows Error, the same split that marker 9 makes for the maps; ReadBody
    // takes a 1 as an entry without Actx.
    o.WriteByte(2);
    WriteTx(o, p.TxcallerUnknown.get());
  } else {
    o.WriteByte(0);
  }
  o.WriteDecimal(p.ContainerKey)
      .WriteFloat(p.TxDbcTime)
      .WriteFloat(p.TxSqlTime)
      .WriteFloat(p.TxHttpcTime)
      .WriteDecimal(p.ApdexSatisfied)
      .WriteDecimal(p.ApdexTolerated)
      .WriteFloat(p.ArrivalRate)
      .WriteDecimal(p.GcOldgenCount)
      .WriteByte(p.Version)
      .WriteDecimal(p.HeapMax)
      .WriteDecimal(p.ProcFdMax)
      .WriteFloat(p.Metering)
      .WriteDecimal(p.ApdexTotal);
  WriteMeterBlock(o, p.TxcallerPOidMeter.get(), false,
                  [&](const hmap::LinkedKeyPtr& k, const TxMeter* m) {
                    const POID& key = KeyAs<POID>(k);
                    o.WriteDecimal(key.PCode).WriteDecimal(key.Oid);
                    WriteTx(o, m);
                  });
  o.WriteDecimal(p.Resp90).WriteDecimal(p.Resp95).WriteDecimal(p.TimeSqrSum);
}

// Fills p in place. Extra and TxcallerUnknown are assigned only when their byte says they are
// present and otherwise keep what p held, while the meter maps are replaced each time, by null for
// a 0.
void ReadBody(CounterPack1& p, io::DataInputX& d) {
  p.Duration = ReadInt32Decimal(d);
  p.Cputime = d.ReadDecimal();
  p.HeapTot = d.ReadDecimal();
  p.HeapUse = d.ReadDecimal();
  p.HeapPerm = d.ReadDecimal();
  p.HeapPendingFinalization = ReadInt32Decimal(d);
  p.GcCount = ReadInt32Decimal(d);
  p.GcTime = d.ReadDecimal();
  p.ServiceCount = ReadInt32Decimal(d);
  p.ServiceError = ReadInt32Decimal(d);
  p.ServiceTime = d.ReadDecimal();
  p.SqlCount = ReadInt32Decimal(d);
  p.SqlError = ReadInt32Decimal(d);
  p.SqlTime = d.ReadDecimal();
  p.SqlFetchCount = d.ReadDecimal();
  p.SqlFetchTime = d.ReadDecimal();
  p.HttpcCount = ReadInt32Decimal(d);
  p.HttpcError = ReadInt32Decimal(d);
  p.HttpcTime = d.ReadDecimal();
  p.ActSvcCount = ReadInt32Decimal(d);
  p.ActSvcSlice = ReadShortArray(d);
  p.Cpu = d.ReadFloat();
  p.CpuSys = d.ReadFloat();
  p.CpuUsr = d.ReadFloat();
  p.CpuWait = d.ReadFloat();
  p.CpuSteal = d.ReadFloat();
  p.CpuIrq = d.ReadFloat();
  p.CpuProc = d.ReadFloat();
  p.CpuCores = ReadInt32Decimal(d);
  p.Mem = d.ReadFloat();
  p.Swap = d.ReadFloat();
  p.Disk = d.ReadFloat();
  p.ThreadTotalStarted = d.ReadDecimal();
  p.ThreadCount = ReadInt32Decimal(d);
  p.ThreadDaemon = ReadInt32Decimal(d);
  p.ThreadPeakCount = ReadInt32Decimal(d);
  if (d.ReadByte() != 0) {
    // Both pool maps are consumed and not kept.
    for (int map = 0; map < 2; map++) {
      // Each map is a count and then pairs of decimals, so a count of 2 skips four decimals. The
      // netstat flag comes directly after the second map.
      const int64_t n = d.ReadDecimal();
      for (int64_t i = 0; i < n; i++) {
        (void)d.ReadDecimal();
        (void)d.ReadDecimal();
      }
    }
  }
  if (d.ReadByte() != 0) {
    for (int i = 0; i < 4; i++) (void)d.ReadDecimal();
  }
  p.ProcFd = ReadInt32Decimal(d);
  p.Tps = d.ReadFloat();
  p.RespTime = ReadInt32Decimal(d);
  p.ApType = d.ReadShort();
  if (d.ReadByte() != 0) {
    for (int i = 0; i < 3; i++) (void)d.ReadDecimal();
  }
  p.Starttime = d.ReadDecimal();
  p.PackDropped = d.ReadDecimal();
  p.HostIp = ReadInt32Decimal(d);
  p.MacHash = ReadInt32Decimal(d);
  if (d.ReadByte() == 1) {
    // The type code is consumed here, so Extra->Read starts at the map's content. Another code
    // raises, since nothing here could tell where that value ends and Pid begins.
    const uint8_t code = d.ReadByte();
    if (code != value::INT_VALUE_MAP) {
      throw Error("counter pack extra value of type " + std::to_string(code));
    }
    p.Extra = value::NewIntMapValue();
    p.Extra->Read(d);
  }
  p.Pid = d.ReadInt();
  p.ActiveStat = ReadShortArray(d);
  p.ThreadPoolActiveCount = ReadInt32Decimal(d);
  p.ThreadPoolQueueSize = ReadInt32Decimal(d);
  p.TxcallerOidMeter = ReadIntKeyMeters<TxMeter>(d);
  p.SqlMeter = ReadIntKeyMeters<pack::SqlMeter>(d);
  p.HttpcMeter = ReadIntKeyMeters<pack::HttpcMeter>(d);
  p.TxcallerGroupMeter = ReadGroupMeters(d);
  // WriteBody sends 0 here, so the loop doesn't run on its output. Otherwise each entry is an int
  // and three decimals: a count of 2 skips two ints and six decimals.
  const int64_t retired = d.ReadDecimal();
  for (int64_t i = 0; i < retired; i++) {
    (void)d.ReadInt();
    for (int j = 0; j < 3; j++) (void)d.ReadDecimal();
  }
  if (const uint8_t b = d.ReadByte(); b != 0) {
    p.TxcallerUnknown = std::make_unique<TxMeter>();
    ReadTx(d, *p.TxcallerUnknown, b >= 2);
  }
  p.ContainerKey = ReadInt32Decimal(d);
  p.TxDbcTime = d.ReadFloat();
  p.TxSqlTime = d.ReadFloat();
  p.TxHttpcTime = d.ReadFloat();
  p.ApdexSatisfied = ReadInt32Decimal(d);
  p.ApdexTolerated = ReadInt32Decimal(d);
  p.ArrivalRate = d.ReadFloat();
  p.GcOldgenCount = ReadInt32Decimal(d);
  p.Version = d.ReadByte();
  p.HeapMax = d.ReadDecimal();
  p.ProcFdMax = ReadInt32Decimal(d);
  p.Metering = d.ReadFloat();
  p.ApdexTotal = ReadInt32Decimal(d);
  p.TxcallerPOidMeter = ReadPOidMeters(d);
  p.Resp90 = ReadInt32Decimal(d);
  p.Resp95 = ReadInt32Decimal(d);
  p.TimeSqrSum = d.ReadDecimal();
}

}  // namespace

std::string TxMeter::ToString() const {
  return detail::LineText({"[time=", std::to_string(Time), ", count=", std::to_string(Count),
                           ", error=", std::to_string(Error), ", actx=", std::to_string(Actx),
                           "]"});
}

// The base call is qualified because a plain ToString() would be dispatched back to this method
// without end. Its text already closes with a line end, so the fetch fields come on the next line.
std::string SqlMeter::ToString() const {
  return detail::LineText({TxMeter::ToString(),
                           "SqlMeter [fetch_count=", std::to_string(FetchCount),
                           ", fetch_time=", std::to_string(FetchTime), "]"});
}

std::string HttpcMeter::ToString() const {
  return detail::LineText({"HttpcMeter ", TxMeter::ToString()});
}

void CounterPack1::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  // The body is finished in its own buffer first, because WriteBlob takes the complete bytes; a
  // raise in WriteBody therefore leaves no blob in out.
  io::DataOutputX body;
  body.Reserve(256);
  WriteBody(*this, body);
  out.WriteBlob(body.ToByteArray());
}

void CounterPack1::Read(io::DataInputX& in) {
  AbstractPack::Read(in);
  const std::vector<uint8_t> blob = in.ReadBlob();
  // blob is declared before body and so outlives it. The outer input is already past the whole
  // blob, so bytes left over after TimeSqrSum don't shift what is read next.
  io::DataInputX body(blob);
  ReadBody(*this, body);
}

std::unique_ptr<CounterPack1> NewCounterPack1() {
  auto p = std::make_unique<CounterPack1>();
  // The boot publishes the agent's start time under this name before the first counter cycle.
  p->Starttime = korvex::baselib::util::stringutil::ParseInt64(
      korvex::baselib::util::envutil::Get("korvex.starttime"));
  p->ActSvcSlice.assign(3, 0);
  // Names the slots of ActiveStat by index, so ActiveStat[1] belongs to sql. The names aren't
  // written, so a reader depends on this order, and both lists need the same five entries.
  p->ActiveStatKeys = {"method", "sql", "httpc", "dbc", "socket"};
  p->ActiveStat.assign(5, 0);
  return p;
}

}  // namespace korvex::baselib::lang::pack
