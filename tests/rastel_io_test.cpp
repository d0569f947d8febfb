#include "rastel_io.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_support.hpp"

namespace {

struct loaded {
  rastel_status status;
  rastel_image image;
};

// The header, then the pixels, as the program reads them.
rastel_status load_from(rastel_source& in, rastel_image& image) {
  rastel_header header;
  const rastel_status status = rastel_read_header(in, header);
  return status != rastel_status::ok ? status : rastel_read_pixels(in, header, image);
}

loaded load(const std::string& file) {
  rastel_source in = rastel_memory_source(file.data(), file.size());
  loaded result;
  result.status = load_from(in, result.image);
  return result;
}

std::vector<std::uint8_t> plane_bytes(const plane_ptr& plane, std::size_t n) {
  return std::vector<std::uint8_t>(plane.get(), plane.get() + n);
}

void expect_planes(const rastel_image& image, const planes& p) {
  const std::size_t n = p.red.size();
  EXPECT_EQ(plane_bytes(image.red, n), p.red);
  EXPECT_EQ(plane_bytes(image.green, n), p.green);
  EXPECT_EQ(plane_bytes(image.blue, n), p.blue);
}

// The planes a load must give when only the first `kept` pixel bytes exist.
planes cut(planes p, std::size_t kept) {
  for (std::size_t byte = kept; byte < 3 * p.red.size(); ++byte) {
    std::vector<std::uint8_t>* plane[] = {&p.red, &p.green, &p.blue};
    (*plane[byte % 3])[byte / 3] = 255;
  }
  return p;
}

std::string header(std::int32_t width, std::int32_t height) {
  return "R24" + le32(static_cast<std::uint32_t>(width)) + le32(static_cast<std::uint32_t>(height));
}

TEST(RastelLoad, RejectsBadHeaders) {
  struct bad_header {
    std::string file;
    rastel_status status;
  };
  const bad_header cases[] = {
      {"", rastel_status::not_rastel},
      {"R", rastel_status::unsupported_depth},
      {"r24" + le32(1) + le32(1), rastel_status::not_rastel},
      {"R16" + le32(1) + le32(1), rastel_status::unsupported_depth},
      {"R42" + le32(1) + le32(1), rastel_status::unsupported_depth},
      {"R2", rastel_status::unsupported_depth},
      {"R24", rastel_status::short_header},
      {"R24" + le32(1), rastel_status::short_header},
      {header(1, 1).substr(0, 10), rastel_status::short_header},
      {header(-1, 1), rastel_status::invalid_size},
      {header(1, -2147483647 - 1), rastel_status::invalid_size},
  };
  for (const bad_header& c : cases) {
    const loaded result = load(c.file);
    EXPECT_EQ(result.status, c.status) << testing::PrintToString(c.file);
    EXPECT_FALSE(result.image.red);
  }
}

TEST(RastelLoad, HeaderGivesTheSignedSize) {
  rastel_header header;
  const std::string file = "R24" + le32(0xFFFFFFFF) + le32(0x80000000);
  rastel_source in = rastel_memory_source(file.data(), file.size());
  ASSERT_EQ(rastel_read_header(in, header), rastel_status::ok);
  EXPECT_EQ(header.width, -1);
  EXPECT_EQ(header.height, -2147483647 - 1);
}

TEST(RastelLoad, TwoByOneExample) {
  const std::string file = bytes({0x52, 0x32, 0x34, 2, 0, 0, 0, 1, 0, 0, 0,  //
                                  0x0A, 0x14, 0x1E, 0x28, 0x32, 0x3C});
  const loaded result = load(file);
  ASSERT_EQ(result.status, rastel_status::ok);
  EXPECT_EQ(result.image.width, 2);
  EXPECT_EQ(result.image.height, 1);
  EXPECT_FALSE(result.image.truncated);
  expect_planes(result.image, planes{{10, 40}, {20, 50}, {30, 60}});
}

TEST(RastelLoad, TrailingBytesAreIgnored) {
  const planes p = pattern_planes(5, 3);
  const loaded result = load(rastel_file(5, 3, p) + "trailing garbage");
  ASSERT_EQ(result.status, rastel_status::ok);
  EXPECT_FALSE(result.image.truncated);
  expect_planes(result.image, p);
}

TEST(RastelLoad, EmptyImagesLoadWithoutPlanes) {
  for (auto [width, height] : {std::pair{0, 7}, std::pair{7, 0}, std::pair{0, 2147483647}}) {
    const loaded result = load(header(width, height));
    EXPECT_EQ(result.status, rastel_status::ok);
    EXPECT_FALSE(result.image.truncated);
    EXPECT_FALSE(result.image.red);
  }
}

// The pixel data is read in chunks of 32768 pixels and split several pixels
// at a time: sizes and cuts around both must load exactly.
TEST(RastelLoad, ChunkAndVectorBoundaries) {
  std::vector<std::pair<std::int32_t, std::int32_t>> sizes;
  for (std::int32_t width = 1; width <= 67; ++width) {
    sizes.emplace_back(width, 1);
  }
  for (std::int32_t width : {32767, 32768, 32769, 65537}) {
    sizes.emplace_back(width, 1);
  }
  sizes.emplace_back(181, 181);  // 32761 pixels
  sizes.emplace_back(128, 257);  // 32896 pixels
  for (auto [width, height] : sizes) {
    const planes p = pattern_planes(width, height);
    const loaded result = load(rastel_file(width, height, p));
    ASSERT_EQ(result.status, rastel_status::ok);
    EXPECT_FALSE(result.image.truncated);
    expect_planes(result.image, p);
  }
}

// Cuts inside a pixel, at a pixel boundary, with no pixel data at all, and
// around the chunk and vector boundaries of a longer image.
TEST(RastelLoad, MissingPixelBytesReadAs255) {
  struct truncation {
    std::int32_t width, height;
    std::size_t kept;  // pixel bytes present
  };
  std::vector<truncation> cases = {{4, 2, 0}, {4, 2, 3}, {4, 2, 13}, {4, 2, 23}};
  for (std::size_t kept :
       {1, 47, 49, 95, 97, 3 * 32768 - 1, 3 * 32768, 3 * 32768 + 1, 3 * 65536 + 2, 3 * 69999 + 2}) {
    cases.push_back({70000, 1, kept});
  }
  for (const truncation& c : cases) {
    const planes full = pattern_planes(c.width, c.height);
    const loaded result = load(rastel_file(c.width, c.height, full).substr(0, 11 + c.kept));
    ASSERT_EQ(result.status, rastel_status::ok);
    EXPECT_TRUE(result.image.truncated) << c.kept;
    expect_planes(result.image, cut(full, c.kept));
  }
}

// A source that hands out the file `step` bytes at a time, as a pipe may,
// and fails on its n-th read as a disk would.
rastel_source failing_source(const std::string& file, std::size_t step, int failing_read) {
  rastel_source memory = rastel_memory_source(file.data(), file.size());
  return {[memory, step, failing_read, reads = 0](void* to, std::size_t n) mutable {
    return ++reads == failing_read ? -1 : memory.read(to, std::min(n, step));
  }};
}

TEST(RastelLoad, ShortReadsAreNotTheEnd) {
  const planes p = pattern_planes(300, 300);  // several read chunks
  const std::string file = rastel_file(300, 300, p);
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    rastel_source in = failing_source(file, step, 0);
    rastel_image image;
    ASSERT_EQ(load_from(in, image), rastel_status::ok) << step;
    EXPECT_FALSE(image.truncated) << step;
    expect_planes(image, p);
  }
}

