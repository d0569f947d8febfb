// The vector instruction sets that the running processor and its operating
// system let the pixel loops use. Asked of the C library's own record where
// it keeps one, else of the processor by hand: libgcc's probe would run a
// dozen more CPUID instructions, each of which a virtual machine may trap.
#pragma once

struct cpu_vector_features {
  bool ssse3 = false;
  bool avx2 = false;
  bool avx512bw = false;    // with AVX-512F, and the registers' state saved by the system
  bool avx512vbmi = false;  // with AVX-512BW as above
};

// All false on a processor other than x86-64.
cpu_vector_features cpu_vector_features_find();
