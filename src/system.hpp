// Everything the program asks of its operating system: the arguments, the
// input file, the planes' memory, and the output file. One implementation
// per platform family: system_posix.cpp, with the Linux extras of
// system_linux.cpp and the Apple ones of system_macos.cpp, and
// system_windows.cpp. What happens to OUTPUT is decided once, in
// output_policy.cpp, over each platform's primitives (output_platform.hpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_sink.hpp"
#include "cpu_features.hpp"

// Readies the process for the program: the arguments as UTF-8 strings
// (on Windows, from the wide command line, so that a name in any language
// gets through; `argc` is their count) and the standard streams in binary
// mode. Null when the arguments cannot be had.
char** system_start(int& argc, char** argv);

// Opens INPUT for reading, "-" being standard input. A directory cannot be
// opened. Returns -1 on failure.
int input_open(const char* path);
// Reads up to `n` bytes, waiting out signals and a descriptor left
// non-blocking: the count, 0 at the end, or -1 on an error.
std::int64_t input_read(int input, void* to, std::size_t n);
void input_close(int input);
// Hands the input's next `bytes` to `use` without copying them, a window of
// at most input_window_bytes at a time (a multiple of 3, so that windows end
// between pixels), where the input is a regular file that holds them all,
// SIGBUS is not blocked and the system maps files; the input's position
// moves past what was handed. Returns the bytes handed: fewer where a window
// could not be mapped or read, or the file was cut or changed meanwhile
// (`use` may have seen such a window's first bytes, or all of them); 0
// where nothing was mapped. The caller reads the rest.
using input_user = void (*)(void* context, const std::uint8_t* data, std::size_t n);
constexpr std::size_t input_window_bytes = std::size_t{3} << 20;
std::uint64_t input_map_each(int input, std::uint64_t bytes, input_user use, void* context);

// What tells one open file from every other: the device and file number, or
// on Windows the volume serial and file index. OUTPUT is refused when it is
// the regular file that INPUT was read from; other kinds (a FIFO, /dev/null)
// are never compared.
struct file_identity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool regular = false;
};
file_identity input_identity(int input);

inline bool same_regular_file(const file_identity& a, const file_identity& b) {
  return a.regular && b.regular && a.volume == b.volume && a.index == b.index;
}

// True when `path` is "-" or names the file that standard output is open
// on (/dev/stdout, or the file standard output is redirected to).
bool path_is_standard_output(const char* path);

// Memory for the colour planes and their buffer, aligned and advised for
// their size; null when it cannot be had.
void* planes_allocate(std::size_t bytes);
// `bytes` as planes_allocate was asked for.
void planes_free(void* block, std::size_t bytes);

// The C library's own record of the vector instruction sets usable here,
// the system's support for their registers included (glibc 2.33 and later):
// false where it keeps none.
bool cpu_vector_features_recorded(cpu_vector_features& found);

enum class output_status {
  ok,
  cannot_open,   // no file can be written there; nothing changed
  terminal,      // standard output is a terminal; nothing written
  is_input,      // OUTPUT is the file INPUT was read from; nothing changed
  cannot_write,  // a write, the reservation or the commit failed
};

enum class output_route {
  none,      // not open
  stream,    // the target itself: FIFO, device, standard output
  link_new,  // a new name: the temporary file beside it is linked in
  make_new,  // a new name: created at the commit and copied into
  replace,   // an existing file: renamed over, if it still can be
  copy_in,   // an existing file: copied into
};

constexpr std::size_t output_name_bytes = 256;

// Each platform's own state of an output (output_platform.hpp).
struct output_place;

// One output file, open from output_open to output_commit or
// output_discard. Bytes go to `sink`.
struct output_file {
  byte_sink sink;
  output_route route = output_route::none;
  const char* path = nullptr;
  bool standard_output = false;
  output_place* place = nullptr;
  std::uint64_t written = 0;       // bytes written to the temporary file
  std::uint64_t written_back = 0;  // of them, those whose write-back was started
  // After a failed commit, where a file is kept beside OUTPUT: "The BMP is
  // kept as NAME.", one line for each.
  char kept[3 * output_name_bytes] = {};
};

// `input` is the file OUTPUT must not be.
output_status output_open(output_file& out, const char* path, bool to_standard_output,
                          const file_identity& input = {});
// Tells an open output the size it will have, before the first byte is
// written, so that a large temporary file can be given its room at once.
// The file's size stays what is written.
void output_expect_size(output_file& out, std::uint64_t bytes);
// Flushes the sink and commits OUTPUT; the file is closed either way.
output_status output_commit(output_file& out);
// Gives up before the commit: OUTPUT stays as it was.
void output_discard(output_file& out);
