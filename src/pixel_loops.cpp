#include "pixel_loops.hpp"

#include <algorithm>
#include <array>

#include "cpu_features.hpp"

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

// SSE2's streaming stores are part of every x86-64 processor.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PIXEL_STREAMING 1
#include <immintrin.h>
#else
#define PIXEL_STREAMING 0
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

#if PIXEL_STREAMING
// A plane larger than the cache is stored around it, a cache line at a
// time: plain stores would evict everything on the plane's way to memory.
// Each version's store is inlined into its own loop (an always_inline one
// could not be, for the target attribute).
constexpr std::size_t line_bytes = 64;

inline void stream_line_sse2(std::uint8_t* to, const std::uint8_t* line) {
  for (std::size_t k = 0; k < line_bytes; k += 16) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + k),
                     _mm_load_si128(reinterpret_cast<const __m128i*>(line + k)));
  }
}

// Unused where the build makes no versions per instruction set.
[[maybe_unused]] __attribute__((target("avx2"))) inline void stream_line_avx2(
    std::uint8_t* to, const std::uint8_t* line) {
  for (std::size_t k = 0; k < line_bytes; k += 32) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(to + k),
                        _mm256_load_si256(reinterpret_cast<const __m256i*>(line + k)));
  }
}

[[maybe_unused]] __attribute__((target("avx512f"))) inline void stream_line_avx512(
    std::uint8_t* to, const std::uint8_t* line) {
  _mm512_stream_si512(reinterpret_cast<__m512i*>(to), _mm512_load_si512(line));
}

using stream_line_function = void (*)(std::uint8_t* to, const std::uint8_t* line);

// Whole lines can be streamed only where the three planes start at one
// offset past a cache line.
inline std::size_t line_skew(const std::uint8_t* p) {
  return reinterpret_cast<std::uintptr_t>(p) % line_bytes;
}

inline bool planes_share_alignment(const std::uint8_t* red, const std::uint8_t* green,
                                   const std::uint8_t* blue) {
  return line_skew(red) == line_skew(green) && line_skew(red) == line_skew(blue);
}

// The pixels, of `n`, before the plane's first whole line.
inline std::size_t pixels_before_line(const std::uint8_t* plane, std::size_t n) {
  return line_skew(plane) == 0 ? 0 : std::min(n, line_bytes - line_skew(plane));
}

// Whole lines go through `line`, in the cache, and are streamed from there;
// a line's unaligned start and end, and planes that do not share one
// alignment, are stored plainly. The fence orders the streaming stores
// before any later store, as plain stores are ordered.
template <stream_line_function stream_line>
PIXEL_INLINE void split_rgb_streaming_loop(const std::uint8_t* PIXEL_RESTRICT in, std::size_t n,
                                           std::uint8_t* PIXEL_RESTRICT red,
                                           std::uint8_t* PIXEL_RESTRICT green,
                                           std::uint8_t* PIXEL_RESTRICT blue) {
  std::size_t i = 0;
  if (planes_share_alignment(red, green, blue)) {
    i = pixels_before_line(red, n);
    split_rgb_loop(in, i, red, green, blue);
    alignas(line_bytes) std::uint8_t line[3][line_bytes];
    for (; i + line_bytes <= n; i += line_bytes) {
      split_rgb_loop(in + 3 * i, line_bytes, line[0], line[1], line[2]);
      stream_line(red + i, line[0]);
      stream_line(green + i, line[1]);
      stream_line(blue + i, line[2]);
    }
    _mm_sfence();
  }
  split_rgb_loop(in + 3 * i, n - i, red + i, green + i, blue + i);
}
#define SPLIT_RGB_STREAMING(store) split_rgb_streaming_loop<stream_line_##store>
#else
#define SPLIT_RGB_STREAMING(store) split_rgb_loop
#endif

