// rasteltobmp: converts rastelimage files into 24-bit BMP files, and writes a
// 512 x 256 test image.
//
//   rasteltobmp o INPUT OUTPUT   convert INPUT into the BMP file OUTPUT
//   rasteltobmp maketest         write test.rastel in the current directory
//   rasteltobmp --version        print the version
//
// Exit status 0 on success and after the usage text, 1 on failure, a line
// that could not be printed included.

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "bmp_io.hpp"
#include "decimal.hpp"
#include "rastel_io.hpp"
#include "system.hpp"

namespace {

// Standard output is flushed first so that, on a terminal, the progress line
// and the messages appear in the order they happen.
void error(const char* message) {
  std::fflush(stdout);
  std::fputs(message, stderr);
}

int do_nothing(char**) {
  return 0;
}

// Every failed load ends with one of these, through `error`.
const char* message_for(rastel_status status) {
  switch (status) {
    case rastel_status::ok:
      return "";
    case rastel_status::cannot_open:
      return "Could not open file.";
    case rastel_status::not_rastel:
      return "Does not appear to be a rastelimage file.";
    case rastel_status::unsupported_depth:
      return "Unsupported image format, currently only 24bit images supported.";
    case rastel_status::short_header:
      return "Could not read the image size.";
    case rastel_status::invalid_size:
      return "Invalid image size.";
    case rastel_status::too_large:
      return "Image too large for a BMP file.";
    case rastel_status::out_of_memory:
      return "Not enough memory to load the image.";
    case rastel_status::read_failed:
      return "Could not read the file.";
  }
  return "";
}

// The progress line is put together by hand: printf's machinery is the
// larger part of what a small conversion touches in the C library.
char* append(char* to, const char* text) {
  while (*text != '\0') {
    *to++ = *text++;
  }
  return to;
}

char* append_signed(char* to, std::int32_t value) {
  auto magnitude = static_cast<std::uint32_t>(value);
  if (value < 0) {
    *to++ = '-';
    magnitude = 0u - magnitude;
  }
  return append_decimal(to, magnitude);
}

// The header, the progress line, then the pixels: the line is printed before
// the size is checked and the planes are allocated.
rastel_status load(int input, std::FILE* console, rastel_image& image) {
  rastel_source source = rastel_input_source(input);
  rastel_header header;
  const rastel_status status = rastel_read_header(source, header);
  if (status != rastel_status::ok) {
    return status;
  }
  // One write, so that the line is never split among other output.
  char progress[48];
  char* end = append(progress, "width:");
  end = append_signed(end, header.width);
  end = append(end, ", height:");
  *append_signed(end, header.height) = '\0';
  std::fputs(progress, console);
  return rastel_read_pixels(source, header, image);
}

// `identity` is the input's, which OUTPUT must not be.
rastel_status load_file(const char* path, std::FILE* console, rastel_image& image,
                        file_identity& identity) {
  const int input = input_open(path);
  if (input < 0) {
    return rastel_status::cannot_open;
  }
  identity = input_identity(input);
  const rastel_status status = load(input, console, image);
  input_close(input);
  return status;
}

// When the BMP goes to standard output, the progress line goes to standard
// error, so that standard output holds exactly the file.
int convert(char** argv) {
  const char* output = argv[3];
  const bool to_standard_output = path_is_standard_output(output);
  std::FILE* console = to_standard_output ? stderr : stdout;
  rastel_image image;
  file_identity input;
  const rastel_status status = load_file(argv[2], console, image, input);
  if (status != rastel_status::ok) {
    error(message_for(status));
    return 1;
  }
  if (image.truncated) {
    error("Warning: pixel data is truncated; missing bytes were set to 255.");
  }
  const bool failed =
      bmp_24_write(output, static_cast<std::uint32_t>(image.width), image.height, image.red,
                   image.green, image.blue, to_standard_output, input, image.buffer);
  rastel_image_free(image);
  return failed ? 1 : 0;
}

// Into standard output (test.rastel a link to /dev/stdout, say), the
// confirmation goes to standard error, so that standard output holds exactly
// the file.
int make_test_image(char**) {
  const char* name = "test.rastel";
  const bool to_standard_output = path_is_standard_output(name);
  output_file out;
  if (output_open(out, name, to_standard_output) != output_status::ok) {
    return 1;
  }
  rastel_write_test_image(out.sink);
  if (output_commit(out) != output_status::ok) {
    return 1;
  }
  std::fputs("Wrote sample image to 'test.rastel'.", to_standard_output ? stderr : stdout);
  return 0;
}

int print_version(char**) {
  std::fputs("rasteltobmp " RASTELTOBMP_VERSION "\n", stdout);
  return 0;
}

int print_usage() {
  std::fputs("rasteltobmp, image input and output: rastelimage files to 24-bit BMP files", stdout);
  std::fputs("\n\nUsage:", stdout);
  std::fputs("\n rasteltobmp o data.rastel out.bmp", stdout);
  std::fputs("\n rasteltobmp maketest", stdout);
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

// A line that could not be written to standard output or error (a full
// disk, a file system gone) fails the run, as it does the standard tools.
int checked(int status) {
  const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout) && !std::ferror(stderr);
  return written ? status : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output gets its buffer here, so that the C library neither
  // allocates one nor asks the system what the output is at the first line.
  // Nothing waits on a line: each run prints its lines and exits, and
  // messages flush standard output first.
  static char output_buffer[4096];
  std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
  char** const arguments = system_start(argc, argv);
  if (arguments == nullptr) {
    error("Not enough memory for the arguments.");
    return 1;
  }
  return checked(run(argc, arguments));
}
