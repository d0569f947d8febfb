// Fault injection for the end-to-end tests, loaded with LD_PRELOAD. It counts
// the bytes a process writes (write, pwrite, writev, copy_file_range,
// sendfile) to any descriptor but standard error, so that a fault lands at a
// byte offset of the output whatever the sizes of the writes:
//
//   FAULT_AT_BYTE=N        where the fault lands
//   FAULT_ACTION=error:E   the write that would cross byte N fails with errno
//                          E (a number), and so does every later one
//   FAULT_ACTION=signal:S  bytes up to N are written, then signal S is raised
//                          (once; if S is ignored the write goes on)
//   FAULT_ACTION=link:NAME:OTHER
//                          at byte N a hard link OTHER to NAME is made, once
//                          (another program's link while the BMP is written)
//   FAULT_ACTION=symlink:NAME:TARGET
//                          at byte N, NAME is replaced by a symbolic link to
//                          TARGET, once
//   FAULT_FIRED=PATH       created when the fault lands, before the signal
//
// and it makes the file system or the C library behave as some do:
//
//   FAULT_FCHMOD=E         fchmod fails with errno E
//   FAULT_NO_TMPFILE=1     opening with O_TMPFILE fails with EOPNOTSUPP
//   FAULT_NO_NOREPLACE=1   renameat2 with RENAME_NOREPLACE fails with EINVAL
//   FAULT_RENAME=E         renameat fails with errno E
//   FAULT_SIGNAL_ON_RENAME=S
//                          signal S is raised as renameat is called, once,
//                          after FAULT_FIRED is made (a signal once the
//                          temporary file has a name)
//   FAULT_NO_LINKS=1       linkat fails with EPERM (no hard links)
//   FAULT_CLOSE_ERROR=E    closing a descriptor that was written to fails
//                          with errno E, the descriptor closed all the same
//                          (as NFS reports a failed write-back)
//   FAULT_SAME_SIZE_TRUNCATE=E
//                          ftruncate to the size the file has fails with E
//   FAULT_SHRINK=E         ftruncate to less than the file's size fails with
//                          E (Landlock without the truncate right, a memfd
//                          sealed against shrinking)
//   FAULT_STALE_NLINK=1    stat, lstat, fstat, fstatat and statx report one
//                          link for a regular file (a stale attribute cache);
//                          statx with AT_STATX_FORCE_SYNC tells the truth
//   FAULT_FREE_BYTES=N     statvfs, fstatvfs, statfs and fstatfs report N
//                          bytes available
//   FAULT_FS_TYPE=T        statfs and fstatfs report the file system type T
//                          (a number, 0x... for hexadecimal)
//   FAULT_PROJECT=NAME:ID  FS_IOC_FSGETXATTR reports project ID on the
//                          descriptors opened as NAME (and succeeds on every
//                          other, zeros where the file system has nothing to
//                          say); FS_IOC_FSSETXATTR fails with EPERM
//   FAULT_FS_FLAGS=NAME:F  FS_IOC_GETFLAGS adds the flags F (a number) on the
//                          descriptors opened as NAME (and succeeds on every
//                          other, 0 where the file system has no flags)
//   FAULT_SIGNAL_ON_FLOCK=S
//                          signal S is raised as flock is called, once (a
//                          signal between a name's creation and its copy)
//   FAULT_SWAP_ON_FLOCK=NAME
//                          as flock is called, once, before the signal of
//                          FAULT_SIGNAL_ON_FLOCK: a file holding "theirs" is
//                          renamed over NAME (another run's complete file)
//   FAULT_FLOCK=E          flock fails with errno E (ENOLCK: no lock service)
//   FAULT_NO_FALLOCATE=1   fallocate fails with EOPNOTSUPP (ext2, FAT)
//   FAULT_SIGNAL_ON_SYNC=S signal S is raised as fsync or fdatasync is
//                          called, once (SIGKILL while the disk catches up)
//   FAULT_COPY_RANGE=E     copy_file_range fails with errno E (a seccomp
//                          filter, an old kernel, another file system)
//   FAULT_LINK_ON_ENOENT=NAME:TARGET
//                          once an open or a stat (stat, lstat, fstatat,
//                          statx) of NAME has failed with ENOENT, a symbolic
//                          link NAME -> TARGET appears (a race)
//
// and it reports what happened:
//
//   FAULT_EAGAIN_SEEN=PATH created when a real write returned EAGAIN (the
//                          writer met a full non-blocking pipe)
//   FAULT_LOG=PATH         one line appended per write ("write ROLE"),
//                          fsync and fdatasync ("fdatasync ROLE"), ftruncate
//                          ("ftruncate ROLE SIZE"), and successful renameat,
//                          renameat2 and linkat ("rename FROM TO", "link FROM
//                          TO"). A descriptor's ROLE is the last component of
//                          the name it was opened by, or O_TMPFILE for an
//                          unnamed file; standard streams are not logged.
//
// NAME and the names of the actions are as the process wrote them; a ROLE or
// NAME is compared by its last component. With no knob set, every call goes
// through untouched. Only C library calls are used, so the library works
// beside either C++ library and under the sanitizers.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// The real calls, for the library's own files, which are neither counted
// nor logged.
int real_open(const char* path, int flags, mode_t mode) {
  static auto real = next<int (*)(const char*, int, ...)>("open");
  return real(path, flags, mode);
}

