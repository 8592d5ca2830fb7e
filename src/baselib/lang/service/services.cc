/*
 * Holds the method table and the reading and writing of the older service records. ToObject reads
 * the type byte, creates the matching class and lets its virtual Read take the body. The fields
 * carry no tags, so each Write and Read pair must keep the same order.
 */
#include <array>
#include <string>
#include <utility>

#include "baselib/lang/service/AbstractService.h"
#include "baselib/lang/service/AppService.h"
#include "baselib/lang/service/WasService.h"
#include "baselib/lang/service/service.h"
#include "error/Error.h"

namespace korvex::baselib::lang::service {

namespace {

// Both lookups scan this one table, so a code and its name cannot drift apart between the two
// directions.
constexpr std::array<std::pair<uint8_t, std::string_view>, 8> kMethods = {{
    {GET, "GET"},
    {POST, "POST"},
    {PUT, "PUT"},
    {DELETE, "DELETE"},
    {PATCH, "PATCH"},
    {OPTIONS, "OPTIONS"},
    {HEAD, "HEAD"},
    {TRACE, "TRACE"},
}};

// For fields of 32 bits: a decimal beyond that range keeps only its low 32 bits and raises
// nothing.
int32_t ReadInt32Decimal(io::DataInputX& in) { return static_cast<int32_t>(in.ReadDecimal()); }

}  // namespace

std::optional<uint8_t> WebMethodName(std::string_view name) {
  for (const auto& [code, n] : kMethods) {
    if (n == name) return code;
  }
  return std::nullopt;
}

// The returned view points at a string literal, so it stays valid for the whole run.
std::optional<std::string_view> WebMethodValue(uint8_t code) {
  for (const auto& [c, name] : kMethods) {
    if (c == code) return name;
  }
  return std::nullopt;
}

std::unique_ptr<Service> ToObject(io::DataInputX& in) {
  std::unique_ptr<Service> s;
  switch (const uint8_t type = in.ReadByte()) {
    case SERVICE_WAS:
      s = std::make_unique<WasService>();
      break;
    case SERVICE_APP:
      s = std::make_unique<AppService>();
      break;
    case SERVICE_WAS_2:
      s = std::make_unique<WasService2>();
      break;
    default:
      // The byte is printed as a number: type 4 gives "unknown service type 4". Nothing of the
      // body has been read by then.
      throw Error("unknown service type " + std::to_string(type));
  }
  // If the body is short and Read throws, the unique_ptr frees the half-filled record and the
  // caller gets none.
  s->Read(in);
  return s;
}

// Malloc goes after the SQL figures here, whereas TxRecord has it right after CpuTime, so the two
// layouts are not interchangeable.
void AbstractService::Write(io::DataOutputX& out) const {
  out.WriteLong(Seq).WriteDecimal(EndTime).WriteDecimal(Service).WriteDecimal(Elapsed);
  out.WriteDecimal(Error).WriteDecimal(CpuTime).WriteDecimal(SqlCount).WriteDecimal(SqlTime);
  out.WriteDecimal(SqlFetchCount).WriteDecimal(SqlFetchTime).WriteDecimal(Malloc);
  out.WriteDecimal(HttpcCount).WriteDecimal(HttpcTime).WriteBool(Active);
  out.WriteDecimal(Steps_data_pos);
}

void AbstractService::Read(io::DataInputX& in) {
  Seq = in.ReadLong();
  EndTime = in.ReadDecimal();
  Service = ReadInt32Decimal(in);
  Elapsed = ReadInt32Decimal(in);
  Error = in.ReadDecimal();
  CpuTime = ReadInt32Decimal(in);
  SqlCount = ReadInt32Decimal(in);
  SqlTime = ReadInt32Decimal(in);
  SqlFetchCount = ReadInt32Decimal(in);
  SqlFetchTime = ReadInt32Decimal(in);
  Malloc = in.ReadDecimal();
  HttpcCount = ReadInt32Decimal(in);
  HttpcTime = ReadInt32Decimal(in);
  Active = in.ReadBool();
  Steps_data_pos = in.ReadDecimal();
}

void WasService::Write(io::DataOutputX& out) const {
  AbstractService::Write(out);
  out.WriteInt(IpAddr).WriteDecimal(0).WriteDecimal(WClientId).WriteDecimal(UserAgent);
  out.WriteDecimal(Referer).WriteDecimal(Status).WriteDecimal(Mtid).WriteDecimal(Mdepth);
  out.WriteDecimal(Mcaller);
}

// The decimal after the address has to be read although its value is dropped; otherwise WClientId
// would take it and the fields behind it would each shift by one.
void WasService::Read(io::DataInputX& in) {
  AbstractService::Read(in);
  IpAddr = in.ReadInt();
  (void)in.ReadDecimal();
  WClientId = in.ReadDecimal();
  UserAgent = ReadInt32Decimal(in);
  Referer = ReadInt32Decimal(in);
  Status = ReadInt32Decimal(in);
  Mtid = in.ReadDecimal();
  Mdepth = ReadInt32Decimal(in);
  Mcaller = in.ReadDecimal();
}

}  // namespace korvex::baselib::lang::service
