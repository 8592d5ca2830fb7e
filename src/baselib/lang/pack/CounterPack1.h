#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "baselib/lang/pack/AbstractPack.h"
#include "baselib/lang/pack/pack.h"
#include "baselib/lang/value/IntMapValue.h"
#include "baselib/util/hmap/IntIntMap.h"
#include "baselib/util/hmap/IntKeyLinkedMap.h"
#include "baselib/util/hmap/LinkedMap.h"

namespace korvex::baselib::lang::pack {

/// TCP connections by state.
struct NETSTAT {
  int32_t Est = 0;
  int32_t FinW = 0;
  int32_t TimW = 0;
  int32_t CloW = 0;
};

/// Open web sockets and the bytes they moved.
struct WEBSOCKET {
  int32_t Count = 0;
  int64_t In = 0;
  int64_t Out = 0;
};

/// Transactions of one caller (or one target) in the counter period.
struct TxMeter {
  virtual ~TxMeter() = default;
  /// "[time= 1 , count= 2 , error= 0 , actx= 0 ]" and a line end.
  virtual std::string ToString() const;

  int64_t Time = 0;
  int32_t Count = 0;
  int32_t Error = 0;
  int32_t Actx = 0;
  std::vector<int16_t> Acts;  // in memory only
};

struct SqlMeter : TxMeter {
  std::string ToString() const override;

  int64_t FetchCount = 0;
  int64_t FetchTime = 0;
};

struct HttpcMeter : TxMeter {
  std::string ToString() const override;
};

namespace hmap = korvex::baselib::util::hmap;

using TxMeterMap = hmap::IntKeyLinkedMap<TxMeter>;
using TxMeterKeyMap = hmap::LinkedMap<TxMeter>;  // keyed by POID or PKIND
using SqlMeterMap = hmap::IntKeyLinkedMap<SqlMeter>;
using HttpcMeterMap = hmap::IntKeyLinkedMap<HttpcMeter>;

/// Type 0x0201: the counter cycle's snapshot. After the header the whole body is one blob, so a
/// reader that does not know the body can skip it. The meter blocks are written in the newer
/// layout (marker 9, entries with Actx) and read in both.
class CounterPack1 final : public AbstractPack {
 public:
  int16_t GetPackType() const override { return PACK_COUNTER_1; }
  void Write(io::DataOutputX& out) override;
  /// The pool, netstat and websocket groups are consumed and not kept.
  void Read(io::DataInputX& in) override;

  uint8_t Version = 0;
  int32_t Duration = 0;
  int64_t Cputime = 0;
  int64_t HeapTot = 0;
  int64_t HeapUse = 0;
  int64_t HeapPerm = 0;
  int32_t HeapPendingFinalization = 0;
  int64_t HeapMax = 0;
  int32_t GcCount = 0;
  int64_t GcTime = 0;
  int32_t GcOldgenCount = 0;
  int32_t ServiceCount = 0;
  int32_t ServiceError = 0;
  int64_t ServiceTime = 0;
  float TxDbcTime = 0;
  float TxSqlTime = 0;
  float TxHttpcTime = 0;
  int32_t SqlCount = 0;
  int32_t SqlError = 0;
  int64_t SqlTime = 0;
  int64_t SqlFetchCount = 0;
  int64_t SqlFetchTime = 0;
  int32_t HttpcCount = 0;
  int32_t HttpcError = 0;
  int64_t HttpcTime = 0;
  int32_t ActSvcCount = 0;
  std::vector<int16_t> ActSvcSlice;  // at most 255 entries are written
  float Cpu = 0;
  float CpuSys = 0;
  float CpuUsr = 0;
  float CpuWait = 0;
  float CpuSteal = 0;
  float CpuIrq = 0;
  float CpuProc = 0;
  int32_t CpuCores = 0;
  float Mem = 0;
  float Swap = 0;
  float Disk = 0;
  int64_t ThreadTotalStarted = 0;
  int32_t ThreadCount = 0;
  int32_t ThreadDaemon = 0;
  int32_t ThreadPeakCount = 0;
  int64_t Starttime = 0;
  int64_t PackDropped = 0;
  std::unique_ptr<hmap::IntIntMap> DbNumActive;
  std::unique_ptr<hmap::IntIntMap> DbNumIdle;
  std::unique_ptr<NETSTAT> Netstat;
  int32_t HostIp = 0;
  int32_t ProcFd = 0;
  float Tps = 0;
  int32_t RespTime = 0;
  float ArrivalRate = 0;
  int16_t ApType = 0;
  std::unique_ptr<WEBSOCKET> Websocket;
  int32_t MacHash = 0;
  std::shared_ptr<value::IntMapValue> Extra;
  int32_t Pid = 0;
  std::vector<std::string> ActiveStatKeys;  // never written
  std::vector<int16_t> ActiveStat;          // at most 255 entries are written
  int32_t ThreadPoolActiveCount = 0;
  int32_t ThreadPoolQueueSize = 0;
  std::unique_ptr<TxMeterMap> TxcallerOidMeter;
  std::unique_ptr<TxMeterKeyMap> TxcallerPOidMeter;  // POID keys
  std::unique_ptr<SqlMeterMap> SqlMeter;
  std::unique_ptr<HttpcMeterMap> HttpcMeter;
  std::unique_ptr<TxMeterKeyMap> TxcallerGroupMeter;  // PKIND keys
  std::unique_ptr<TxMeter> TxcallerUnknown;
  int32_t ContainerKey = 0;
  int32_t ApdexSatisfied = 0;
  int32_t ApdexTolerated = 0;
  int32_t ApdexTotal = 0;
  int32_t ProcFdMax = 0;
  float Metering = 0;
  int32_t Resp90 = 0;
  int32_t Resp95 = 0;
  int64_t TimeSqrSum = 0;
  int64_t CollectIntervalMs = 0;  // never written
};

/// A pack with three active-time bands, the five active-state entries, and Starttime from the
/// agent's published start time (`korvex.starttime`, milliseconds; 0 when unset or not a number).
std::unique_ptr<CounterPack1> NewCounterPack1();

}  // namespace korvex::baselib::lang::pack
