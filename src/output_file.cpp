#include "output_file.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Signals whose default action ends the process, other than SIGKILL and
// those a fault in the program raises; the real-time ones are added at run
// time. Their handler removes a named temporary file or empties a target
// being copied into, then lets the signal end the process.
constexpr int fatal_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGPIPE, SIGALRM,   SIGTERM, SIGUSR1,
    SIGUSR2,   SIGXCPU, SIGXFSZ, SIGPOLL, SIGVTALRM, SIGPROF,
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
};

// What the handler cleans up. One output file is open at a time.
std::atomic<const char*> pending_removal{nullptr};  // a name in pending_directory
volatile std::sig_atomic_t pending_directory = -1;
volatile std::sig_atomic_t pending_truncation = -1;  // a target being copied into

template <typename F>
void for_each_fatal_signal(F f) {
  for (int sig : fatal_signals) {
    f(sig);
  }
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
    f(sig);
  }
}

sigset_t fatal_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for_each_fatal_signal([&](int sig) { sigaddset(&set, sig); });
  return set;
}

// Async-signal-safe calls only. SA_RESETHAND has restored the default
// action, which ends the process once the handler returns.
void clean_up_and_reraise(int sig) {
  const char* name = pending_removal.load();
  if (name != nullptr) {
    unlinkat(pending_directory, name, 0);
  }
  if (pending_truncation >= 0) {
    [[maybe_unused]] const int emptied = ftruncate(pending_truncation, 0);
  }
  raise(sig);
}

// A signal the caller chose to ignore (nohup, `trap '' XFSZ`) stays ignored.
void install_fatal_signal_handlers() {
  static bool installed = false;
  if (installed) {
    return;
  }
  installed = true;
  const sigset_t all = fatal_signal_set();
  for_each_fatal_signal([&](int sig) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) {
      return;
    }
    struct sigaction action {};
    action.sa_handler = clean_up_and_reraise;
    action.sa_mask = all;
    action.sa_flags = SA_RESETHAND;
    sigaction(sig, &action, nullptr);
  });
}

// Holds the fatal signals back while the handler's record and the files it
// describes change together.
class fatal_signals_blocked {
 public:
  fatal_signals_blocked() {
    const sigset_t set = fatal_signal_set();
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~fatal_signals_blocked() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  fatal_signals_blocked(const fatal_signals_blocked&) = delete;
  fatal_signals_blocked& operator=(const fatal_signals_blocked&) = delete;

 private:
  sigset_t old_;
};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Moves `directory` to the directory part of `path` (changed in place) and
// puts the last name in `name`. A directory descriptor is opened only to
// work in it: no read permission is needed.
bool step_into(int& directory, char* path, char (&name)[NAME_MAX + 1]) {
  char* slash = std::strrchr(path, '/');
  const char* base = slash == nullptr ? path : slash + 1;
  if (std::strlen(base) > NAME_MAX || *base == '\0' || std::strcmp(base, ".") == 0 ||
      std::strcmp(base, "..") == 0) {
    return false;
  }
  std::strcpy(name, base);
  const char* part = ".";
  if (slash == path) {
    part = "/";
  } else if (slash != nullptr) {
    *slash = '\0';
    part = path;
  }
  const int next = openat(directory, part, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    ::close(directory);
  }
  directory = next;
  return next >= 0;
}

// Finds the directory and name that `path` leads to, following symbolic
// links as open(2) would when `follow` is set: each link is read relative to
// its own directory, so no path is ever longer than one link.
// No directory is kept when there is no such name.
bool locate(const char* path, bool follow, int& directory, char (&name)[NAME_MAX + 1]) {
  char buffer[PATH_MAX];
  directory = AT_FDCWD;
  if (std::strlen(path) < sizeof buffer) {
    std::strcpy(buffer, path);
    for (int hops = 0; hops <= 40 && step_into(directory, buffer, name); ++hops) {
      const ssize_t n = follow ? readlinkat(directory, name, buffer, sizeof buffer - 1) : -1;
      if (n < 0 && (!follow || errno == EINVAL)) {
        return true;  // not a link: this is the name
      }
      if (n < 0) {
        break;
      }
      buffer[n] = '\0';
    }
  }
  if (directory >= 0) {
    ::close(directory);
  }
  directory = -1;
  return false;
}

// True where a name in the directory might not be removable or replaceable
// again: append-only, immutable, or flags that cannot be read.
bool directory_locked(int directory) {
  const int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return true;
  }
  int flags = 0;
  const bool read = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  const int why = errno;
  ::close(fd);
  if (!read) {
    return why != ENOTTY && why != EOPNOTSUPP && why != ENOSYS && why != EINVAL;
  }
  return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
}

