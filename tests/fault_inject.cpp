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
//   FAULT_FIRED=PATH       created when the fault lands, before the signal
//   FAULT_FCHMOD=E         fchmod fails with errno E
//   FAULT_NO_TMPFILE=1     opening with O_TMPFILE fails with EOPNOTSUPP
//   FAULT_LINK_ON_ENOENT=NAME:TARGET
//                          once an open or a stat (stat, lstat, fstatat,
//                          statx) of NAME has failed with ENOENT, a symbolic
//                          link NAME -> TARGET appears (a race)
//   FAULT_EAGAIN_SEEN=PATH created when a real write returned EAGAIN (the
//                          writer met a full non-blocking pipe)
//
// Only C library calls are used, so the library works beside either C++
// library and under the sanitizers.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

struct plan {
  bool active = false;
  unsigned long long at = 0;
  int error = 0;   // errno to fail with, or 0
  int signal = 0;  // signal to raise, or 0
  bool raised = false;
  unsigned long long written = 0;
};

plan& the_plan() {
  static plan p = [] {
    plan made;
    const char* at = getenv("FAULT_AT_BYTE");
    const char* action = getenv("FAULT_ACTION");
    if (at != nullptr && action != nullptr) {
      made.active = true;
      made.at = strtoull(at, nullptr, 10);
      if (strncmp(action, "error:", 6) == 0) {
        made.error = atoi(action + 6);
      } else if (strncmp(action, "signal:", 7) == 0) {
        made.signal = atoi(action + 7);
      }
    }
    return made;
  }();
  return p;
}

// How many of `n` bytes may go out before the fault; n when there is none.
size_t allowed(int fd, size_t n) {
  plan& p = the_plan();
  if (!p.active || fd == STDERR_FILENO || (p.signal != 0 && p.raised)) {
    return n;
  }
  if (p.written + n <= p.at) {
    return n;
  }
  return p.at > p.written ? static_cast<size_t>(p.at - p.written) : 0;
}

void count(int fd, ssize_t n) {
  if (fd != STDERR_FILENO && n > 0) {
    the_plan().written += static_cast<unsigned long long>(n);
  }
}

// Creates the file that the variable `knob` names, if it is set; errno is
// kept.
void mark(const char* knob) {
  if (const char* path = getenv(knob)) {
    const int why = errno;
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      close(fd);
    }
    errno = why;
  }
}

// The fault itself, at the first byte of a write: false with errno set to
// fail the write; true to go on (a signal that did not end the process).
bool at_fault() {
  plan& p = the_plan();
  mark("FAULT_FIRED");
  if (p.error != 0) {
    errno = p.error;
    return false;
  }
  p.raised = true;
  raise(p.signal);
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

}  // extern "C"

namespace {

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
  }
  return fd;
}

// A stat of `path` that returned `result`.
int stated(const char* path, int result) {
  if (result != 0) {
    link_after_failed_open(path);
  }
  return result;
}

mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

}  // namespace

extern "C" {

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
  return stated(path, real(path, st));
}

int stat64(const char* path, struct stat64* st) {
  static auto real = next<int (*)(const char*, struct stat64*)>("stat64");
  return stated(path, real(path, st));
}

int lstat(const char* path, struct stat* st) {
  static auto real = next<int (*)(const char*, struct stat*)>("lstat");
  return stated(path, real(path, st));
}

int lstat64(const char* path, struct stat64* st) {
  static auto real = next<int (*)(const char*, struct stat64*)>("lstat64");
  return stated(path, real(path, st));
}

int fstatat(int directory, const char* path, struct stat* st, int flags) {
  static auto real = next<int (*)(int, const char*, struct stat*, int)>("fstatat");
  return stated(path, real(directory, path, st, flags));
}

int fstatat64(int directory, const char* path, struct stat64* st, int flags) {
  static auto real = next<int (*)(int, const char*, struct stat64*, int)>("fstatat64");
  return stated(path, real(directory, path, st, flags));
}

int statx(int directory, const char* path, int flags, unsigned mask, struct statx* st) {
  static auto real = next<int (*)(int, const char*, int, unsigned, struct statx*)>("statx");
  return stated(path, real(directory, path, flags, mask, st));
}

}  // extern "C"
