#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "baselib/util/hmap/IntLinkedSet.h"

namespace korvex::agent::data {

/// The name hashes whose texts have gone to the collector: one bounded set per text kind of the
/// dictionary and one set shared by every other kind. A full set evicts its earliest hash; each
/// set guards itself.
class TextCaches {
 public:
  TextCaches();
  TextCaches(const TextCaches&) = delete;
  TextCaches& operator=(const TextCaches&) = delete;

  /// The set that holds the hashes of this kind.
  korvex::baselib::util::hmap::IntLinkedSet& Select(uint8_t kind);
  /// Empties every set: each text is sent again the next time it is named.
  void Clear();

 private:
  static constexpr size_t kSets = 17;
  std::array<korvex::baselib::util::hmap::IntLinkedSet, kSets> sets_;
  std::array<uint8_t, 256> index_;  // set index by kind
};

}  // namespace korvex::agent::data
