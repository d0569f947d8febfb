// The system layer on POSIX.1-2008 (and flock), with the Linux and Apple
// extras where the build found them. The output file's rules are the table
// in system.hpp.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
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

#include "decimal.hpp"
#include "output_platform.hpp"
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

// `n` (a size or an address) rounded up to a huge page boundary; less than
// `n` where that overflows.
template <typename Unsigned>
constexpr Unsigned huge_page_rounded(Unsigned n) {
  return (n + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
}

// The first block of planes up to 64 KiB (about 100 x 100 pixels) is static
// storage, as is the first output's place (below), and a block from
// huge_page_threshold is mapped on its own where the system maps memory
// without a file: a conversion then never sets up the heap, whose first
// allocation costs a small one more system calls and page faults than its
// pixels do, and a large one about 10 microseconds. Under AddressSanitizer
// every block is on the heap, where an overrun is caught.
#if defined(__SANITIZE_ADDRESS__)  // GCC's name
#define UNDER_ADDRESS_SANITIZER 1
#elif defined(__has_feature)  // clang's
#if __has_feature(address_sanitizer)
#define UNDER_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(UNDER_ADDRESS_SANITIZER)
constexpr bool blocks_off_the_heap = false;
#else
constexpr bool blocks_off_the_heap = true;
#endif
#if RASTELTOBMP_HAVE_MAP_ANONYMOUS
constexpr bool large_blocks_mapped = blocks_off_the_heap;
#else
constexpr bool large_blocks_mapped = false;  // POSIX.1-2008 has no anonymous mappings
#endif
constexpr std::size_t small_planes_bytes = std::size_t{64} << 10;
alignas(64) unsigned char small_planes[small_planes_bytes];
bool small_planes_taken = false;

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

// Under held signals: `name` in `directory`, the file open as `fd`, is the
// handler's to remove from now on; null for none.
void hand_to_handler(int directory, const char* name, int fd = -1) {
  struct stat mine {};
  pending_directory = directory;
  pending_name = name != nullptr && fstat(fd, &mine) == 0 ? name : nullptr;
  pending_device = mine.st_dev;
  pending_inode = mine.st_ino;
}

// Removes the handler's name while it still holds this run's file, so that
// a file another run has put there since (where the file system has no
// links to make names with) stays; false where the name holds it still.
// Safe in a signal handler.
bool remove_pending() {
  struct stat named {};
  return !(pending_name != nullptr &&
           fstatat(pending_directory, pending_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           named.st_dev == pending_device && named.st_ino == pending_inode &&
           unlinkat(pending_directory, pending_name, 0) != 0);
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

// A signal the caller chose to ignore (nohup, `trap '' XFSZ`) stays ignored.
// Installed just before the first name the handler would remove is made:
// a run whose temporary file is unnamed never needs them, and installing
// them is most of the system calls of a small conversion. One call sets
// each handler and reads what was there; the signals are held meanwhile, so
// that an ignored one that comes before SIG_IGN is put back is discarded,
// not handled.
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
  const sigset_t old_mask = hold_signals();
  for_each_ending_signal([&](int sig) {
    struct sigaction old {};
    if (sigaction(sig, &action, &old) == 0 && old.sa_handler == SIG_IGN) {
      sigaction(sig, &old, nullptr);
    }
  });
  release_signals(old_mask);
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

// A copy into a file that is synced has its write-back started a piece at
// a time, so that the disk works while the rest is copied.
constexpr off_t write_back_bytes = off_t{1} << 20;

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

}  // namespace

// ---- One output

struct output_place {
  int file = -1;                        // the temporary file, or the stream written
  int target = -1;                      // an existing regular OUTPUT, opened as `>` opens it
  int directory = -1;                   // OUTPUT's directory, links resolved
  char name[output_name_bytes] = {};    // OUTPUT's name there
  char hidden[output_name_bytes] = {};  // the temporary file's name there, if any
  bool unnamed_target = false;          // opened with no name (/dev/fd/N of a deleted file)
  bool standard_output = false;
  bool hidden_kept = false;  // `hidden` could not be removed
  bool made_name = false;    // OUTPUT's name was made by this run, for `made`
  struct stat made {};
  sigset_t held{};
};

namespace platform {

output_place& place(output_file& out) {
  return *out.place;
}

int handle(output_file& out, output_handle which) {
  return which == output_handle::file ? place(out).file : place(out).target;
}

outcome result(bool done) {
  return done ? outcome::done : outcome::failed;
}

namespace {
output_place first_place;
bool first_place_taken = false;
}  // namespace

// A new place; false where memory runs out.
bool start_place(output_file& out) {
  output_place* p = nullptr;
  if (blocks_off_the_heap && !first_place_taken) {
    p = &first_place;
    first_place_taken = true;
  } else {
    p = static_cast<output_place*>(std::malloc(sizeof(output_place)));
  }
  if (p != nullptr) {
    *p = output_place{};
  }
  out.place = p;
  return p != nullptr;
}

// ---- The temporary file

// Of OUTPUT's name, a hidden temporary name keeps this many bytes at most,
// so that one fits beside the longest name a directory takes.
constexpr std::size_t hidden_name_keeps = 200;
static_assert(1 + hidden_name_keeps + 1 + 20 + 1 + 20 + 1 <= output_name_bytes,
              "'.', the name, '.', a 64-bit PID, '-', a 64-bit attempt and the NUL");

// ".NAME.PID-N" in `made`, NAME cut to hidden_name_keeps bytes before a UTF-8
// character, not inside one: some file systems refuse a name that is not
// valid UTF-8. Put together by hand: printf's machinery would be a large
// part of the C library that a replacing run touches.
void hidden_name(char (&made)[output_name_bytes], const char* name, int attempt) {
  std::size_t kept = strnlen(name, hidden_name_keeps);
  const auto continues_a_character = [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
  };
  while (kept > 0 && continues_a_character(name[kept])) {
    --kept;
  }
  char* to = made;
  *to++ = '.';
  std::memcpy(to, name, kept);
  to += kept;
  *to++ = '.';
  to = append_decimal(to, static_cast<std::uint64_t>(getpid()));
  *to++ = '-';
  *append_decimal(to, static_cast<std::uint64_t>(attempt)) = '\0';
}

// ".NAME.PID-N": the first such name that O_EXCL can create. A long name is
// shortened so that the hidden one still fits.
template <typename F>
bool claim_hidden_name(output_place& p, F create) {
  install_signal_handlers();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[output_name_bytes];
    hidden_name(name, p.name, attempt);
    const sigset_t old = hold_signals();
    const bool made = create(name);
    if (made) {
      std::strcpy(p.hidden, name);
      hand_to_handler(p.directory, p.hidden, p.file);
    }
    release_signals(old);
    if (made || errno != EEXIST) {
      return made;
    }
  }
  return false;
}

// Where the directory turns out to keep its names (append-only, which a
// system without the extras cannot tell beforehand), the name stays, and
// the file is emptied once read.
void remove_hidden(output_place& p) {
  if (p.hidden[0] != '\0') {
    const sigset_t old = hold_signals();
    p.hidden_kept = !remove_pending();
    hand_to_handler(p.directory, nullptr);
    p.hidden[0] = '\0';
    release_signals(old);
  }
}

// The name has gone to OUTPUT: nothing to remove any more.
void forget_hidden(output_place& p) {
  hand_to_handler(p.directory, nullptr);
  p.hidden[0] = '\0';
}

// Beside OUTPUT: unnamed, or hidden where its name can be removed again.
outcome make_beside(output_place& p, bool named) {
  const mode_t mode = p.target >= 0 ? 0600 : 0666;
  p.file = extra_unnamed_file(p.directory, mode, true);
  if (p.file < 0 && named) {
    claim_hidden_name(p, [&](const char* name) {
      p.file = openat(p.directory, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      return p.file >= 0;
    });
  }
  if (p.file < 0) {
    return named ? outcome::failed : outcome::unavailable;
  }
  if (p.target >= 0) {
    extra_give_early_flags(p.target, p.file);
  }
  return outcome::done;
}

// In `directory`, only ever copied from: unnamed, or named and removed at once.
int make_unnamed_in(const char* directory) {
  const int opened = open(directory, directory_flags);
  if (opened < 0) {
    return -1;
  }
  int fd = extra_unnamed_file(opened, 0600, false);
  ::close(opened);
  char name[PATH_MAX];
  if (fd >= 0 || std::snprintf(name, sizeof name, "%s/.rasteltobmp.XXXXXX", directory) >=
                     static_cast<int>(sizeof name)) {
    return fd;
  }
  const sigset_t old = hold_signals();
  fd = mkstemp(name);
  if (fd >= 0 && unlink(name) != 0) {
    ::close(fd);
    fd = -1;
  }
  release_signals(old);
  if (fd >= 0) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return fd;
}

// In $TMPDIR, or in /tmp where that is unset or unusable.
outcome make_elsewhere(output_place& p) {
  const char* directory = std::getenv("TMPDIR");
  if (directory != nullptr && *directory != '\0') {
    p.file = make_unnamed_in(directory);
  }
  if (p.file < 0) {
    p.file = make_unnamed_in("/tmp");
  }
  return result(p.file >= 0);
}

// ---- The primitives

target_facts open_target(output_file& out, const char* path, const file_identity& input) {
  if (*path == '\0' || !start_place(out)) {
    return {};
  }
  output_place& p = place(out);
  struct stat st {};
  if (stat(path, &st) != 0) {
    if (errno != ENOENT || !locate(path, p.directory, p.name)) {
      return {};
    }
    return {target_kind::absent, false, !directory_append_only(p.directory)};
  }
  if (is_file(st, input)) {
    return {target_kind::is_input};
  }
  // As `>` opens it, without truncating: O_CREAT lets the kernel refuse
  // what it refuses to the shell (protected_regular, protected_fifos).
  p.target = open(path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
  if (p.target < 0 || fstat(p.target, &st) != 0) {
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    p.file = p.target;
    p.target = -1;
    return {target_kind::stream};
  }
  p.unnamed_target = st.st_nlink == 0;
  const bool located = locate(path, p.directory, p.name);
  return {target_kind::regular, st.st_nlink == 1, located && !directory_append_only(p.directory)};
}

target_facts open_standard_output(output_file& out, const file_identity& input) {
  struct stat st {};
  if (fstat(STDOUT_FILENO, &st) == 0 && is_file(st, input)) {
    return {target_kind::is_input};  // `>>INPUT`
  }
  if (isatty(STDOUT_FILENO)) {
    return {target_kind::terminal};
  }
  if (!start_place(out)) {
    return {};
  }
  place(out).file = STDOUT_FILENO;
  place(out).standard_output = true;
  return {target_kind::stream};
}

outcome make_temporary(output_file& out, temporary_place where) {
  output_place& p = place(out);
  if (where == temporary_place::elsewhere) {
    return make_elsewhere(p);
  }
  return p.directory >= 0 ? make_beside(p, where == temporary_place::beside) : outcome::unavailable;
}

void preallocate(output_file& out, std::uint64_t bytes) {
  if (bytes <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    extra_preallocate(place(out).file, static_cast<off_t>(bytes));
  }
}

outcome write(output_file& out, const std::uint8_t* data, std::size_t n) {
  return result(write_all(place(out).file, data, n));
}

void write_back(output_file& out, std::uint64_t at, std::uint64_t n) {
  extra_start_write_back(place(out).file, static_cast<off_t>(at), static_cast<off_t>(n));
}

outcome sync(output_file& out, output_handle which) {
  return result(sync_data(handle(out, which)));
}

outcome size(output_file& out, output_handle which, std::uint64_t& bytes) {
  struct stat st {};
  if (fstat(handle(out, which), &st) != 0) {
    return outcome::failed;
  }
  bytes = static_cast<std::uint64_t>(st.st_size);
  return outcome::done;
}

outcome close(output_file& out, output_handle which) {
  output_place& p = place(out);
  if (which == output_handle::file && p.standard_output) {
    p.file = -1;  // checked as the program ends
    return outcome::done;
  }
  return result(close_checked(which == output_handle::file ? p.file : p.target));
}

// Renames without replacing, by the call this system has: ENOSYS where
// none, or where the file system refuses the flag.
int rename_noreplace(int directory, const char* from, const char* to) {
  const int renamed = extra_rename_noreplace(directory, from, to);
  if (renamed != 0 && (errno == EINVAL || errno == ENOTSUP)) {
    errno = ENOSYS;
  }
  return renamed;
}

// Remembers OUTPUT's name as made by this run, holding the file `fd`.
void note_made(output_place& p, int fd) {
  p.made_name = fstat(fd, &p.made) == 0;
}

outcome link_in(output_file& out) {
  output_place& p = place(out);
  int linked = -1;
  if (p.hidden[0] == '\0') {
    linked = extra_link_unnamed(p.file, p.directory, p.name);
  } else {
    const sigset_t old = hold_signals();
    linked = rename_noreplace(p.directory, p.hidden, p.name);
    if (linked != 0 && errno == ENOSYS) {
      linked = linkat(p.directory, p.hidden, p.directory, p.name, 0);
      if (linked == 0) {
        unlinkat(p.directory, p.hidden, 0);
      }
    }
    if (linked == 0) {
      forget_hidden(p);
    }
    release_signals(old);
  }
  if (linked != 0) {
    return errno == EEXIST ? outcome::exists : outcome::unavailable;
  }
  note_made(p, p.file);
  return outcome::done;
}

// Until settle_made, the handler removes the name as it would a hidden file.
outcome create(output_file& out) {
  output_place& p = place(out);
  remove_hidden(p);  // the temporary file is read through its descriptor
  install_signal_handlers();
  const sigset_t old = hold_signals();
  p.target = openat(p.directory, p.name,
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
  if (p.target >= 0) {
    hand_to_handler(p.directory, p.name, p.target);
    note_made(p, p.target);
  }
  release_signals(old);
  if (p.target < 0) {
    return errno == EEXIST ? outcome::exists : outcome::failed;
  }
  return outcome::done;
}

// Following what a link there leads to with the kernel's own protections.
outcome reopen(output_file& out) {
  output_place& p = place(out);
  close_checked(p.target);
  p.unnamed_target = false;
  p.target = open(out.path, O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
  struct stat st {};
  if (p.target < 0) {
    return outcome::failed;
  }
  return fstat(p.target, &st) == 0 && S_ISREG(st.st_mode) ? outcome::done : outcome::unavailable;
}

// Removes OUTPUT's name where it is still the file this run made.
outcome settle_made(output_file& out, bool keep) {
  output_place& p = place(out);
  const sigset_t old = hold_signals();
  struct stat named {};
  const bool removed = !keep && p.made_name &&
                       fstatat(p.directory, p.name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                       same_file(named, p.made) && unlinkat(p.directory, p.name, 0) == 0;
  if (pending_name == p.name) {
    hand_to_handler(p.directory, nullptr);
  }
  release_signals(old);
  return result(keep || removed);
}

// The owner, group, mode and the extras' attributes of `from` on `to`, but
// for the set-user-ID and set-group-ID bits: new contents never get the
// privileges of the old, as a write through `>` clears them. An owner this
// user namespace cannot name is one the new file cannot be given. The mode
// comes after the owner and is checked at the end: fchmod drops the
// set-group-ID bit without failing where the group is not the user's.
bool give_attributes_of(int from, int to) {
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

outcome give_attributes(output_file& out) {
  return give_attributes_of(place(out).target, place(out).file) ? outcome::done
                                                                : outcome::unavailable;
}

// The link count past a stale attribute cache.
nlink_t fresh_link_count(int fd, const struct stat& st) {
  nlink_t links = st.st_nlink;
  extra_fresh_link_count(fd, links);
  return links;
}

outcome still_alone(output_file& out) {
  const output_place& p = place(out);
  struct stat opened {
  }, named{};
  const bool alone = fstat(p.target, &opened) == 0 &&
                     fstatat(p.directory, p.name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                     same_file(opened, named) && fresh_link_count(p.target, opened) == 1 &&
                     !extra_mounted_elsewhere(p.target);
  return alone ? outcome::done : outcome::unavailable;
}

outcome still_named(output_file& out) {
  const output_place& p = place(out);
  struct stat now {};
  const bool named =
      p.unnamed_target || (fstat(p.target, &now) == 0 && fresh_link_count(p.target, now) > 0);
  return named ? outcome::done : outcome::unavailable;
}

// A second descriptor reads the file for the copy-in that a refused rename
// falls back to; the name could be another file by then. An unnamed file is
// named only now, once synced, so that a SIGKILL or a power cut can leave it
// as a hidden copy only in the moment before the rename.
outcome rename_over(output_file& out) {
  output_place& p = place(out);
  const int reader = fcntl(p.file, F_DUPFD_CLOEXEC, 0);
  const bool named =
      reader >= 0 && (p.hidden[0] != '\0' || claim_hidden_name(p, [&](const char* name) {
                        return extra_link_unnamed(p.file, p.directory, name) == 0;
                      }));
  const bool closed = close_checked(p.file);
  p.file = reader;
  if (reader < 0 || !closed) {
    return outcome::failed;
  }
  if (!named) {
    return outcome::unavailable;
  }
  const sigset_t old = hold_signals();
  const bool renamed = renameat(p.directory, p.hidden, p.directory, p.name) == 0;
  const int error = errno;
  if (renamed) {
    forget_hidden(p);
  }
  release_signals(old);
  if (renamed) {
    return outcome::done;
  }
  // A rename refused (an append-only or sticky directory, an immutable file,
  // a mount point) leaves a copy-in; a failed one (EIO, say) leaves the old
  // file, which a copy-in could leave a mix.
  const bool refused = error == EPERM || error == EACCES || error == EBUSY || error == EXDEV ||
                       error == EINVAL || error == ENOENT || error == ENOTSUP ||
                       error == EOPNOTSUPP || error == ENOSYS;
  return refused ? outcome::unavailable : outcome::failed;
}

outcome lock(output_file& out) {
  int locked = 0;
  while ((locked = flock(place(out).target, LOCK_EX)) != 0 && errno == EINTR) {
  }
  return result(locked == 0);
}

// Where the extras cannot say that the room holds, the free space must hold
// the whole file, as a file system that copies on write needs new blocks for
// every block overwritten, and the blocks that map it: ext2's indirect
// blocks take about one in a thousand. A file size limit (ulimit -f) has
// stopped the temporary file already.
outcome reserve(output_file& out, std::uint64_t bytes) {
  const int fd = place(out).target;
  if (bytes == 0) {
    return outcome::done;
  }
  if (bytes > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return outcome::failed;
  }
  const int reserved = extra_reserve(fd, static_cast<off_t>(bytes), place(out).file);
  struct statvfs fs {};
  if (reserved >= 0) {
    return result(reserved == 1);
  }
  // A file system that counts no blocks at all (ramfs) has no free space to
  // say.
  return result(fstatvfs(fd, &fs) == 0 &&
                (fs.f_blocks == 0 || std::uint64_t{fs.f_bavail} * fs.f_frsize >=
                                         bytes + bytes / 256 + std::uint64_t{16} * fs.f_frsize));
}

// A file no longer than `bytes` is left as it is.
outcome cut(output_file& out, std::uint64_t bytes) {
  const int fd = place(out).target;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    return outcome::failed;
  }
  return result(static_cast<std::uint64_t>(st.st_size) <= bytes ||
                ftruncate(fd, static_cast<off_t>(bytes)) == 0);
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

// A piece of write_back_bytes at a time, in the kernel where it can.
outcome copy(output_file& out, std::uint64_t bytes, bool started_back) {
  const output_place& p = place(out);
  const auto size = static_cast<off_t>(bytes);
  bool in_kernel = true;
  for (off_t at = 0; at < size;) {
    const off_t n = std::min<off_t>(size - at, write_back_bytes);
    int copied = in_kernel ? extra_copy(p.file, p.target, at, n) : -1;
    if (copied < 0) {
      in_kernel = false;
      copied = copy_by_reading(p.file, p.target, at, n) ? 1 : 0;
    }
    if (copied != 1) {
      return outcome::failed;
    }
    if (started_back) {
      extra_start_write_back(p.target, at, n);
    }
    at += n;
  }
  return outcome::done;
}

void unname_temporary(output_file& out) {
  remove_hidden(place(out));
}

void hold_events(output_file& out, bool hold) {
  output_place& p = place(out);
  if (hold) {
    p.held = hold_signals();
  } else {
    release_signals(p.held);
  }
}

void release(output_file& out, bool) {
  output_place& p = place(out);
  remove_hidden(p);
  if (pending_name == p.name) {
    const sigset_t old = hold_signals();
    hand_to_handler(p.directory, nullptr);
    release_signals(old);
  }
  if (p.standard_output) {
    p.file = -1;
  }
  if (p.hidden_kept && p.file >= 0) {
    [[maybe_unused]] const int emptied = ftruncate(p.file, 0);
  }
  for (int fd : {p.file, p.target, p.directory}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  if (out.place == &first_place) {
    first_place_taken = false;
  } else {
    std::free(out.place);
  }
  out.place = nullptr;
}

}  // namespace platform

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

namespace {

// The window being read. A page of it that can no longer be read (the file
// cut short meanwhile, an I/O error) raises SIGBUS, which ends the window
// instead of the process; a SIGBUS from anywhere else, or sent by another
// process, does what it did before.
struct window_state {
  sigjmp_buf* failed = nullptr;
  const char* start = nullptr;
  std::size_t bytes = 0;
  struct sigaction before {};
};
window_state window;

void window_fault(int signal, siginfo_t* info, void*) {
  const char* at = static_cast<const char*>(info->si_addr);
  if (window.failed != nullptr && info->si_code > 0 && at >= window.start &&
      at < window.start + window.bytes) {
    siglongjmp(*window.failed, 1);
  }
  sigaction(signal, &window.before, nullptr);
  raise(signal);  // delivered once this handler returns
}

// The file's size and last change, which a window must outlive: where the
// file was cut, the rest of the page that holds its new end reads as zeros,
// with no signal.
bool unchanged(int input, const struct stat& before, std::uint64_t end) {
  struct stat now {};
  return fstat(input, &now) == 0 && static_cast<std::uint64_t>(now.st_size) >= end &&
#if RASTELTOBMP_HAVE_ST_CTIM
         now.st_ctim.tv_nsec == before.st_ctim.tv_nsec &&
#endif
         now.st_ctime == before.st_ctime;
}

// Maps `bytes` from `at` (a multiple of the page size) and hands them to
// `use`; false if the mapping failed or a page could not be read. The
// handler is set for each window, as a SIGBUS sent meanwhile restores the
// one before.
bool use_window(int input, off_t at, std::size_t skip, std::size_t bytes, input_user use,
                void* context) {
  void* const mapped = mmap(nullptr, skip + bytes, PROT_READ, MAP_PRIVATE, input, at);
  if (mapped == MAP_FAILED) {
    return false;
  }
  struct sigaction fault {};
  fault.sa_sigaction = window_fault;
  fault.sa_flags = SA_SIGINFO;
  sigemptyset(&fault.sa_mask);
  sigjmp_buf failed;
  window.start = static_cast<const char*>(mapped);
  window.bytes = skip + bytes;
  window.failed = &failed;
  sigaction(SIGBUS, &fault, &window.before);
  const bool used = sigsetjmp(failed, 1) == 0;
  if (used) {
    use(context, static_cast<const std::uint8_t*>(mapped) + skip, bytes);
  }
  sigaction(SIGBUS, &window.before, nullptr);
  window.failed = nullptr;
  munmap(mapped, skip + bytes);
  return used;
}

// Where the caller blocked SIGBUS, a fault would end the process all the
// same, and one sent meanwhile must wait: nothing is mapped.
bool faults_deliverable() {
  sigset_t mask;
  return sigprocmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, SIGBUS) == 0;
}

}  // namespace

std::uint64_t input_map_each(int input, std::uint64_t bytes, input_user use, void* context) {
  struct stat st {};
  const off_t start = lseek(input, 0, SEEK_CUR);
  if (start < 0 || fstat(input, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) < static_cast<std::uint64_t>(start) + bytes ||
      !faults_deliverable()) {
    return 0;
  }
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  std::uint64_t handed = 0;
  while (handed < bytes) {
    const std::uint64_t from = static_cast<std::uint64_t>(start) + handed;
    const std::uint64_t n = std::min<std::uint64_t>(bytes - handed, input_window_bytes);
    if (!use_window(input, static_cast<off_t>(from / page * page),
                    static_cast<std::size_t>(from % page), static_cast<std::size_t>(n), use,
                    context) ||
        !unchanged(input, st, from + n)) {
      break;
    }
    handed += n;
  }
  lseek(input, start + static_cast<off_t>(handed), SEEK_SET);
  return handed;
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

namespace {

// `bytes` (a multiple of huge_page_bytes) of fresh memory on a huge page
// boundary, or null: a huge page more is mapped, and what lies outside the
// boundaries is unmapped again.
void* map_huge_page_aligned([[maybe_unused]] std::size_t bytes) {
#if RASTELTOBMP_HAVE_MAP_ANONYMOUS
  const std::size_t mapped = bytes + huge_page_bytes;
  if (mapped < bytes) {
    return nullptr;
  }
  void* const start =
      mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) {
    return nullptr;
  }
  const auto from = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t block = huge_page_rounded(from);
  if (block > from) {
    munmap(start, block - from);
  }
  munmap(reinterpret_cast<void*>(block + bytes), from + mapped - (block + bytes));
  return reinterpret_cast<void*>(block);
#else
  return nullptr;
#endif
}

}  // namespace

void* planes_allocate(std::size_t bytes) {
  if (blocks_off_the_heap && bytes <= small_planes_bytes && !small_planes_taken) {
    small_planes_taken = true;
    return small_planes;
  }
  if (bytes < huge_page_threshold) {
    return std::malloc(bytes);
  }
  const std::size_t rounded = huge_page_rounded(bytes);
  if (rounded < bytes) {
    return nullptr;
  }
  void* block = nullptr;
  if (large_blocks_mapped) {
    block = map_huge_page_aligned(rounded);
  } else if (posix_memalign(&block, huge_page_bytes, rounded) != 0) {
    block = nullptr;
  }
  if (block != nullptr) {
    extra_advise_planes(block, bytes, huge_page_bytes);
  }
  return block;
}

void planes_free(void* block, std::size_t bytes) {
  if (block == nullptr) {
    return;
  }
  if (block == small_planes) {
    small_planes_taken = false;
  } else if (large_blocks_mapped && bytes >= huge_page_threshold) {
    munmap(block, huge_page_rounded(bytes));
  } else {
    std::free(block);
  }
}

bool cpu_vector_features_recorded(cpu_vector_features& found) {
  return extra_cpu_vector_features(found);
}