ssize_t real_write(int fd, const void* data, size_t n) {
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  return real(fd, data, n);
}

int real_close(int fd) {
  static auto real = next<int (*)(int)>("close");
  return real(fd);
}

const char* last_component(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// ---- Descriptors: the name each was opened by, and whether it was written

constexpr int tracked = 1024;

struct descriptor {
  char role[64];
  bool written;
};

descriptor descriptors[tracked];

void track(int fd, const char* path, int flags) {
  if (fd >= 0 && fd < tracked) {
    const char* role = (flags & O_TMPFILE) == O_TMPFILE ? "O_TMPFILE" : last_component(path);
    snprintf(descriptors[fd].role, sizeof descriptors[fd].role, "%s", role);
    descriptors[fd].written = false;
  }
}

const char* role_of(int fd) {
  return fd >= 0 && fd < tracked && descriptors[fd].role[0] != '\0' ? descriptors[fd].role : "?";
}

// The role of the file that `path` names in linkat: a /proc/self/fd link
// stands for its descriptor, "" for `directory` itself (AT_EMPTY_PATH).
const char* role_of_path(int directory, const char* path) {
  if (*path == '\0') {
    return role_of(directory);
  }
  if (strncmp(path, "/proc/self/fd/", 14) == 0) {
    return role_of(atoi(path + 14));
  }
  return last_component(path);
}

// True when `fd` was opened by a name whose last component is that of
// `knob`'s NAME (the part before the colon); `rest` is then what follows.
bool is_named(int fd, const char* knob, const char** rest) {
  const char* value = getenv(knob);
  const char* colon = value == nullptr ? nullptr : strrchr(value, ':');
  if (colon == nullptr) {
    return false;
  }
  *rest = colon + 1;
  char name[256];
  snprintf(name, sizeof name, "%.*s", static_cast<int>(colon - value), value);
  return strcmp(role_of(fd), last_component(name)) == 0;
}

// ---- Reports

// Creates the file that the variable `knob` names, if it is set.
void mark(const char* knob) {
  if (const char* path = getenv(knob)) {
    const int why = errno;
    const int fd = real_open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      real_close(fd);
    }
    errno = why;
  }
}

// Appends "WHAT A B" to FAULT_LOG.
void log_line(const char* what, const char* a, const char* b = "") {
  const char* path = getenv("FAULT_LOG");
  if (path == nullptr) {
    return;
  }
  const int why = errno;
  char line[600];
  const int n = snprintf(line, sizeof line, "%s %s%s%s\n", what, a, *b == '\0' ? "" : " ", b);
  const int fd = real_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (n > 0) {
      [[maybe_unused]] const ssize_t done =
          real_write(fd, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
    }
    real_close(fd);
  }
  errno = why;
}

// ---- The fault at a byte offset

enum class action_kind { none, error, signal, link, symlink };

struct plan {
  action_kind kind = action_kind::none;
  unsigned long long at = 0;
  int error = 0;   // errno to fail with
  int signal = 0;  // signal to raise
  char name[256] = {};
  char other[256] = {};  // the link's name, or the symbolic link's text
  bool done = false;     // a signal raised, or a link made
  unsigned long long written = 0;
};

