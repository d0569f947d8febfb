#include "pixel_loops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cpu_features.hpp"

namespace {

// Short runs, runs around the vectorised loops' steps of 16, 32 and 64
// pixels, and longer runs with a tail.
const std::size_t lengths[] = {0,  1,  2,  3,  4,  5,  7,  8,  10, 11,  15,  16,  17,   21,  22,
                               31, 32, 33, 63, 64, 65, 95, 96, 97, 127, 128, 129, 1000, 4099};

std::uint8_t byte_at(std::size_t i) {
  return static_cast<std::uint8_t>(i * 7 + (i >> 8) + 3);
}

TEST(PixelLoops, TheLastVersionIsThePlainLoops) {
  const auto versions = pixel_loop_versions();
  ASSERT_FALSE(versions.empty());
  EXPECT_STREQ(versions.back().name, "plain");
}

// Every version this CPU runs, the plain loops included, on the same inputs,
// read and written one byte off alignment as a row inside a chunk may be.
TEST(PixelLoops, EveryVersionSplitsAndInterleavesExactly) {
  for (const pixel_loop_version& version : pixel_loop_versions()) {
    SCOPED_TRACE(version.name);
    for (std::size_t n : lengths) {
      std::vector<std::uint8_t> rgb(3 * n + 1);
      for (std::size_t i = 0; i < rgb.size(); ++i) {
        rgb[i] = byte_at(i);
      }
      // One guard byte after each plane and after the row shows an overrun.
      std::vector<std::uint8_t> red(n + 2, 0xEE), green(n + 2, 0xEE), blue(n + 2, 0xEE);
      version.split_rgb(rgb.data() + 1, n, red.data() + 1, green.data() + 1, blue.data() + 1);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(red[i + 1], rgb[1 + 3 * i]) << "n " << n << ", pixel " << i;
        ASSERT_EQ(green[i + 1], rgb[2 + 3 * i]) << "n " << n << ", pixel " << i;
        ASSERT_EQ(blue[i + 1], rgb[3 + 3 * i]) << "n " << n << ", pixel " << i;
      }
      for (const auto* plane : {&red, &green, &blue}) {
        ASSERT_EQ((*plane)[0], 0xEE) << "n " << n;
        ASSERT_EQ((*plane)[n + 1], 0xEE) << "n " << n;
      }

      std::vector<std::uint8_t> bgr(3 * n + 2, 0xEE);
      version.interleave_bgr(red.data() + 1, green.data() + 1, blue.data() + 1, n, bgr.data() + 1);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(bgr[1 + 3 * i], blue[i + 1]) << "n " << n << ", pixel " << i;
        ASSERT_EQ(bgr[2 + 3 * i], green[i + 1]) << "n " << n << ", pixel " << i;
        ASSERT_EQ(bgr[3 + 3 * i], red[i + 1]) << "n " << n << ", pixel " << i;
      }
      ASSERT_EQ(bgr[0], 0xEE) << "n " << n;
      ASSERT_EQ(bgr[3 * n + 1], 0xEE) << "n " << n;
    }
  }
}

#if defined(__x86_64__)
// The program's own check of the processor finds what libgcc's probe finds.
TEST(PixelLoops, TheProcessorCheckAgreesWithTheCompilersProbe) {
  __builtin_cpu_init();
  const cpu_vector_features found = cpu_vector_features_find();
  EXPECT_EQ(found.ssse3, __builtin_cpu_supports("ssse3") != 0);
  EXPECT_EQ(found.avx2, __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(found.avx512bw,
            __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0);
  EXPECT_EQ(found.avx512vbmi, found.avx512bw && __builtin_cpu_supports("avx512vbmi") != 0);
}
#endif

// Where each plane starts past a 64-byte cache line. The streaming split
// streams whole lines only where the three planes share one such offset.
struct plane_skews {
  std::size_t red, green, blue;
};
const plane_skews skews[] = {{0, 0, 0}, {1, 1, 1}, {16, 16, 16}, {63, 63, 63}, {0, 1, 2}};
// Runs around one and several cache lines, with a start and an end that are
// not whole lines.
const std::size_t line_lengths[] = {0,   1,   62,  63,  64,  65,  127, 128,
                                    129, 191, 192, 193, 255, 257, 4099};

// Both splits of every version against the pixels themselves, into planes
// laid in one block as the planes of an image are; bytes around each plane
// must stay as they were.
TEST(PixelLoops, EverySplitFillsPlanesAtAnyAlignment) {
  constexpr std::uint8_t guard = 0xEE;
  for (const pixel_loop_version& version : pixel_loop_versions()) {
    for (auto split : {version.split_rgb, version.split_rgb_streaming}) {
      SCOPED_TRACE(std::string(version.name) + (split == version.split_rgb ? "" : ", streaming"));
      for (const plane_skews& skew : skews) {
        for (std::size_t n : line_lengths) {
          std::vector<std::uint8_t> rgb(3 * n);
          for (std::size_t i = 0; i < rgb.size(); ++i) {
            rgb[i] = byte_at(i);
          }
          const std::size_t stride = (n + 64 + 63) / 64 * 64;
          std::vector<std::uint8_t> block(3 * stride + 64, guard);
          std::uint8_t* const base =
              block.data() + (64 - reinterpret_cast<std::uintptr_t>(block.data()) % 64) % 64;
          std::uint8_t* const planes[3] = {base + skew.red, base + stride + skew.green,
                                           base + 2 * stride + skew.blue};
          split(rgb.data(), n, planes[0], planes[1], planes[2]);
          for (std::size_t c = 0; c < 3; ++c) {
            for (std::size_t i = 0; i < n; ++i) {
              ASSERT_EQ(planes[c][i], rgb[3 * i + c])
                  << "n " << n << ", plane " << c << ", pixel " << i << ", skew " << skew.red;
            }
          }
          const auto untouched = std::count(block.begin(), block.end(), guard);
          ASSERT_EQ(untouched, static_cast<std::ptrdiff_t>(block.size() - 3 * n) +
                                   std::count(rgb.begin(), rgb.end(), guard))
              << "n " << n << ", skew " << skew.red;
        }
      }
    }
  }
}

}  // namespace
