#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

// What the randomised decode tests share.
namespace korvex::test::support {

// KX_FUZZ_SECONDS, default 3.
double FuzzSeconds();

// The most a decode may allocate at once for an input of this size: fixed tables and error texts
// fit in 64 KiB; decoded records may take more room than their bytes (objects, doubling vectors),
// up to 16 times the input's power-of-two size class. Anything sized from a forged count does not.
size_t SizeClassLimit(size_t input);

// One to four random changes: a byte set at random or to one of `special`, a cut, an inserted or
// erased byte, or a forged 4-byte length (7F FF FF FF).
std::vector<uint8_t> Mutate(std::vector<uint8_t> b, std::mt19937_64& rng,
                            std::span<const uint8_t> special);

}  // namespace korvex::test::support
