// The system layer on POSIX.1-2008 (and flock), with the Linux and Apple
// extras where the build found them. The output file's rules are the table
// in system.hpp.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "system.hpp"
#include "system_linux.hpp"
#include "system_macos.hpp"

// A directory opened only to work in it needs no read permission where the
// system can open it for searching alone.
#if defined(O_SEARCH)
constexpr int directory_flags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_PATH)
constexpr int directory_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int directory_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

namespace {

// ---- Input and memory

// From this size on, the block of the planes and the buffer is aligned to
// huge pages for the advice of extra_advise_planes: one huge page costs
// less than faulting in its small pages one by one. Below it, malloc's
// pages cost less than a huge page's 2 MiB zeroed.
constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
constexpr std::size_t huge_page_threshold = std::size_t{256} << 10;

void wait_for(int fd, short events) {
  pollfd ready{fd, events, 0};
  poll(&ready, 1, -1);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

file_identity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          S_ISREG(st.st_mode)};
}

bool is_file(const struct stat& st, const file_identity& input) {
  return same_regular_file(identity_of(st), input);
}

// ---- Signals

// Signals whose default action ends the process; SIGKILL cannot be caught.
// Their handler removes a hidden temporary file, then lets the signal end
// the process as it would have, writing a core where it dumps one.
constexpr int ending_signals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,  SIGUSR1, SIGSEGV,
    SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
#if defined(SIGPOLL)
    SIGPOLL,
#endif
#if defined(SIGSTKFLT)
    SIGSTKFLT,
#endif
#if defined(SIGPWR)
    SIGPWR,
#endif
#if defined(SIGEMT)
    SIGEMT,
#endif
};

// The name the handler removes, in its directory, and the file this run
// made under it.
volatile sig_atomic_t pending_directory = -1;
const char* volatile pending_name = nullptr;
volatile dev_t pending_device = 0;
volatile ino_t pending_inode = 0;

// Under held signals: `name` in OUTPUT's directory, the file open as `fd`,
// is the handler's to remove from now on; null for none.
void hand_to_handler(const output_file& out, const char* name, int fd = -1) {
  struct stat mine {};
  pending_directory = out.directory;
  pending_name = name != nullptr && fstat(fd, &mine) == 0 ? name : nullptr;
  pending_device = mine.st_dev;
  pending_inode = mine.st_ino;
}

// Removes the handler's name while it still holds this run's file, so that
// a file another run has put there since (where the file system has no
// links to make names with) stays. Safe in a signal handler.
void remove_pending() {
  struct stat named {};
  if (pending_name != nullptr &&
      fstatat(pending_directory, pending_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == pending_device && named.st_ino == pending_inode) {
    unlinkat(pending_directory, pending_name, 0);
  }
}

void remove_and_reraise(int sig) {
  remove_pending();
  raise(sig);  // the default action again (SA_RESETHAND), once the handler returns
}

template <typename F>
void for_each_ending_signal(F f) {
  for (int sig : ending_signals) {
    f(sig);
  }
#if defined(SIGRTMIN)
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
    f(sig);
  }
#endif
}

// A signal the caller chose to ignore (nohup, `trap '' XFSZ`) stays ignored.
// Installed just before the first name the handler would remove is made:
// a run whose temporary file is unnamed never needs them, and installing
// them is most of the system calls of a small conversion.
void install_signal_handlers() {
  static bool installed = false;
  if (installed) {
    return;
  }
  installed = true;
  struct sigaction action {};
  action.sa_handler = remove_and_reraise;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for_each_ending_signal([&](int sig) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
      sigaction(sig, &action, nullptr);
    }
  });
}

// Holds every signal that can be held, until release_signals: while the
// handler's record and the files change together, and during a copy-in,
// which then finishes.
sigset_t hold_signals() {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &old);
  return old;
}

// Keeps errno, which the caller may still read.
void release_signals(const sigset_t& old) {
  const int why = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = why;
}

// ---- Writing

bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t written = write(fd, data, n);
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_for(fd, POLLOUT);  // a pipe another program left non-blocking
      continue;
    }
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    data += written;
    n -= static_cast<std::size_t>(written);
  }
  return true;
}

// A file that is synced before its commit has its write-back started as
// each MiB is written, so that the disk works while the rest is converted
// and the sync has little left to wait for.
constexpr off_t write_back_bytes = off_t{1} << 20;

