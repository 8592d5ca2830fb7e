#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "util/crypto/Cypher.h"

namespace korvex::util::crypto {

/// Makes a cipher record from key bytes and a hide key. The step is `cypher_level`/8 bytes, taken
/// by the caller from the configuration at this moment; the key is fitted to the step. A step
/// that is not 16, 24 or 32 bytes (level 0 included) gives a record without block cipher
/// (logged as KX811). A negative level throws korvex::Error.
std::shared_ptr<const Cypher> NewCypher(std::span<const uint8_t> key, int32_t hide_key,
                                        int32_t cypher_level);

}  // namespace korvex::util::crypto
