// The load, fed arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_support.hpp"
#include "rastel_io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rastel_image image;
  const std::optional<rastel_status> loaded = load_input(data, size, image);
  if (!loaded) {
    return 0;
  }
  const rastel_status status = *loaded;
  if (status == rastel_status::ok) {
    FUZZ_CHECK(image.width >= 0 && image.height >= 0);
    const std::uint64_t pixels = std::uint64_t(image.width) * std::uint64_t(image.height);
    FUZZ_CHECK((pixels == 0) == (image.red == nullptr));
    FUZZ_CHECK(image.truncated == (size < 11 + 3 * pixels));
    if (pixels > 0) {
      // The last byte of each plane is the file's, or 255 past its end.
      const std::uint64_t last = 11 + 3 * (pixels - 1);
      const std::uint8_t* plane[] = {image.red, image.green, image.blue};
      for (int c = 0; c < 3; ++c) {
        const std::uint8_t want = last + c < size ? data[last + c] : 255;
        FUZZ_CHECK(plane[c][pixels - 1] == want);
      }
    }
  } else {
    FUZZ_CHECK(image.block == nullptr && image.red == nullptr && image.green == nullptr &&
               image.blue == nullptr);
  }
  rastel_image_free(image);
  return 0;
}