bool take_into_file(void* context, const std::uint8_t* data, std::size_t n) {
  output_file& out = *static_cast<output_file*>(context);
  if (!write_all(out.file, data, n)) {
    return false;
  }
  out.written += n;
  if (out.route == output_route::replace && out.written - out.written_back >= write_back_bytes) {
    extra_start_write_back(out.file, static_cast<off_t>(out.written_back),
                           static_cast<off_t>(out.written - out.written_back));
    out.written_back = out.written;
  }
  return true;
}

// The file's data on the disk itself. Apple's fsync leaves it in the
// drive's cache, which F_FULLFSYNC flushes where the file system has it.
bool sync_data(int fd) {
#if RASTELTOBMP_HAVE_FULLFSYNC
  if (fcntl(fd, F_FULLFSYNC) == 0) {
    return true;
  }
  return (errno == ENOTSUP || errno == EINVAL || errno == ENOTTY) && fsync(fd) == 0;
#elif RASTELTOBMP_HAVE_FDATASYNC
  return fdatasync(fd) == 0;
#else
  return fsync(fd) == 0;
#endif
}

bool close_checked(int& fd) {
  const bool closed = fd < 0 || close(fd) == 0;
  fd = -1;
  return closed;
}

// ---- Where OUTPUT is

// Moves `directory` to the directory part of `path` (changed in place) and
// puts the last name in `name`.
bool step_into(int& directory, char* path, char (&name)[output_name_bytes]) {
  char* slash = std::strrchr(path, '/');
  const char* base = slash == nullptr ? path : slash + 1;
  if (std::strlen(base) >= sizeof name || *base == '\0' || std::strcmp(base, ".") == 0 ||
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
  const int next = openat(directory, part, directory_flags);
  if (directory >= 0) {
    close(directory);
  }
  directory = next;
  return next >= 0;
}

// Finds the directory and name that `path` leads to, following symbolic
// links at the end as open(2) would, each read relative to its own
// directory. False, with no directory kept, where there is no such name.
bool locate(const char* path, int& directory, char (&name)[output_name_bytes]) {
  char buffer[PATH_MAX];
  directory = AT_FDCWD;
  if (std::strlen(path) < sizeof buffer) {
    std::strcpy(buffer, path);
    for (int hops = 0; hops <= 40 && step_into(directory, buffer, name); ++hops) {
      const ssize_t n = readlinkat(directory, name, buffer, sizeof buffer - 1);
      if (n < 0 && (errno == EINVAL || errno == ENOENT)) {
        return true;  // not a link: this is the name
      }
      if (n < 0) {
        break;
      }
      buffer[n] = '\0';
    }
  }
  if (directory >= 0) {
    close(directory);
  }
  directory = -1;
  return false;
}

// True where names in the directory cannot be removed, or that cannot be told.
bool directory_append_only(int directory) {
  return extra_directory_append_only(directory) || apple_directory_append_only(directory);
}

// ---- The temporary file

// ".NAME.PID-N": the first such name that O_EXCL can create. A long name is
// shortened so that the hidden one still fits.
template <typename F>
bool claim_hidden_name(output_file& out, F create) {
  install_signal_handlers();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[output_name_bytes];
    std::snprintf(name, sizeof name, ".%.200s.%ld-%d", out.name, static_cast<long>(getpid()),
                  attempt);
    const sigset_t old = hold_signals();
    const bool made = create(name);
    if (made) {
      std::strcpy(out.hidden, name);
      hand_to_handler(out, out.hidden, out.file);
    }
    release_signals(old);
    if (made || errno != EEXIST) {
      return made;
    }
  }
  return false;
}

void remove_hidden(output_file& out) {
  if (out.hidden[0] != '\0') {
    const sigset_t old = hold_signals();
    remove_pending();
    hand_to_handler(out, nullptr);
    out.hidden[0] = '\0';
    release_signals(old);
  }
}

// The name has gone to OUTPUT: nothing to remove any more.
void forget_hidden(output_file& out) {
  hand_to_handler(out, nullptr);
  out.hidden[0] = '\0';
}

