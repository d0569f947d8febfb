// What the program leaves at OUTPUT when it succeeds, when a write fails, and
// when a signal ends it part-way, for each kind of target. The faults land
// at byte offsets of what the program writes (tests/fault_inject.cpp,
// preloaded), whatever the sizes of its writes: half-way through the BMP, or
// half-way through a second copy of it, which only a copy into the target
// reaches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.hpp"
#include "test_support.hpp"

namespace {

// The system extras this build of the program has (cmake/system.cmake).
#if defined(RASTELTOBMP_HAVE_O_TMPFILE)
constexpr bool build_makes_unnamed_files = true;
#else
constexpr bool build_makes_unnamed_files = false;
#endif
#if defined(RASTELTOBMP_HAVE_XATTR)
constexpr bool build_copies_xattrs = true;
#else
constexpr bool build_copies_xattrs = false;
#endif
#if defined(RASTELTOBMP_HAVE_INODE_FLAGS)
constexpr bool build_knows_inode_flags = true;
#else
constexpr bool build_knows_inode_flags = false;
#endif
#if defined(RASTELTOBMP_HAVE_MOUNT_NAMESPACES)
constexpr bool build_reads_mounts = true;
#else
constexpr bool build_reads_mounts = false;
#endif

const std::string progress = "width:256, height:200";

// ---- Faults

struct fault {
  std::string name;
  bool error = false;  // a write fails with ENOSPC, and every later one
  int signal = 0;      // a signal is raised
  bool late = false;   // half-way through a second copy of the BMP, not through the BMP
  bool any() const { return error || signal != 0; }
};

// Every signal whose default action ends the process: the program handles
// all of them but SIGKILL.
std::vector<int> ending_signals() {
  std::vector<int> signals = {SIGKILL, SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP,
                              SIGABRT, SIGBUS,  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2,
                              SIGPIPE, SIGALRM, SIGTERM, SIGXCPU,   SIGXFSZ, SIGVTALRM,
                              SIGPROF, SIGSYS,  SIGPOLL, SIGSTKFLT, SIGPWR};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
    signals.push_back(sig);
  }
  return signals;
}

// Success, a write error, SIGKILL, a signal that is handled, and that
// signal where a copy-in is under way; where one is, a write error during
// it too.
std::vector<fault> few_faults(bool copied) {
  std::vector<fault> faults = {{.name = "success"},
                               {.name = "write error", .error = true},
                               {.name = "SIGKILL", .signal = SIGKILL},
                               {.name = "SIGINT", .signal = SIGINT},
                               {.name = "SIGINT while copying in", .signal = SIGINT, .late = true}};
  if (copied) {
    faults.push_back({.name = "write error while copying in", .error = true, .late = true});
  }
  return faults;
}

// Both errors and every ending signal, each during the BMP and during the copy.
std::vector<fault> every_fault() {
  std::vector<fault> all = {{.name = "success"},
                            {.name = "write error", .error = true},
                            {.name = "write error while copying in", .error = true, .late = true}};
  for (int sig : ending_signals()) {
    for (bool late : {false, true}) {
      all.push_back({.name = "signal " + std::to_string(sig) + " (" + strsignal(sig) + ")" +
                             (late ? " while copying in" : ""),
                     .signal = sig,
                     .late = late});
    }
  }
  return all;
}

// ---- What each route leaves

// How a target is written (the table in src/system.hpp).
enum class route {
  stream,    // written as it stands: a FIFO, a device, standard output
  replaced,  // a new file linked or renamed in, never copied into
  copied,    // copied into under the lock
  refused,   // cannot be opened: nothing is written
  is_input,  // the file being read: refused, nothing is written
  no_room,   // the BMP does not fit: nothing changes
};

enum class left {
  old,           // what was there before; no file where there was none
  bmp,           // the whole BMP
  part,          // the BMP's first bytes, not all of them
  empty,         // an empty file
  bmp_then_old,  // a copy cut short: the BMP's first bytes, then the old file's
};

struct expected {
  bool fired;  // the fault was reached
  int status;  // 128 + the signal that ended the run
  left contents;
  std::optional<std::string> message;  // after the progress line; none where a signal ends it
};

// Only a copy into the target writes a second copy, which a late fault needs.
expected expected_for(route how, const fault& f) {
  if (how == route::refused || how == route::is_input) {
    return {false, 1, left::old, how == route::refused ? open_failed : output_is_input};
  }
  if (!f.any() || (f.late && how != route::copied)) {
    return how == route::no_room ? expected{false, 1, left::old, write_failed}
                                 : expected{false, 0, left::bmp, ""};
  }
  const bool stream = how == route::stream;
  if (f.error) {
    return {true, 1, stream ? left::part : f.late ? left::empty : left::old, write_failed};
  }
  // Signals are held during a copy-in, which then finishes.
  const left after = stream                ? left::part
                     : !f.late             ? left::old
                     : f.signal == SIGKILL ? left::bmp_then_old
                                           : left::bmp;
  return {true, 128 + f.signal, after, std::nullopt};
}

// ---- Targets

// How the run is wired to OUTPUT.
enum class plumbing {
  files,        // OUTPUT a path; standard output and error into files
  stdout_file,  // standard output a file, which OUTPUT names ("-", /dev/stdout)
  stdout_pipe,  // standard output a pipe that the test reads
  fifo,         // OUTPUT a FIFO that the test reads
  deleted_fd3,  // OUTPUT /dev/fd/3, open on a deleted file
};

// What a target needs beyond the test itself; a target that lacks one is
// skipped, saying which.
enum need : unsigned {
  root = 1,
  acls = 2,             // setfacl, and ACLs on the scratch file system
  user_xattrs = 4,      // extended attributes on the scratch file system
  inode_flags = 8,      // chattr's flags on the scratch file system (root)
  mounts = 16,          // a mount namespace of the test's own (root, or a user namespace)
  overlay = 32,         // an overlay over the scratch file system
  xattr_extra = 64,     // the build copies extended attributes and ACLs
  flags_extra = 128,    // the build reads inode flags
  unnamed = 256,        // the build and the scratch file system make unnamed files
  dump_flag = 512,      // chattr's no-dump flag, which a file's owner may set
  mounts_extra = 1024,  // the build reads where files are mounted
};

struct target {
  const char* name;
  route how;
  std::string output = "out.bmp";   // OUTPUT, in the case directory
  std::string watched = "out.bmp";  // the file whose contents are checked; "" for none
  void (*prepare)(const fs::path& d) = nullptr;
  void (*check)(const fs::path& d) = nullptr;  // after a success
  // What the check needs beyond `needs`; without it, only the route is checked.
  unsigned check_needs = 0;
  unsigned needs = 0;
  plumbing plumb = plumbing::files;
  const char* env = nullptr;  // NAME=VALUE for the fault library
  mode_t umask = 022;
  bool as_nobody = false;    // as root: run as nobody, in a directory nobody may write
  std::string listed = ".";  // the directory whose names must not change
  bool every_fault = false;  // every ending signal and both errors, not just a few faults
  bool hidden_kept_without_flags = false;  // where the build reads no inode flags
};

fs::perms mode_of(const fs::path& p) {
  return fs::status(p).permissions() & fs::perms::mask;
}

constexpr fs::perms rw_ = fs::perms::owner_read | fs::perms::owner_write;
constexpr fs::perms rw_r = rw_ | fs::perms::group_read;
// What `>` gives a new file under umask 002, where 0644 or 0600 would show.
constexpr fs::perms rw_rw_r = rw_r | fs::perms::group_write | fs::perms::others_read;
constexpr fs::perms rw_all = rw_rw_r | fs::perms::others_write;

// An old out.bmp with the extended attribute `name` set to "camera", and
// the check that the file there still has it.
void give_origin(const fs::path& d, const char* name) {
  write_file(d / "out.bmp", "old");
  ASSERT_EQ(setxattr((d / "out.bmp").c_str(), name, "camera", 6, 0), 0);
}

void expect_origin(const fs::path& d, const char* name) {
  char value[16] = {};
  EXPECT_EQ(getxattr((d / "out.bmp").c_str(), name, value, sizeof value), 6);
  EXPECT_STREQ(value, "camera");
}

