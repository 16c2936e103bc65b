#include "core/base/cpu_features.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace tevra::base {
namespace {

CpuFeatures detect() {
  CpuFeatures f;
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
  f.sse41 = (ecx & bit_SSE4_1) != 0;
  // The 256-bit registers are usable only when the system saves them on a switch: OSXSAVE set and
  // both the SSE and AVX state bits on in XCR0.
  bool ymm_saved = false;
  if ((ecx & bit_OSXSAVE) != 0 && (ecx & bit_AVX) != 0) {
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    ymm_saved = (lo & 0x6) == 0x6;
  }
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
    f.avx2 = ymm_saved && (ebx & bit_AVX2) != 0;
    f.sha = (ebx & bit_SHA) != 0;
  }
#endif
  return f;
}

}  // namespace

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = detect();
  return features;
}

}  // namespace tevra::base