// A failing read anywhere fails the load; it never passes as the end of a
// truncated file. 200 x 200 pixels take two chunks. Read by 4 bytes, the
// header takes reads 1 to 4 (letter, depth, two for the size) and the first
// chunk reads 5 to 24580; read by 1 MiB, the header takes 3 reads and each
// chunk one.
TEST(RastelLoad, ReadErrorsFailTheLoad) {
  const std::string file = rastel_file(200, 200, pattern_planes(200, 200));
  const std::pair<std::size_t, int> cases[] = {{4, 1},       {4, 2},      {4, 3},     {4, 4},
                                               {4, 5},       {4, 24580},  {4, 24581}, {4, 29000},
                                               {1 << 20, 4}, {1 << 20, 5}};
  for (auto [step, failing_read] : cases) {
    rastel_source in = failing_source(file, step, failing_read);
    rastel_image image;
    EXPECT_EQ(load_from(in, image), rastel_status::read_failed) << step << " " << failing_read;
    EXPECT_FALSE(image.red) << step << " " << failing_read;
  }
}

TEST(RastelTestImage, HasItsKnownHeaderAndPixels) {
  std::ostringstream out;
  rastel_write_test_image(out);
  const std::string file = out.str();
  ASSERT_EQ(file.size(), 11u + 3 * 512 * 256);
  EXPECT_EQ(file.substr(0, 11), bytes({0x52, 0x32, 0x34, 0, 2, 0, 0, 0, 1, 0, 0}));

  const loaded result = load(file);
  ASSERT_EQ(result.status, rastel_status::ok);
  EXPECT_EQ(result.image.width, 512);
  EXPECT_EQ(result.image.height, 256);
  for (std::size_t y = 0; y < 256; ++y) {
    for (std::size_t x = 0; x < 512; ++x) {
      const std::size_t i = y * 512 + x;
      ASSERT_EQ(result.image.red[i], y);
      ASSERT_EQ(result.image.green[i], x % 256);
      ASSERT_EQ(result.image.blue[i], 0);
    }
  }
}

}  // namespace
