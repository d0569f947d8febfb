// Support for the loops that move pixel bytes between interleaved rows and
// colour planes.
#pragma once

// Compiles a pixel loop once per x86-64 vector instruction set and picks the
// version for the running CPU when the program loads, so that a plain loop
// runs vectorised without raising the baseline the binary needs. The build
// defines RASTELTOBMP_PIXEL_CLONES where the toolchain and the C library
// support function clones; elsewhere the loop is compiled once.
#if defined(RASTELTOBMP_PIXEL_CLONES) && defined(__x86_64__)
#define PIXEL_LOOP_CLONES __attribute__((target_clones("avx2", "ssse3", "default")))
#else
#define PIXEL_LOOP_CLONES
#endif

// Marks a loop's buffers as never overlapping, which spares the vectorised
// loop the overlap checks and the scalar fallback the compiler would add.
#if defined(__GNUC__) || defined(__clang__)
#define PIXEL_RESTRICT __restrict
#else
#define PIXEL_RESTRICT
#endif
