/*
 * Asks the processor for its features once, in the thread-safe initialiser of a local static.
 */
#include "baselib/util/cpu/cpu.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace korvex::baselib::util::cpu {

const Features& Get() {
  static const Features features = [] {
    Features f;
#if defined(__x86_64__)
    __builtin_cpu_init();
    f.avx2 = __builtin_cpu_supports("avx2") != 0;
    f.clmul = __builtin_cpu_supports("pclmul") != 0 && __builtin_cpu_supports("sse4.1") != 0;
    unsigned a = 0, b = 0, c = 0, d = 0;
    // __get_cpuid returns 0 for an unsupported leaf, so c is tested only once filled.
    f.prefetchw = __get_cpuid(0x80000001, &a, &b, &c, &d) != 0 && (c & bit_PRFCHW) != 0;
#endif
    return f;
  }();
  return features;
}

}  // namespace korvex::baselib::util::cpu
