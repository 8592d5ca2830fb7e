/*
 * Gives randomised decode tests their running time, their damaged inputs and a ceiling for one
 * allocation. Mutate draws from the caller's generator, so the same seed and input repeat the same
 * changes.
 */
#include "test/support/Fuzz.h"

#include <algorithm>
#include <bit>
#include <exception>
#include <optional>
#include <string>

#include "baselib/util/envutil/envutil.h"

namespace korvex::test::support {

double FuzzSeconds() {
  const std::optional<std::string> v = korvex::baselib::util::envutil::Lookup("KX_FUZZ_SECONDS");
  if (!v) return 3;
  try {
    // A negative setting becomes 0; text that does not start with a number throws and gives 3.
    return std::max(0.0, std::stod(*v));
  } catch (const std::exception&) {
    return 3;
  }
}

size_t SizeClassLimit(size_t input) {
  constexpr size_t kFloor = 64 * 1024;
  constexpr size_t kExpansion = 16;
  // bit_ceil(0) is 1, so an empty input gets the floor; 5000 rounds up to 8192 and gives 131072.
  return std::max(kFloor, kExpansion * std::bit_ceil(input));
}

std::vector<uint8_t> Mutate(std::vector<uint8_t> b, std::mt19937_64& rng,
                            std::span<const uint8_t> special) {
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps; s++) {
    // Drawn anew in each step, since the step before may have changed the size.
    const size_t at = b.empty() ? 0 : rng() % b.size();
    switch (rng() % 6) {
      case 0:
        if (!b.empty()) b[at] = static_cast<uint8_t>(rng());
        break;
      case 1:
        if (!b.empty() && !special.empty()) b[at] = special[rng() % special.size()];
        break;
      case 2:
        b.resize(at);
        break;
      case 3:
        b.insert(b.begin() + static_cast<ptrdiff_t>(at), static_cast<uint8_t>(rng()));
        break;
      case 4:
        if (!b.empty()) b.erase(b.begin() + static_cast<ptrdiff_t>(at));
        break;
      case 5:
        for (size_t i = 0; i < 4 && at + i < b.size(); i++) b[at + i] = i == 0 ? 0x7F : 0xFF;
        break;
    }
  }
  return b;
}

}  // namespace korvex::test::support
