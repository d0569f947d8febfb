#include "output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// A hidden, named replacement is removed if one of these signals ends the
// run. (An unnamed one needs no help: the kernel frees it.)
constexpr int fatal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

// The named file to remove, or null. One output file is open at a time.
const char* volatile pending_removal = nullptr;

// Async-signal-safe calls only.
void remove_and_reraise(int sig) {
  const char* path = pending_removal;
  if (path != nullptr) {
    unlink(path);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// A signal the caller chose to ignore (nohup, `trap '' XFSZ`) stays ignored.
void install_removal_handlers() {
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
    action.sa_handler = remove_and_reraise;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

// Holds the fatal signals back while a file is created and its name is
// recorded for removal, so that no signal falls between the two.
class fatal_signals_blocked {
 public:
  fatal_signals_blocked() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : fatal_signals) {
      sigaddset(&set, sig);
    }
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
    if (n < 0 || static_cast<std::size_t>(n) == link.size()) {
      return path;  // the open then fails as it would have
    }
    link.resize(static_cast<std::size_t>(n));
    path = link.front() == '/' ? link : join(directory_of(path), link);
  }
  return path;  // a loop: the open fails with ELOOP
}

// "DIR/.NAME.XXXXXXXX": hidden beside the target, different at every call.
std::string hidden_name_beside(const std::string& target) {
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
  const std::string base = target.substr(target.rfind('/') + 1).substr(0, 200);
  return join(directory_of(target), "." + base + "." + suffix);
}

}  // namespace

fd_output_buffer::fd_output_buffer() : buffer_(new char[capacity]) {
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
  if (options.standard_output && output_names_standard_output(path)) {
    mode_ = output_mode::standard_output;
    fd_ = STDOUT_FILENO;
    buffer_.attach(fd_);
    return true;
  }
  // Devices, FIFOs, terminals and /dev/fd links are written where they are,
  // and nothing is ever renamed over them.
  struct stat st {};
  if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
    const int fd = ::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    return fd >= 0 && open_in_place(fd, false);
  }
  target_ = resolve_links(path);
  // Opening without O_TRUNC tests that the user may write the file, and
  // changes nothing.
  const int existing = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (existing >= 0) {
    if (fstat(existing, &st) != 0) {
      ::close(existing);
      return false;
    }
    return open_existing(existing, st);
  }
  if (errno != ENOENT) {
    return false;
  }
  final_mode_ = 0666 & ~current_umask();  // as a file created in place would get
  return create_replacement();
}

bool output_file::open_existing(int fd, const struct stat& existing) {
  if (!S_ISREG(existing.st_mode)) {
    return open_in_place(fd, false);
  }
  final_mode_ = existing.st_mode & 07777;
  // A file with other names is shared: they must see the new contents too.
  // Where no new file can be made, or it could not keep the owner, the file
  // is written in place.
  if (existing.st_nlink > 1 || !create_replacement()) {
    return open_in_place(fd, true);
  }
  if (!keep_owner(existing)) {
    discard();
    return open_in_place(fd, true);
  }
  ::close(fd);
  return true;
}

bool output_file::keep_owner(const struct stat& existing) {
  struct stat mine {};
  if (fstat(fd_, &mine) != 0) {
    return false;
  }
  if (mine.st_uid != existing.st_uid) {
    return fchown(fd_, existing.st_uid, existing.st_gid) == 0;
  }
  if (mine.st_gid != existing.st_gid) {
    [[maybe_unused]] const int kept = fchown(fd_, static_cast<uid_t>(-1), existing.st_gid);
  }
  return true;  // the group is kept where the user may set it
}

bool output_file::open_in_place(int fd, bool regular) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || (regular && ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return false;
  }
  if (!regular) {
    target_ = "";
  }
  mode_ = output_mode::in_place;
  fd_ = fd;
  removable_ = regular;
  device_ = st.st_dev;
  inode_ = st.st_ino;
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
  const int fd = ::open(directory_of(target_).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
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
  install_removal_handlers();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = hidden_name_beside(target_);
    const fatal_signals_blocked blocked;
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = fd;
      temporary_ = std::move(name);
      pending_removal = temporary_.c_str();
      return true;
    }
    if (errno != EEXIST) {
      return false;
    }
  }
  return false;
}

// linkat cannot replace a file, so the unnamed file gets a hidden name first
// and is then renamed like a named one.
bool output_file::name_unnamed() {
  install_removal_handlers();
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = hidden_name_beside(target_);
    const fatal_signals_blocked blocked;
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temporary_ = std::move(name);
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
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!closed) {
      discard();
      return false;
    }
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
  if (!ok || rename(temporary_.c_str(), target_.c_str()) != 0) {
    discard();
    return false;
  }
  forget_temporary();
  mode_ = output_mode::none;
  return true;
}

void output_file::discard() {
  if (mode_ == output_mode::replace && !temporary_.empty()) {
    unlink(temporary_.c_str());
    forget_temporary();
  }
  if (mode_ == output_mode::in_place && removable_) {
    // Emptied, so that no name keeps a BMP that looks whole, and removed if
    // the path still names the very file that was written.
    if (fd_ >= 0) {
      [[maybe_unused]] const int emptied = ftruncate(fd_, 0);
    }
    struct stat now {};
    if (stat(target_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_) {
      unlink(target_.c_str());
    }
  }
  if (mode_ != output_mode::standard_output) {
    close_fd();
  }
  fd_ = -1;
  removable_ = false;
  mode_ = output_mode::none;
  stream_.clear();
}

void output_file::close_fd() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
}