// The mount a descriptor's file belongs to. A file mounted on its own, by a
// bind mount within one file system too, differs from its directory; a file
// of an overlay's lower layer does not, whatever its st_dev says.
bool mount_id(int fd, std::uint64_t& id) {
#if defined(STATX_MNT_ID)
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) != 0) {
    id = sx.stx_mnt_id;
    return true;
  }
#endif
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  const int info = ::open(path, O_RDONLY | O_CLOEXEC);
  if (info < 0) {
    return false;
  }
  char text[512];
  const ssize_t n = read(info, text, sizeof text - 1);
  ::close(info);
  if (n <= 0) {
    return false;
  }
  text[n] = '\0';
  const char* field = std::strstr(text, "mnt_id:");
  return field != nullptr && std::sscanf(field, "mnt_id: %" SCNu64, &id) == 1;
}

bool same_mount(int a, int b) {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  return mount_id(a, first) && mount_id(b, second) && first == second;
}

bool no_room_or_permission(int why) {
  return why == EACCES || why == EPERM || why == EROFS || why == ENOSPC || why == EDQUOT;
}

// ".NAME.XXXXXXXX", from the system's randomness; a long name is shortened
// so that the hidden one still fits NAME_MAX.
bool hidden_name_for(const char* name, char (&hidden)[NAME_MAX + 1]) {
  static constexpr char letters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[8];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    return false;
  }
  char suffix[sizeof random + 1];
  for (std::size_t i = 0; i < sizeof random; ++i) {
    suffix[i] = letters[random[i] % 62];
  }
  suffix[sizeof random] = '\0';
  std::snprintf(hidden, sizeof hidden, ".%.200s.%s", name, suffix);
  return true;
}

// Makes the unnamed file `fd` known as `name` in `directory`, without
// replacing anything there (EEXIST).
int link_unnamed(int fd, int directory, const char* name) {
  if (linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0) {
    return 0;
  }
  if (errno == EEXIST) {
    return -1;
  }
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, self, directory, name, AT_SYMLINK_FOLLOW);
}

constexpr const char* acl_attribute = "system.posix_acl_access";

bool unsupported(int why) {
  return why == ENOTSUP || why == ENODATA;
}

// The access ACL of `from` on `to`, or none if `from` has none.
bool copy_acl(int from, int to, char* value, std::size_t size) {
  const ssize_t n = fgetxattr(from, acl_attribute, value, size);
  if (n >= 0) {
    return fsetxattr(to, acl_attribute, value, static_cast<std::size_t>(n), 0) == 0;
  }
  return unsupported(errno) && (fremovexattr(to, acl_attribute) == 0 || unsupported(errno));
}

// Copies the user.* attributes of `from` to `to`. False also if `from` has
// another attribute (security.*, trusted.*) that `to` lacks or holds with
// another value: the rename would lose it.
bool copy_user_attributes(int from, int to, char* list, char* value, std::size_t size) {
  const ssize_t length = flistxattr(from, list, size);
  if (length < 0) {
    return errno == ENOTSUP;
  }
  char* theirs = value + size;
  for (const char* name = list; name < list + length; name += std::strlen(name) + 1) {
    if (std::strcmp(name, acl_attribute) == 0) {
      continue;
    }
    const ssize_t n = fgetxattr(from, name, value, size);
    if (n < 0) {
      return false;
    }
    if (std::strncmp(name, "user.", 5) == 0) {
      if (fsetxattr(to, name, value, static_cast<std::size_t>(n), 0) != 0) {
        return false;
      }
    } else if (fgetxattr(to, name, theirs, size) != n ||
               std::memcmp(value, theirs, static_cast<std::size_t>(n)) != 0) {
      return false;
    }
  }
  return true;
}

