// The control and auxiliary packs: parameter answer, active stacks and statistics, connection
// pools, configuration, relay.
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>

#include "baselib/lang/pack/udp/UdpActiveStackPack.h"
#include "baselib/lang/pack/udp/UdpActiveStackPack1.h"
#include "baselib/lang/pack/udp/UdpActiveStatsPack.h"
#include "baselib/lang/pack/udp/UdpConfigPack.h"
#include "baselib/lang/pack/udp/UdpDBConPoolPack.h"
#include "baselib/lang/pack/udp/UdpRelayPack.h"
#include "baselib/lang/pack/udp/UdpTxParamPack.h"
#include "baselib/lang/pack/udp/internal.h"
#include "baselib/util/dateutil/dateutil.h"
#include "baselib/util/stringutil/stringutil.h"
#include "error/Error.h"

namespace korvex::baselib::lang::pack::udp {

namespace dateutil = korvex::baselib::util::dateutil;
namespace stringutil = korvex::baselib::util::stringutil;

namespace {

constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin32 = std::numeric_limits<int32_t>::min();
constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();

int32_t Clamped32(std::string_view s) {
  return static_cast<int32_t>(detail::ParseClamped(s, kMin32, kMax32));
}

}  // namespace

void UdpTxParamPack::Body(Fields& f) {
  f.Text(ParamId);
  f.Text(ParamResponse);
  f.Text(Data);
}

void UdpTxParamPack::Process() {
  ParamPack = std::make_shared<korvex::baselib::lang::pack::ParamPack>();
  ParamPack->Time = dateutil::Now();
  ParamPack->Id =
      static_cast<int32_t>(static_cast<uint32_t>(detail::ParseClamped(ParamId, kMin64, kMax64)));
  ParamPack->Response = detail::ParseClamped(ParamResponse, kMin64, kMax64);
  StrDatas = stringutil::Split(Data, ", ");
}

std::string UdpTxParamPack::ToString() const {
  return HeaderString() +
         detail::Labels({{",id=", ParamId}, {",resp=", ParamResponse}, {",data=", Data}});
}

std::string UdpActiveStackPack1::ToString() const {
  return HeaderString() + detail::Labels({{",data=", Stack}});
}

void UdpActiveStackPack::Process() {
  const std::vector<std::string> parts = stringutil::Split(Data, ", ");
  if (parts.size() < 3) {
    throw Error("active stack of " + std::to_string(parts.size()) + " parts, 3 expected");
  }
  // A number beyond 64 bits does not read as one: the id stays as it was.
  std::string_view id = parts[1];
  if (id.starts_with('+')) id.remove_prefix(1);
  int64_t v = 0;
  if (stringutil::IsDecimal(parts[1]) &&
      std::from_chars(id.data(), id.data() + id.size(), v).ec == std::errc()) {
    TxId = v;
  }
  Stack = parts[2];
}

std::string UdpActiveStackPack::ToString() const {
  return HeaderString() + detail::Labels({{",data=", Data}});
}

void UdpActiveStatsPack::Write(io::DataOutputX& out) {
  Data = stringutil::ArrayInt16ToString(ActiveStats, ",");
  AbstractPack::Write(out);
}

void UdpActiveStatsPack::Process() {
  const std::vector<std::string> parts = stringutil::Split(Data, ",");
  if (parts.size() != 5) return;
  ActiveStats.assign(5, 0);
  for (size_t i = 0; i < 5; i++) {
    ActiveStats[i] = static_cast<int16_t>(stringutil::ParseInt32(parts[i]));
  }
}

std::string UdpActiveStatsPack::ToString() const {
  return HeaderString() +
         detail::Labels({{",data=", Data},
                         {",active_stats=", stringutil::ArrayInt16ToString(ActiveStats, ",")}});
}

void UdpDBConPoolPack::Process() {
  for (const std::string& record : stringutil::Split(Data, ",")) {
    const std::vector<std::string> f = stringutil::Split(record, "|");
    if (f.size() != 4) continue;
    Pid = Clamped32(f[0]);
    Url = f[1];
    ActCnt = Clamped32(f[2]);
    InactCnt = Clamped32(f[3]);
  }
}

std::string UdpDBConPoolPack::ToString() const {
  return HeaderString() + detail::Labels({{", data=", Data},
                                          {",Pid=", std::to_string(Pid)},
                                          {", Url=", Url},
                                          {", ActCnt=", std::to_string(ActCnt)},
                                          {", inactCnt=", std::to_string(InactCnt)}});
}

void UdpConfigPack::Process() {
  constexpr size_t kMaxLine = 65536;
  std::string_view rest = Data;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() >= kMaxLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    MapData[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
}

void UdpConfigPack::Set(const std::unordered_map<std::string, std::string>& m) {
  Data.clear();
  for (const auto& [key, value] : m) {
    Data += key;
    Data += '=';
    Data += value;
    Data += '\n';
  }
}

std::string UdpConfigPack::ToString() const {
  return "UdpConfigPack" + detail::Labels({{",data=", Data}});
}

void UdpRelayPack::Read(io::DataInputX& in) { Data = in.ReadBytes(Len); }

void UdpRelayPack::Write(io::DataOutputX& out) { out.WriteBytes(Data); }

std::string UdpRelayPack::ToString() const {
  return HeaderString() + detail::Labels({{",relay Type=", std::to_string(RelayType)},
                                          {",len=", std::to_string(Data.size())}});
}

}  // namespace korvex::baselib::lang::pack::udp
