// A whole conversion in memory: the load, then the writer, whose file must be
// the reference encoder's for the loaded planes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bmp_io.hpp"
#include "fuzz_support.hpp"
#include "rastel_io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rastel_image image;
  if (load_input(data, size, image) != rastel_status::ok) {
    return 0;
  }
  const auto width = static_cast<std::uint32_t>(image.width);
  const std::string file = sink_bytes([&](byte_sink& out) {
    bmp_24_stream_write(out, width, image.height, image.red, image.green, image.blue);
  });
  const std::size_t n = std::size_t{width} * static_cast<std::size_t>(image.height);
  const planes loaded = {
      {image.red, image.red + n}, {image.green, image.green + n}, {image.blue, image.blue + n}};
  FUZZ_CHECK(file == reference_bmp(width, image.height, loaded));
  rastel_image_free(image);
  return 0;
}
