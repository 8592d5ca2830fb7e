#pragma once

#include <array>
#include <atomic>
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

  /// The set that holds the hashes of this kind. A change through it that may take a hash out
  /// (a put of a new hash, which evicts the earliest from a full set) is followed by Changed.
  korvex::baselib::util::hmap::IntLinkedSet& Select(uint8_t kind);
  /// Puts the hash into the kind's set; true when it was not there (a new epoch then begins, as
  /// the put may have evicted the earliest hash). Test and add are one operation: of two threads
  /// adding one hash, one gets true.
  bool Add(uint8_t kind, int32_t hash);
  /// Takes the hash out of the kind's set: its text is sent again the next time it is named.
  void Remove(uint8_t kind, int32_t hash);
  /// Empties every set: each text is sent again the next time it is named.
  void Clear();

  /// The epoch of the kind's set, a number no other epoch of any set ever had: a hash found in
  /// the set stays there while the epoch stays the same.
  uint64_t Epoch(uint8_t kind) const {
    return epochs_[index_[kind]].load(std::memory_order_acquire);
  }
  /// A new epoch for the kind's set, after a change that may have taken hashes out of it.
  void Changed(uint8_t kind);

 private:
  static constexpr size_t kSets = 17;
  std::array<korvex::baselib::util::hmap::IntLinkedSet, kSets> sets_;
  std::array<std::atomic<uint64_t>, kSets> epochs_;
  std::array<uint8_t, 256> index_;  // set index by kind
};

}  // namespace korvex::agent::data
