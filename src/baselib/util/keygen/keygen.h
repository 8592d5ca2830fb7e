#pragma once

#include <cstdint>
#include <optional>

namespace korvex::baselib::util::keygen {

// Seeds the process-wide generator with the current time in nanoseconds. The generator seeds
// itself this way on first use, so calling Seed is needed only to reseed.
void Seed();

// A pseudo-random 64-bit value for identifiers and sequence numbers. Predictable from the seed:
// never use it as key material.
int64_t Next();

// A 64-bit value from the operating system's random source, for keys and secrets; empty when the
// source fails.
std::optional<int64_t> NextKey();

}  // namespace korvex::baselib::util::keygen
