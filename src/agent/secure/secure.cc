/*
 * Fills a pack's four identity fields; the overload taking a configuration record passes its kind
 * and node to the other, which does the writing.
 */
#include "agent/secure/secure.h"

#include "agent/secure/SecurityMaster.h"

namespace korvex::agent::secure {

void StampIdentity(korvex::baselib::lang::pack::Pack& p,
                   const korvex::agent::config::Config& conf) {
  StampIdentity(p, conf.OKIND, conf.ONODE);
}

void StampIdentity(korvex::baselib::lang::pack::Pack& p, int32_t okind, int32_t onode) {
  const SecurityMaster& sm = GetSecurityMaster();
  p.SetOID(sm.OID());
  p.SetPCODE(sm.PCODE());
  p.SetOKIND(okind);
  p.SetONODE(onode);
}

}  // namespace korvex::agent::secure