// Longer than the BMP, so that a copy into it must also cut its tail.
const std::string long_old(200000, 'o');

void run_in(const fs::path& d, const std::string& command) {
  ASSERT_EQ(std::system(("cd '" + d.string() + "' && " + command).c_str()), 0) << command;
}

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, p)) > 0;) {
      out.append(chunk, n);
    }
    pclose(p);
  }
  return out;
}

std::string acl_of(const fs::path& p) {
  return command_output("getfacl -cp '" + p.string() + "' 2>/dev/null");
}

// The inode flags of `p` (chattr's), or -1.
int flags_of(const fs::path& p) {
  const int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  int flags = -1;
  if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    flags = -1;
  }
  if (fd >= 0) {
    close(fd);
  }
  return flags;
}

bool change_flags(const fs::path& p, int add, int remove) {
  const int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  int flags = 0;
  bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = (flags | add) & ~remove;
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (fd >= 0) {
    close(fd);
  }
  return done;
}

// Mounts made for a case, in the test's own mount namespace; unmounted
// after it.
std::vector<fs::path> mounted;

void mount_here(const char* source, const fs::path& where, const char* type, unsigned long flags,
                const std::string& options) {
  ASSERT_EQ(mount(source, where.c_str(), type, flags, options.c_str()), 0)
      << where << ": " << std::strerror(errno);
  mounted.push_back(where);
}

// The mount table as the program reads it, in blocks of 4096 bytes: its
// text, and where each read ended.
struct mount_table {
  std::string text;
  std::vector<std::size_t> read_ends;
};

mount_table read_mount_table() {
  mount_table t;
  const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  char block[4096];
  for (ssize_t got; fd >= 0 && (got = read(fd, block, sizeof block)) > 0;) {
    t.text.append(block, static_cast<std::size_t>(got));
    t.read_ends.push_back(t.text.size());
  }
  if (fd >= 0) {
    close(fd);
  }
  return t;
}

// Binds out.bmp at "the view/out.bmp", which the mount table shows as
// "the\040view/out.bmp", with the escape split between two reads. A line
// is split only once one has been longer than a read (an overlay's long
// options): a tmpfs named with 4000 letters comes first; then one named
// with as many letters as move the escape to the end of a read.
void bind_mount_with_an_escape_across_reads(const fs::path& d) {
  fs::create_directory(d / "long");
  mount_here(std::string(4000, 'n').c_str(), d / "long", "tmpfs", 0, "");
  fs::create_directory(d / "shift");
  write_file(d / "out.bmp", "old");
  fs::create_directory(d / "the view");
  write_file(d / "the view/out.bmp", "");
  const std::string point = " " + (d / "the\\040view/out.bmp").string() + " ";
  const std::size_t backslash_in_point = 1 + (d / "the").string().size();
  std::size_t letters = 1;  // of at most 4095
  for (int attempt = 0; attempt < 8; ++attempt) {
    mount_here(std::string(letters, 's').c_str(), d / "shift", "tmpfs", 0, "");
    mount_here((d / "out.bmp").c_str(), d / "the view/out.bmp", nullptr, MS_BIND, "");
    const mount_table t = read_mount_table();
    const std::size_t at = t.text.find(point);
    ASSERT_NE(at, std::string::npos) << point;
    const std::size_t backslash = at + backslash_in_point;
    const auto end = std::upper_bound(t.read_ends.begin(), t.read_ends.end(), backslash);
    ASSERT_NE(end, t.read_ends.end());
    if (*end - backslash <= 3) {
      return;  // the read ends after "\" and before its last digit
    }
    for (int i = 0; i < 2; ++i) {
      umount2(mounted.back().c_str(), 0);
      mounted.pop_back();
    }
    // Once a read has been filled past a line's end, each read is full: the
    // one after `start` would end 4096 bytes on.
    const std::size_t start = end == t.read_ends.begin() ? 0 : *(end - 1);
    const long short_by = static_cast<long>(start + 4096 - 2) - static_cast<long>(backslash);
    letters =
        static_cast<std::size_t>(std::clamp(static_cast<long>(letters) + short_by, 1L, 4095L));
  }
  FAIL() << "the escape could not be placed across two reads";
}

// A link whose text and directory add up to more than PATH_MAX: two chains
// of long directory names, the link at the end of one pointing down the
// other.
const std::string long_part(200, 'd');

std::string long_chain(const std::string& top) {
  std::string chain = top;
  for (int i = 0; i < 11; ++i) {
    chain += "/" + long_part;
  }
  return chain;
}

void make_long_link(const fs::path& d) {
  std::string up, down;
  for (int i = 0; i < 11; ++i) {
    up += "../";
    down += long_part + "/";
  }
  fs::create_directories(d / long_chain("links"));
  fs::create_directories(d / long_chain("files"));
  write_file(d / long_chain("files") / "real.bmp", long_old);
  fs::create_symlink(up + "../files/" + down + "real.bmp", d / long_chain("links") / "out.bmp");
  fs::create_symlink("links/" + down + "out.bmp", d / "out.bmp");
}

void old_file(const fs::path& d) {
  write_file(d / "out.bmp", "old");
}

void old_file_rw_r(const fs::path& d) {
  write_file(d / "out.bmp", "old");
  fs::permissions(d / "out.bmp", rw_r);
}

void keeps_rw_r(const fs::path& d) {
  EXPECT_EQ(mode_of(d / "out.bmp"), rw_r);
}

void new_mode_rw_rw_r(const fs::path& d) {
  EXPECT_EQ(mode_of(d / "out.bmp"), rw_rw_r);
}

void hard_linked(const fs::path& d) {
  write_file(d / "out.bmp", long_old);
  fs::create_hard_link(d / "out.bmp", d / "other.bmp");
}

void keeps_two_links(const fs::path& d) {
  EXPECT_EQ(fs::hard_link_count(d / "out.bmp"), 2u);
}

