#include "agent/secure/secure.h"

#include "agent/secure/SecurityMaster.h"

namespace korvex::agent::secure {

void StampIdentity(korvex::baselib::lang::pack::Pack& p,
                   const korvex::agent::config::Config& conf) {
  const SecurityMaster& sm = GetSecurityMaster();
  p.SetOID(sm.OID());
  p.SetPCODE(sm.PCODE());
  p.SetOKIND(conf.OKIND);
  p.SetONODE(conf.ONODE);
}

}  // namespace korvex::agent::secure
