// Writes benchmark inputs: a rastelimage file of a given size holding the
// tests' pattern, or the BMP file its conversion must give, computed by the
// tests' reference encoder without the converter's code.
//
//   make_rastel rastel WIDTH HEIGHT FILE
//   make_rastel bmp WIDTH HEIGHT FILE
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "test_support.hpp"

int main(int argc, char** argv) {
  if (argc != 5 || (std::strcmp(argv[1], "rastel") != 0 && std::strcmp(argv[1], "bmp") != 0)) {
    std::fputs("usage: make_rastel rastel|bmp WIDTH HEIGHT FILE\n", stderr);
    return 2;
  }
  const bool bmp = std::strcmp(argv[1], "bmp") == 0;
  const auto width = static_cast<std::int32_t>(std::strtol(argv[2], nullptr, 10));
  const auto height = static_cast<std::int32_t>(std::strtol(argv[3], nullptr, 10));
  const planes p = pattern_planes(width, height);
  const std::string file = bmp ? reference_bmp(width, height, p) : rastel_file(width, height, p);
  std::FILE* f = std::fopen(argv[4], "wb");
  if (f == nullptr || std::fwrite(file.data(), 1, file.size(), f) != file.size() ||
      std::fclose(f) != 0) {
    std::perror(argv[4]);
    return 1;
  }
  return 0;
}