// Each version's `stream` names the streaming store its split uses.
#define PIXEL_LOOP_VERSION(suffix, attributes, stream)                                            \
  attributes void split_rgb_##suffix(                                                             \
      const std::uint8_t* PIXEL_RESTRICT in, std::size_t n, std::uint8_t* PIXEL_RESTRICT red,     \
      std::uint8_t* PIXEL_RESTRICT green, std::uint8_t* PIXEL_RESTRICT blue) {                    \
    split_rgb_loop(in, n, red, green, blue);                                                      \
  }                                                                                               \
  attributes void split_rgb_streaming_##suffix(                                                   \
      const std::uint8_t* PIXEL_RESTRICT in, std::size_t n, std::uint8_t* PIXEL_RESTRICT red,     \
      std::uint8_t* PIXEL_RESTRICT green, std::uint8_t* PIXEL_RESTRICT blue) {                    \
    SPLIT_RGB_STREAMING(stream)(in, n, red, green, blue);                                         \
  }                                                                                               \
  attributes void interleave_bgr_##suffix(                                                        \
      const std::uint8_t* PIXEL_RESTRICT red, const std::uint8_t* PIXEL_RESTRICT green,           \
      const std::uint8_t* PIXEL_RESTRICT blue, std::size_t n, std::uint8_t* PIXEL_RESTRICT out) { \
    interleave_bgr_loop(red, green, blue, n, out);                                                \
  }

