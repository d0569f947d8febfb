// A whole conversion in memory: the load, the writer, and a small BMP reader
// that checks that the file decodes back to the planes.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "bmp_io.hpp"
#include "fuzz_support.hpp"
#include "rastel_io.hpp"

namespace {

void check_decodes_to(const std::string& file, const rastel_image& image) {
  const auto* bmp = reinterpret_cast<const std::uint8_t*>(file.data());
  const auto width = static_cast<std::uint32_t>(image.width);
  const auto rows = static_cast<std::uint64_t>(image.height);
  const std::uint64_t stride = 3 * std::uint64_t{width} + width % 4;
  FUZZ_CHECK(file.size() == 54 + stride * rows);
  FUZZ_CHECK(file.compare(0, 2, "BM") == 0);
  FUZZ_CHECK(read_le32(bmp + 2) == file.size());
  FUZZ_CHECK(read_le32(bmp + 10) == 54 && read_le32(bmp + 14) == 40);
  FUZZ_CHECK(read_le32(bmp + 18) == width && read_le32(bmp + 22) == rows);
  FUZZ_CHECK(bmp[28] == 24 && read_le32(bmp + 30) == 0);
  if (width == 0) {
    return;  // rows without pixels hold no bytes, however many there are
  }
  for (std::uint64_t y = 0; y < rows; ++y) {
    const std::uint8_t* row = bmp + 54 + y * stride;
    for (std::uint64_t x = 0; x < width; ++x) {
      const std::uint64_t i = y * width + x;
      FUZZ_CHECK(row[3 * x] == image.blue[i]);
      FUZZ_CHECK(row[3 * x + 1] == image.green[i]);
      FUZZ_CHECK(row[3 * x + 2] == image.red[i]);
    }
    for (std::uint64_t p = 3 * std::uint64_t{width}; p < stride; ++p) {
      FUZZ_CHECK(row[p] == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rastel_image image;
  if (load_input(data, size, image) != rastel_status::ok) {
    return 0;
  }
  std::ostringstream out;
  bmp_24_stream_write(out, static_cast<std::uint32_t>(image.width), image.height, image.red,
                      image.green, image.blue);
  check_decodes_to(out.str(), image);
  rastel_image_free(image);
  return 0;
}