// "NAME:OTHER" into the plan's two names.
void two_names(plan& p, const char* value) {
  const char* colon = strchr(value, ':');
  if (colon != nullptr) {
    snprintf(p.name, sizeof p.name, "%.*s", static_cast<int>(colon - value), value);
    snprintf(p.other, sizeof p.other, "%s", colon + 1);
  }
}

plan& the_plan() {
  static plan p = [] {
    plan made;
    const char* at = getenv("FAULT_AT_BYTE");
    const char* action = getenv("FAULT_ACTION");
    if (at != nullptr && action != nullptr) {
      made.at = strtoull(at, nullptr, 10);
      if (strncmp(action, "error:", 6) == 0) {
        made.kind = action_kind::error;
        made.error = atoi(action + 6);
      } else if (strncmp(action, "signal:", 7) == 0) {
        made.kind = action_kind::signal;
        made.signal = atoi(action + 7);
      } else if (strncmp(action, "link:", 5) == 0) {
        made.kind = action_kind::link;
        two_names(made, action + 5);
      } else if (strncmp(action, "symlink:", 8) == 0) {
        made.kind = action_kind::symlink;
        two_names(made, action + 8);
      }
    }
    return made;
  }();
  return p;
}

// How many of `n` bytes may go out before the fault; n when there is none.
size_t allowed(int fd, size_t n) {
  plan& p = the_plan();
  if (p.kind == action_kind::none || fd == STDERR_FILENO || p.done) {
    return n;
  }
  if (p.written + n <= p.at) {
    return n;
  }
  return p.at > p.written ? static_cast<size_t>(p.at - p.written) : 0;
}

void count(int fd, ssize_t n) {
  if (fd == STDERR_FILENO || n <= 0) {
    return;
  }
  the_plan().written += static_cast<unsigned long long>(n);
  if (fd > STDERR_FILENO) {
    if (fd < tracked) {
      descriptors[fd].written = true;
    }
    log_line("write", role_of(fd));
  }
}

// The fault itself, at the first byte of a write: false with errno set to
// fail the write; true to go on (a signal that did not end the process, or
// a link made).
bool at_fault() {
  plan& p = the_plan();
  mark("FAULT_FIRED");
  const int why = errno;
  switch (p.kind) {
    case action_kind::error:
      errno = p.error;
      return false;
    case action_kind::signal:
      p.done = true;
      raise(p.signal);
      break;
    case action_kind::link:
      p.done = true;
      link(p.name, p.other);
      break;
    case action_kind::symlink: {
      p.done = true;
      char made[sizeof p.name + 16];
      const int n = snprintf(made, sizeof made, "%s.fault-link", p.name);
      if (n > 0 && static_cast<size_t>(n) < sizeof made && symlink(p.other, made) == 0) {
        rename(made, p.name);
      }
      break;
    }
    case action_kind::none:
      break;
  }
  errno = why;
  return true;
}

// A write that would cross the fault's byte is cut short there; the next
// one, starting at that byte, meets the fault.
template <typename Call>
ssize_t faulted(int fd, size_t n, Call call) {
  const size_t part = allowed(fd, n);
  if (part == 0 && n > 0 && !at_fault()) {
    return -1;
  }
  const ssize_t done = call(part == 0 ? n : part);
  count(fd, done);
  return done;
}

// ---- Opening and stat

// The race of FAULT_LINK_ON_ENOENT, run after an open or a stat of `path`
// failed.
void link_after_failed_open(const char* path) {
  static bool done = false;
  const char* planted = getenv("FAULT_LINK_ON_ENOENT");
  const int why = errno;
  if (done || why != ENOENT || planted == nullptr) {
    return;
  }
  const char* colon = strchr(planted, ':');
  const size_t length = colon == nullptr ? 0 : static_cast<size_t>(colon - planted);
  if (length == 0 || strlen(path) != length || strncmp(path, planted, length) != 0) {
    return;
  }
  done = true;
  symlink(colon + 1, path);
  errno = why;
}

template <typename Call>
int opened(const char* path, int flags, Call call) {
  if ((flags & O_TMPFILE) == O_TMPFILE && getenv("FAULT_NO_TMPFILE") != nullptr) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const int fd = call();
  if (fd < 0) {
    link_after_failed_open(path);
  } else {
    track(fd, path, flags);
  }
  return fd;
}

mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

// A stat that returned `result` into `st`.
template <typename Stat>
int stated(const char* path, int result, Stat* st) {
  if (result != 0) {
    link_after_failed_open(path);
  } else if (S_ISREG(st->st_mode) && getenv("FAULT_STALE_NLINK") != nullptr) {
    st->st_nlink = 1;
  }
  return result;
}

template <typename Statvfs>
int free_space(int result, Statvfs* fs) {
  const char* bytes = getenv("FAULT_FREE_BYTES");
  if (result == 0 && bytes != nullptr && fs->f_frsize > 0) {
    fs->f_bavail = fs->f_bfree = strtoull(bytes, nullptr, 10) / fs->f_frsize;
  }
  return result;
}

template <typename Statfs>
int file_system(int result, Statfs* fs) {
  const char* bytes = getenv("FAULT_FREE_BYTES");
  if (result == 0 && bytes != nullptr && fs->f_bsize > 0) {
    fs->f_bavail = fs->f_bfree = strtoull(bytes, nullptr, 10) / fs->f_bsize;
  }
  if (const char* type = getenv("FAULT_FS_TYPE"); result == 0 && type != nullptr) {
    fs->f_type = static_cast<decltype(fs->f_type)>(strtoull(type, nullptr, 0));
  }
  return result;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t n) {
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  return faulted(fd, n, [&](size_t k) {
    const ssize_t done = real(fd, data, k);
    if (done < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      mark("FAULT_EAGAIN_SEEN");
    }
    return done;
  });
}

ssize_t pwrite(int fd, const void* data, size_t n, off_t offset) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  return faulted(fd, n, [&](size_t k) { return real(fd, data, k, offset); });
}

ssize_t pwrite64(int fd, const void* data, size_t n, off_t offset) {
  return pwrite(fd, data, n, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int count_of) {
  static auto real = next<ssize_t (*)(int, const struct iovec*, int)>("writev");
  size_t n = 0;
  for (int i = 0; i < count_of; ++i) {
    n += iov[i].iov_len;
  }
  if (allowed(fd, n) < n && !at_fault()) {
    return -1;
  }
  const ssize_t done = real(fd, iov, count_of);
  count(fd, done);
  return done;
}

ssize_t copy_file_range(int in, off_t* in_offset, int out, off_t* out_offset, size_t n,
                        unsigned flags) {
  static auto real =
      next<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned)>("copy_file_range");
  if (const char* refused = getenv("FAULT_COPY_RANGE")) {
    errno = atoi(refused);
    return -1;
  }
  return faulted(out, n, [&](size_t k) { return real(in, in_offset, out, out_offset, k, flags); });
}

ssize_t sendfile(int out, int in, off_t* offset, size_t n) {
  static auto real = next<ssize_t (*)(int, int, off_t*, size_t)>("sendfile");
  return faulted(out, n, [&](size_t k) { return real(out, in, offset, k); });
}

ssize_t sendfile64(int out, int in, off_t* offset, size_t n) {
  return sendfile(out, in, offset, n);
}

int fchmod(int fd, mode_t mode) {
  static auto real = next<int (*)(int, mode_t)>("fchmod");
  if (const char* refused = getenv("FAULT_FCHMOD")) {
    errno = atoi(refused);
    return -1;
  }
  return real(fd, mode);
}

int close(int fd) {
  const bool written = fd > STDERR_FILENO && fd < tracked && descriptors[fd].written;
  if (fd >= 0 && fd < tracked) {
    descriptors[fd] = {};
  }
  const int result = real_close(fd);
  const char* error = getenv("FAULT_CLOSE_ERROR");
  if (result == 0 && written && error != nullptr) {
    errno = atoi(error);
    return -1;
  }
  return result;
}

int flock(int fd, int operation) {
  static auto real = next<int (*)(int, int)>("flock");
  static bool raised = false;
  static bool swapped = false;
  if (const char* name = getenv("FAULT_SWAP_ON_FLOCK"); name != nullptr && !swapped) {
    swapped = true;
    char theirs[4096];
    snprintf(theirs, sizeof theirs, "%s.theirs", name);
    if (FILE* f = fopen(theirs, "w")) {
      fputs("theirs", f);
      fclose(f);
      rename(theirs, name);
    }
  }
  if (const char* sig = getenv("FAULT_SIGNAL_ON_FLOCK"); sig != nullptr && !raised) {
    raised = true;
    raise(atoi(sig));
  }
  if (const char* refused = getenv("FAULT_FLOCK")) {
    errno = atoi(refused);
    return -1;
  }
  return real(fd, operation);
}