#define PIXEL_LOOP_ENTRY(suffix) \
  { #suffix, split_rgb_##suffix, split_rgb_streaming_##suffix, interleave_bgr_##suffix }

PIXEL_LOOP_VERSION(plain, , sse2)
#if PIXEL_LOOP_VERSIONS
PIXEL_LOOP_VERSION(avx512, __attribute__((target("avx512f,avx512bw"))), avx512)
PIXEL_LOOP_VERSION(avx2, __attribute__((target("avx2"))), avx2)
PIXEL_LOOP_VERSION(ssse3, __attribute__((target("ssse3"))), sse2)

// With AVX-512 VBMI, 64 pixels move between a row and the planes in six
// byte permutes, where the compiler's loops take several shuffles and
// blends a vector: each plane vector takes its bytes from the first two
// row vectors, then the rest from the third; each row vector takes blue
// and green, then red.
#define PIXEL_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// Output vector v's byte j is byte pair[v][j] of the first two input
// vectors, or, where from_rest[v] has bit j, byte rest[v][j] of the third.
struct permute_table {
  std::uint8_t pair[3][64];
  std::uint8_t rest[3][64];
  std::uint64_t from_rest[3];
};

// Input: the row's three vectors. Plane c's byte j is row byte 3j + c.
constexpr permute_table split_table() {
  permute_table t{};
  for (int c = 0; c < 3; ++c) {
    for (int j = 0; j < 64; ++j) {
      const int at = 3 * j + c;
      t.pair[c][j] = static_cast<std::uint8_t>(at & 127);
      t.rest[c][j] = static_cast<std::uint8_t>((at - 128) & 63);
      t.from_rest[c] |= at >= 128 ? std::uint64_t{1} << j : 0;
    }
  }
  return t;
}

// Input: blue, green, red. Row vector v's byte j is pixel (64v + j) / 3 of
// blue, green or red, in turn.
constexpr permute_table interleave_table() {
  permute_table t{};
  for (int v = 0; v < 3; ++v) {
    for (int j = 0; j < 64; ++j) {
      const int pixel = (64 * v + j) / 3;
      const int plane = (64 * v + j) % 3;
      t.pair[v][j] = static_cast<std::uint8_t>(pixel | (plane == 1 ? 64 : 0));
      t.rest[v][j] = static_cast<std::uint8_t>(pixel);
      t.from_rest[v] |= plane == 2 ? std::uint64_t{1} << j : 0;
    }
  }
  return t;
}

alignas(64) constexpr permute_table split_permutes = split_table();
alignas(64) constexpr permute_table interleave_permutes = interleave_table();

// A table in registers, loaded once a call: the loops are written out by
// hand, as -O2 would leave them rolled with the loads inside.
struct permutes {
  __m512i pair[3];
  __m512i rest[3];
  __mmask64 from_rest[3];
};

PIXEL_VBMI inline permutes load(const permute_table& t) {
  permutes p;
  for (int v = 0; v < 3; ++v) {
    p.pair[v] = _mm512_load_si512(t.pair[v]);
    p.rest[v] = _mm512_load_si512(t.rest[v]);
    p.from_rest[v] = t.from_rest[v];
  }
  return p;
}

PIXEL_VBMI inline __m512i permuted(const permutes& p, int v, __m512i a, __m512i b, __m512i c) {
  return _mm512_mask_permutexvar_epi8(_mm512_permutex2var_epi8(a, p.pair[v], b), p.from_rest[v],
                                      p.rest[v], c);
}

// The first `n` bytes of a vector, n of at most 64.
constexpr __mmask64 first_bytes(std::size_t n) {
  return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
}
// Of the first `n` bytes from a vector's start, those past `offset`.
constexpr __mmask64 bytes_past(std::size_t n, std::size_t offset) {
  return n > offset ? first_bytes(n - offset) : 0;
}

// Fewer than 64 pixels, through masked loads and stores, which touch no
// byte outside the mask.
PIXEL_VBMI inline void split_rgb_short_vbmi(const permutes& p, const std::uint8_t* in,
                                            std::size_t n, std::uint8_t* red, std::uint8_t* green,
                                            std::uint8_t* blue) {
  const std::size_t bytes = 3 * n;
  const __m512i a = _mm512_maskz_loadu_epi8(first_bytes(bytes), in);
  const __m512i b = _mm512_maskz_loadu_epi8(bytes_past(bytes, 64), in + 64);
  const __m512i c = _mm512_maskz_loadu_epi8(bytes_past(bytes, 128), in + 128);
  _mm512_mask_storeu_epi8(red, first_bytes(n), permuted(p, 0, a, b, c));
  _mm512_mask_storeu_epi8(green, first_bytes(n), permuted(p, 1, a, b, c));
  _mm512_mask_storeu_epi8(blue, first_bytes(n), permuted(p, 2, a, b, c));
}

PIXEL_VBMI inline void store_plane(bool stream, std::uint8_t* to, __m512i v) {
  if (stream) {
    _mm512_stream_si512(reinterpret_cast<__m512i*>(to), v);
  } else {
    _mm512_storeu_si512(to, v);
  }
}

// `streaming` stores whole aligned lines around the cache where the three
// planes share one alignment, as split_rgb_streaming_loop does.
template <bool streaming>
PIXEL_VBMI inline void split_rgb_vbmi_loop(const std::uint8_t* PIXEL_RESTRICT in, std::size_t n,
                                           std::uint8_t* PIXEL_RESTRICT red,
                                           std::uint8_t* PIXEL_RESTRICT green,
                                           std::uint8_t* PIXEL_RESTRICT blue) {
  const permutes p = load(split_permutes);
  const bool stream = streaming && planes_share_alignment(red, green, blue);
  std::size_t i = stream ? pixels_before_line(red, n) : 0;
  if (i > 0) {
    split_rgb_short_vbmi(p, in, i, red, green, blue);
  }
  for (; i + 64 <= n; i += 64) {
    const std::uint8_t* const row = in + 3 * i;
    const __m512i a = _mm512_loadu_si512(row);
    const __m512i b = _mm512_loadu_si512(row + 64);
    const __m512i c = _mm512_loadu_si512(row + 128);
    store_plane(stream, red + i, permuted(p, 0, a, b, c));
    store_plane(stream, green + i, permuted(p, 1, a, b, c));
    store_plane(stream, blue + i, permuted(p, 2, a, b, c));
  }
  if (stream) {
    _mm_sfence();
  }
  if (i < n) {
    split_rgb_short_vbmi(p, in + 3 * i, n - i, red + i, green + i, blue + i);
  }
}

PIXEL_VBMI void split_rgb_avx512vbmi(const std::uint8_t* PIXEL_RESTRICT in, std::size_t n,
                                     std::uint8_t* PIXEL_RESTRICT red,
                                     std::uint8_t* PIXEL_RESTRICT green,
                                     std::uint8_t* PIXEL_RESTRICT blue) {
  split_rgb_vbmi_loop<false>(in, n, red, green, blue);
}

PIXEL_VBMI void split_rgb_streaming_avx512vbmi(const std::uint8_t* PIXEL_RESTRICT in, std::size_t n,
                                               std::uint8_t* PIXEL_RESTRICT red,
                                               std::uint8_t* PIXEL_RESTRICT green,
                                               std::uint8_t* PIXEL_RESTRICT blue) {
  split_rgb_vbmi_loop<true>(in, n, red, green, blue);
}

PIXEL_VBMI void interleave_bgr_avx512vbmi(const std::uint8_t* PIXEL_RESTRICT red,
                                          const std::uint8_t* PIXEL_RESTRICT green,
                                          const std::uint8_t* PIXEL_RESTRICT blue, std::size_t n,
                                          std::uint8_t* PIXEL_RESTRICT out) {
  const permutes p = load(interleave_permutes);
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m512i b = _mm512_loadu_si512(blue + i);
    const __m512i g = _mm512_loadu_si512(green + i);
    const __m512i r = _mm512_loadu_si512(red + i);
    std::uint8_t* const row = out + 3 * i;
    _mm512_storeu_si512(row, permuted(p, 0, b, g, r));
    _mm512_storeu_si512(row + 64, permuted(p, 1, b, g, r));
    _mm512_storeu_si512(row + 128, permuted(p, 2, b, g, r));
  }
  if (i < n) {
    const std::size_t left = n - i, bytes = 3 * left;
    const __m512i b = _mm512_maskz_loadu_epi8(first_bytes(left), blue + i);
    const __m512i g = _mm512_maskz_loadu_epi8(first_bytes(left), green + i);
    const __m512i r = _mm512_maskz_loadu_epi8(first_bytes(left), red + i);
    std::uint8_t* const row = out + 3 * i;
    _mm512_mask_storeu_epi8(row, first_bytes(bytes), permuted(p, 0, b, g, r));
    _mm512_mask_storeu_epi8(row + 64, bytes_past(bytes, 64), permuted(p, 1, b, g, r));
    _mm512_mask_storeu_epi8(row + 128, bytes_past(bytes, 128), permuted(p, 2, b, g, r));
  }
}
#endif

