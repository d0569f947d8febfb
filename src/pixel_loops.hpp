// The loops that move pixel bytes between interleaved rows and colour planes.
// They are compiled apart from their callers so that the build can give them
// the options that make them vectorise under any optimisation level of -O2 or
// above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// in = r0 g0 b0 r1 g1 b1 ... (3 * n bytes) -> red[i], green[i], blue[i].
void split_rgb(const std::uint8_t* in, std::size_t n, std::uint8_t* red, std::uint8_t* green,
               std::uint8_t* blue);

// The same, with the planes stored around the cache where the processor
// can, for planes larger than the cache, which are read again only once
// they have left it.
void split_rgb_streaming(const std::uint8_t* in, std::size_t n, std::uint8_t* red,
                         std::uint8_t* green, std::uint8_t* blue);

// red, green, blue planes -> out = b0 g0 r0 b1 g1 r1 ... (3 * n bytes).
void interleave_bgr(const std::uint8_t* red, const std::uint8_t* green, const std::uint8_t* blue,
                    std::size_t n, std::uint8_t* out);

// One compiled version of the loops.
struct pixel_loop_version {
  const char* name;
  void (*split_rgb)(const std::uint8_t* in, std::size_t n, std::uint8_t* red, std::uint8_t* green,
                    std::uint8_t* blue);
  void (*split_rgb_streaming)(const std::uint8_t* in, std::size_t n, std::uint8_t* red,
                              std::uint8_t* green, std::uint8_t* blue);
  void (*interleave_bgr)(const std::uint8_t* red, const std::uint8_t* green,
                         const std::uint8_t* blue, std::size_t n, std::uint8_t* out);
};

// The versions this CPU can run, fastest first; the functions above use the
// first. The last is the plain loops, which every CPU runs.
std::span<const pixel_loop_version> pixel_loop_versions();