void read_only_directory(const fs::path& d) {
  fs::create_directory(d / "locked");
  write_file(d / "locked/out.bmp", "old");
  fs::permissions(d / "locked/out.bmp", rw_all);
  fs::permissions(d / "locked",
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

// chattr +a on log/, after `file` (if any) is made in it.
void append_only_log(const fs::path& d, const char* file) {
  fs::create_directory(d / "log");
  if (file != nullptr) {
    write_file(d / "log" / file, "old");
  }
  ASSERT_TRUE(change_flags(d / "log", FS_APPEND_FL, 0));
}

void new_log_mode_rw_rw_r(const fs::path& d) {
  EXPECT_EQ(mode_of(d / "log/out.bmp"), rw_rw_r);
}

void tmpfs_photo(const fs::path& d, const std::string& options, std::size_t size) {
  fs::create_directory(d / "small");
  mount_here("tmpfs", d / "small", "tmpfs", 0, options);
  write_file(d / "small/photo.bmp", std::string(size, 'p'));
}

const target targets[] = {
    // Renamed or linked in.
    {.name = "new_file", .how = route::replaced, .check = new_mode_rw_rw_r, .umask = 002},
    {.name = "existing_file",
     .how = route::replaced,
     .prepare =
         [](const fs::path& d) {
           write_file(d / "out.bmp", long_old);
           fs::permissions(d / "out.bmp", rw_r);
         },
     .check = keeps_rw_r},
    {.name = "symbolic_link_to_a_file",
     .how = route::replaced,
     .watched = "real.bmp",
     .prepare =
         [](const fs::path& d) {
           write_file(d / "real.bmp", "old");
           fs::create_symlink("real.bmp", d / "out.bmp");
         }},
    {.name = "relative_symbolic_links_in_a_row",
     .how = route::replaced,
     .watched = "sub/final.bmp",
     .prepare =
         [](const fs::path& d) {
           fs::create_directory(d / "sub");
           write_file(d / "sub/final.bmp", "old");
           fs::create_symlink("final.bmp", d / "sub/next.bmp");  // from sub/, not from here
           fs::create_symlink("sub/next.bmp", d / "out.bmp");
         }},
    {.name = "link_longer_than_PATH_MAX_with_its_directory",
     .how = route::replaced,
     .watched = long_chain("files") + "/real.bmp",
     .prepare = make_long_link},
    // The link stays, and the new file is linked in beside its target.
    {.name = "dangling_symbolic_link",
     .how = route::replaced,
     .watched = "made.bmp",
     .prepare = [](const fs::path& d) { fs::create_symlink("made.bmp", d / "out.bmp"); },
     .check = [](const fs::path& d) { EXPECT_EQ(mode_of(d / "made.bmp"), rw_rw_r); },
     .umask = 002},
    {.name = "existing_file_no_unnamed_files",
     .how = route::replaced,
     .prepare = old_file,
     .env = "FAULT_NO_TMPFILE=1"},
    {.name = "new_file_no_unnamed_files",
     .how = route::replaced,
     .check = new_mode_rw_rw_r,
     .env = "FAULT_NO_TMPFILE=1",
     .umask = 002},
    // Copied into. The other name of a hard-linked file shows the copy went
    // into the file both share. With a named temporary file, a signal the
    // handler missed would leave it: every ending signal is tried there.
    {.name = "hard_linked_file",
     .how = route::copied,
     .watched = "other.bmp",
     .prepare = hard_linked,
     .check = keeps_two_links},
    {.name = "hard_linked_file_no_unnamed_files",
     .how = route::copied,
     .watched = "other.bmp",
     .prepare = hard_linked,
     .check = keeps_two_links,
     .env = "FAULT_NO_TMPFILE=1",
     .every_fault = true},
    {.name = "refused_mode_change",
     .how = route::copied,
     .prepare = old_file_rw_r,
     .check = keeps_rw_r,
     .env = "FAULT_FCHMOD=1"},
    {.name = "another_users_writable_file",
     .how = route::copied,
     .prepare =
         [](const fs::path& d) {
           write_file(d / "out.bmp", "old");
           fs::permissions(d / "out.bmp", rw_all);
         },
     .check =
         [](const fs::path& d) {
           struct stat st {};
           ASSERT_EQ(stat((d / "out.bmp").c_str(), &st), 0);
           EXPECT_EQ(st.st_uid, 0u) << "the owner stays";
         },
     .needs = root,
     .as_nobody = true},
    {.name = "file_of_a_group_its_owner_is_not_in",
     .how = route::copied,
     .prepare =
         [](const fs::path& d) {
           write_file(d / "out.bmp", "old");
           ASSERT_EQ(chown((d / "out.bmp").c_str(), 65534, 0), 0);
           fs::permissions(d / "out.bmp", rw_r | fs::perms::group_write);
         },
     .check =
         [](const fs::path& d) {
           struct stat st {};
           ASSERT_EQ(stat((d / "out.bmp").c_str(), &st), 0);
           EXPECT_EQ(st.st_gid, 0u) << "the group stays";
         },
     .needs = root,
     .as_nobody = true},
    {.name = "deleted_file_through_dev_fd",
     .how = route::copied,
     .output = "/dev/fd/3",
     .watched = "",
     .plumb = plumbing::deleted_fd3},
    // No file can be made beside it: the temporary file is in TMPDIR, where
    // a named one must lose its name at once.
    {.name = "writable_file_in_a_read_only_directory",
     .how = route::copied,
     .output = "locked/out.bmp",
     .watched = "locked/out.bmp",
     .prepare = read_only_directory,
     .as_nobody = true},
    {.name = "writable_file_in_a_read_only_directory_no_unnamed_files",
     .how = route::copied,
     .output = "locked/out.bmp",
     .watched = "locked/out.bmp",
     .prepare = read_only_directory,
     .env = "FAULT_NO_TMPFILE=1",
     .as_nobody = true},

    // Written as they stand.
    {.name = "fifo",
     .how = route::stream,
     .output = "out.fifo",
     .watched = "",
     .prepare = [](const fs::path& d) { ASSERT_EQ(mkfifo((d / "out.fifo").c_str(), 0666), 0); },
     .plumb = plumbing::fifo},
    {.name = "character_device",
     .how = route::stream,
     .output = "null",
     .watched = "",
     .prepare =
         [](const fs::path& d) {
           // Only root makes a device node; anyone can link to one.
           if (geteuid() == 0) {
             ASSERT_EQ(mknod((d / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
           } else {
             fs::create_symlink("/dev/null", d / "null");
           }
         }},
    {.name = "dev_stdout_redirected_to_a_file",
     .how = route::stream,
     .output = "/dev/stdout",
     .watched = "",
     .plumb = plumbing::stdout_file},
    {.name = "dev_stdout_into_a_pipe",
     .how = route::stream,
     .output = "/dev/stdout",
     .watched = "",
     .plumb = plumbing::stdout_pipe},
    {.name = "dash",
     .how = route::stream,
     .output = "-",
     .watched = "",
     .plumb = plumbing::stdout_file},

    // Refused: nothing is written and no name changes. The directory is
    // writable by everyone, so that only the read-only file's own mode keeps
    // it: a rename over it would be allowed.
    {.name = "read_only_file",
     .how = route::refused,
     .prepare =
         [](const fs::path& d) {
           write_file(d / "out.bmp", "old");
           fs::permissions(d / "out.bmp", fs::perms::owner_read | fs::perms::others_read);
         },
     .as_nobody = true},
    {.name = "missing_directory",
     .how = route::refused,
     .output = "no/such/dir/out.bmp",
     .watched = ""},
    {.name = "directory",
     .how = route::refused,
     .output = "directory.bmp",
     .watched = "",
     .prepare = [](const fs::path& d) { fs::create_directory(d / "directory.bmp"); }},
    {.name = "empty_name", .how = route::refused, .output = "", .watched = ""},
    {.name = "trailing_slash", .how = route::refused, .output = "new_directory/", .watched = ""},
    {.name = "link_into_a_missing_directory",
     .how = route::refused,
     .output = "dangling.bmp",
     .watched = "",
     .prepare =
         [](const fs::path& d) { fs::create_symlink("no/such/dir/out.bmp", d / "dangling.bmp"); }},
    // INPUT by another name: refused, as `cat a >>a` is.
    {.name = "output_equal_to_input",
     .how = route::is_input,
     .output = "in.rastel",
     .watched = "in.rastel"},
    {.name = "output_a_link_to_input",
     .how = route::is_input,
     .output = "link.rastel",
     .watched = "in.rastel",
     .prepare = [](const fs::path& d) { fs::create_symlink("in.rastel", d / "link.rastel"); }},

    // Attributes the new file is given, or that send it to a copy-in.
    {.name = "file_with_an_acl",
     .how = route::replaced,
     .prepare =
         [](const fs::path& d) {
           write_file(d / "out.bmp", "old");
           run_in(d, "setfacl -m u:nobody:rw out.bmp");
         },
     .check =
         [](const fs::path& d) {
           EXPECT_NE(acl_of(d / "out.bmp").find("user:nobody:rw-"), std::string::npos)
               << acl_of(d / "out.bmp");
         },
     .check_needs = xattr_extra,
     .needs = acls},
    {.name = "file_with_user_attributes",
     .how = route::replaced,
     .prepare = [](const fs::path& d) { give_origin(d, "user.origin"); },
     .check = [](const fs::path& d) { expect_origin(d, "user.origin"); },
     .check_needs = xattr_extra,
     .needs = user_xattrs},
    // trusted.* is root's, and listed to root alone.
    {.name = "file_with_a_trusted_attribute",
     .how = route::replaced,
     .prepare = [](const fs::path& d) { give_origin(d, "trusted.origin"); },
     .check = [](const fs::path& d) { expect_origin(d, "trusted.origin"); },
     .check_needs = xattr_extra,
     .needs = root | user_xattrs},
    // `>` would give 0600 here, the default ACL overriding the umask.
    {.name = "new_file_under_a_default_acl",
     .how = route::replaced,
     .output = "acl/out.bmp",
     .watched = "acl/out.bmp",
     .prepare =
         [](const fs::path& d) {
           fs::create_directory(d / "acl");
           run_in(d, "setfacl -d -m u::rw,g::-,o::- acl");
         },
     .check = [](const fs::path& d) { EXPECT_EQ(mode_of(d / "acl/out.bmp"), rw_); },
     .needs = acls},
    // The ACL the directory's default gives the new file is taken away again.
    {.name = "file_without_an_acl_under_a_default_acl",
     .how = route::replaced,
     .output = "acl/out.bmp",
     .watched = "acl/out.bmp",
     .prepare =
         [](const fs::path& d) {
           fs::create_directory(d / "acl");
           write_file(d / "acl/out.bmp", "old");
           fs::permissions(d / "acl/out.bmp", rw_r);
           run_in(d, "setfacl -d -m u:nobody:rwx acl");
         },
     .check =
         [](const fs::path& d) {
           EXPECT_LT(getxattr((d / "acl/out.bmp").c_str(), "system.posix_acl_access", nullptr, 0),
                     0)
               << acl_of(d / "acl/out.bmp");
           EXPECT_EQ(mode_of(d / "acl/out.bmp"), rw_r);
         },
     .check_needs = xattr_extra,
     .needs = acls},
    {.name = "file_with_the_nodump_flag",
     .how = route::replaced,
     .prepare =
         [](const fs::path& d) {
           write_file(d / "out.bmp", "old");
           ASSERT_TRUE(change_flags(d / "out.bmp", FS_NODUMP_FL, 0));
         },
     .check = [](const fs::path& d) { EXPECT_NE(flags_of(d / "out.bmp") & FS_NODUMP_FL, 0); },
     .check_needs = flags_extra,
     .needs = dump_flag},
    // Names cannot be removed there: a new file is linked in where it was
    // made unnamed, else created and copied into.
    {.name = "new_file_in_an_append_only_directory",
     .how = route::replaced,
     .output = "log/out.bmp",
     .watched = "log/out.bmp",
     .prepare = [](const fs::path& d) { append_only_log(d, nullptr); },
     .check = new_log_mode_rw_rw_r,
     .needs = root | inode_flags | flags_extra | unnamed,
     .umask = 002},
    {.name = "new_file_in_an_append_only_directory_no_unnamed_files",
     .how = route::copied,
     .output = "log/out.bmp",
     .watched = "log/out.bmp",
     .prepare = [](const fs::path& d) { append_only_log(d, nullptr); },
     .check = new_log_mode_rw_rw_r,
     .needs = root | inode_flags | flags_extra,
     .env = "FAULT_NO_TMPFILE=1",
     .umask = 002},
    // A build that reads no inode flags learns of them only from the refused
    // rename: its hidden temporary file stays, emptied.
    {.name = "file_in_an_append_only_directory",
     .how = route::copied,
     .output = "log/out.bmp",
     .watched = "log/out.bmp",
     .prepare = [](const fs::path& d) { append_only_log(d, "out.bmp"); },
     .needs = root | inode_flags,
     .hidden_kept_without_flags = true},
    // The temporary file is elsewhere, and the link's target is created.
    {.name = "dangling_link_in_an_append_only_directory_no_unnamed_files",
     .how = route::copied,
     .output = "log/out.bmp",
     .watched = "log/made.bmp",
     .prepare =
         [](const fs::path& d) {
           fs::create_directory(d / "log");
           fs::create_symlink("made.bmp", d / "log/out.bmp");
           ASSERT_TRUE(change_flags(d / "log", FS_APPEND_FL, 0));
         },
     .check = [](const fs::path& d) { EXPECT_EQ(mode_of(d / "log/made.bmp"), rw_rw_r); },
     .needs = root | inode_flags | flags_extra,
     .env = "FAULT_NO_TMPFILE=1",
     .umask = 002},

    // Mounted, in the test's own mount namespace.
    // Renaming over out.bmp would leave the other view with the old file.
    {.name = "file_bind_mounted_at_another_path",
     .how = route::copied,
     .prepare =
         [](const fs::path& d) {
           write_file(d / "out.bmp", "old");
           fs::create_directory(d / "view");
           write_file(d / "view/out.bmp", "");
           mount_here((d / "out.bmp").c_str(), d / "view/out.bmp", nullptr, MS_BIND, "");
         },
     .check =
         [](const fs::path& d) {
           EXPECT_TRUE(read_file(d / "view/out.bmp") == read_file(d / "out.bmp"))
               << "seen through the other path";
         },
     .needs = mounts | mounts_extra},
    {.name = "file_bind_mounted_at_a_path_with_a_space",
     .how = route::copied,
     .prepare = bind_mount_with_an_escape_across_reads,
     .check =
         [](const fs::path& d) {
           EXPECT_TRUE(read_file(d / "the view/out.bmp") == read_file(d / "out.bmp"))
               << "seen through the other path";
         },
     .needs = mounts | mounts_extra},
    {.name = "file_bind_mounted_within_its_file_system",
     .how = route::copied,
     .prepare =
         [](const fs::path& d) {
           write_file(d / "source.bmp", "old");
           write_file(d / "out.bmp", "");
           mount_here((d / "source.bmp").c_str(), d / "out.bmp", nullptr, MS_BIND, "");
         },
     .check =
         [](const fs::path& d) {
           EXPECT_TRUE(read_file(d / "source.bmp") == read_file(d / "out.bmp"))
               << "written through";
         },
     .needs = mounts},
    {.name = "lower_layer_file_of_an_overlay",
     .how = route::replaced,
     .output = "merged/out.bmp",
     .watched = "merged/out.bmp",
     .prepare =
         [](const fs::path& d) {
           for (const char* layer : {"lower", "upper", "work", "merged"}) {
             fs::create_directory(d / layer);
           }
           mount_here("tmpfs", d / "lower", "tmpfs", 0, "");
           write_file(d / "lower/out.bmp", "old");
           mount_here("overlay", d / "merged", "overlay", 0,
                      "lowerdir=" + (d / "lower").string() + ",upperdir=" + (d / "upper").string() +
                          ",workdir=" + (d / "work").string());
         },
     .needs = mounts | overlay,
     .listed = "merged"},
    // ramfs counts no blocks: its free space, none, says nothing of the room.
    {.name = "hard_linked_file_on_ramfs",
     .how = route::copied,
     .output = "ram/out.bmp",
     .watched = "ram/other.bmp",
     .prepare =
         [](const fs::path& d) {
           fs::create_directory(d / "ram");
           mount_here("ramfs", d / "ram", "ramfs", 0, "");
           write_file(d / "ram/out.bmp", long_old);
           fs::create_hard_link(d / "ram/out.bmp", d / "ram/other.bmp");
         },
     .check = [](const fs::path& d) { EXPECT_EQ(fs::hard_link_count(d / "ram/out.bmp"), 2u); },
     .needs = mounts},
    // No inode left beside the file: the new file is made in TMPDIR.
    {.name = "file_on_a_tmpfs_with_no_free_inode",
     .how = route::copied,
     .output = "small/photo.bmp",
     .watched = "small/photo.bmp",
     .prepare = [](const fs::path& d) { tmpfs_photo(d, "size=4m,nr_inodes=2", 5); },
     .needs = mounts},
    // 1 MiB holds the photo, and not the BMP beside it.
    {.name = "full_tmpfs",
     .how = route::no_room,
     .output = "small/photo.bmp",
     .watched = "small/photo.bmp",
     .prepare = [](const fs::path& d) { tmpfs_photo(d, "size=1m", 950000); },
     .needs = mounts},
    // No inode beside it, and no room to copy it in: 128 KiB, the BMP 150 KiB.
    {.name = "full_tmpfs_with_no_free_inode",
     .how = route::no_room,
     .output = "small/photo.bmp",
     .watched = "small/photo.bmp",
     .prepare = [](const fs::path& d) { tmpfs_photo(d, "size=128k,nr_inodes=2", 100000); },
     .needs = mounts},
};

// Names the parameterised tests' entries, instead of their bytes.
void PrintTo(const target& t, std::ostream* out) {
  *out << t.name;
}

// Whether `dir`'s file system makes unnamed files (O_TMPFILE); where it does
// not, the temporary file has a hidden name, which SIGKILL leaves.
bool makes_unnamed_files(const fs::path& dir) {
  const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
  }
  return fd >= 0;
}

bool works(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The names under `dir`, hidden ones too, each marked with its type: "/" a
// directory, "@" a symbolic link, "|" a FIFO, "%" a device.
std::set<std::string> names_under(const fs::path& dir) {
  std::set<std::string> found;
  std::error_code ignored;
  for (fs::recursive_directory_iterator
           it(dir, fs::directory_options::skip_permission_denied, ignored),
       end;
       it != end; it.increment(ignored)) {
    const fs::file_status st = it->symlink_status();
    const char* mark = fs::is_symlink(st)                                   ? "@"
                       : fs::is_directory(st)                               ? "/"
                       : fs::is_fifo(st)                                    ? "|"
                       : fs::is_character_file(st) || fs::is_block_file(st) ? "%"
                                                                            : "";
    found.insert(it->path().lexically_relative(dir).string() + mark);
  }
  return found;
}

std::optional<std::string> contents_of(const fs::path& p) {
  std::error_code ignored;
  if (!fs::exists(fs::symlink_status(p, ignored))) {
    return std::nullopt;
  }
  return read_file(p);
}

std::string read_all(int fd) {
  std::string all;
  char chunk[65536];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      break;
    }
    all.append(chunk, static_cast<std::size_t>(n));
  }
  return all;
}

// Opens the directories a case made read-only, clears the flags it set, and
// removes it.
void remove_case(const fs::path& d, bool flags) {
  for (auto at = mounted.rbegin(); at != mounted.rend(); ++at) {
    umount2(at->c_str(), MNT_DETACH);
  }
  mounted.clear();
  std::error_code ignored;
  for (fs::recursive_directory_iterator it(d, ignored), end; it != end; it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    if (flags && !it->is_symlink(ignored)) {
      change_flags(it->path(), 0, FS_APPEND_FL | FS_IMMUTABLE_FL);
    }
  }
  fs::remove_all(d, ignored);
}

// A mount namespace of the test's own; for a user other than root, inside a
// user namespace where the user is root, which the program then runs in too.
bool own_mount_namespace() {
  if (geteuid() != 0) {
    const std::string uid = std::to_string(geteuid());
    const std::string gid = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return false;
    }
    write_file("/proc/self/setgroups", "deny");
    write_file("/proc/self/uid_map", "0 " + uid + " 1");
    write_file("/proc/self/gid_map", "0 " + gid + " 1");
    if (geteuid() != 0) {
      return false;
    }
  } else if (unshare(CLONE_NEWNS) != 0) {
    return false;
  }
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

class Output : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    copy_programs();
    // The fault library's marks, which nobody may make too.
    fs::create_directory(path("marks"));
    fs::permissions(path("marks"), fs::perms::all);
    // The program's TMPDIR, which must be empty after every run.
    fs::create_directory(path("tmp"));
    fs::permissions(path("tmp"), fs::perms::all | fs::perms::sticky_bit);
    const planes p = pattern_planes(256, 200);
    input_ = rastel_file(256, 200, p);
    bmp_ = reference_bmp(256, 200, p);
  }

  fs::path fired() const { return path("marks/fired"); }

  // The program with `args`, the fault library preloaded with `f`, run in
  // `cwd` (the test's directory by default).
  launch program(std::vector<std::string> args, const fault& f = {},
                 const fs::path& cwd = {}) const {
    launch l{.argv = {path("bin/rasteltobmp").string()}, .cwd = cwd.empty() ? dir_ : cwd};
    l.argv.insert(l.argv.end(), args.begin(), args.end());
    l.env = {"ASAN_OPTIONS=verify_asan_link_order=0", "TMPDIR=" + path("tmp").string(),
             "LD_PRELOAD=" + path("bin/fault_inject.so").string(),
             "FAULT_FIRED=" + fired().string()};
    if (f.any()) {
      const std::size_t at = (f.late ? bmp_.size() : 0) + bmp_.size() / 2;
      l.env.push_back("FAULT_AT_BYTE=" + std::to_string(at));
      l.env.push_back("FAULT_ACTION=" + (f.error ? "error:" + std::to_string(ENOSPC)
                                                 : "signal:" + std::to_string(f.signal)));
    }
    return l;
  }

  // Runs `l` with standard output and error into files; standard input
  // stays as `l` has it.
  outcome run_program(launch l) const {
    const int out =
        ::open(path("stdout.txt").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err =
        ::open(path("stderr.txt").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    l.out = out;
    l.err = err;
    const int status = finish(start(l));
    close(out);
    close(err);
    return {status, read_file(path("stdout.txt")), read_file(path("stderr.txt"))};
  }

  // New names in `after` are the ones in `allowed`, and hidden names where
  // `hidden_allowed`; none of `before` goes.
  static void expect_names(const std::set<std::string>& before, const std::set<std::string>& after,
                           const std::set<std::string>& allowed, bool hidden_allowed) {
    for (const std::string& name : before) {
      EXPECT_TRUE(after.count(name) > 0) << "gone or changed its type: " << name;
    }
    for (const std::string& name : after) {
      const bool hidden = fs::path(name).filename().string().starts_with(".");
      EXPECT_TRUE(before.count(name) > 0 || allowed.count(name) > 0 || (hidden && hidden_allowed))
          << "left behind: " << name;
    }
  }

  std::string input_, bmp_;
};

// ---- Every target under its faults

class OutputTarget : public Output, public ::testing::WithParamInterface<target> {
 protected:
  // Why this target cannot run here; empty when it can.
  std::string missing(unsigned needs) {
    const fs::path probe = path("probe");
    write_file(probe, "");
    std::string why;
    if ((needs & (root | inode_flags)) != 0 && geteuid() != 0) {
      why = "needs root";
    } else if ((needs & xattr_extra) != 0 && !build_copies_xattrs) {
      why = "this build copies no extended attributes or ACLs";
    } else if ((needs & flags_extra) != 0 && !build_knows_inode_flags) {
      why = "this build reads no inode flags";
    } else if ((needs & mounts_extra) != 0 && !build_reads_mounts) {
      why = "this build cannot tell where a file is mounted";
    } else if ((needs & unnamed) != 0 &&
               (!build_makes_unnamed_files || !makes_unnamed_files(dir_))) {
      why = "no unnamed files in this build or on the scratch file system";
    } else if ((needs & acls) != 0 && !works("setfacl -m u:nobody:r '" + probe.string() + "'")) {
      why = "setfacl is missing, or the scratch file system has no ACLs";
    } else if ((needs & user_xattrs) != 0 &&
               setxattr(probe.c_str(), "user.probe", "1", 1, 0) != 0) {
      why = "the scratch file system has no extended attributes";
    } else if ((needs & inode_flags) != 0 && !(change_flags(path("bin"), FS_APPEND_FL, 0) &&
                                               change_flags(path("bin"), 0, FS_APPEND_FL) &&
                                               change_flags(probe, FS_NODUMP_FL, 0))) {
      why = "chattr's flags do not work on the scratch file system";
    } else if ((needs & dump_flag) != 0 && !change_flags(probe, FS_NODUMP_FL, 0)) {
      why = "chattr's no-dump flag does not work on the scratch file system";
    } else if ((needs & mounts) != 0 && !own_mount_namespace()) {
      why = "no mount namespace of the test's own, nor a user namespace to make one in";
    } else if ((needs & overlay) != 0 && !overlay_works()) {
      why = "no overlay over the scratch file system";
    }
    fs::remove(probe);
    return why;
  }

  bool overlay_works() {
    const fs::path layers = path("layers");
    for (const char* layer : {"l", "u", "w", "m"}) {
      fs::create_directories(layers / layer);
    }
    const std::string options = "lowerdir=" + (layers / "l").string() +
                                ",upperdir=" + (layers / "u").string() +
                                ",workdir=" + (layers / "w").string();
    const bool mounted_one =
        mount("overlay", (layers / "m").c_str(), "overlay", 0, options.c_str()) == 0;
    if (mounted_one) {
      umount2((layers / "m").c_str(), MNT_DETACH);
    }
    fs::remove_all(layers);
    return mounted_one;
  }

  // Runs one case in a clean directory of its own and checks what it left.
  void run_case(const target& t, const fault& f) {
    const fs::path d = path("case");
    const bool nobody = t.as_nobody && geteuid() == 0;
    fs::create_directory(d);
    fs::permissions(d, fs::perms::all & ~fs::perms::group_write &
                           (nobody ? fs::perms::all : ~fs::perms::others_write));
    write_file(d / "in.rastel", input_);
    if (t.prepare != nullptr) {
      t.prepare(d);
    }
    if (!HasFatalFailure()) {
      run_prepared(t, f, d, nobody);
    }
    remove_case(d, (t.needs & inode_flags) != 0);
  }

  void run_prepared(const target& t, const fault& f, const fs::path& d, bool nobody) {
    launch l = program({"o", "in.rastel", t.output}, f, d);
    if (t.env != nullptr) {
      l.env.push_back(t.env);
    }
    l.umask = t.umask;
    l.as_nobody = nobody;
    const fs::path out_txt = path("stdout.txt");
    const fs::path err_txt = path("stderr.txt");
    const int out_fd = ::open(out_txt.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = ::open(err_txt.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    l.out = out_fd;
    l.err = err_fd;
    const fs::path listed = (d / t.listed).lexically_normal();
    const fs::path watched = t.watched.empty() ? fs::path() : d / t.watched;
    std::optional<std::string> before = t.watched.empty() ? std::nullopt : contents_of(watched);
    const std::set<std::string> names_before = names_under(listed);
    fs::remove(fired());

    int status = -1;
    std::optional<std::string> now;
    switch (t.plumb) {
      case plumbing::files:
        status = finish(start(l));
        now = t.watched.empty() ? std::nullopt : contents_of(watched);
        break;
      case plumbing::stdout_file: {
        const fs::path captured = path("captured.bmp");
        l.out = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        status = finish(start(l));
        close(l.out);
        now = read_file(captured);
        break;
      }
      case plumbing::stdout_pipe: {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        l.out = ends[1];
        const pid_t child = start(l);
        close(ends[1]);
        now = read_all(ends[0]);
        close(ends[0]);
        status = finish(child);
        break;
      }
      case plumbing::fifo: {
        // The run holds a writer of its own from the start, so that the
        // reader meets the end when the run ends, however it ends.
        const int reader = ::open((d / t.output).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int writer = ::open((d / t.output).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        ASSERT_GE(writer, 0);
        l.descriptors = {{3, writer}};
        const pid_t child = start(l);
        close(writer);
        fcntl(reader, F_SETFL, 0);
        now = read_all(reader);
        close(reader);
        status = finish(child);
        break;
      }
      case plumbing::deleted_fd3: {
        const int file =
            ::open((d / "gone.bmp").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        ASSERT_GE(file, 0);
        ASSERT_EQ(write(file, long_old.data(), long_old.size()),
                  static_cast<ssize_t>(long_old.size()));
        fs::remove(d / "gone.bmp");
        before = long_old;
        l.descriptors = {{3, file}};
        status = finish(start(l));
        lseek(file, 0, SEEK_SET);
        now = read_all(file);
        close(file);
        break;
      }
    }
    close(out_fd);
    close(err_fd);

    const expected e = expected_for(t.how, f);
    EXPECT_EQ(fs::exists(fired()), e.fired) << "whether the fault was reached";
    EXPECT_EQ(status, e.status);
    const bool on_stderr = t.plumb == plumbing::stdout_file || t.plumb == plumbing::stdout_pipe;
    const std::string out = read_file(out_txt);
    const std::string err = read_file(err_txt);
    if (e.message) {
      EXPECT_EQ(on_stderr ? err : out, progress + *e.message);
      if (!on_stderr) {
        EXPECT_EQ(err, "");
      }
    }
    if (t.plumb != plumbing::files || !watched.empty()) {
      expect_left(e.contents, before, now);
    }
    if (e.status == 0 && t.check != nullptr && checked_) {
      t.check(d);
    }

    // No name appears but OUTPUT's, none goes. Only a hidden temporary file
    // can outlive a SIGKILL, where it has a name.
    const fs::path temporary_dir = watched.empty() ? d : watched.parent_path();
    const bool named_temporary = !build_makes_unnamed_files ||
                                 (t.env != nullptr && std::string(t.env) == "FAULT_NO_TMPFILE=1") ||
                                 !makes_unnamed_files(temporary_dir);
    std::set<std::string> allowed;
    if (!before && !t.watched.empty()) {
      allowed.insert(fs::path(t.watched).lexically_relative(t.listed).string());
    }
    const bool hidden_kept = t.hidden_kept_without_flags && !build_knows_inode_flags;
    const std::set<std::string> names_after = names_under(listed);
    expect_names(names_before, names_after, allowed,
                 hidden_kept || (f.signal == SIGKILL && !f.late && named_temporary));
    for (const std::string& name : names_after) {
      if (hidden_kept && f.signal == 0 && fs::path(name).filename().string().starts_with(".")) {
        EXPECT_EQ(fs::file_size(listed / name), 0u) << name << " kept, not emptied";
      }
    }
    EXPECT_TRUE(fs::is_empty(path("tmp"))) << "left in TMPDIR";
  }

  bool checked_ = true;  // the target's check runs after a success

  void expect_left(left what, const std::optional<std::string>& before,
                   const std::optional<std::string>& now) {
    const auto size = [](const std::optional<std::string>& s) {
      return s ? std::to_string(s->size()) + " bytes" : std::string("no file");
    };
    switch (what) {
      case left::old:
        EXPECT_TRUE(now == before) << size(now) << ", not the old " << size(before);
        break;
      case left::bmp:
        EXPECT_TRUE(now == bmp_) << size(now) << ", not the BMP";
        break;
      case left::part:
        EXPECT_TRUE(now && now->size() < bmp_.size() && bmp_.starts_with(*now))
            << size(now) << ", not the BMP's first bytes";
        break;
      case left::empty:
        EXPECT_TRUE(now && now->empty()) << size(now) << ": a failed copy-in leaves it empty";
        break;
      case left::bmp_then_old: {
        // A longer file is cut to the BMP's length before the copy.
        ASSERT_TRUE(now && before &&
                    (before->size() >= bmp_.size() ? now->size() == bmp_.size()
                                                   : now->size() >= before->size()))
            << size(now);
        std::size_t same = 0;
        while (same < now->size() && same < bmp_.size() && (*now)[same] == bmp_[same]) {
          ++same;
        }
        EXPECT_LT(same, bmp_.size()) << "a copy cut short";
        EXPECT_TRUE(now->compare(same, std::string::npos, *before, same, now->size() - same) == 0)
            << "the BMP's first " << same << " bytes, then not the old file's";
        break;
      }
    }
  }
};

TEST_P(OutputTarget, UnderFaults) {
  const target& t = GetParam();
  if (const std::string why = missing(t.needs); !why.empty()) {
    GTEST_SKIP() << why;
  }
  if (const std::string why = missing(t.check_needs); !why.empty()) {
    std::cout << "what a success keeps is not checked: " << why << "\n";
    checked_ = false;
  }
  if (!faults_reach_program && t.env != nullptr) {
    GTEST_SKIP() << needs_faults;
  }
  std::vector<fault> faults = t.every_fault ? every_fault() : few_faults(t.how == route::copied);
  if (!faults_reach_program) {
    faults.resize(1);  // the success alone
  }
  for (const fault& f : faults) {
    SCOPED_TRACE(f.name);
    run_case(t, f);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, OutputTarget, ::testing::ValuesIn(targets),
                         [](const ::testing::TestParamInfo<target>& info) {
                           return std::string(info.param.name);
                         });

// ---- Limits, the test image, pipes, terminals, races and allocations

// Few descriptors, a small file size limit: the old file stays whole, and
// a new name is not made.
TEST_F(Output, ResourceLimitsLeaveTheOldFile) {
  struct limit_case {
    const char* name;
    std::vector<std::pair<int, rlim_t>> limits;
    std::vector<int> ignored;
    int status;
    std::optional<std::string> message;  // none where a signal ends the run
    bool new_name;                       // a new name meets the limit too
  };
  const limit_case cases[] = {
      {"few descriptors", {{RLIMIT_NOFILE, 5}}, {}, 1, open_failed, false},
      {"a small file size limit", {{RLIMIT_FSIZE, 51200}}, {}, 128 + SIGXFSZ, std::nullopt, true},
      {"a small file size limit, SIGXFSZ ignored",
       {{RLIMIT_FSIZE, 51200}},
       {SIGXFSZ},
       1,
       write_failed,
       true},
  };
  const fs::path d = path("case");
  for (const limit_case& c : cases) {
    for (const char* there : {"an existing file", "two hard links", "a new name"}) {
      if (std::string(there) == "a new name" && !c.new_name) {
        continue;
      }
      SCOPED_TRACE(std::string(c.name) + ", " + there);
      fs::create_directory(d);
      write_file(d / "in.rastel", input_);
      if (std::string(there) != "a new name") {
        write_file(d / "out.bmp", "old");
      }
      if (std::string(there) == "two hard links") {
        fs::create_hard_link(d / "out.bmp", d / "other.bmp");
      }
      const std::set<std::string> before = names_under(d);
      launch l = program({"o", "in.rastel", "out.bmp"}, {}, d);
      l.limits = c.limits;
      l.ignored = c.ignored;
      const outcome o = run_program(l);
      EXPECT_EQ(o.status, c.status);
      if (c.message) {
        EXPECT_EQ(o.out, progress + *c.message);
      }
      EXPECT_EQ(contents_of(d / "out.bmp"),
                before.count("out.bmp") > 0 ? std::optional<std::string>("old") : std::nullopt);
      expect_names(before, names_under(d), {}, false);
      fs::remove_all(d);
    }
  }
}

TEST_F(Output, TestImageIsReplacedWhole) {
  const std::string image = rastel_file(512, 256, test_image_planes());
  const fs::path d = path("case");
  fs::create_directory(d);
  for (const fault& f : few_faults(false)) {
    if (f.late || (f.any() && !faults_reach_program)) {
      continue;  // never copied in, or a fault that cannot be had
    }
    SCOPED_TRACE(f.name);
    write_file(d / "test.rastel", "old");
    const std::set<std::string> before = names_under(d);
    // The fault lands part-way through the test image.
    const outcome o = run_program(program({"maketest"}, f, d));
    const std::string now = read_file(d / "test.rastel");
    if (!f.any()) {
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.out, "Wrote sample image to 'test.rastel'.");
      EXPECT_TRUE(now == image) << now.size() << " bytes";
    } else {
      EXPECT_EQ(o.status, f.error ? 1 : 128 + f.signal);
      EXPECT_EQ(o.out + o.err, "");
      EXPECT_TRUE(now == "old") << now.size() << " bytes";
    }
    const bool named_temporary = !build_makes_unnamed_files || !makes_unnamed_files(d);
    expect_names(before, names_under(d), {}, f.signal == SIGKILL && named_temporary);
    EXPECT_TRUE(fs::is_empty(path("tmp"))) << "left in TMPDIR";
  }
}

TEST_F(Output, TestImageIntoAPipe) {
  fs::create_symlink("/dev/stdout", path("test.rastel"));
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  launch l = program({"maketest"});
  l.out = ends[1];
  l.err = ::open(path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t child = start(l);
  close(ends[1]);
  close(l.err);
  const std::string piped = read_all(ends[0]);
  close(ends[0]);
  EXPECT_EQ(finish(child), 0);
  EXPECT_EQ(read_file(path("stderr.txt")), "Wrote sample image to 'test.rastel'.");
  EXPECT_TRUE(piped == rastel_file(512, 256, test_image_planes())) << piped.size() << " bytes";
  EXPECT_TRUE(fs::is_symlink(path("test.rastel")));
}

// INPUT "-" from a pipe, into a file and into standard output.
TEST_F(Output, StandardInput) {
  for (const char* output : {"out.bmp", "-"}) {
    SCOPED_TRACE(output);
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    launch l = program({"o", "-", output});
    l.in = in[0];
    l.out = out[1];
    l.err = ::open(path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t child = start(l);
    close(in[0]);
    close(out[1]);
    close(l.err);
    // It reads the whole input before it writes. A run that stopped reading
    // shows as EPIPE, not as the test's death.
    const auto old_action = signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write(in[1], input_.data(), input_.size()), static_cast<ssize_t>(input_.size()));
    signal(SIGPIPE, old_action);
    close(in[1]);
    const std::string piped = read_all(out[0]);
    close(out[0]);
    EXPECT_EQ(finish(child), 0);
    const bool to_stdout = std::string(output) == "-";
    EXPECT_EQ(to_stdout ? read_file(path("stderr.txt")) : piped, progress);
    const std::string bmp = to_stdout ? piped : read_file(path("out.bmp"));
    EXPECT_TRUE(bmp == bmp_) << bmp.size() << " bytes";
  }
}

// Another program in the pipeline left standard output non-blocking, and
// the reader reads nothing until a write has met the full pipe: the writer
// waits for room, and the BMP comes whole.
TEST_F(Output, NonBlockingPipeWithASlowReader) {
  if (!faults_reach_program) {
    GTEST_SKIP() << needs_faults;
  }
  write_file(path("in.rastel"), input_);
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  fcntl(ends[1], F_SETPIPE_SZ, 4096);  // the BMP is many times as large
  const fs::path seen = path("eagain");
  launch l = program({"o", "in.rastel", "-"});
  l.env.push_back("FAULT_EAGAIN_SEEN=" + seen.string());
  l.out = ends[1];
  const pid_t child = start(l);
  close(ends[1]);
  // Until the mark appears, or the run ends without it (a minute at most).
  bool met = false;
  for (int tries = 0; tries < 60000 && !(met = fs::exists(seen)); ++tries) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0) {
      break;
    }
    usleep(1000);
  }
  EXPECT_TRUE(met || fs::exists(seen)) << "a write met the full pipe";
  const std::string received = read_all(ends[0]);
  close(ends[0]);
  EXPECT_EQ(finish(child), 0);
  EXPECT_TRUE(received == bmp_) << received.size() << " bytes";
}

// The same for standard input: the reader waits for data.
TEST_F(Output, NonBlockingPipeWithASlowWriter) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  launch l = program({"o", "-", "out.bmp"});
  l.in = ends[0];
  const pid_t child = start(l);
  close(ends[0]);
  // A reader that gave up shows as EPIPE, not as the test's death.
  const auto old_action = signal(SIGPIPE, SIG_IGN);
  for (std::size_t at = 0; at < input_.size(); at += 4096) {
    const std::size_t n = std::min<std::size_t>(4096, input_.size() - at);
    if (write(ends[1], input_.data() + at, n) != static_cast<ssize_t>(n)) {
      ADD_FAILURE() << "the program stopped reading at byte " << at;
      break;
    }
    usleep(100);
  }
  signal(SIGPIPE, old_action);
  close(ends[1]);
  EXPECT_EQ(finish(child), 0);
  EXPECT_TRUE(read_file(path("out.bmp")) == bmp_);
}

// Standard output a terminal: status 1, the message, and no byte on it.
TEST_F(Output, RefusesATerminal) {
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const int screen = ::open(ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(screen, 0);
  write_file(path("in.rastel"), input_);
  launch l = program({"o", "in.rastel", "-"});
  l.out = screen;
  l.err = ::open(path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t child = start(l);
  close(screen);
  close(l.err);
  // What reaches the terminal, read as it comes so that a run writing there
  // is not held up; the reading ends (EIO) when the run has closed it.
  const std::string seen = read_all(terminal);
  close(terminal);
  EXPECT_EQ(finish(child), 1);
  EXPECT_EQ(read_file(path("stderr.txt")),
            progress + "\nBMP_24_WRITE - Fatal error!\n  Standard output is a terminal.\n");
  EXPECT_EQ(seen.size(), 0u) << "nothing on the terminal";
}

// A symbolic link that appears between the failed stat of a new OUTPUT and
// its creation is followed by the kernel, with its own rules, not by the
// program: a file it leads to keeps its mode and owner. With an unnamed
// temporary file and with a named one. Standard output is closed, so that
// the program's first look at OUTPUT is the open's own stat, not the check
// for standard output; the progress line it cannot print fails the run
// whatever OUTPUT became.
TEST_F(Output, ALinkThatAppearsIsFollowedByTheKernel) {
  if (!faults_reach_program) {
    GTEST_SKIP() << needs_faults;
  }
  const fs::path d = path("case");
  for (const char* extra : {"", "FAULT_NO_TMPFILE=1"}) {
    SCOPED_TRACE(extra);
    fs::create_directories(d / "shared");
    write_file(d / "in.rastel", input_);
    write_file(d / "secret.bmp", "secret");
    fs::permissions(d / "secret.bmp", rw_);
    launch l = program({"o", "in.rastel", "shared/out.bmp"}, {}, d);
    l.env.push_back("FAULT_LINK_ON_ENOENT=shared/out.bmp:../secret.bmp");
    if (*extra != '\0') {
      l.env.push_back(extra);
    }
    l.closed_output = true;
    const outcome o{finish(start(l)), "", ""};
    EXPECT_EQ(names_under(d),
              (std::set<std::string>{"in.rastel", "secret.bmp", "shared/", "shared/out.bmp@"}))
        << "the link stays, and nothing is left beside it";
    EXPECT_EQ(mode_of(d / "secret.bmp"), rw_);
    const std::string now = read_file(d / "secret.bmp");
    EXPECT_TRUE(now == "secret" || now == bmp_) << now.size() << " bytes";
    EXPECT_EQ(o.status, 1);
    fs::remove_all(d);
  }
}

// Two runs into one hard-linked file take turns: the file is one run's BMP
// or the other's, never a mix.
TEST_F(Output, ConcurrentRunsOnAHardLinkedFileTakeTurns) {
  // Large enough to take many writes, of two sizes so that a shorter file
  // written over a longer one shows too.
  const planes a = pattern_planes(1024, 1024);
  planes b = pattern_planes(1000, 1100);
  for (auto& v : b.red) {
    v = static_cast<std::uint8_t>(v ^ 0x5A);
  }
  write_file(path("a.rastel"), rastel_file(1024, 1024, a));
  write_file(path("b.rastel"), rastel_file(1000, 1100, b));
  const std::string bmp_a = reference_bmp(1024, 1024, a);
  const std::string bmp_b = reference_bmp(1000, 1100, b);
  write_file(path("out.bmp"), "old");
  fs::create_hard_link(path("out.bmp"), path("other.bmp"));
  for (int pair = 0; pair < 20; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair));
    const pid_t first = start(program({"o", "a.rastel", "out.bmp"}));
    const pid_t second = start(program({"o", "b.rastel", "other.bmp"}));
    EXPECT_EQ(finish(first), 0);
    EXPECT_EQ(finish(second), 0);
    const std::string now = read_file(path("out.bmp"));
    EXPECT_TRUE(now == bmp_a || now == bmp_b) << now.size() << " bytes";
    EXPECT_EQ(fs::hard_link_count(path("out.bmp")), 2u);
  }
}

// True once `pid` waits for a flock: /proc/locks marks a waiting request
// with "->". False if the process ends first, or after a minute.
bool waits_for_lock(pid_t pid) {
  const std::string mark = " " + std::to_string(pid) + " ";
  for (int tries = 0; tries < 6000; ++tries) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0) {
      return false;
    }
    std::istringstream locks(read_file("/proc/locks"));
    for (std::string line; std::getline(locks, line);) {
      if (line.find("-> FLOCK") != std::string::npos && line.find(mark) != std::string::npos) {
        return true;
      }
    }
    usleep(10000);
  }
  return false;
}

// While another process holds the lock on a file that is copied into, the
// program waits and changes nothing; then it copies.
TEST_F(Output, ACopyInWaitsForTheLock) {
  write_file(path("in.rastel"), input_);
  write_file(path("out.bmp"), "old");
  fs::create_hard_link(path("out.bmp"), path("other.bmp"));
  const int held = ::open(path("other.bmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const pid_t child = start(program({"o", "in.rastel", "out.bmp"}));
  ASSERT_GE(child, 0);
  EXPECT_TRUE(waits_for_lock(child)) << "the run waits";
  EXPECT_EQ(read_file(path("out.bmp")), "old");
  flock(held, LOCK_UN);
  close(held);
  EXPECT_EQ(finish(child), 0);
  EXPECT_TRUE(read_file(path("other.bmp")) == bmp_);
}

// Each allocation of more than a few KiB fails in turn: every run converts
// exactly, or fails with one message and status 1 and leaves OUTPUT as it
// was, and no file behind. The planes of 256 x 200 come from the heap, those
// of 640 x 480 from a mapping of their own where the system maps memory
// without a file.
TEST_F(Output, EveryFailedAllocationIsReported) {
  if (!faults_reach_program) {
    GTEST_SKIP() << needs_faults;
  }
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the allocation faults replace the sanitizer's allocator";
#endif
  const fs::path d = path("case");
  fs::create_directory(d);
  for (const auto& [width, height] : {std::pair{256, 200}, std::pair{640, 480}}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    const planes p = pattern_planes(width, height);
    write_file(d / "in.rastel", rastel_file(width, height, p));
    const std::string bmp = reference_bmp(width, height, p);
    const std::string shown =
        "width:" + std::to_string(width) + ", height:" + std::to_string(height);
    int failed = 0;
    for (int k = 1; k <= 100; ++k) {
      SCOPED_TRACE("allocation " + std::to_string(k));
      write_file(d / "out.bmp", "old");
      fs::remove(fired());
      launch l = program({"o", "in.rastel", "out.bmp"}, {}, d);
      l.env = {"TMPDIR=" + path("tmp").string(),
               "LD_PRELOAD=" + path("bin/fault_alloc.so").string(),
               "FAULT_ALLOCATION=" + std::to_string(k), "FAULT_FIRED=" + fired().string()};
      const outcome o = run_program(l);
      const std::string now = read_file(d / "out.bmp");
      EXPECT_EQ(names_under(d), (std::set<std::string>{"in.rastel", "out.bmp"}));
      EXPECT_TRUE(fs::is_empty(path("tmp"))) << "left in TMPDIR";
      const bool landed = fs::exists(fired());
      if (o.status == 0 || !landed) {
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, shown);
        EXPECT_EQ(o.err, "");
        EXPECT_TRUE(now == bmp) << now.size() << " bytes";
      } else {
        EXPECT_EQ(o.status, 1);
        const bool in_the_load = o.out == shown && o.err == out_of_memory;
        const bool in_the_write = o.out == shown + write_failed && o.err.empty();
        EXPECT_TRUE(in_the_load || in_the_write) << o.out << o.err;
        EXPECT_TRUE(now == "old") << now.size() << " bytes";
        ++failed;
      }
      if (!landed) {
        break;  // past the run's last allocation
      }
    }
    EXPECT_GE(failed, 1) << "the allocation of the planes and the buffer fails";
  }
}

// A signal the caller ignores stays ignored: it comes, and the run goes on
// and succeeds, as the BMP is written to a new name, and once the file that
// replaces an existing one has a name, which the handlers are set for.
TEST_F(Output, IgnoredSignalsStayIgnored) {
  if (!faults_reach_program) {
    GTEST_SKIP() << needs_faults;
  }
  write_file(path("in.rastel"), input_);
  for (bool replacing : {false, true}) {
    for (int sig : {SIGTERM, SIGHUP, SIGUSR1, SIGPIPE}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (replacing ? ", replacing a file" : ""));
      fs::remove(fired());
      fs::remove(path("out.bmp"));
      launch l = program({"o", "in.rastel", "out.bmp"}, {.name = "", .signal = sig});
      if (replacing) {
        write_file(path("out.bmp"), "old");
        l = program({"o", "in.rastel", "out.bmp"});
        l.env.push_back("FAULT_SIGNAL_ON_RENAME=" + std::to_string(sig));
      }
      l.ignored = {sig};
      const outcome o = run_program(l);
      EXPECT_EQ(o.status, 0);
      EXPECT_TRUE(read_file(path("out.bmp")) == bmp_);
      EXPECT_TRUE(fs::exists(fired())) << "the signal came";
    }
  }
}

}  // namespace
