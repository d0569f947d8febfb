// Shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "bmp_io.hpp"
#include "rastel_io.hpp"

// Stops the run; libFuzzer keeps the input that got here.
#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) {       \
      std::abort();           \
    }                         \
  } while (false)

// A stream that accepts and forgets everything (for the progress line).
class null_buffer : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

inline std::uint32_t read_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// True for a rastelimage header whose size would be accepted and whose planes
// exceed a few megabytes: such inputs are skipped so that each run stays
// small and fast. Sizes that are rejected still run, since they must be
// refused before anything is allocated.
inline bool claims_large_image(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t max_pixels = std::uint64_t{1} << 16;
  if (size < 11) {
    return false;
  }
  const auto width = static_cast<std::int32_t>(read_le32(data + 3));
  const auto height = static_cast<std::int32_t>(read_le32(data + 7));
  if (width < 0 || height < 0) {
    return false;
  }
  const bool fits_bmp = bmp_24_file_size(static_cast<std::uint32_t>(width), height) <=
                        std::numeric_limits<std::uint32_t>::max();
  return fits_bmp && std::uint64_t(width) * std::uint64_t(height) > max_pixels;
}

// Loads the input as a rastelimage file; nothing for an input skipped above.
inline std::optional<rastel_status> load_input(const std::uint8_t* data, std::size_t size,
                                               rastel_image& image) {
  if (claims_large_image(data, size)) {
    return std::nullopt;
  }
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  null_buffer discard;
  std::ostream progress(&discard);
  return rastel_load(in, progress, image);
}
