// Shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "rastel_io.hpp"
#include "test_support.hpp"

// Stops the run; libFuzzer keeps the input that got here.
#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) {       \
      std::abort();           \
    }                         \
  } while (false)

inline std::uint32_t read_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// True for a rastelimage header whose planes would exceed 384 KiB, more
// than the longest input scripts/fuzz.sh lets libFuzzer make can fill (a
// 300 x 300 image takes 270011 bytes): such inputs are skipped so that each
// run stays small and fast. Negative sizes still run, since they must be
// refused before anything is allocated.
inline bool claims_large_image(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t max_pixels = std::uint64_t{1} << 17;
  if (size < 11) {
    return false;
  }
  const auto width = static_cast<std::int32_t>(read_le32(data + 3));
  const auto height = static_cast<std::int32_t>(read_le32(data + 7));
  return width >= 0 && height >= 0 && std::uint64_t(width) * std::uint64_t(height) > max_pixels;
}

// Loads the input as a rastelimage file, header then pixels; nothing for an
// input skipped above.
inline std::optional<rastel_status> load_input(const std::uint8_t* data, std::size_t size,
                                               rastel_image& image) {
  if (claims_large_image(data, size)) {
    return std::nullopt;
  }
  rastel_source in = rastel_memory_source(data, size);
  return load_rastel(in, image);
}