// The inode flags that chattr sets (nodump, noatime, no-COW...) of `from`
// on `to`, where the file system has them. Flags the file system sets
// itself, such as extents, are on both already.
bool copy_flags(int from, int to) {
  int theirs = 0;
  int mine = 0;
  if (ioctl(from, FS_IOC_GETFLAGS, &theirs) != 0) {
    return errno == ENOTTY || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL;
  }
  if (ioctl(to, FS_IOC_GETFLAGS, &mine) != 0) {
    return false;
  }
  return mine == theirs || (ioctl(to, FS_IOC_SETFLAGS, &theirs) == 0 &&
                            ioctl(to, FS_IOC_GETFLAGS, &mine) == 0 && mine == theirs);
}

// Gives `to` the owner, group, mode, access ACL, user.* attributes and inode
// flags of `from`. The mode comes after the owner, whose change clears
// set-ID bits, and is checked at the end: fchmod drops the set-group-ID bit
// without failing where the group is not the user's.
bool give_attributes(int from, int to) {
  struct stat old {
  }, mine{};
  if (fstat(from, &old) != 0 || fstat(to, &mine) != 0) {
    return false;
  }
  if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
      fchown(to, mine.st_uid == old.st_uid ? static_cast<uid_t>(-1) : old.st_uid, old.st_gid) !=
          0) {
    return false;
  }
  if (fchmod(to, old.st_mode & 07777) != 0) {
    return false;
  }
  constexpr std::size_t size = 1 << 16;  // the kernel's limit for a list or a value
  char* buffers = static_cast<char*>(std::malloc(3 * size));
  const bool copied = buffers != nullptr && copy_acl(from, to, buffers, size) &&
                      copy_user_attributes(from, to, buffers, buffers + size, size) &&
                      copy_flags(from, to);
  std::free(buffers);
  return copied && fstat(to, &mine) == 0 && mine.st_mode == old.st_mode;
}

// Room for `size` bytes in `fd`, taken before its first byte changes.
bool reserve(int fd, off_t size) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(size) > limit.rlim_cur) {
    return false;
  }
  if (size == 0 || fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) {
    return true;
  }
  if (errno != EOPNOTSUPP && errno != ENOSYS) {
    return false;
  }
  struct stat st {};
  struct statvfs fs {};
  if (fstat(fd, &st) != 0 || fstatvfs(fd, &fs) != 0) {
    return false;
  }
  const auto needed = static_cast<std::uint64_t>(size > st.st_size ? size - st.st_size : 0);
  return std::uint64_t{fs.f_bavail} * fs.f_frsize >= needed;
}

bool copy_by_reading(int from, int to, off_t offset, off_t size) {
  if (lseek(from, offset, SEEK_SET) != offset || lseek(to, offset, SEEK_SET) != offset) {
    return false;
  }
  char chunk[1 << 16];
  while (offset < size) {
    const ssize_t n = read(from, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0 || !write_all(to, chunk, static_cast<std::size_t>(n))) {
      return false;
    }
    offset += n;
  }
  return true;
}

// The first `size` bytes of `from` over the start of `to`.
bool copy_contents(int from, int to, off_t size) {
  off_t in = 0;
  off_t out = 0;
  while (in < size) {
    const ssize_t n = copy_file_range(from, &in, to, &out, static_cast<std::size_t>(size - in), 0);
    if (n > 0 || (n < 0 && errno == EINTR)) {
      continue;
    }
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      return copy_by_reading(from, to, in, size);
    }
    return false;
  }
  return true;
}

}  // namespace