void signal_on_sync() {
  static bool raised = false;
  if (const char* sig = getenv("FAULT_SIGNAL_ON_SYNC"); sig != nullptr && !raised) {
    raised = true;
    raise(atoi(sig));
  }
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
  static auto real = next<int (*)(int, int, off_t, off_t)>("fallocate");
  if (getenv("FAULT_NO_FALLOCATE") != nullptr) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real(fd, mode, offset, length);
}

int fallocate64(int fd, int mode, off_t offset, off_t length) {
  return fallocate(fd, mode, offset, length);
}

int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  log_line("fsync", role_of(fd));
  signal_on_sync();
  return real(fd);
}

int fdatasync(int fd) {
  static auto real = next<int (*)(int)>("fdatasync");
  log_line("fdatasync", role_of(fd));
  signal_on_sync();
  return real(fd);
}

int ftruncate(int fd, off_t size) {
  static auto real = next<int (*)(int, off_t)>("ftruncate");
  static auto real_fstat = next<int (*)(int, struct stat*)>("fstat");
  char length[32];
  snprintf(length, sizeof length, "%lld", static_cast<long long>(size));
  log_line("ftruncate", role_of(fd), length);
  struct stat st {};
  const char* same = getenv("FAULT_SAME_SIZE_TRUNCATE");
  const char* shrink = getenv("FAULT_SHRINK");
  if (real_fstat(fd, &st) == 0 &&
      ((same != nullptr && st.st_size == size) || (shrink != nullptr && st.st_size > size))) {
    errno = atoi(st.st_size == size ? same : shrink);
    return -1;
  }
  return real(fd, size);
}

int ftruncate64(int fd, off_t size) {
  return ftruncate(fd, size);
}

int renameat(int from_directory, const char* from, int to_directory, const char* to) {
  static auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  if (const char* failure = getenv("FAULT_RENAME")) {
    errno = atoi(failure);
    return -1;
  }
  static bool raised = false;
  if (const char* sig = getenv("FAULT_SIGNAL_ON_RENAME"); sig != nullptr && !raised) {
    raised = true;
    mark("FAULT_FIRED");
    raise(atoi(sig));
  }
  const int result = real(from_directory, from, to_directory, to);
  if (result == 0) {
    log_line("rename", last_component(from), last_component(to));
  }
  return result;
}

