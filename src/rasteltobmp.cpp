// rasteltobmp: converts rastelimage files into 24-bit BMP files, and writes a
// 512 x 256 test image.
//
//   rasteltobmp o INPUT OUTPUT   convert INPUT into the BMP file OUTPUT
//   rasteltobmp maketest         write test.rastel in the current directory
//
// Exit status 0 on success and after the usage text, 1 on failure.

#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <new>
#include <string_view>

#include "bmp_io.hpp"
#include "rastel_io.hpp"

namespace {

// Standard output is flushed first so that, on a terminal, the progress line
// and the messages appear in the order they happen.
void error(const char* message) {
  std::cout.flush();
  std::cerr << message;
  std::cerr.flush();
}

int do_nothing(char**) {
  return 0;
}

int convert(char** argv) {
  rastel_image image;
  const rastel_status status = rastel_load_file(argv[2], std::cout, image);
  if (status != rastel_status::ok) {
    error(rastel_message(status));
    return 1;
  }
  if (image.truncated) {
    error("Warning: pixel data is truncated; missing bytes were set to 255.");
  }
  const bool failed = bmp_24_write(argv[3], static_cast<std::uint32_t>(image.width), image.height,
                                   image.red.get(), image.green.get(), image.blue.get());
  return failed ? 1 : 0;  // the planes are freed with `image`
}

int make_test_image(char**) {
  std::ofstream out("test.rastel", std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    return 1;
  }
  rastel_write_test_image(out);
  out.close();
  if (out.fail()) {
    return 1;
  }
  std::cout << "Wrote sample image to 'test.rastel'.";
  return 0;
}

int print_usage() {
  std::cout << "rasteltobmp, image input and output: rastelimage files to 24-bit BMP files";
  std::cout << "\n\nUsage:";
  std::cout << "\n rasteltobmp o data.rastel out.bmp";
  std::cout << "\n rasteltobmp maketest";
  return 0;
}

struct command {
  std::string_view word;
  int argc;  // program name included
  int (*run)(char** argv);
};

// Tried in order; the first whose word and argument count match runs. `i`
// takes two arguments and does no work.
constexpr command commands[] = {
    {"i", 4, do_nothing},
    {"o", 4, convert},
    {"maketest", 2, make_test_image},
};

int run(int argc, char** argv) {
  for (const command& c : commands) {
    if (argc == c.argc && argv[1] == c.word) {
      return c.run(argv);
    }
  }
  return print_usage();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    error("Not enough memory to load the image.");
  } catch (const std::exception& e) {
    error(e.what());
  }
  return 1;
}