fd_output_buffer::fd_output_buffer() : buffer_(new (std::nothrow) char[capacity]) {
  attach(-1);
}

void fd_output_buffer::attach(int fd) {
  fd_ = fd;
  setp(buffer_.get(), buffer_ ? buffer_.get() + capacity : nullptr);
}

bool fd_output_buffer::drain() {
  const auto pending = static_cast<std::size_t>(pptr() - pbase());
  attach(fd_);
  return pending == 0 || write_all(fd_, buffer_.get(), pending);
}

fd_output_buffer::int_type fd_output_buffer::overflow(int_type c) {
  if (!buffer_ || !drain()) {
    return traits_type::eof();
  }
  if (traits_type::eq_int_type(c, traits_type::eof())) {
    return traits_type::not_eof(c);
  }
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize fd_output_buffer::xsputn(const char* s, std::streamsize n) {
  const auto bytes = static_cast<std::size_t>(n);
  if (!buffer_) {
    return 0;
  }
  if (bytes > static_cast<std::size_t>(epptr() - pptr())) {
    if (!drain()) {
      return 0;
    }
    if (bytes >= capacity) {
      return write_all(fd_, s, bytes) ? n : 0;
    }
  }
  std::memcpy(pptr(), s, bytes);
  pbump(static_cast<int>(bytes));
  return n;
}

int fd_output_buffer::sync() {
  return drain() ? 0 : -1;
}

bool write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t written = ::write(fd, p, n);
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd ready = {fd, POLLOUT, 0};
      poll(&ready, 1, -1);
      continue;
    }
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    p += written;
    n -= static_cast<std::size_t>(written);
  }
  return true;
}

bool output_names_standard_output(const char* path) {
  if (std::strcmp(path, "-") == 0) {
    return true;
  }
  struct stat out {
  }, named{};
  return fstat(STDOUT_FILENO, &out) == 0 && stat(path, &named) == 0 && same_file(out, named);
}

output_status output_file::open(const char* path, output_options options) {
  discard();
  options_ = options;
  path_ = path;
  if (options.standard_output) {
    if (isatty(STDOUT_FILENO)) {
      return output_status::terminal;
    }
    fd_ = STDOUT_FILENO;
    mode_ = output_mode::stream;
    buffer_.attach(fd_);
    return output_status::ok;
  }
  if (*path == '\0') {
    return output_status::cannot_open;
  }
  install_fatal_signal_handlers();
  // The kernel follows the links, with its own protections. Opening without
  // O_TRUNC tests that the user may write the file, and changes nothing.
  const int fd = ::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    return open_existing(fd);
  }
  return errno == ENOENT ? open_new() : output_status::cannot_open;
}

