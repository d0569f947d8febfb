#include "pixel_loops.hpp"

#include <array>

// With RASTELTOBMP_PIXEL_CLONES (defined by the build where the toolchain
// supports it) the loops are compiled once more for each x86-64 vector
// instruction set, and the version for the running CPU is picked at the first
// call: the loops run vectorised without raising the baseline the binary
// needs.
#if defined(RASTELTOBMP_PIXEL_CLONES) && defined(__x86_64__)
#define PIXEL_LOOP_VERSIONS 1
#else
#define PIXEL_LOOP_VERSIONS 0
#endif

// Marks a loop's buffers as never overlapping, which spares the vectorised
// loop the overlap checks and the scalar fallback the compiler would add.
#if defined(__GNUC__) || defined(__clang__)
#define PIXEL_RESTRICT __restrict
#define PIXEL_INLINE inline __attribute__((always_inline))
#else
#define PIXEL_RESTRICT
#define PIXEL_INLINE inline
#endif

namespace {

// The loops themselves, inlined into each version and compiled for its
// instruction set there.
PIXEL_INLINE void split_rgb_loop(const std::uint8_t* PIXEL_RESTRICT in, std::size_t n,
                                 std::uint8_t* PIXEL_RESTRICT red,
                                 std::uint8_t* PIXEL_RESTRICT green,
                                 std::uint8_t* PIXEL_RESTRICT blue) {
  for (std::size_t i = 0; i < n; ++i) {
    red[i] = in[3 * i];
    green[i] = in[3 * i + 1];
    blue[i] = in[3 * i + 2];
  }
}

PIXEL_INLINE void interleave_bgr_loop(const std::uint8_t* PIXEL_RESTRICT red,
                                      const std::uint8_t* PIXEL_RESTRICT green,
                                      const std::uint8_t* PIXEL_RESTRICT blue, std::size_t n,
                                      std::uint8_t* PIXEL_RESTRICT out) {
  for (std::size_t i = 0; i < n; ++i) {
    out[3 * i] = blue[i];
    out[3 * i + 1] = green[i];
    out[3 * i + 2] = red[i];
  }
}

#define PIXEL_LOOP_VERSION(suffix, attributes)                                                    \
  attributes void split_rgb_##suffix(                                                             \
      const std::uint8_t* PIXEL_RESTRICT in, std::size_t n, std::uint8_t* PIXEL_RESTRICT red,     \
      std::uint8_t* PIXEL_RESTRICT green, std::uint8_t* PIXEL_RESTRICT blue) {                    \
    split_rgb_loop(in, n, red, green, blue);                                                      \
  }                                                                                               \
  attributes void interleave_bgr_##suffix(                                                        \
      const std::uint8_t* PIXEL_RESTRICT red, const std::uint8_t* PIXEL_RESTRICT green,           \
      const std::uint8_t* PIXEL_RESTRICT blue, std::size_t n, std::uint8_t* PIXEL_RESTRICT out) { \
    interleave_bgr_loop(red, green, blue, n, out);                                                \
  }

PIXEL_LOOP_VERSION(plain, )
#if PIXEL_LOOP_VERSIONS
PIXEL_LOOP_VERSION(avx2, __attribute__((target("avx2"))))
PIXEL_LOOP_VERSION(ssse3, __attribute__((target("ssse3"))))
#endif

struct runnable_versions {
  std::array<pixel_loop_version, 3> list{};
  std::size_t count = 0;
  void add(const pixel_loop_version& version) { list[count++] = version; }
};

runnable_versions find_runnable_versions() {
  runnable_versions found;
#if PIXEL_LOOP_VERSIONS
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) {
    found.add({"avx2", split_rgb_avx2, interleave_bgr_avx2});
  }
  if (__builtin_cpu_supports("ssse3")) {
    found.add({"ssse3", split_rgb_ssse3, interleave_bgr_ssse3});
  }
#endif
  found.add({"plain", split_rgb_plain, interleave_bgr_plain});
  return found;
}

// Found at the first call, without the guard a function-local static would
// need: the program has one thread.
runnable_versions runnable;
bool runnable_found = false;

const runnable_versions& versions() {
  if (!runnable_found) {
    runnable = find_runnable_versions();
    runnable_found = true;
  }
  return runnable;
}

}  // namespace

std::span<const pixel_loop_version> pixel_loop_versions() {
  return {versions().list.data(), versions().count};
}

void split_rgb(const std::uint8_t* in, std::size_t n, std::uint8_t* red, std::uint8_t* green,
               std::uint8_t* blue) {
  versions().list[0].split_rgb(in, n, red, green, blue);
}

void interleave_bgr(const std::uint8_t* red, const std::uint8_t* green, const std::uint8_t* blue,
                    std::size_t n, std::uint8_t* out) {
  versions().list[0].interleave_bgr(red, green, blue, n, out);
}
