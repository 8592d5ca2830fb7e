/*
 * Turns a key-reset reply into the current session record, held in one process-wide cell that
 * readers snapshot.
 */
#include "agent/secure/SecuritySession.h"

#include "agent/config/config.h"
#include "agent/secure/SecurityMaster.h"
#include "baselib/io/DataInputX.h"
#include "baselib/util/sync/SharedCell.h"
#include "error/Error.h"
#include "util/crypto/crypto.h"

namespace korvex::agent::secure {

namespace {

using korvex::baselib::util::sync::SharedCell;

SharedCell<SecuritySession>& Session() {
  // Never destroyed: the senders and the receiver read it during exit.
  static auto* session = new SharedCell<SecuritySession>(std::make_shared<const SecuritySession>());
  return *session;
}

}  // namespace

std::shared_ptr<const SecuritySession> GetSecuritySession() { return Session().load(); }

void UpdateNetCypherKey(std::span<const uint8_t> payload) {
  const auto conf = korvex::agent::config::GetConfig();
  SecurityMaster& master = GetSecurityMaster();
  // Declared outside the branch because payload becomes a view of it and is read to the end of the
  // function.
  std::vector<uint8_t> plain;
  if (conf->CypherLevel > 0) {
    const auto cypher = master.Cypher();
    if (cypher == nullptr) throw Error("no master cipher for the key-reset reply");
    plain = cypher->Decrypt(payload);
    payload = plain;
  }
  korvex::baselib::io::DataInputX in(payload);
  auto session = std::make_shared<SecuritySession>();
  session->TRANSFER_KEY = in.ReadInt();
  session->SECURE_KEY = in.ReadBlob();
  session->HIDE_KEY = in.ReadInt();
  session->Cypher =
      korvex::util::crypto::NewCypher(session->SECURE_KEY, session->HIDE_KEY, conf->CypherLevel);
  // Stored once the keys and cipher are complete, so an earlier short read throws with the old
  // record still in place. The public address is read afterwards: a reply lacking only that throws
  // with the new keys installed.
  Session().store(std::move(session));
  master.SetPublicIp(in.ReadInt());
}

}  // namespace korvex::agent::secure
