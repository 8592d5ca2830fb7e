// The database step packs: connection, SQL, SQL with parameters, result set.
#include "baselib/lang/pack/udp/UdpTxDbcPack.h"
#include "baselib/lang/pack/udp/UdpTxResultSetPack.h"
#include "baselib/lang/pack/udp/UdpTxSqlPack.h"
#include "baselib/lang/pack/udp/UdpTxSqlParamPack.h"
#include "baselib/lang/pack/udp/internal.h"

namespace korvex::baselib::lang::pack::udp {

namespace {

// Bands 1 and 5 rebuild the connection text pair by pair; in every band it never leaves the
// agent with a password in it.
void HideDbc(int32_t ver, std::string& dbc) {
  if (dbc.empty()) return;
  const int band = Band(ver);
  // Without "=" there is no pair and the rewrite would give the text back.
  if ((band == 1 || band == 5) && dbc.find('=') != std::string::npos) {
    dbc = detail::RewritePairs(dbc);
  }
  detail::HidePassword(dbc);
}

void ProcessSql(int32_t ver, std::string& dbc, std::string& sql) {
  HideDbc(ver, dbc);
  const int band = Band(ver);
  if (band == 1 || band == 5) detail::MarkLongQuery(sql);
}

}  // namespace

void UdpTxDbcPack::Body(Fields& f) {
  f.Text(Dbc);
  const int band = Band(Ver);
  if (band == 3 || band == 5 || (band == 1 && Ver >= 10105)) ErrorGroup(f);
}

void UdpTxDbcPack::Process() { HideDbc(Ver, Dbc); }

std::string UdpTxDbcPack::ToString() const {
  return HeaderString() + detail::Labels({{",dbc=", Dbc}});
}

void UdpTxSqlPack::Body(Fields& f) {
  f.Text(Dbc);
  f.Text(Sql);
  const int band = Band(Ver);
  if (band == 3 || band == 5 || (band == 1 && Ver >= 10105)) ErrorGroup(f);
  if (band == 2 && Ver >= 20102) f.Number(Fetch);
}

void UdpTxSqlPack::Process() { ProcessSql(Ver, Dbc, Sql); }

std::string UdpTxSqlPack::ToString() const {
  return HeaderString() +
         detail::Labels({{",dbc=", Dbc}, {",sql=", Sql}, {",desc=", ErrorMessage}});
}

void UdpTxSqlParamPack::Body(Fields& f) {
  f.Text(Dbc);
  f.Text(Sql);
  f.Text(Param);
  ErrorGroup(f);
}

void UdpTxSqlParamPack::Process() { ProcessSql(Ver, Dbc, Sql); }

std::string UdpTxSqlParamPack::ToString() const {
  return HeaderString() + detail::Labels({{",dbc=", Dbc}, {",sql=", Sql}, {",param=", Param}});
}

void UdpTxResultSetPack::Body(Fields& f) {
  f.Text(Dbc);
  f.Text(Sql);
  f.Number(Fetch);
}

void UdpTxResultSetPack::Process() { HideDbc(Ver, Dbc); }

std::string UdpTxResultSetPack::ToString() const {
  return HeaderString() +
         detail::Labels({{",dbc=", Dbc}, {",sql=", Sql}, {",fetch=", std::to_string(Fetch)}});
}

}  // namespace korvex::baselib::lang::pack::udp
