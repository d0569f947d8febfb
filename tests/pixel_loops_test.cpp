#include "pixel_loops.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Short runs, runs around the vectorised loops' steps of 16 and 32 pixels,
// and longer runs with a tail.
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

}  // namespace