output_status output_file::open_existing(int fd) {
  struct stat opened {};
  if (fstat(fd, &opened) != 0) {
    ::close(fd);
    return output_status::cannot_open;
  }
  if (!S_ISREG(opened.st_mode)) {
    fd_ = fd;
    mode_ = output_mode::stream;
    buffer_.attach(fd_);
    return output_status::ok;
  }
  target_fd_ = fd;
  // The name the links lead to must be the file the kernel opened; a
  // /dev/fd link to a deleted file, say, has no such name.
  struct stat named {};
  const bool located = locate(path_, true, directory_fd_, name_);
  const bool locked = located && directory_locked(directory_fd_);
  const bool renamable =
      located && !locked && fstatat(directory_fd_, name_, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      same_file(named, opened) && opened.st_nlink == 1 && same_mount(target_fd_, directory_fd_);
  if (!make_temporary(0600, true, locked)) {
    discard();
    return output_status::cannot_open;
  }
  mode_ = renamable && beside_ ? output_mode::replace : output_mode::copy_in;
  buffer_.attach(fd_);
  return output_status::ok;
}

// Links in the name are left to the commit, which makes the file without
// following anything and lets the kernel follow what appeared meanwhile.
output_status output_file::open_new() {
  if (!locate(path_, false, directory_fd_, name_) ||
      !make_temporary(0666, false, directory_locked(directory_fd_))) {
    discard();
    return output_status::cannot_open;
  }
  mode_ = beside_ ? output_mode::replace : output_mode::copy_in;
  buffer_.attach(fd_);
  return output_status::ok;
}

// Beside the target where it can be; else, for an existing target that
// leaves no room or permission there, or where a hidden name might not be
// removable (a `locked` directory), in $TMPDIR.
bool output_file::make_temporary(mode_t mode, bool existing, bool locked) {
  if (directory_fd_ < 0) {
    return make_elsewhere();
  }
  errno = 0;
  beside_ = (options_.unnamed_file && make_unnamed(directory_fd_, mode, true)) ||
            (!locked && make_hidden(mode));
  if (beside_) {
    return true;
  }
  const bool elsewhere = locked || (existing && no_room_or_permission(errno));
  return elsewhere && make_elsewhere();
}

// An O_TMPFILE file has no name until the commit links it in, so a run
// killed by any means leaves nothing behind. Linking it in needs /proc or
// the capability that AT_EMPTY_PATH asks for.
bool output_file::make_unnamed(int directory, mode_t mode, bool linkable) {
#if defined(O_TMPFILE)
  const int fd = openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0) {
    return false;
  }
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (linkable && access(self, F_OK) != 0) {
    ::close(fd);
    errno = EOPNOTSUPP;
    return false;
  }
  fd_ = fd;
  return true;
#else
  errno = EOPNOTSUPP;
  return false;
#endif
}

bool output_file::make_hidden(mode_t mode) {
  return claim_hidden_name([&](const char* name) {
    fd_ = openat(directory_fd_, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    return fd_ >= 0;
  });
}

// Gives the unnamed temporary file a hidden name, to rename it from.
bool output_file::link_hidden() {
  return claim_hidden_name(
      [&](const char* name) { return link_unnamed(fd_, directory_fd_, name) == 0; });
}

// Tries hidden names until `create` makes a file of one (failing with EEXIST
// when the name is taken), and records it for removal by the signal handler.
template <typename F>
bool output_file::claim_hidden_name(F create) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[NAME_MAX + 1];
    if (!hidden_name_for(name_, name)) {
      return false;
    }
    int why = 0;  // taken at once: restoring the signal mask may change errno
    {
      const fatal_signals_blocked blocked;
      if (create(name)) {
        std::strcpy(hidden_, name);
        pending_directory = directory_fd_;
        pending_removal = hidden_;
        return true;
      }
      why = errno;
    }
    if (why != EEXIST) {
      errno = why;  // make_temporary chooses by it
      return false;
    }
  }
  return false;
}

// Unnamed where the system allows, else named and removed at once: it is
// only ever copied from.
bool output_file::make_elsewhere() {
  const char* directory = std::getenv("TMPDIR");
  if (directory == nullptr || *directory == '\0') {
    directory = "/tmp";
  }
  const int opened = ::open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (opened >= 0) {
    const bool made = make_unnamed(opened, 0600, false);
    ::close(opened);
    if (made) {
      return true;
    }
  }
  char name[PATH_MAX];
  if (std::snprintf(name, sizeof name, "%s/.rasteltobmp.XXXXXX", directory) >=
      static_cast<int>(sizeof name)) {
    return false;
  }
  const fatal_signals_blocked blocked;
  fd_ = mkostemp(name, O_CLOEXEC);
  if (fd_ >= 0) {
    unlink(name);
  }
  return fd_ >= 0;
}

output_status output_file::commit() {
  stream_.flush();
  output_status status = output_status::cannot_write;
  if (mode_ != output_mode::none && !stream_.fail()) {
    if (mode_ == output_mode::stream) {
      status = output_status::ok;
    } else if (target_fd_ < 0) {
      status = commit_new();
    } else {
      status = mode_ == output_mode::replace ? commit_rename() : commit_copy();
    }
  }
  discard();
  return status;
}

