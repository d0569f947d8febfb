// Image data shared by the tests, the benchmarks and the fuzzers: a pattern,
// the rastelimage file and the BMP file that hold it, written here one byte at
// a time independently of the fast paths under test, and the load as the
// program runs it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "byte_sink.hpp"
#include "rastel_io.hpp"

inline std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) {
    s.push_back(static_cast<char>(v));
  }
  return s;
}

inline std::string le32(std::uint32_t v) {
  return bytes({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24)});
}

// Three planes of width * height bytes.
struct planes {
  std::vector<std::uint8_t> red, green, blue;
};

// Varies along rows, columns and planes, at any width, so that a swapped
// plane, a shifted row or a missing padding byte changes the output.
inline planes pattern_planes(std::uint64_t width, std::uint64_t height) {
  planes p;
  for (std::vector<std::uint8_t>* plane : {&p.red, &p.green, &p.blue}) {
    plane->reserve(width * height);
  }
  for (std::uint64_t y = 0; y < height; ++y) {
    for (std::uint64_t x = 0; x < width; ++x) {
      p.red.push_back(static_cast<std::uint8_t>(x * 3 + y * 7 + 1));
      p.green.push_back(static_cast<std::uint8_t>((x ^ y) + (x >> 8) + 2));
      p.blue.push_back(static_cast<std::uint8_t>(x * y + 11));
    }
  }
  return p;
}

// The 11-byte rastelimage header.
inline std::string rastel_head(std::int32_t width, std::int32_t height) {
  return "R24" + le32(static_cast<std::uint32_t>(width)) + le32(static_cast<std::uint32_t>(height));
}

// The planes of the program's 512 x 256 test image, written independently.
inline planes test_image_planes() {
  planes p;
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 512; ++x) {
      p.red.push_back(static_cast<std::uint8_t>(y));
      p.green.push_back(static_cast<std::uint8_t>(x % 256));
      p.blue.push_back(0);
    }
  }
  return p;
}

// A rastelimage file holding the planes.
inline std::string rastel_file(std::int32_t width, std::int32_t height, const planes& p) {
  std::string s = rastel_head(width, height);
  s.reserve(s.size() + 3 * p.red.size());
  for (std::size_t i = 0; i < p.red.size(); ++i) {
    s += static_cast<char>(p.red[i]);
    s += static_cast<char>(p.green[i]);
    s += static_cast<char>(p.blue[i]);
  }
  return s;
}

// The little-endian BMP file of the planes, one byte at a time.
inline std::string reference_bmp(std::uint32_t width, std::int32_t height, const planes& p) {
  const std::uint64_t rows = height < 0 ? -std::int64_t{height} : height;
  const std::uint32_t padding = width % 4;
  const auto file_size = static_cast<std::uint32_t>((3ull * width + padding) * rows + 54);
  std::string s = "BM" + le32(file_size) + le32(0) + le32(54);
  s += le32(40) + le32(width) + le32(static_cast<std::uint32_t>(height));
  s += bytes({1, 0, 24, 0}) + std::string(24, '\0');
  s.reserve(54 + (3ull * width + padding) * rows);
  std::size_t i = 0;
  // Rows without pixels hold no bytes, however many there are.
  for (std::uint64_t y = 0; y < rows && width > 0; ++y) {
    for (std::uint32_t x = 0; x < width; ++x, ++i) {
      s += static_cast<char>(p.blue[i]);
      s += static_cast<char>(p.green[i]);
      s += static_cast<char>(p.red[i]);
    }
    s += std::string(padding, '\0');
  }
  return s;
}

// The header, then the pixels, as the program reads them.
inline rastel_status load_rastel(rastel_source& in, rastel_image& image) {
  rastel_header header;
  const rastel_status status = rastel_read_header(in, header);
  return status != rastel_status::ok ? status : rastel_read_pixels(in, header, image);
}

// The bytes that `write` gives a sink.
template <typename F>
std::string sink_bytes(F write) {
  std::string bytes;
  const auto sink = std::make_unique<byte_sink>();
  sink_attach(
      *sink,
      [](void* context, const std::uint8_t* data, std::size_t n) {
        static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(data), n);
        return true;
      },
      &bytes);
  write(*sink);
  sink_flush(*sink);
  return bytes;
}
