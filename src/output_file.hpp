// Output files that never hold a mix of old and new bytes.
//
// A regular file is never touched until the complete new contents exist in a
// temporary file that has been flushed. The temporary file is unnamed
// (O_TMPFILE) beside the target; else hidden under a unique name beside it,
// where the directory lets that name be removed again (not append-only);
// else, for lack of permission or room there, unnamed in $TMPDIR (or /tmp).
// For a new name it is created with mode 0666, so that the umask or the
// directory's default ACL applies as for a file made by `>`; one that is to
// replace a file is created 0600 and given that file's attributes. Then:
//
//   target                          commit
//   a new name                      linked in, replacing nothing (a temporary
//                                   file elsewhere: the name is created and
//                                   copied into); a name that appeared
//                                   meanwhile is opened again through the
//                                   kernel, which follows links with its own
//                                   protections, and copied into
//   a regular file that a rename    renamed over
//   loses nothing of: one link, no
//   mount point, a directory not
//   append-only, owner, group,
//   mode, ACL, attributes and
//   inode flags all given to the
//   new file
//   any other regular file, or a    copied into under an exclusive flock, the
//   refused rename                  space reserved first, then truncated to
//                                   the new size
//   FIFOs, devices, standard output written as they stand
//
// The one failure rule: a failure or a fatal signal before the commit leaves
// the target as it was and removes the temporary file; one during a copy-in
// leaves the target empty. Nothing else is ever removed or emptied. SIGKILL
// cannot be handled: it leaves a hidden temporary file, or a copy-in cut short.
#pragma once

#include <limits.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <ostream>
#include <streambuf>

// A stream buffer over a file descriptor: small writes are gathered, large
// ones go straight to write(2). A failed write, or a buffer that could not be
// allocated, makes the stream bad.
class fd_output_buffer : public std::streambuf {
 public:
  fd_output_buffer();
  void attach(int fd);

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool drain();

  static constexpr std::size_t capacity = std::size_t{1} << 16;
  std::unique_ptr<char[]> buffer_;  // null if it could not be had: every write fails
  int fd_ = -1;
};

// Writes all `n` bytes, retrying after signals and short writes, and waiting
// with poll(2) while a non-blocking descriptor is full.
bool write_all(int fd, const void* data, std::size_t n);

// True when `path` is "-", or names the file that descriptor 1 is open on
// (/dev/stdout, or the file standard output is redirected to).
bool output_names_standard_output(const char* path);

enum class output_status {
  ok,
  cannot_open,   // no file can be written there (the commit of a new name can find
                 // that too: a link into a missing directory); nothing changed
  terminal,      // standard output is a terminal; nothing written
  cannot_write,  // a write, the reservation or the commit failed
};

enum class output_mode {
  none,     // not open
  replace,  // a temporary file beside the target, linked or renamed in
  copy_in,  // a temporary file, copied into the target
  stream,   // the target itself (FIFO, device, standard output)
};

struct output_options {
  // The caller has decided that the output goes to descriptor 1.
  bool standard_output = false;
  // False never makes the temporary file unnamed (for tests of the other way).
  bool unnamed_file = true;
};

class output_file {
 public:
  output_file() = default;
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  ~output_file() { discard(); }

  output_status open(const char* path, output_options options = {});
  std::ostream& stream() { return stream_; }
  // How commit() means to write the target; a refused rename still turns a
  // replacement into a copy-in.
  output_mode mode() const { return mode_; }
  output_status commit();
  // Gives up before the commit: the target stays as it was.
  void discard();

 private:
  output_status open_existing(int fd);
  output_status open_new();
  bool make_temporary(mode_t mode, bool existing, bool locked);
  bool make_unnamed(int directory, mode_t mode, bool linkable);
  bool make_hidden(mode_t mode);
  bool link_hidden();
  template <typename F>
  bool claim_hidden_name(F create);
  bool make_elsewhere();
  output_status commit_new();
  output_status commit_rename();
  output_status commit_copy();
  void forget_hidden();
  void remove_hidden();

  fd_output_buffer buffer_;
  std::ostream stream_{&buffer_};
  output_options options_;
  output_mode mode_ = output_mode::none;
  const char* path_ = nullptr;
  int fd_ = -1;         // the temporary file, or the stream written
  int target_fd_ = -1;  // an existing regular target, opened by the kernel
  // The target's directory and its name there, links resolved: every later
  // step works relative to the directory.
  int directory_fd_ = -1;
  char name_[NAME_MAX + 1] = {};
  char hidden_[NAME_MAX + 1] = {};  // the temporary file's name there, if it has one
  bool beside_ = false;             // the temporary file is in the target's directory
};