// A name is never replaced here: if one appeared since the open, the target
// is opened again through the kernel, which follows any link with its own
// protections, and copied into.
output_status output_file::commit_new() {
  int linked = -1;
  int why = 0;  // taken at once: restoring the signal mask may change errno
  if (hidden_[0] != '\0') {
    const fatal_signals_blocked blocked;
    linked = renameat2(directory_fd_, hidden_, directory_fd_, name_, RENAME_NOREPLACE);
    if (linked != 0 && errno == EINVAL) {  // a file system without the flag
      linked = linkat(directory_fd_, hidden_, directory_fd_, name_, 0);
      if (linked == 0) {
        unlinkat(directory_fd_, hidden_, 0);
      }
    }
    why = errno;
    if (linked == 0) {
      forget_hidden();
    }
  } else if (beside_) {
    linked = link_unnamed(fd_, directory_fd_, name_);
    why = errno;
  } else {
    target_fd_ = openat(directory_fd_, name_,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    if (target_fd_ >= 0) {
      return commit_copy();
    }
    why = errno;
  }
  if (linked == 0) {
    return output_status::ok;
  }
  if (why != EEXIST) {
    return output_status::cannot_write;
  }
  // A link into a missing directory is found only here.
  target_fd_ = ::open(path_, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
  if (target_fd_ < 0) {
    return output_status::cannot_open;
  }
  struct stat st {};
  if (fstat(target_fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    return output_status::cannot_write;
  }
  return commit_copy();
}

// The temporary file is closed before the rename; a descriptor that reads
// it stays for the copy-in that a refused rename falls back to.
output_status output_file::commit_rename() {
  if (!give_attributes(target_fd_, fd_) || (hidden_[0] == '\0' && !link_hidden())) {
    return commit_copy();
  }
  const int reader = openat(directory_fd_, hidden_, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (reader < 0) {
    return commit_copy();
  }
  const bool closed = ::close(fd_) == 0;
  fd_ = reader;
  if (!closed) {
    return output_status::cannot_write;
  }
  int why = 0;  // taken at once: restoring the signal mask may change errno
  {
    const fatal_signals_blocked blocked;
    if (renameat(directory_fd_, hidden_, directory_fd_, name_) == 0) {
      forget_hidden();
      return output_status::ok;
    }
    why = errno;
  }
  const bool refused = why == EBUSY || why == EXDEV || why == EPERM;
  return refused ? commit_copy() : output_status::cannot_write;
}

// Concurrent runs take turns. Until the first byte is copied the target is
// as it was; from then on a failure or a fatal signal empties it. The
// temporary file is read through its descriptor: a hidden name goes first.
output_status output_file::commit_copy() {
  remove_hidden();
  while (flock(target_fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat made {};
  if (fstat(fd_, &made) != 0 || !reserve(target_fd_, made.st_size)) {
    return output_status::cannot_write;
  }
  {
    const fatal_signals_blocked blocked;
    pending_truncation = target_fd_;
  }
  const bool copied =
      copy_contents(fd_, target_fd_, made.st_size) && ftruncate(target_fd_, made.st_size) == 0;
  if (!copied) {
    [[maybe_unused]] const int emptied = ftruncate(target_fd_, 0);
  }
  pending_truncation = -1;
  return copied ? output_status::ok : output_status::cannot_write;
}

void output_file::forget_hidden() {
  pending_removal = nullptr;
  hidden_[0] = '\0';
}

void output_file::remove_hidden() {
  if (hidden_[0] != '\0') {
    const fatal_signals_blocked blocked;
    unlinkat(directory_fd_, hidden_, 0);
    forget_hidden();
  }
}

void output_file::discard() {
  remove_hidden();
  for (int* fd : {&fd_, &target_fd_, &directory_fd_}) {
    const bool standard_output = fd == &fd_ && options_.standard_output;
    if (*fd >= 0 && !standard_output) {
      ::close(*fd);
    }
    *fd = -1;
  }
  beside_ = false;
  mode_ = output_mode::none;
  stream_.clear();
}
