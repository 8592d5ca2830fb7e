#pragma once

namespace korvex::baselib::util::cpu {

/// What the processor offers beyond the x86-64 baseline the agent is built for: the one place
/// that asks, once, on first use. Everything is false off x86-64.
struct Features {
  bool avx2 = false;
  // Carry-less multiplication with the SSE4.1 extracts that go with it.
  bool clmul = false;
  // PREFETCHW: a line fetched ahead to be written, held for writing at once.
  bool prefetchw = false;
};

const Features& Get();

}  // namespace korvex::baselib::util::cpu
