#include "bmp_io.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "scratch_dir.hpp"
#include "test_support.hpp"

namespace {

// Every test starts and ends with the default byte order.
class BmpIo : public ::testing::Test {
 protected:
  void SetUp() override { bmp_byte_swap_set(true); }
  void TearDown() override { bmp_byte_swap_set(true); }
};

std::string write_bmp(std::uint32_t width, std::int32_t height, const planes& p) {
  return sink_bytes([&](byte_sink& out) {
    bmp_24_stream_write(out, width, height, p.red.data(), p.green.data(), p.blue.data());
  });
}

TEST_F(BmpIo, IntegerWritersInBothByteOrders) {
  struct integer_case {
    void (*write)(byte_sink&);
    std::string little, big;
  };
  const integer_case cases[] = {
      {[](byte_sink& o) { u_short_int_write(0x1234, o); }, bytes({0x34, 0x12}),
       bytes({0x12, 0x34})},
      {[](byte_sink& o) { u_long_int_write(0x12345678, o); }, bytes({0x78, 0x56, 0x34, 0x12}),
       bytes({0x12, 0x34, 0x56, 0x78})},
      {[](byte_sink& o) { long_int_write(-1, o); }, bytes({0xFF, 0xFF, 0xFF, 0xFF}),
       bytes({0xFF, 0xFF, 0xFF, 0xFF})},
      {[](byte_sink& o) { long_int_write(-2, o); }, bytes({0xFE, 0xFF, 0xFF, 0xFF}),
       bytes({0xFF, 0xFF, 0xFF, 0xFE})},
      {[](byte_sink& o) { long_int_write(std::numeric_limits<std::int32_t>::min(), o); },
       bytes({0, 0, 0, 0x80}), bytes({0x80, 0, 0, 0})},
  };
  for (const integer_case& c : cases) {
    for (bool swap : {true, false}) {
      bmp_byte_swap_set(swap);
      EXPECT_EQ(sink_bytes(c.write), swap ? c.little : c.big);
    }
  }
}

// One pixel (red 1, green 2, blue 3) under both byte orders: the integers
// change, the leading "BM" and the pixel bytes do not.
TEST_F(BmpIo, OnePixelFileIsExactInBothByteOrders) {
  const std::string little = bytes({0x42, 0x4D, 0x3A, 0, 0, 0, 0, 0, 0, 0, 0x36, 0, 0, 0,  //
                                    0x28, 0,    0,    0, 1, 0, 0, 0, 1, 0, 0,    0, 1, 0, 0x18, 0});
  const std::string big = bytes({0x42, 0x4D, 0, 0,    0, 0x3A, 0, 0, 0, 0, 0, 0, 0, 0x36,  //
                                 0,    0,    0, 0x28, 0, 0,    0, 1, 0, 0, 0, 1, 0, 1,    0, 0x18});
  for (bool swap : {true, false}) {
    bmp_byte_swap_set(swap);
    EXPECT_EQ(write_bmp(1, 1, planes{{1}, {2}, {3}}),
              (swap ? little : big) + std::string(24, '\0') + bytes({3, 2, 1, 0}))
        << swap;
  }
}

TEST_F(BmpIo, RowsArePaddedToFourBytes) {
  const std::uint32_t expected_padding[] = {0, 1, 2, 3, 0, 1};
  for (std::uint32_t width = 1; width <= 5; ++width) {
    const planes p = pattern_planes(width, 3);
    const std::string file = write_bmp(width, 3, p);
    EXPECT_EQ(file, reference_bmp(width, 3, p)) << "width " << width;
    EXPECT_EQ(file.size(), 54 + 3 * (3 * width + expected_padding[width])) << "width " << width;
  }
}

// Around the vector widths of the interleaving loop, and rows that the
// write pieces end in: within a pixel at each of its bytes, in the padding,
// at the end of a row, part-way through a row several pieces long. Pieces
// end on multiples of the buffer in the file, so the first one ends
// bmp_write_buffer_bytes - 54 bytes into the rows.
TEST_F(BmpIo, FastPathsMatchTheReferenceAtTheirBoundaries) {
  std::vector<std::pair<std::uint32_t, std::int32_t>> sizes;
  for (std::uint32_t width = 1; width <= 67; ++width) {
    sizes.emplace_back(width, 2);
  }
  const auto first_piece_pixels = static_cast<std::uint32_t>((bmp_write_buffer_bytes - 54) / 3);
  for (std::uint32_t width = first_piece_pixels - 2; width <= first_piece_pixels + 3; ++width) {
    sizes.emplace_back(width, 3);
  }
  const auto buffer_pixels = static_cast<std::uint32_t>(bmp_write_buffer_bytes / 3);
  for (std::uint32_t width : {2 * buffer_pixels + 1, 3 * buffer_pixels + 2}) {
    sizes.emplace_back(width, 3);
  }
  sizes.emplace_back(1001, 300);
  sizes.emplace_back(3, 100000);
  for (auto [width, height] : sizes) {
    const planes p = pattern_planes(width, height);
    EXPECT_EQ(write_bmp(width, height, p), reference_bmp(width, height, p))
        << width << " x " << height;
  }
}

TEST_F(BmpIo, NegativeHeightStoresTheSameRowsAndTheSignedHeight) {
  const planes p = pattern_planes(3, 2);
  const std::string down = write_bmp(3, -2, p);
  const std::string up = write_bmp(3, 2, p);
  EXPECT_EQ(down.substr(22, 4), le32(static_cast<std::uint32_t>(-2)));
  EXPECT_EQ(down.substr(54), up.substr(54));
  EXPECT_EQ(write_bmp(1, -1, planes{{1}, {2}, {3}}).substr(22, 4), bytes({0xFF, 0xFF, 0xFF, 0xFF}));
}

// Negative heights, which only the writer sees, the most negative included:
// FILESIZE and HEIGHT must be exact. (Empty images from files: cli_test.)
TEST_F(BmpIo, EmptyImagesWithNegativeHeightsAreHeadersOnly) {
  for (std::int32_t height : {-3, std::numeric_limits<std::int32_t>::min()}) {
    const std::string file = write_bmp(0, height, planes{});
    EXPECT_EQ(file.size(), 54u) << height;
    EXPECT_EQ(file.substr(2, 4), le32(54)) << height;
    EXPECT_EQ(file.substr(22, 4), le32(static_cast<std::uint32_t>(height))) << height;
  }
}

TEST_F(BmpIo, FileSizeUses64BitArithmetic) {
  constexpr std::int32_t most_negative = std::numeric_limits<std::int32_t>::min();
  EXPECT_EQ(bmp_24_file_size(1, most_negative), 4ull * 2147483648ull + 54);
  EXPECT_EQ(bmp_24_file_size(512, 256), 3ull * 512 * 256 + 54);
  EXPECT_EQ(bmp_24_file_size(0xFFFFFFFF, most_negative), std::numeric_limits<std::uint64_t>::max());
}

using BmpIoFile = ScratchDir;

TEST_F(BmpIoFile, ReplacesAnExistingFileAndReportsAFailedOpen) {
  const fs::path out = path("replace.bmp");
  write_file(out, std::string(1000, 'x'));
  const planes p{{1}, {2}, {3}};
  EXPECT_FALSE(
      bmp_24_write(out.string().c_str(), 1, 1, p.red.data(), p.green.data(), p.blue.data()));
  EXPECT_EQ(read_file(out), write_bmp(1, 1, p));

  ::testing::internal::CaptureStdout();
  const bool failed = bmp_24_write(path("missing/x.bmp").string().c_str(), 1, 1, p.red.data(),
                                   p.green.data(), p.blue.data());
  EXPECT_TRUE(failed);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\nBMP_24_WRITE - Fatal error!\n  Could not open the output file.\n");
}

}  // namespace
