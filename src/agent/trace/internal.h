#pragma once

#include <cstdint>

#include "baselib/lang/step/Step.h"
#include "baselib/lang/step/step.h"

namespace korvex::agent::trace::internal {

/// Adds one, wrapping as 32-bit values do: indexes come from the probes.
inline void Inc(int32_t& v) { v = static_cast<int32_t>(static_cast<uint32_t>(v) + 1u); }

/// The numbering every collector shares: a step the probe numbered sets the running index, any
/// other step takes the running index and the current parent; then the running index moves on.
inline void NumberStep(korvex::baselib::lang::step::Step& st, int32_t& index, int32_t parent) {
  if (st.IsTrue(korvex::baselib::lang::step::FLAG_ALREADY_SET_INDEX)) {
    index = st.GetIndex();
  } else {
    st.SetIndex(index);
    st.SetParent(parent);
  }
  Inc(index);
}

/// A ring or chunk size from the configuration: at least one slot.
inline int32_t SlotCount(int64_t configured) {
  if (configured < 1) return 1;
  if (configured > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(configured);
}

}  // namespace korvex::agent::trace::internal