// Beside OUTPUT: unnamed, or hidden where its name can be removed again.
bool make_beside(output_file& out, mode_t mode, bool append_only) {
  out.file = extra_unnamed_file(out.directory, mode, true);
  if (out.file >= 0 || append_only) {
    return out.file >= 0;
  }
  return claim_hidden_name(out, [&](const char* name) {
    out.file =
        openat(out.directory, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    return out.file >= 0;
  });
}

// In `directory`, only ever copied from: unnamed, or named and removed at once.
int make_unnamed_in(const char* directory) {
  const int opened = open(directory, directory_flags);
  if (opened < 0) {
    return -1;
  }
  int fd = extra_unnamed_file(opened, 0600, false);
  close(opened);
  char name[PATH_MAX];
  if (fd >= 0 || std::snprintf(name, sizeof name, "%s/.rasteltobmp.XXXXXX", directory) >=
                     static_cast<int>(sizeof name)) {
    return fd;
  }
  const sigset_t old = hold_signals();
  fd = mkstemp(name);
  if (fd >= 0 && unlink(name) != 0) {
    close(fd);
    fd = -1;
  }
  release_signals(old);
  if (fd >= 0) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return fd;
}

// In $TMPDIR, or in /tmp where that is unset or unusable.
bool make_elsewhere(output_file& out) {
  const char* directory = std::getenv("TMPDIR");
  if (directory != nullptr && *directory != '\0') {
    out.file = make_unnamed_in(directory);
  }
  if (out.file < 0) {
    out.file = make_unnamed_in("/tmp");
  }
  return out.file >= 0;
}

// ---- Opening

output_status open_stream(output_file& out, int fd) {
  out.file = fd;
  out.route = output_route::stream;
  return output_status::ok;
}

// A regular OUTPUT that exists. Renaming over it is the plan where a file
// can be made beside it and nothing yet says the rename would lose
// something; the commit checks again.
output_status open_existing(output_file& out, const struct stat& opened) {
  const bool located = locate(out.path, out.directory, out.name);
  const bool append_only = located && directory_append_only(out.directory);
  if (located && make_beside(out, 0600, append_only)) {
    extra_give_early_flags(out.target, out.file);
    const bool alone = opened.st_nlink == 1 && !append_only;
    out.route = alone ? output_route::replace : output_route::copy_in;
    return output_status::ok;
  }
  out.route = output_route::copy_in;
  return make_elsewhere(out) ? output_status::ok : output_status::cannot_open;
}

// A new name: the file is made beside it, and linked in at the commit;
// where names cannot be removed there, elsewhere, and the name is created
// at the commit.
output_status open_new(output_file& out) {
  if (!locate(out.path, out.directory, out.name)) {
    return output_status::cannot_open;
  }
  const bool append_only = directory_append_only(out.directory);
  if (make_beside(out, 0666, append_only)) {
    out.route = output_route::link_new;
    return output_status::ok;
  }
  out.route = output_route::make_new;
  return append_only && make_elsewhere(out) ? output_status::ok : output_status::cannot_open;
}

output_status open_output(output_file& out, const char* path, const file_identity& input) {
  if (*path == '\0') {
    return output_status::cannot_open;
  }
  struct stat st {};
  if (stat(path, &st) != 0) {
    return errno == ENOENT ? open_new(out) : output_status::cannot_open;
  }
  if (is_file(st, input)) {
    return output_status::is_input;
  }
  // As `>` opens it, without truncating: O_CREAT lets the kernel refuse
  // what it refuses to the shell (protected_regular, protected_fifos).
  out.target = open(path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
  if (out.target < 0 || fstat(out.target, &st) != 0) {
    return output_status::cannot_open;
  }
  if (!S_ISREG(st.st_mode)) {
    const int fd = out.target;
    out.target = -1;
    return open_stream(out, fd);
  }
  out.unnamed_target = st.st_nlink == 0;
  return open_existing(out, st);
}

// ---- Committing

// The link count past a stale attribute cache.
nlink_t fresh_link_count(int fd, const struct stat& st) {
  nlink_t links = st.st_nlink;
  extra_fresh_link_count(fd, links);
  return links;
}

bool has_a_name(int fd, const struct stat& st) {
  return fresh_link_count(fd, st) > 0;
}

// Room for `size` bytes in `fd`, taken before its first byte changes.
// Where the extras cannot say that the room holds, the free space must hold
// the whole file, as a file system that copies on write needs new blocks for
// every block overwritten, and the blocks that map it: ext2's indirect
// blocks take about one in a thousand.
// A file size limit (ulimit -f) has stopped the temporary file already.
bool reserve(int fd, off_t size) {
  if (size == 0) {
    return true;
  }
  const int reserved = extra_reserve(fd, size);
  struct statvfs fs {};
  const auto bytes = static_cast<std::uint64_t>(size);
  return reserved == 1 || (reserved < 0 && fstatvfs(fd, &fs) == 0 &&
                           std::uint64_t{fs.f_bavail} * fs.f_frsize >=
                               bytes + bytes / 256 + std::uint64_t{16} * fs.f_frsize);
}

bool copy_by_reading(int from, int to, off_t at, off_t size) {
  static std::uint8_t chunk[1 << 16];
  for (const off_t end = at + size; at < end;) {
    const ssize_t n =
        pread(from, chunk, static_cast<std::size_t>(std::min<off_t>(sizeof chunk, end - at)), at);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = pwrite(to, chunk + done, static_cast<std::size_t>(n - done), at + done);
      if (w < 0 && errno == EINTR) {
        continue;
      }
      if (w <= 0) {
        return false;
      }
      done += w;
    }
    at += n;
  }
  return true;
}

// The first `size` bytes, a piece of write_back_bytes at a time, in the
// kernel where it can; with `synced`, each piece's write-back starts as
// soon as it is copied.
bool copy_contents(int from, int to, off_t size, bool synced) {
  bool in_kernel = true;
  for (off_t at = 0; at < size;) {
    const off_t n = std::min<off_t>(size - at, write_back_bytes);
    int copied = in_kernel ? extra_copy(from, to, at, n) : -1;
    if (copied < 0) {
      in_kernel = false;
      copied = copy_by_reading(from, to, at, n) ? 1 : 0;
    }
    if (copied != 1) {
      return false;
    }
    if (synced) {
      extra_start_write_back(to, at, n);
    }
    at += n;
  }
  return true;
}

// Removes OUTPUT's name where it is still `mine`, the file this run made.
bool remove_made_name(const output_file& out, const struct stat& mine) {
  struct stat named {};
  return fstatat(out.directory, out.name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(named, mine) && unlinkat(out.directory, out.name, 0) == 0;
}

// Until the first byte is copied the target is as it was. A name this run
// made (`created`) goes again if the copy fails; any other target, or one
// that cannot go (an append-only directory), is emptied rather than left a
// mix. A new name is not synced, as cp does not sync one.
output_status copy_in(output_file& out, bool created) {
  remove_hidden(out);  // the temporary file is read through its descriptor
  int locked = 0;
  while ((locked = flock(out.target, LOCK_EX)) != 0 && errno == EINTR) {
  }
  struct stat made {
  }, now{};
  // Without the lock (ENOLCK on a network file system) another run's copy
  // could interleave with this one; a file that has lost its last name since
  // the open would take the BMP where nobody finds it.
  const bool known = fstat(out.file, &made) == 0 && fstat(out.target, &now) == 0;
  const bool room = locked == 0 && known && (out.unnamed_target || has_a_name(out.target, now)) &&
                    reserve(out.target, made.st_size);
  const sigset_t old = hold_signals();
  // A longer file is cut first: where it cannot be cut (Landlock, a sealed
  // memfd), nothing is written, as `>` would write nothing.
  const bool cut =
      room && (now.st_size <= made.st_size || ftruncate(out.target, made.st_size) == 0);
  const bool copied = cut && copy_contents(out.file, out.target, made.st_size, !created) &&
                      (created || sync_data(out.target));
  if (!copied && !(created && remove_made_name(out, now)) && cut) {
    [[maybe_unused]] const int emptied = ftruncate(out.target, 0);
  }
  if (created) {
    hand_to_handler(out, nullptr);  // the name is whole, or gone
  }
  release_signals(old);
  const bool closed = close_checked(out.target);
  if (copied && !closed && created) {
    remove_made_name(out, now);
  }
  if (copied && closed) {
    return output_status::ok;
  }
  return room && !cut ? output_status::cannot_open : output_status::cannot_write;
}

// A name that appeared since the open: opened as `>` opens it, following
// what a link there leads to with the kernel's own protections.
output_status copy_into_what_appeared(output_file& out) {
  out.target = open(out.path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
  if (out.target < 0) {
    return output_status::cannot_open;  // a link into a missing directory, say
  }
  struct stat st {};
  if (fstat(out.target, &st) != 0 || !S_ISREG(st.st_mode)) {
    return output_status::cannot_write;
  }
  return copy_in(out, false);
}

// Created here, replacing nothing, then copied into: where the file system
// refuses links, or the temporary file is elsewhere. Until the copy is
// done, the handler removes the name as it would a hidden file.
output_status make_new(output_file& out) {
  remove_hidden(out);  // the temporary file is read through its descriptor
  install_signal_handlers();
  const sigset_t old = hold_signals();
  out.target = openat(out.directory, out.name,
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
  if (out.target >= 0) {
    hand_to_handler(out, out.name, out.target);
  }
  release_signals(old);
  if (out.target < 0) {
    return errno == EEXIST ? copy_into_what_appeared(out) : output_status::cannot_write;
  }
  return copy_in(out, true);
}

// The temporary file under the new name, replacing nothing.
int link_in(output_file& out) {
  if (out.hidden[0] == '\0') {
    return extra_link_unnamed(out.file, out.directory, out.name);
  }
  const sigset_t old = hold_signals();
  int linked = extra_rename_noreplace(out.directory, out.hidden, out.name);
  if (linked != 0 && errno == ENOSYS) {
    linked = apple_rename_noreplace(out.directory, out.hidden, out.name);
  }
  if (linked != 0 && errno == ENOSYS) {
    linked = linkat(out.directory, out.hidden, out.directory, out.name, 0);
    if (linked == 0) {
      unlinkat(out.directory, out.hidden, 0);
    }
  }
  if (linked == 0) {
    forget_hidden(out);
  }
  release_signals(old);
  return linked;
}

output_status link_new(output_file& out) {
  if (link_in(out) == 0) {
    struct stat mine {};
    const bool known = fstat(out.file, &mine) == 0;
    if (close_checked(out.file)) {
      return output_status::ok;
    }
    if (known) {
      remove_made_name(out, mine);  // a file whose last writes failed
    }
    return output_status::cannot_write;
  }
  return errno == EEXIST ? copy_into_what_appeared(out) : make_new(out);
}

// The owner, group, mode and the extras' attributes of `from` on `to`, but
// for the set-user-ID and set-group-ID bits: new contents never get the
// privileges of the old, as a write through `>` clears them. An owner this
// user namespace cannot name is one the new file cannot be given. The mode
// comes after the owner and is checked at the end: fchmod drops the
// set-group-ID bit without failing where the group is not the user's.
bool give_attributes(int from, int to) {
  struct stat old {
  }, mine{};
  if (fstat(from, &old) != 0 || fstat(to, &mine) != 0 ||
      extra_owner_unmapped(old.st_uid, old.st_gid)) {
    return false;
  }
  if ((mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
      fchown(to, mine.st_uid == old.st_uid ? static_cast<uid_t>(-1) : old.st_uid, old.st_gid) !=
          0) {
    return false;
  }
  const mode_t mode = old.st_mode & 01777;
  return fchmod(to, mode) == 0 && extra_copy_attributes(from, to) &&
         apple_copy_attributes(from, to) && fstat(to, &mine) == 0 && (mine.st_mode & 07777) == mode;
}

// True while the name is still OUTPUT's file and its only link: a link
// made, or a name changed, since the open would be lost by the rename.
bool still_alone(const output_file& out) {
  struct stat opened {
  }, named{};
  if (fstat(out.target, &opened) != 0 ||
      fstatat(out.directory, out.name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(opened, named)) {
    return false;
  }
  return fresh_link_count(out.target, opened) == 1;
}

output_status replace(output_file& out) {
  if (!give_attributes(out.target, out.file)) {
    return copy_in(out, false);
  }
  // A second descriptor reads the file for the copy-in that a refused rename
  // falls back to; the name could be another file by then.
  const int reader = fcntl(out.file, F_DUPFD_CLOEXEC, 0);
  const bool synced = reader >= 0 && sync_data(out.file);
  // An unnamed file is named only now, once synced, so that a SIGKILL or a
  // power cut can leave it as a hidden copy only in the moment before the
  // rename.
  const bool named =
      synced && (out.hidden[0] != '\0' || claim_hidden_name(out, [&](const char* name) {
                   return extra_link_unnamed(out.file, out.directory, name) == 0;
                 }));
  const bool closed = close_checked(out.file);
  out.file = reader;
  if (!synced || !closed) {
    return output_status::cannot_write;
  }
  if (!named) {
    return copy_in(out, false);
  }
  bool renamed = false;
  if (still_alone(out)) {
    const sigset_t old = hold_signals();
    renamed = renameat(out.directory, out.hidden, out.directory, out.name) == 0;
    if (renamed) {
      forget_hidden(out);
    }
    release_signals(old);
  }
  // Else a bind mount, a name that changed, or a rename the file system refuses.
  return renamed ? output_status::ok : copy_in(out, false);
}

}  // namespace

// ---- The interface

char** system_start(int&, char** argv) {
  return argv;
}

int input_open(const char* path) {
  if (std::strcmp(path, "-") == 0) {
    return STDIN_FILENO;
  }
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))) {
    close(fd);
    return -1;
  }
  return fd;
}

std::int64_t input_read(int input, void* to, std::size_t n) {
  for (;;) {
    const ssize_t r = read(input, to, n);
    if (r >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return r;
    }
    if (errno != EINTR) {
      wait_for(input, POLLIN);  // a descriptor a shell left non-blocking
    }
  }
}

void input_close(int input) {
  if (input != STDIN_FILENO) {
    close(input);
  }
}

file_identity input_identity(int input) {
  struct stat st {};
  return fstat(input, &st) == 0 ? identity_of(st) : file_identity{};
}

bool path_is_standard_output(const char* path) {
  if (std::strcmp(path, "-") == 0) {
    return true;
  }
  struct stat out {
  }, named{};
  return fstat(STDOUT_FILENO, &out) == 0 && stat(path, &named) == 0 && same_file(out, named);
}

void* planes_allocate(std::size_t bytes) {
  if (bytes < huge_page_threshold) {
    return std::malloc(bytes);
  }
  const std::size_t rounded = (bytes + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
  void* block = nullptr;
  if (rounded < bytes || posix_memalign(&block, huge_page_bytes, rounded) != 0) {
    return nullptr;
  }
  extra_advise_planes(block, bytes, huge_page_bytes);
  return block;
}

void planes_free(void* block) {
  std::free(block);
}

bool cpu_vector_features_recorded(cpu_vector_features& found) {
  return extra_cpu_vector_features(found);
}

output_status output_open(output_file& out, const char* path, bool to_standard_output,
                          const file_identity& input) {
  output_discard(out);
  out.path = path;
  out.standard_output = to_standard_output;
  sink_attach(out.sink, take_into_file, &out);
  if (to_standard_output) {
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) == 0 && is_file(st, input)) {
      return output_status::is_input;  // `>>INPUT`
    }
    return isatty(STDOUT_FILENO) ? output_status::terminal : open_stream(out, STDOUT_FILENO);
  }
  const output_status status = open_output(out, path, input);
  if (status != output_status::ok) {
    output_discard(out);
  }
  return status;
}

// From this size on, the temporary file is given its room at once rather
// than a block at a time as it grows.
constexpr std::uint64_t preallocate_bytes = std::uint64_t{256} << 10;

void output_expect_size(output_file& out, std::uint64_t bytes) {
  const bool temporary = out.route != output_route::none && out.route != output_route::stream;
  if (temporary && bytes >= preallocate_bytes &&
      bytes <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    extra_preallocate(out.file, static_cast<off_t>(bytes));
  }
}

output_status output_commit(output_file& out) {
  const bool written = out.route != output_route::none && sink_flush(out.sink);
  output_status status = output_status::cannot_write;
  if (written) {
    switch (out.route) {
      case output_route::stream:
        status = out.standard_output || close_checked(out.file) ? output_status::ok
                                                                : output_status::cannot_write;
        break;
      case output_route::link_new:
        status = link_new(out);
        break;
      case output_route::make_new:
        status = make_new(out);
        break;
      case output_route::replace:
        status = replace(out);
        break;
      case output_route::copy_in:
        status = copy_in(out, false);
        break;
      case output_route::none:
        break;
    }
  }
  output_discard(out);
  return status;
}

void output_discard(output_file& out) {
  remove_hidden(out);
  if (out.standard_output) {
    out.file = -1;
  }
  int* const descriptors[] = {&out.file, &out.target, &out.directory};
  for (int* fd : descriptors) {
    if (*fd >= 0) {
      close(*fd);
    }
    *fd = -1;
  }
  out.route = output_route::none;
  out.unnamed_target = false;
  out.written = 0;
  out.written_back = 0;
}
