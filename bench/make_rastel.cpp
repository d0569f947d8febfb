// Writes benchmark inputs: a rastelimage file of a given size with a
// deterministic pattern, or the BMP file its conversion must give, computed
// here pixel by pixel without the converter's code.
//
//   make_rastel rastel WIDTH HEIGHT FILE
//   make_rastel bmp WIDTH HEIGHT FILE
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Varies along rows, columns and planes, so that a swapped plane, a shifted
// row or a missing padding byte changes the output.
void pattern(std::uint32_t x, std::uint32_t y, std::uint8_t rgb[3]) {
  rgb[0] = static_cast<std::uint8_t>(x * 3 + y * 7);
  rgb[1] = static_cast<std::uint8_t>((x ^ y) + (x >> 8));
  rgb[2] = static_cast<std::uint8_t>(x * y + 11);
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
}

bool write_all(std::FILE* f, const std::vector<std::uint8_t>& data) {
  return std::fwrite(data.data(), 1, data.size(), f) == data.size();
}

bool write_image(std::FILE* f, bool bmp, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t padding = bmp ? width % 4 : 0;
  std::vector<std::uint8_t> header;
  if (bmp) {
    header = {'B', 'M'};
    put_le(header, (3ull * width + padding) * height + 54, 4);
    put_le(header, 0, 4);
    put_le(header, 54, 4);
    put_le(header, 40, 4);
    put_le(header, width, 4);
    put_le(header, height, 4);
    put_le(header, 1, 2);
    put_le(header, 24, 2);
    header.resize(54, 0);
  } else {
    header = {'R', '2', '4'};
    put_le(header, width, 4);
    put_le(header, height, 4);
  }
  if (!write_all(f, header)) {
    return false;
  }
  std::vector<std::uint8_t> row(3 * std::size_t{width} + padding, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t rgb[3];
      pattern(x, y, rgb);
      for (int c = 0; c < 3; ++c) {
        row[3 * std::size_t{x} + c] = rgb[bmp ? 2 - c : c];  // BMP stores blue first
      }
    }
    if (!write_all(f, row)) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::strcmp(argv[1], "rastel") != 0 && std::strcmp(argv[1], "bmp") != 0)) {
    std::fputs("usage: make_rastel rastel|bmp WIDTH HEIGHT FILE\n", stderr);
    return 2;
  }
  const bool bmp = std::strcmp(argv[1], "bmp") == 0;
  const auto width = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const auto height = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  std::FILE* f = std::fopen(argv[4], "wb");
  if (f == nullptr || !write_image(f, bmp, width, height) || std::fclose(f) != 0) {
    std::perror(argv[4]);
    return 1;
  }
  return 0;
}