int renameat2(int from_directory, const char* from, int to_directory, const char* to,
              unsigned flags) {
  static auto real = next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  if ((flags & RENAME_NOREPLACE) != 0 && getenv("FAULT_NO_NOREPLACE") != nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int result = real(from_directory, from, to_directory, to, flags);
  if (result == 0) {
    log_line("rename", last_component(from), last_component(to));
  }
  return result;
}

int linkat(int from_directory, const char* from, int to_directory, const char* to, int flags) {
  static auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
  if (getenv("FAULT_NO_LINKS") != nullptr) {
    errno = EPERM;
    return -1;
  }
  const int result = real(from_directory, from, to_directory, to, flags);
  if (result == 0) {
    log_line("link", role_of_path(from_directory, from), last_component(to));
  }
  return result;
}

int ioctl(int fd, unsigned long request, ...) {
  static auto real = next<int (*)(int, unsigned long, ...)>("ioctl");
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  const char* rest = nullptr;
  if ((request == FS_IOC_FSGETXATTR || request == FS_IOC_FSSETXATTR) &&
      getenv("FAULT_PROJECT") != nullptr) {
    if (request == FS_IOC_FSSETXATTR) {
      errno = EPERM;
      return -1;
    }
    auto* attributes = static_cast<struct fsxattr*>(argument);
    if (real(fd, request, argument) != 0) {
      memset(attributes, 0, sizeof *attributes);
    }
    if (is_named(fd, "FAULT_PROJECT", &rest)) {
      attributes->fsx_projid = static_cast<__u32>(strtoul(rest, nullptr, 0));
    }
    return 0;
  }
  if (request == FS_IOC_GETFLAGS && getenv("FAULT_FS_FLAGS") != nullptr) {
    auto* flags = static_cast<int*>(argument);
    if (real(fd, request, argument) != 0) {
      *flags = 0;
    }
    if (is_named(fd, "FAULT_FS_FLAGS", &rest)) {
      *flags |= static_cast<int>(strtoul(rest, nullptr, 0));
    }
    return 0;
  }
  return real(fd, request, argument);
}

int open(const char* path, int flags, ...) {
  static auto real = next<int (*)(const char*, int, ...)>("open");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return opened(path, flags, [&] { return real(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return open(path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...) {
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return opened(path, flags, [&] { return real(directory, path, flags, mode); });
}

int openat64(int directory, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return openat(directory, path, flags, mode);
}

int stat(const char* path, struct stat* st) {
  static auto real = next<int (*)(const char*, struct stat*)>("stat");
  return stated(path, real(path, st), st);
}

int stat64(const char* path, struct stat64* st) {
  static auto real = next<int (*)(const char*, struct stat64*)>("stat64");
  return stated(path, real(path, st), st);
}

int lstat(const char* path, struct stat* st) {
  static auto real = next<int (*)(const char*, struct stat*)>("lstat");
  return stated(path, real(path, st), st);
}

int lstat64(const char* path, struct stat64* st) {
  static auto real = next<int (*)(const char*, struct stat64*)>("lstat64");
  return stated(path, real(path, st), st);
}

int fstatat(int directory, const char* path, struct stat* st, int flags) {
  static auto real = next<int (*)(int, const char*, struct stat*, int)>("fstatat");
  return stated(path, real(directory, path, st, flags), st);
}

int fstatat64(int directory, const char* path, struct stat64* st, int flags) {
  static auto real = next<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
  return stated(path, real(directory, path, st, flags), st);
}

int fstat(int fd, struct stat* st) {
  static auto real = next<int (*)(int, struct stat*)>("fstat");
  return stated("", real(fd, st), st);
}

int fstat64(int fd, struct stat64* st) {
  static auto real = next<int (*)(int, struct stat64*)>("fstat64");
  return stated("", real(fd, st), st);
}

int statx(int directory, const char* path, int flags, unsigned mask, struct statx* st) {
  static auto real = next<int (*)(int, const char*, int, unsigned, struct statx*)>("statx");
  const int result = real(directory, path, flags, mask, st);
  if (result != 0) {
    link_after_failed_open(path);
  } else if ((flags & AT_STATX_SYNC_TYPE) != AT_STATX_FORCE_SYNC && S_ISREG(st->stx_mode) &&
             getenv("FAULT_STALE_NLINK") != nullptr) {
    st->stx_nlink = 1;
  }
  return result;
}

int statvfs(const char* path, struct statvfs* fs) {
  static auto real = next<int (*)(const char*, struct statvfs*)>("statvfs");
  return free_space(real(path, fs), fs);
}

int statvfs64(const char* path, struct statvfs64* fs) {
  static auto real = next<int (*)(const char*, struct statvfs64*)>("statvfs64");
  return free_space(real(path, fs), fs);
}

int fstatvfs(int fd, struct statvfs* fs) {
  static auto real = next<int (*)(int, struct statvfs*)>("fstatvfs");
  return free_space(real(fd, fs), fs);
}

int fstatvfs64(int fd, struct statvfs64* fs) {
  static auto real = next<int (*)(int, struct statvfs64*)>("fstatvfs64");
  return free_space(real(fd, fs), fs);
}

int statfs(const char* path, struct statfs* fs) {
  static auto real = next<int (*)(const char*, struct statfs*)>("statfs");
  return file_system(real(path, fs), fs);
}

int statfs64(const char* path, struct statfs64* fs) {
  static auto real = next<int (*)(const char*, struct statfs64*)>("statfs64");
  return file_system(real(path, fs), fs);
}

int fstatfs(int fd, struct statfs* fs) {
  static auto real = next<int (*)(int, struct statfs*)>("fstatfs");
  return file_system(real(fd, fs), fs);
}

int fstatfs64(int fd, struct statfs64* fs) {
  static auto real = next<int (*)(int, struct statfs64*)>("fstatfs64");
  return file_system(real(fd, fs), fs);
}

}  // extern "C"
