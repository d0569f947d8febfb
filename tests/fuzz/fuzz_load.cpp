// The load, fed arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_support.hpp"
#include "rastel_io.hpp"

// Loads the input, then recomputes from its raw bytes what a successful load must hold; after a
// failed load, no pointer may be left set.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rastel_image image;
  const std::optional<rastel_status> loaded = load_input(data, size, image);
  if (!loaded) {
    return 0;
  }
  const rastel_status status = *loaded;
  if (status == rastel_status::ok) {
    FUZZ_CHECK(image.width >= 0 && image.height >= 0);
    // Reads bytes 3 to 10, so it relies on ok meaning that the whole 11-byte header was there.
    FUZZ_CHECK(image.width == static_cast<std::int32_t>(read_le32(data + 3)) &&
               image.height == static_cast<std::int32_t>(read_le32(data + 7)));
    const std::uint64_t pixels = std::uint64_t(image.width) * std::uint64_t(image.height);
    FUZZ_CHECK((pixels == 0) == (image.red == nullptr));
    // A 2 x 1 image needs 17 bytes: 16 count as truncated, 18 do not.
    FUZZ_CHECK(image.truncated == (size < 11 + 3 * pixels));
    // Every byte of every plane is the file's, or 255 past its end.
    const std::uint8_t* plane[] = {image.red, image.green, image.blue};
    for (std::uint64_t i = 0; i < pixels; ++i) {
      for (int c = 0; c < 3; ++c) {
        // The file interleaves the colours that memory keeps apart: green of pixel 1 is byte 11 +
        // 3 + 1 = 15.
        const std::uint64_t at = 11 + 3 * i + c;
        FUZZ_CHECK(plane[c][i] == (at < size ? data[at] : 255));
      }
    }
  } else {
    FUZZ_CHECK(image.block == nullptr && image.red == nullptr && image.green == nullptr &&
               image.blue == nullptr);
  }
  rastel_image_free(image);
  return 0;
}
