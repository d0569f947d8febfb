#include "cpu_features.hpp"

#include "system.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#define ASK_CPUID
#endif

namespace {

#if defined(ASK_CPUID)

// The register state that the operating system saves (XCR0).
unsigned saved_state() {
  unsigned low = 0;
  unsigned high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return low;
}

// CPUID leaves 1 and 7, and XGETBV where the system enabled it: AVX needs
// the XMM and YMM state saved, AVX-512 the opmask and ZMM state too.
cpu_vector_features asked_by_hand() {
  constexpr unsigned xmm_ymm = 0x6;
  constexpr unsigned zmm = 0xE0;
  cpu_vector_features found;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) {
    return found;
  }
  found.ssse3 = (c & bit_SSSE3) != 0;
  const bool os_saves_avx = (c & bit_OSXSAVE) != 0 && (c & bit_AVX) != 0;
  const unsigned state = os_saves_avx ? saved_state() : 0;
  if ((state & xmm_ymm) != xmm_ymm || __get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) {
    return found;
  }
  found.avx2 = (b & bit_AVX2) != 0;
  found.avx512bw = (state & zmm) == zmm && (b & bit_AVX512F) != 0 && (b & bit_AVX512BW) != 0;
  found.avx512vbmi = found.avx512bw && (c & bit_AVX512VBMI) != 0;
  return found;
}
#else
cpu_vector_features asked_by_hand() {
  return {};
}
#endif

}  // namespace

cpu_vector_features cpu_vector_features_find() {
  cpu_vector_features found;
  return cpu_vector_features_recorded(found) ? found : asked_by_hand();
}
