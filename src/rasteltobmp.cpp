// rasteltobmp: converts rastelimage files into 24-bit BMP files, and writes a
// 512 x 256 test image.
//
//   rasteltobmp o INPUT OUTPUT   convert INPUT into the BMP file OUTPUT
//   rasteltobmp maketest         write test.rastel in the current directory
//   rasteltobmp --version        print the version
//
// Exit status 0 on success and after the usage text, 1 on failure.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "bmp_io.hpp"
#include "output_file.hpp"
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

// INPUT, "-" being standard input; fd() is -1 if it cannot be opened or is a
// directory.
class input_file {
 public:
  explicit input_file(const char* path) : owned_(std::strcmp(path, "-") != 0) {
    fd_ = owned_ ? open(path, O_RDONLY | O_CLOEXEC) : STDIN_FILENO;
    struct stat st {};
    if (fd_ >= 0 && (fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode))) {
      close_now();
    }
  }
  ~input_file() { close_now(); }
  input_file(const input_file&) = delete;
  input_file& operator=(const input_file&) = delete;
  int fd() const { return fd_; }
  void close_now() {
    if (fd_ >= 0 && owned_) {
      close(fd_);
    }
    fd_ = -1;
  }

 private:
  bool owned_;
  int fd_ = -1;
};

// The checks made between the header and the pixels: nothing is allocated
// for a size that is refused.
const char* size_problem(const rastel_header& header) {
  if (header.width < 0 || header.height < 0) {
    return "Invalid image size.";
  }
  if (bmp_24_file_size(static_cast<std::uint32_t>(header.width), header.height) >
      std::numeric_limits<std::uint32_t>::max()) {
    return "Image too large for a BMP file.";
  }
  return nullptr;
}

// When the BMP goes to standard output, the progress line goes to standard
// error, so that standard output holds exactly the file.
int convert(char** argv) {
  const char* output = argv[3];
  std::ostream& console = output_names_standard_output(output) ? std::cerr : std::cout;
  input_file input(argv[2]);
  if (input.fd() < 0) {
    error("Could not open file.");
    return 1;
  }
  rastel_source source = rastel_fd_source(input.fd());
  rastel_header header;
  rastel_status status = rastel_read_header(source, header);
  if (status != rastel_status::ok) {
    error(rastel_message(status));
    return 1;
  }
  // One write, so that the line is never split among other output.
  console << ("width:" + std::to_string(header.width) +
              ", height:" + std::to_string(header.height));
  if (const char* problem = size_problem(header)) {
    error(problem);
    return 1;
  }
  rastel_image image;
  status = rastel_read_pixels(source, header, image);
  input.close_now();
  if (status != rastel_status::ok) {
    error(rastel_message(status));
    return 1;
  }
  if (image.truncated) {
    error("Warning: pixel data is truncated; missing bytes were set to 255.");
  }
  const bool failed = bmp_24_write(output, static_cast<std::uint32_t>(image.width), image.height,
                                   image.red.get(), image.green.get(), image.blue.get());
  return failed ? 1 : 0;  // the planes are freed with `image`
}

int make_test_image(char**) {
  output_file out;
  if (!out.open("test.rastel")) {
    return 1;
  }
  rastel_write_test_image(out.stream());
  if (!out.commit()) {
    return 1;
  }
  std::cout << "Wrote sample image to 'test.rastel'.";
  return 0;
}

int print_version(char**) {
  std::cout << "rasteltobmp " RASTELTOBMP_VERSION "\n";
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
    {"--version", 2, print_version},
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