struct runnable_versions {
  std::array<pixel_loop_version, 5> list{};
  std::size_t count = 0;
  void add(const pixel_loop_version& version) { list[count++] = version; }
};

runnable_versions find_runnable_versions() {
  runnable_versions found;
#if PIXEL_LOOP_VERSIONS
  const cpu_vector_features cpu = cpu_vector_features_find();
  if (cpu.avx512vbmi) {
    found.add(PIXEL_LOOP_ENTRY(avx512vbmi));
  }
  if (cpu.avx512bw) {
    found.add(PIXEL_LOOP_ENTRY(avx512));
  }
  if (cpu.avx2) {
    found.add(PIXEL_LOOP_ENTRY(avx2));
  }
  if (cpu.ssse3) {
    found.add(PIXEL_LOOP_ENTRY(ssse3));
  }
#endif
  found.add(PIXEL_LOOP_ENTRY(plain));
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

void split_rgb_streaming(const std::uint8_t* in, std::size_t n, std::uint8_t* red,
                         std::uint8_t* green, std::uint8_t* blue) {
  versions().list[0].split_rgb_streaming(in, n, red, green, blue);
}

void interleave_bgr(const std::uint8_t* red, const std::uint8_t* green, const std::uint8_t* blue,
                    std::size_t n, std::uint8_t* out) {
  versions().list[0].interleave_bgr(red, green, blue, n, out);
}
