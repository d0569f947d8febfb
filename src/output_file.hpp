// Output files that are never left half-written.
//
// A regular file, or one that does not exist yet, is written as a new file
// in the same directory and renamed over the target only once every byte is
// written and the file is closed: whatever ends the process, the target holds
// its old contents or the complete new ones. Where a rename would change what
// someone else sees, and for anything that is not a regular file, the target
// itself is written.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

// A stream buffer over a file descriptor: small writes are gathered, large
// ones go straight to write(2). A failed write makes the stream bad.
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
  std::unique_ptr<char[]> buffer_;
  int fd_ = -1;
};

// Writes all `n` bytes, retrying after signals and short writes.
bool write_all(int fd, const void* data, std::size_t n);

// True when `path` is "-", or names the file that descriptor 1 is open on
// (/dev/stdout, or the file standard output is redirected to).
bool output_names_standard_output(const char* path);

enum class output_mode {
  none,             // not open
  replace,          // a new file beside the target, renamed over it by commit
  in_place,         // the target itself, truncated and written
  standard_output,  // descriptor 1, written as it stands
};

struct output_options {
  // "-" and the file of descriptor 1 are written as standard output.
  bool standard_output = false;
  // Create the new file unnamed (O_TMPFILE) where the system allows it;
  // false always uses a hidden, uniquely named file.
  bool unnamed_file = true;
};

class output_file {
 public:
  output_file() = default;
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  ~output_file() { discard(); }

  // Opens `path` for writing. False, with nothing changed on disk, when the
  // target cannot be written: a missing directory, a directory, a file the
  // user may not write.
  bool open(const char* path, output_options options = {});
  std::ostream& stream() { return stream_; }
  output_mode mode() const { return mode_; }

  // Flushes, closes and, for a replacement, renames the new file over the
  // target. False if anything failed; the target is then as it was, or, for
  // an in-place write to a regular file, emptied and removed.
  bool commit();
  // Gives up: removes the new file, or the partial in-place file.
  void discard();

 private:
  bool open_new(const char* path);
  bool open_existing(const char* path, int fd);
  bool locate(const std::string& target);
  bool create_replacement();
  bool create_unnamed();
  bool create_named();
  bool claim_hidden_name(const std::function<bool(const char* name)>& create);
  bool keep_owner(const struct stat& existing);
  bool open_in_place(int fd, const struct stat& opened, bool removable);
  bool finish_replacement();
  bool name_unnamed();
  void forget_temporary();
  void drop_replacement();
  void close_fds();

  fd_output_buffer buffer_;
  std::ostream stream_{&buffer_};
  output_options options_;
  output_mode mode_ = output_mode::none;
  int fd_ = -1;
  // The target's directory and its name there, links resolved: every later
  // step works relative to the directory, never by the full path again.
  int directory_fd_ = -1;
  std::string name_;
  std::string temporary_;   // the replacement's name in the directory, once it has one
  mode_t final_mode_ = 0;   // permission bits the replacement gets
  bool removable_ = false;  // an in-place regular file, emptied and removed on failure
  struct stat written_ {};  // the in-place file, to know it again by its identity
};
