#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "util/crypto/Cypher.h"

namespace korvex::agent::secure {

/// The session keys of one collector connection, from its key-reset reply. A record is complete
/// and never changes; a new reply installs a new record.
struct SecuritySession {
  int32_t TRANSFER_KEY = 0;
  std::vector<uint8_t> SECURE_KEY;
  int32_t HIDE_KEY = 0;
  // Empty until the first key-reset reply.
  std::shared_ptr<const korvex::util::crypto::Cypher> Cypher;
};

/// The current session keys; take one snapshot per frame.
std::shared_ptr<const SecuritySession> GetSecuritySession();

/// Installs the session keys of a key-reset reply: the payload (deciphered with the master cipher
/// when cypher_level is above 0) holds int32 TRANSFER_KEY, blob SECURE_KEY, int32 HIDE_KEY and
/// int32 PUBLIC_IP. Throws korvex::Error when it ends before a field; the session keys are then
/// installed only when complete.
void UpdateNetCypherKey(std::span<const uint8_t> payload);

}  // namespace korvex::agent::secure
