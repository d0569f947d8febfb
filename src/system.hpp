// Everything the program asks of its operating system: the arguments, the
// input file, the planes' memory, and the output file. One implementation
// per platform family: system_posix.cpp, with the Linux extras of
// system_linux.cpp, and system_windows.cpp, whose own table follows the
// same rules with Windows' calls.
//
// The output file never holds a mix of old and new bytes, and a file the
// user had is never lost. The whole new contents are first written to a
// temporary file; then OUTPUT is committed, by one decision:
//
//   OUTPUT                  commit                  a failure or a signal     a power cut
//                                                   before or during it
//   standard output, a      written as it stands    what was written          -
//   FIFO, a device
//   a new name              the temporary file      no name; the temporary    the name absent,
//                           beside it linked in,    file removed              or the file empty,
//                           replacing nothing                                 cut short or whole
//   an existing file with   the temporary file      the old file              the old file or
//   one link, whose owner,  beside it given them,                             the new one
//   mode and attributes a   synced and renamed
//   new file can be given,  over it
//   in a directory that
//   lets names be removed
//   any other regular file  copied into under an    the old file; a write     the old file, the
//   (hard links, a name     exclusive lock, the     error during the copy     new one, or a mix
//   that changed since the  room reserved first,    empties it; signals
//   open, a refused         signals held, a longer  wait until it is done
//   rename); a name that    file cut first, then
//   appeared meanwhile      synced; not at all
//                           without the lock, once
//                           the file has no name
//                           left, or where it
//                           cannot be cut
//
// The temporary file is unnamed where the system makes such files (so that
// even SIGKILL leaves nothing), else hidden as ".NAME.PID-N" beside OUTPUT;
// where neither can be made there, it is in $TMPDIR (or /tmp) and copied in.
// A new file is made with mode 0666 less the umask (or the directory's
// default ACL), as `>` makes it. An existing OUTPUT is opened as `>` opens
// it, so that what the shell refuses (a read-only file, a file another user
// planted in a sticky directory) is refused here too. SIGKILL, which cannot
// be handled, leaves a hidden temporary file where there was no unnamed one,
// or a copy-in cut short; an unnamed replacement takes its hidden name only
// once synced, and SIGKILL between that and the rename leaves it, whole.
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
void planes_free(void* block);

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

// An open file: a descriptor, or on Windows a HANDLE.
#if defined(_WIN32)
using system_handle = void*;
inline constexpr system_handle no_handle = nullptr;
#else
using system_handle = int;
inline constexpr system_handle no_handle = -1;
#endif

constexpr std::size_t output_name_bytes = 256;

// One output file, open from output_open to output_commit or
// output_discard. Bytes go to `sink`.
struct output_file {
  byte_sink sink;
  output_route route = output_route::none;
  const char* path = nullptr;
  system_handle file = no_handle;    // the temporary file, or the stream written
  system_handle target = no_handle;  // an existing regular OUTPUT, opened as `>` opens it
#if defined(_WIN32)
  wchar_t* target_path = nullptr;     // OUTPUT's full path (allocated)
  wchar_t* temporary_path = nullptr;  // the temporary file's, while it has a name beside OUTPUT
#else
  int directory = -1;                   // OUTPUT's directory, links resolved
  char name[output_name_bytes] = {};    // OUTPUT's name there
  char hidden[output_name_bytes] = {};  // the temporary file's name there, if any
  bool unnamed_target = false;          // opened with no name (/dev/fd/N of a deleted file)
  std::uint64_t written = 0;            // bytes written to `file`
  std::uint64_t written_back = 0;       // of them, those whose write-back was started
#endif
  bool standard_output = false;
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
