#include "output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// If one of these signals ends the run, a named replacement is removed and
// an in-place file is emptied. (An unnamed replacement needs no help: the
// kernel frees it.)
constexpr int fatal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

// What the handler cleans up. One output file is open at a time.
std::atomic<const char*> pending_removal{nullptr};  // a name in pending_directory
volatile std::sig_atomic_t pending_directory = -1;
volatile std::sig_atomic_t pending_truncation = -1;  // an in-place file's descriptor

sigset_t fatal_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : fatal_signals) {
    sigaddset(&set, sig);
  }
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
  for (int sig : fatal_signals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = clean_up_and_reraise;
    action.sa_mask = fatal_signal_set();
    action.sa_flags = SA_RESETHAND;
    sigaction(sig, &action, nullptr);
  }
}

// Holds the fatal signals back while a file is created and its name is
// recorded for removal, so that no signal falls between the two.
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

mode_t current_umask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string join(const std::string& directory, const std::string& name) {
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

// Follows symbolic links as open(2) would, each relative link from its own
// directory, so that the file they lead to is replaced and the links stay.
std::string resolve_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      return path;
    }
    std::string link(4096, '\0');
    const ssize_t n = readlink(path.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<std::size_t>(n) == link.size()) {
      return path;  // no name for the file: the caller then writes in place or refuses
    }
    link.resize(static_cast<std::size_t>(n));
    path = link.front() == '/' ? link : join(directory_of(path), link);
  }
  return path;  // a loop, which the kernel's open has already refused
}

// ".NAME.XXXXXXXX": hidden beside the target, different at every call.
std::string hidden_name_for(const std::string& name) {
  static std::uint64_t state =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(getpid()) << 32);
  static constexpr char letters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  state += 0x9E3779B97F4A7C15;  // splitmix64
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  z ^= z >> 31;
  std::string suffix;
  for (int i = 0; i < 8; ++i, z >>= 6) {
    suffix += letters[z % 62];
  }
  // A long name is shortened so that the hidden one still fits NAME_MAX.
  std::string hidden = ".";
  hidden.append(name, 0, 200);
  hidden += '.';
  return hidden + suffix;
}

// A directory opened only to work in it: no read permission is needed.
int open_directory(const std::string& path) {
#if defined(O_PATH)
  return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#elif defined(O_SEARCH)
  return ::open(path.c_str(), O_SEARCH | O_DIRECTORY | O_CLOEXEC);
#else
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
}

}  // namespace

fd_output_buffer::fd_output_buffer() : buffer_(new char[capacity]) {
  setp(buffer_.get(), buffer_.get() + capacity);
}

void fd_output_buffer::attach(int fd) {
  fd_ = fd;
  setp(buffer_.get(), buffer_.get() + capacity);
}

bool fd_output_buffer::drain() {
  const auto pending = static_cast<std::size_t>(pptr() - pbase());
  setp(buffer_.get(), buffer_.get() + capacity);
  return pending == 0 || write_all(fd_, buffer_.get(), pending);
}

