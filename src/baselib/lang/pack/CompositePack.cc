#include "baselib/lang/pack/CompositePack.h"

#include <algorithm>

#include "error/Error.h"

namespace korvex::baselib::lang::pack {

namespace {

constexpr size_t MAX_PACKS = 32767;

// Composite levels being read on this thread: a forged chain of nested composites would
// otherwise recurse until the stack runs out.
thread_local int read_depth = 0;

struct DepthGuard {
  DepthGuard() {
    if (++read_depth > CompositePack::MAX_DEPTH) {
      --read_depth;
      throw Error("composite packs nested deeper than " + std::to_string(CompositePack::MAX_DEPTH));
    }
  }
  ~DepthGuard() { --read_depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

}  // namespace

void CompositePack::Write(io::DataOutputX& out) {
  AbstractPack::Write(out);
  const size_t n = std::min(Packs.size(), MAX_PACKS);
  out.WriteShort(static_cast<int16_t>(n));
  for (size_t i = 0; i < n; ++i) WritePack(out, *Packs[i]);
}

void CompositePack::Read(io::DataInputX& in) {
  DepthGuard depth;
  AbstractPack::Read(in);
  // A negative count reads nothing; the list grows only with packs actually read.
  const int16_t n = in.ReadShort();
  for (int16_t i = 0; i < n; ++i) Packs.push_back(ReadPack(in));
}

}  // namespace korvex::baselib::lang::pack
