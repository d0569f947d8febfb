// The BMP writer. Input: width (2 bytes, little-endian, below 300), height
// (2 bytes, signed, between -299 and 299), the byte-order flag (1 byte), then
// the red, green and blue planes; rows that the data cannot fill are dropped.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bmp_io.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) {
    return 0;
  }
  const std::uint32_t width = (data[0] | data[1] << 8) % 300;
  const auto signed_height = static_cast<std::int16_t>(data[2] | data[3] << 8);
  const bool little_endian = data[4] & 1;
  const std::uint8_t* pixels = data + 5;
  const std::size_t plane_bytes = size - 5;

  std::int64_t rows = (signed_height < 0 ? -signed_height : signed_height) % 300;
  if (width > 0 && std::uint64_t(rows) * width * 3 > plane_bytes) {
    rows = static_cast<std::int64_t>(plane_bytes / (3 * width));
  }
  const auto height = static_cast<std::int32_t>(signed_height < 0 ? -rows : rows);
  const std::size_t n = width * static_cast<std::size_t>(rows);

  bmp_byte_swap_set(little_endian);
  const std::string file = sink_bytes([&](byte_sink& out) {
    bmp_24_stream_write(out, width, height, pixels, pixels + n, pixels + 2 * n);
  });
  bmp_byte_swap_set(true);

  // Big-endian files differ from the reference only in their header fields.
  const planes given = {
      {pixels, pixels + n}, {pixels + n, pixels + 2 * n}, {pixels + 2 * n, pixels + 3 * n}};
  const std::string want = reference_bmp(width, height, given);
  FUZZ_CHECK(file.size() == want.size() && file.size() == bmp_24_file_size(width, height));
  FUZZ_CHECK(file.compare(0, 2, "BM") == 0 && file.compare(54, file.npos, want, 54) == 0);
  if (little_endian) {
    FUZZ_CHECK(file == want);
  } else {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
    const std::uint32_t filesize = std::uint32_t{bytes[2]} << 24 | std::uint32_t{bytes[3]} << 16 |
                                   std::uint32_t{bytes[4]} << 8 | bytes[5];
    FUZZ_CHECK(filesize == file.size());
  }
  return 0;
}