fd_output_buffer::int_type fd_output_buffer::overflow(int_type c) {
  if (!drain()) {
    return traits_type::eof();
  }
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize fd_output_buffer::xsputn(const char* s, std::streamsize n) {
  const auto bytes = static_cast<std::size_t>(n);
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

bool output_file::open(const char* path, output_options options) {
  discard();
  options_ = options;
  if (*path == '\0') {
    return false;
  }
  if (options.standard_output && output_names_standard_output(path)) {
    mode_ = output_mode::standard_output;
    fd_ = STDOUT_FILENO;
    buffer_.attach(fd_);
    return true;
  }
  // The kernel follows the links, with its own protections. Opening without
  // O_TRUNC tests that the user may write the file, and changes nothing.
  const int existing = ::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (existing >= 0) {
    return open_existing(path, existing);
  }
  return errno == ENOENT && open_new(path);
}

bool output_file::open_new(const char* path) {
  if (!locate(resolve_links(path))) {
    return false;
  }
  final_mode_ = 0666 & ~current_umask();  // as a file created in place would get
  return create_replacement();
}

// Devices, FIFOs and terminals are written where they are; nothing is ever
// renamed over them or removed. A regular file is replaced, unless a rename
// would change what someone else sees: other names of the file, a file
// mounted on its own, an owner or group the new file could not be given. It
// is written in place too where no new file can be made beside it.
bool output_file::open_existing(const char* path, int fd) {
  struct stat opened {};
  if (fstat(fd, &opened) != 0) {
    ::close(fd);
    return false;
  }
  if (!S_ISREG(opened.st_mode)) {
    return open_in_place(fd, opened, false);
  }
  // The name the links lead to must be the file the kernel opened; a
  // /dev/fd link to a deleted file, say, has no such name.
  struct stat named {
  }, directory{};
  if (!locate(resolve_links(path)) ||
      fstatat(directory_fd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(named, opened) || fstat(directory_fd_, &directory) != 0) {
    return open_in_place(fd, opened, false);
  }
  final_mode_ = opened.st_mode & 07777;
  const bool mounted_on_its_own = directory.st_dev != opened.st_dev;
  if (opened.st_nlink > 1 || mounted_on_its_own || !create_replacement()) {
    return open_in_place(fd, opened, true);
  }
  if (!keep_owner(opened)) {
    drop_replacement();
    return open_in_place(fd, opened, true);
  }
  ::close(fd);
  return true;
}

bool output_file::locate(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  name_ = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name_.empty() || name_ == "." || name_ == "..") {
    return false;
  }
  directory_fd_ = open_directory(directory_of(target));
  return directory_fd_ >= 0;
}

bool output_file::keep_owner(const struct stat& existing) {
  struct stat mine {};
  if (fstat(fd_, &mine) != 0) {
    return false;
  }
  if (mine.st_uid == existing.st_uid && mine.st_gid == existing.st_gid) {
    return true;
  }
  // The same permission bits under another group would give them to others.
  const uid_t owner = mine.st_uid == existing.st_uid ? static_cast<uid_t>(-1) : existing.st_uid;
  return fchown(fd_, owner, existing.st_gid) == 0;
}

bool output_file::open_in_place(int fd, const struct stat& opened, bool removable) {
  if (removable && ftruncate(fd, 0) != 0) {
    ::close(fd);
    close_fds();
    return false;
  }
  mode_ = output_mode::in_place;
  fd_ = fd;
  removable_ = removable;
  written_ = opened;
  if (removable) {
    install_fatal_signal_handlers();
    pending_truncation = fd;
  }
  buffer_.attach(fd_);
  return true;
}

bool output_file::create_replacement() {
  if (!create_unnamed() && !create_named()) {
    return false;
  }
  mode_ = output_mode::replace;
  buffer_.attach(fd_);
  return true;
}

// An O_TMPFILE file has no name until it is linked in by commit, so a run
// killed by any means leaves nothing behind. Linking goes through /proc.
bool output_file::create_unnamed() {
#if defined(O_TMPFILE)
  if (!options_.unnamed_file) {
    return false;
  }
  const int fd = openat(directory_fd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  if (access(("/proc/self/fd/" + std::to_string(fd)).c_str(), F_OK) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
#else
  return false;
#endif
}

bool output_file::create_named() {
  return claim_hidden_name([this](const char* name) {
    fd_ = openat(directory_fd_, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return fd_ >= 0;
  });
}

// linkat cannot replace a file, so the unnamed file gets a hidden name first
// and is then renamed like a named one.
bool output_file::name_unnamed() {
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  return claim_hidden_name([&](const char* name) {
    return linkat(AT_FDCWD, self.c_str(), directory_fd_, name, AT_SYMLINK_FOLLOW) == 0;
  });
}

// Tries hidden names until `create` makes a file of one (failing with EEXIST
// when the name is taken), and records it for removal by the signal handler.
bool output_file::claim_hidden_name(const std::function<bool(const char* name)>& create) {
  install_fatal_signal_handlers();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = hidden_name_for(name_);
    const fatal_signals_blocked blocked;
    if (create(name.c_str())) {
      temporary_ = std::move(name);
      pending_directory = directory_fd_;
      pending_removal = temporary_.c_str();
      return true;
    }
    if (errno != EEXIST) {
      return false;
    }
  }
  return false;
}

void output_file::forget_temporary() {
  pending_removal = nullptr;
  temporary_.clear();
}

bool output_file::commit() {
  stream_.flush();
  if (mode_ == output_mode::none || stream_.fail()) {
    discard();
    return false;
  }
  if (mode_ == output_mode::replace) {
    return finish_replacement();
  }
  if (mode_ == output_mode::in_place) {
    pending_truncation = -1;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!closed) {
      discard();
      return false;
    }
    close_fds();
  }
  mode_ = output_mode::none;  // standard output stays open
  fd_ = -1;
  return true;
}

bool output_file::finish_replacement() {
  // The mode comes after the owner, whose change clears set-ID bits.
  bool ok = fchmod(fd_, final_mode_) == 0 && (!temporary_.empty() || name_unnamed());
  ok = ::close(fd_) == 0 && ok;
  fd_ = -1;
  if (!ok || renameat(directory_fd_, temporary_.c_str(), directory_fd_, name_.c_str()) != 0) {
    discard();
    return false;
  }
  forget_temporary();
  close_fds();
  mode_ = output_mode::none;
  return true;
}

// Removes the replacement, if it has a name, and closes it.
void output_file::drop_replacement() {
  if (!temporary_.empty()) {
    unlinkat(directory_fd_, temporary_.c_str(), 0);
    forget_temporary();
  }
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
  mode_ = output_mode::none;
}

void output_file::discard() {
  if (mode_ == output_mode::replace) {
    drop_replacement();
  }
  if (mode_ == output_mode::in_place && removable_) {
    // Emptied, so that no name keeps a BMP that looks whole, and removed if
    // the name still leads to the very file that was written.
    pending_truncation = -1;
    if (fd_ >= 0) {
      [[maybe_unused]] const int emptied = ftruncate(fd_, 0);
    }
    struct stat now {};
    if (fstatat(directory_fd_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(now, written_)) {
      unlinkat(directory_fd_, name_.c_str(), 0);
    }
  }
  if (mode_ == output_mode::standard_output) {
    fd_ = -1;  // not ours to close
  }
  close_fds();
  removable_ = false;
  mode_ = output_mode::none;
  stream_.clear();
}

void output_file::close_fds() {
  for (int* fd : {&fd_, &directory_fd_}) {
    if (*fd >= 0) {
      ::close(*fd);
    }
    *fd = -1;
  }
}
