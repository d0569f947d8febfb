// Helpers shared by the tests: byte strings and a straightforward reference
// encoder, written independently of the fast paths under test.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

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

// Three planes of width * height bytes with a pattern that tells the planes,
// rows and columns apart.
struct planes {
  std::vector<std::uint8_t> red, green, blue;
};

inline planes pattern_planes(std::uint64_t width, std::uint64_t height) {
  planes p;
  for (std::uint64_t i = 0; i < width * height; ++i) {
    p.red.push_back(static_cast<std::uint8_t>(i * 7 + 1));
    p.green.push_back(static_cast<std::uint8_t>(i * 13 + 2));
    p.blue.push_back(static_cast<std::uint8_t>(i * 29 + 3));
  }
  return p;
}

// A rastelimage file holding the planes.
inline std::string rastel_file(std::int32_t width, std::int32_t height, const planes& p) {
  std::string s =
      "R24" + le32(static_cast<std::uint32_t>(width)) + le32(static_cast<std::uint32_t>(height));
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
  std::size_t i = 0;
  for (std::uint64_t y = 0; y < rows; ++y) {
    for (std::uint32_t x = 0; x < width; ++x, ++i) {
      s += static_cast<char>(p.blue[i]);
      s += static_cast<char>(p.green[i]);
      s += static_cast<char>(p.red[i]);
    }
    s += std::string(padding, '\0');
  }
  return s;
}
