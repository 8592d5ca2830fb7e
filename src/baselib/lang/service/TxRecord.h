#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "baselib/io/DataInputX.h"
#include "baselib/io/DataOutputX.h"
#include "baselib/lang/value/MapValue.h"

namespace korvex::baselib::lang::service {

namespace io = korvex::baselib::io;

/// The summary of one finished transaction, carried by profile packs. Wire form: the format
/// mark 10, then a blob of the fields (see Write).
class TxRecord {
 public:
  /// Only this many custom fields fit the count byte.
  static constexpr int64_t MAX_FIELDS = 255;

  /// The mark, then a blob of: Txid (int64); decimals EndTime to HttpcTime; Active (byte);
  /// decimals StepsDataPos, Cipher; IpAddr (int32); decimals WClientId, UserAgent, Referer,
  /// Status; the trace group (byte 1 and decimals Mtid, Mdepth, Mcaller, or byte 0); the caller
  /// group (byte 6 and six decimals, or byte 0); HttpMethod (byte); decimal Domain; Fields (count
  /// byte, then text key and typed value each); decimal Login; ErrorLevel (byte); decimals Oid,
  /// Okind, Onode; text Uuid; decimal DbcTime; Apdex (byte); decimal McallerStepId; text
  /// OriginUrl; decimals StepSplitCount, MethodCount, MethodTime; texts AppCtx, TxName,
  /// ErrorClass, ErrorMessage. At most MAX_FIELDS fields are written, the first ones, so the
  /// count byte matches them.
  void Write(io::DataOutputX& out) const;
  /// A mark below 10 raises "not supported version TxRecord"; any higher mark reads the same
  /// blob. An ErrorLevel of 0 with an Error becomes WARNING.
  TxRecord& Read(io::DataInputX& in);
  /// Steps over a record's form as Read takes it, with the same check of its mark, decoding only
  /// the Txid that leads the blob, which it returns.
  static int64_t Skip(io::DataInputX& in);

  std::vector<uint8_t> ToBytes() const;
  static TxRecord ToObject(std::span<const uint8_t> bytes);

  /// Sets Uuid and Mtid, the 64-bit text hash of Uuid (0 for the empty text); returns Mtid.
  int64_t setUuid(std::string uuid);

  int64_t Txid = 0;
  int64_t EndTime = 0;
  int32_t Service = 0;
  int32_t Elapsed = 0;
  int64_t Error = 0;
  int32_t CpuTime = 0;
  int64_t Malloc = 0;
  int32_t SqlCount = 0;
  int32_t SqlTime = 0;
  int32_t SqlFetchCount = 0;
  int32_t SqlFetchTime = 0;
  int32_t HttpcCount = 0;
  int32_t HttpcTime = 0;
  bool Active = false;
  int64_t StepsDataPos = 0;
  int32_t Cipher = 0;
  int32_t IpAddr = 0;
  int64_t WClientId = 0;
  int32_t UserAgent = 0;
  int32_t Referer = 0;
  int32_t Status = 0;
  int64_t Mtid = 0;
  int32_t Mdepth = 0;
  int64_t Mcaller = 0;
  int64_t McallerPcode = 0;
  int32_t McallerOkind = 0;
  int32_t McallerOid = 0;
  int32_t McallerSpec = 0;
  int32_t McallerUrl = 0;
  int32_t MthisSpec = 0;
  uint8_t HttpMethod = 0;
  int32_t Domain = 0;
  std::shared_ptr<korvex::baselib::lang::value::MapValue> Fields;  // null: no custom fields
  int32_t Login = 0;
  uint8_t ErrorLevel = 0;
  int32_t Oid = 0;
  int32_t Okind = 0;
  int32_t Onode = 0;
  std::string Uuid;
  int32_t DbcTime = 0;
  uint8_t Apdex = 0;
  int64_t McallerStepId = 0;
  std::string OriginUrl;
  int32_t StepSplitCount = 0;
  int32_t MethodCount = 0;
  int32_t MethodTime = 0;
  std::string AppCtx;
  std::string TxName;
  std::string ErrorClass;
  std::string ErrorMessage;
};

}  // namespace korvex::baselib::lang::service
