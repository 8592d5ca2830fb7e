// The other step packs: HTTP call, message, secure message, method, web socket.
#include "baselib/lang/pack/udp/UdpTxHttpcPack.h"
#include "baselib/lang/pack/udp/UdpTxMessagePack.h"
#include "baselib/lang/pack/udp/UdpTxMethodPack.h"
#include "baselib/lang/pack/udp/UdpTxSecureMessagePack.h"
#include "baselib/lang/pack/udp/UdpTxWebSocketPack.h"
#include "baselib/lang/pack/udp/internal.h"

namespace korvex::baselib::lang::pack::udp {

namespace {
constexpr size_t kMessageHashMaxSize = 2048;
}  // namespace

void UdpTxHttpcPack::Body(Fields& f) {
  f.Text(Url);
  const int band = Band(Ver);
  if (band == 4 || (band == 1 && Ver < 10102)) return;
  f.Number(StepId);
  if (band == 3 || band == 5 || (band == 1 && Ver >= 10105)) ErrorGroup(f);
}

void UdpTxHttpcPack::Process() { HttpcURL.Set(Url); }

std::string UdpTxHttpcPack::ToString() const {
  return HeaderString() + detail::Labels({{",Url=", Url}, {",Callee=", std::to_string(StepId)}});
}

void UdpTxMessagePack::Body(Fields& f) {
  f.Text(Hash, kMessageHashMaxSize);
  f.Text(Value);
  f.Text(Desc, PACKET_MESSAGE_MAX_SIZE);
}

void UdpTxMessagePack::SetHeader(const std::map<std::string, std::vector<std::string>>& m) {
  Desc =
      ParseHeader(m, HTTP_HEADER_MAX_COUNT, HTTP_HEADER_KEY_MAX_SIZE, HTTP_HEADER_VALUE_MAX_SIZE);
}

std::string UdpTxMessagePack::ToString() const {
  return HeaderString() + detail::Labels({{",hash=", Hash}, {",value=", Value}, {",desc=", Desc}});
}

void UdpTxSecureMessagePack::Body(Fields& f) {
  f.Text(Hash);
  f.Text(Value);
  f.Text(Desc);
}

void UdpTxSecureMessagePack::SetParameter(
    const std::map<std::string, std::vector<std::string>>& m) {
  Desc =
      ParseParameter(m, HTTP_PARAM_MAX_COUNT, HTTP_PARAM_KEY_MAX_SIZE, HTTP_PARAM_VALUE_MAX_SIZE);
}

std::string UdpTxSecureMessagePack::ToString() const {
  return HeaderString() + detail::Labels({{",hash=", Hash}, {",value=", Value}, {",desc=", Desc}});
}

void UdpTxMethodPack::Body(Fields& f) {
  f.Text(Method);
  f.Text(Stack);
}

std::string UdpTxMethodPack::ToString() const {
  return HeaderString() + detail::Labels({{",method=", Method}, {",stack=", Stack}});
}

void UdpTxWebSocketPack::Body(Fields& f) {
  f.Text(IpAddr);
  f.Number(Port);
  f.Number(Elapsed);
  f.Number(Error);
}

std::string UdpTxWebSocketPack::ToString() const {
  return HeaderString() + detail::Labels({{",ip=", IpAddr},
                                          {",port=", std::to_string(Port)},
                                          {",elapsed=", std::to_string(Elapsed)},
                                          {",error=", std::to_string(Error)}});
}

}  // namespace korvex::baselib::lang::pack::udp
