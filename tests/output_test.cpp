// What the program leaves at OUTPUT when it succeeds, when a write fails, and
// when a signal ends it part-way. The faults land at byte offsets of what
// the program writes (tests/fault_inject.cpp, preloaded), whatever the sizes
// of its writes: half-way through the BMP, or half-way through a second copy
// of it, which only a copy into the target reaches.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.hpp"
#include "test_support.hpp"

namespace {

struct fault {
  std::string name;
  int signal = 0;     // 0: a write error (ENOSPC)
  bool late = false;  // during a copy into the target, not during the BMP
  bool none = false;  // no fault at all
};

// Every signal whose default action ends the process and that the program
// handles, with SIGKILL, which it cannot.
std::vector<int> ending_signals() {
  std::vector<int> signals = {SIGKILL,   SIGHUP,  SIGINT,    SIGQUIT, SIGPIPE, SIGALRM,
                              SIGTERM,   SIGUSR1, SIGUSR2,   SIGXCPU, SIGXFSZ, SIGPOLL,
                              SIGVTALRM, SIGPROF, SIGSTKFLT, SIGPWR};
  signals.push_back(SIGRTMIN);
  signals.push_back(SIGRTMAX);
  return signals;
}

std::vector<fault> faults(bool with_late) {
  std::vector<fault> all = {{"success", 0, false, true}, {"write error", 0, false, false}};
  for (int sig : ending_signals()) {
    all.push_back({std::string("signal ") + std::to_string(sig), sig, false, false});
  }
  if (with_late) {
    const std::size_t early = all.size();
    for (std::size_t i = 1; i < early; ++i) {
      fault late = all[i];
      late.late = true;
      late.name += " while copying in";
      all.push_back(late);
    }
  }
  return all;
}

// How a target is written, and so what a fault leaves there.
enum class kind {
  replaced,  // a new file linked or renamed in: the old contents or the BMP
  copied,    // copied into: the old contents, the BMP, or empty
  stream,    // written as it stands (FIFO, device, standard output)
  refused,   // the open fails and nothing changes
  no_room,   // the BMP does not fit: status 1 and nothing changes
};

struct target {
  std::string name;
  kind how;
  std::string watched;                // the file whose contents are checked, if any
  std::optional<std::string> before;  // its contents before the run
  std::function<void(const fs::path&)> prepare = [](const fs::path&) {};
  // Shell lines run in the case directory before the program (and in the
  // same mount namespace, for `mounts`).
  std::string setup = "";
  // The run; RUN stands for the program and its arguments up to OUTPUT.
  // It records the program's exit status in status.txt.
  std::string script = "RUN out.bmp >stdout.txt 2>stderr.txt </dev/null; echo $? >status.txt";
  std::string listed = ".";  // the directory whose names must not change
  std::string env = "";      // for the fault library
  bool to_standard_output = false;
  bool unprivileged = false;  // run as nobody when the tests run as root
  bool root_only = false;
  bool mounts = false;  // run in a mount namespace of its own
  std::function<void(const fs::path&)> check = [](const fs::path&) {};
};

const std::string plain = " >stdout.txt 2>stderr.txt </dev/null; echo $? >status.txt";

fs::perms mode_of(const fs::path& p) {
  return fs::status(p).permissions() & fs::perms::mask;
}

constexpr fs::perms rw_r = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
// What `>` gives a new file under umask 002, where 0644 or 0600 would show.
constexpr fs::perms rw_rw_r = fs::perms::owner_read | fs::perms::owner_write |
                              fs::perms::group_read | fs::perms::group_write |
                              fs::perms::others_read;
const std::string umask_002 = "umask 002; RUN out.bmp" + std::string(plain);
constexpr fs::perms rw_all = fs::perms::owner_read | fs::perms::owner_write |
                             fs::perms::group_read | fs::perms::group_write |
                             fs::perms::others_read | fs::perms::others_write;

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

void run_in(const fs::path& d, const std::string& command) {
  ASSERT_EQ(std::system(("cd '" + d.string() + "' && " + command).c_str()), 0) << command;
}

// A link whose text and directory add up to more than PATH_MAX: two chains
// of long directory names, the link at the end of one pointing down the
// other.
void make_long_link(const fs::path& d) {
  const std::string part(200, 'd');
  fs::path here = d / "links";
  fs::path there = d / "files";
  std::string up, down;
  for (int i = 0; i < 11; ++i) {
    here /= part;
    there /= part;
    up += "../";
    down += part + "/";
  }
  fs::create_directories(here);
  fs::create_directories(there);
  write_file(there / "real.bmp", std::string(500000, 'o'));
  fs::create_symlink(up + "../files/" + down + "real.bmp", here / "out.bmp");
  fs::create_symlink("links/" + down + "out.bmp", d / "out.bmp");
}

std::vector<target> plain_targets() {
  std::vector<target> t;
  t.push_back({"a new file", kind::replaced, "out.bmp", std::nullopt});
  t.back().script = umask_002;
  t.back().check = [](const fs::path& d) { EXPECT_EQ(mode_of(d / "out.bmp"), rw_rw_r); };
  t.push_back({"an existing file", kind::replaced, "out.bmp", "old", [](const fs::path& d) {
                 write_file(d / "out.bmp", "old");
                 fs::permissions(d / "out.bmp", rw_r);
               }});
  t.back().check = [](const fs::path& d) { EXPECT_EQ(mode_of(d / "out.bmp"), rw_r); };
  t.push_back(
      {"a symbolic link to a file", kind::replaced, "real.bmp", "old", [](const fs::path& d) {
         write_file(d / "real.bmp", "old");
         fs::create_symlink("real.bmp", d / "out.bmp");
       }});
  t.back().check = [](const fs::path& d) { EXPECT_TRUE(fs::is_symlink(d / "out.bmp")); };
  t.push_back({"relative symbolic links in a row", kind::replaced, "sub/final.bmp", "old",
               [](const fs::path& d) {
                 fs::create_directory(d / "sub");
                 write_file(d / "sub/final.bmp", "old");
                 fs::create_symlink("final.bmp", d / "sub/next.bmp");  // from sub/, not from here
                 fs::create_symlink("sub/next.bmp", d / "out.bmp");
               }});
  t.back().check = [](const fs::path& d) {
    EXPECT_TRUE(fs::is_symlink(d / "out.bmp"));
    EXPECT_TRUE(fs::is_symlink(d / "sub/next.bmp"));
  };
  std::string long_real = "files";
  for (int i = 0; i < 11; ++i) {
    long_real += "/" + std::string(200, 'd');
  }
  t.push_back({"a link longer than PATH_MAX with its directory", kind::replaced,
               long_real + "/real.bmp", std::string(500000, 'o'), make_long_link});
  t.push_back({"a dangling symbolic link", kind::copied, "made.bmp", std::nullopt,
               [](const fs::path& d) { fs::create_symlink("made.bmp", d / "out.bmp"); }});
  t.back().script = umask_002;
  t.back().check = [](const fs::path& d) {
    EXPECT_TRUE(fs::is_symlink(d / "out.bmp"));
    EXPECT_EQ(mode_of(d / "made.bmp"), rw_rw_r);
  };
  // Longer than the BMP: the copy must also cut the old file's tail.
  const std::string long_old(200000, 'o');
  t.push_back({"a file with two hard links", kind::copied, "other.bmp", long_old,
               [long_old](const fs::path& d) {
                 write_file(d / "out.bmp", long_old);
                 fs::create_hard_link(d / "out.bmp", d / "other.bmp");
               }});
  t.push_back({"a refused mode change", kind::copied, "out.bmp", "old", [](const fs::path& d) {
                 write_file(d / "out.bmp", "old");
                 fs::permissions(d / "out.bmp", rw_r);
               }});
  t.back().env = "FAULT_FCHMOD=1";
  t.back().check = [](const fs::path& d) { EXPECT_EQ(mode_of(d / "out.bmp"), rw_r); };
  t.push_back({"an existing file, no unnamed files", kind::replaced, "out.bmp", "old",
               [](const fs::path& d) { write_file(d / "out.bmp", "old"); }});
  t.back().env = "FAULT_NO_TMPFILE=1";
  t.push_back({"a new file, no unnamed files", kind::replaced, "out.bmp", std::nullopt});
  t.back().env = "FAULT_NO_TMPFILE=1";
  t.back().script = umask_002;
  t.back().check = [](const fs::path& d) { EXPECT_EQ(mode_of(d / "out.bmp"), rw_rw_r); };
  t.push_back(
      {"another user's writable file", kind::copied, "out.bmp", "old", [](const fs::path& d) {
         write_file(d / "out.bmp", "old");
         fs::permissions(d / "out.bmp", rw_all);
       }});
  t.back().unprivileged = t.back().root_only = true;
  t.push_back({"a file of a group its owner is not in", kind::copied, "out.bmp", "old",
               [](const fs::path& d) {
                 write_file(d / "out.bmp", "old");
                 ASSERT_EQ(chown((d / "out.bmp").c_str(), 65534, 0), 0);
                 fs::permissions(d / "out.bmp", rw_r | fs::perms::group_write);
               }});
  t.back().unprivileged = t.back().root_only = true;
  t.back().check = [](const fs::path& d) {
    struct stat st {};
    ASSERT_EQ(stat((d / "out.bmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 0u) << "the group stays";
  };
  t.push_back({"/dev/fd/3 open on a deleted file", kind::copied, "", std::nullopt});
  t.back().script = "exec 3>gone.bmp; rm gone.bmp; RUN /dev/fd/3" + plain;
  t.push_back({"a read-only file", kind::refused, "out.bmp", "old", [](const fs::path& d) {
                 write_file(d / "out.bmp", "old");
                 fs::permissions(d / "out.bmp", fs::perms::owner_read | fs::perms::others_read);
               }});
  t.back().unprivileged = true;
  t.push_back({"a writable file in a read-only directory", kind::copied, "locked/out.bmp", "old",
               [](const fs::path& d) {
                 fs::create_directory(d / "locked");
                 write_file(d / "locked/out.bmp", "old");
                 fs::permissions(d / "locked/out.bmp", rw_all);
                 fs::permissions(
                     d / "locked",
                     fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                     fs::perm_options::remove);
               }});
  t.back().script = "RUN locked/out.bmp" + plain;
  t.back().unprivileged = true;
  // The file in TMPDIR then has a name, and must lose it at once.
  t.push_back(t.back());
  t.back().name += ", no unnamed files";
  t.back().env = "FAULT_NO_TMPFILE=1";
  t.push_back({"a FIFO", kind::stream, "read.bmp", std::nullopt,
               [](const fs::path& d) { ASSERT_EQ(mkfifo((d / "out.fifo").c_str(), 0666), 0); }});
  t.back().script = "timeout 60 cat out.fifo >read.bmp & RUN out.fifo" + plain + "; wait";
  t.back().check = [](const fs::path& d) { EXPECT_TRUE(fs::is_fifo(d / "out.fifo")); };
  t.push_back({"a character device", kind::stream, "", std::nullopt, [](const fs::path& d) {
                 ASSERT_EQ(mknod((d / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
               }});
  t.back().script = "RUN null" + plain;
  t.back().root_only = true;
  t.push_back({"/dev/stdout redirected to a file", kind::stream, "captured.bmp", std::nullopt});
  t.back().script = "RUN /dev/stdout >captured.bmp 2>stderr.txt </dev/null; echo $? >status.txt";
  t.back().to_standard_output = true;
  t.push_back({"/dev/stdout into a pipe", kind::stream, "captured.bmp", std::nullopt});
  t.back().script =
      "{ RUN /dev/stdout 2>stderr.txt </dev/null; echo $? >status.txt; } | cat >captured.bmp";
  t.back().to_standard_output = true;
  t.push_back({"-", kind::stream, "captured.bmp", std::nullopt});
  t.back().script = "RUN - >captured.bmp 2>stderr.txt </dev/null; echo $? >status.txt";
  t.back().to_standard_output = true;
  t.push_back({"OUTPUT equal to INPUT", kind::replaced, "in.rastel", "INPUT"});
  t.back().script = "RUN in.rastel" + plain;
  t.push_back({"OUTPUT a link to INPUT", kind::replaced, "in.rastel", "INPUT",
               [](const fs::path& d) { fs::create_symlink("in.rastel", d / "link.rastel"); }});
  t.back().script = "RUN link.rastel" + plain;
  return t;
}

// Whether the file system of `dir` makes unnamed files (O_TMPFILE); where it
// does not, the temporary file has a hidden name, which SIGKILL leaves.
bool has_unnamed_files(const fs::path& dir) {
  const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
  }
  return fd >= 0;
}

std::string acl_of(const fs::path& p) {
  return command_output("getfacl -cp '" + p.string() + "' 2>/dev/null");
}

bool has_access_acl(const fs::path& p) {
  return getxattr(p.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
}

std::vector<target> attribute_targets() {
  std::vector<target> t;
  t.push_back({"a file with an ACL", kind::replaced, "out.bmp", "old", [](const fs::path& d) {
                 write_file(d / "out.bmp", "old");
                 run_in(d, "setfacl -m u:nobody:rw out.bmp");
               }});
  t.back().check = [](const fs::path& d) {
    EXPECT_NE(acl_of(d / "out.bmp").find("user:nobody:rw-"), std::string::npos)
        << acl_of(d / "out.bmp");
  };
  t.push_back(
      {"a file with user attributes", kind::replaced, "out.bmp", "old", [](const fs::path& d) {
         write_file(d / "out.bmp", "old");
         ASSERT_EQ(setxattr((d / "out.bmp").c_str(), "user.origin", "camera", 6, 0), 0);
       }});
  t.back().check = [](const fs::path& d) {
    char value[16] = {};
    EXPECT_EQ(getxattr((d / "out.bmp").c_str(), "user.origin", value, sizeof value), 6);
    EXPECT_STREQ(value, "camera");
  };
  // An attribute the program cannot give a new file (trusted.*, root only
  // here) is kept by copying in.
  t.push_back(
      {"a file with a trusted attribute", kind::copied, "out.bmp", "old", [](const fs::path& d) {
         write_file(d / "out.bmp", "old");
         ASSERT_EQ(setxattr((d / "out.bmp").c_str(), "trusted.origin", "camera", 6, 0), 0);
       }});
  t.back().root_only = true;
  t.back().check = [](const fs::path& d) {
    char value[16] = {};
    EXPECT_EQ(getxattr((d / "out.bmp").c_str(), "trusted.origin", value, sizeof value), 6);
    EXPECT_STREQ(value, "camera");
  };
  // `>` would give 0600 here, the default ACL overriding the umask.
  t.push_back({"a new file under a default ACL", kind::replaced, "acl/out.bmp", std::nullopt,
               [](const fs::path& d) {
                 fs::create_directory(d / "acl");
                 run_in(d, "setfacl -d -m u::rw,g::-,o::- acl");
               }});
  t.back().script = "RUN acl/out.bmp" + plain;
  t.back().check = [](const fs::path& d) {
    EXPECT_EQ(mode_of(d / "acl/out.bmp"), fs::perms::owner_read | fs::perms::owner_write);
  };
  t.push_back({"a file without an ACL under a default ACL", kind::replaced, "acl/out.bmp", "old",
               [](const fs::path& d) {
                 fs::create_directory(d / "acl");
                 write_file(d / "acl/out.bmp", "old");
                 fs::permissions(d / "acl/out.bmp", rw_r);
                 run_in(d, "setfacl -d -m u:nobody:rwx acl");
               }});
  t.back().script = "RUN acl/out.bmp" + plain;
  t.back().check = [](const fs::path& d) {
    EXPECT_FALSE(has_access_acl(d / "acl/out.bmp")) << acl_of(d / "acl/out.bmp");
    EXPECT_EQ(mode_of(d / "acl/out.bmp"), rw_r);
  };
  t.push_back(
      {"a file with the nodump flag", kind::replaced, "out.bmp", "old", [](const fs::path& d) {
         write_file(d / "out.bmp", "old");
         run_in(d, "chattr +d out.bmp");
       }});
  t.back().root_only = true;
  t.back().check = [](const fs::path& d) {
    const std::string flags = command_output("lsattr '" + (d / "out.bmp").string() + "'");
    EXPECT_NE(flags.substr(0, flags.find(' ')).find('d'), std::string::npos) << flags;
  };
  // chattr +a needs root; the directory is opened up again after each case.
  const auto append_only = [](const std::string& file) {
    return [file](const fs::path& d) {
      fs::create_directory(d / "log");
      if (!file.empty()) {
        write_file(d / "log" / file, "old");
      }
      run_in(d, "chattr +a log");
    };
  };
  t.push_back({"a new file in an append-only directory", kind::replaced, "log/out.bmp",
               std::nullopt, append_only("")});
  t.push_back({"a new file in an append-only directory, no unnamed files", kind::copied,
               "log/out.bmp", std::nullopt, append_only("")});
  t.back().env = "FAULT_NO_TMPFILE=1";
  t.push_back({"a file in an append-only directory", kind::copied, "log/out.bmp", "old",
               append_only("out.bmp")});
  for (std::size_t i = t.size() - 3; i < t.size(); ++i) {
    t[i].script = "umask 002; RUN log/out.bmp" + plain;
    t[i].root_only = true;
  }
  for (std::size_t i = t.size() - 3; i < t.size() - 1; ++i) {
    t[i].check = [](const fs::path& d) { EXPECT_EQ(mode_of(d / "log/out.bmp"), rw_rw_r); };
  }
  // The temporary file is elsewhere, and the name is taken by the link.
  t.push_back({"a dangling link in an append-only directory, no unnamed files", kind::copied,
               "log/made.bmp", std::nullopt, [](const fs::path& d) {
                 fs::create_directory(d / "log");
                 fs::create_symlink("made.bmp", d / "log/out.bmp");
                 run_in(d, "chattr +a log");
               }});
  t.back().env = "FAULT_NO_TMPFILE=1";
  t.back().script = "umask 002; RUN log/out.bmp" + plain;
  t.back().root_only = true;
  t.back().check = [](const fs::path& d) {
    EXPECT_TRUE(fs::is_symlink(d / "log/out.bmp"));
    EXPECT_EQ(mode_of(d / "log/made.bmp"), rw_rw_r);
  };
  return t;
}

// Each in a private mount namespace; the watched file is read there.
std::vector<target> mount_targets() {
  std::vector<target> t;
  t.push_back({"a file bind-mounted within its file system", kind::copied, "out.bmp", "old"});
  t.back().setup = "printf old >source.bmp; : >out.bmp; mount --bind source.bmp out.bmp";
  t.back().check = [](const fs::path& d) {
    EXPECT_TRUE(read_file(d / "source.bmp") == read_file(d / "watched.out")) << "written through";
  };
  t.push_back({"a lower-layer file of an overlay", kind::replaced, "merged/out.bmp", "old"});
  t.back().setup =
      "mkdir lower upper work merged && mount -t tmpfs tmpfs lower && printf old >lower/out.bmp "
      "&& mount -t overlay overlay -o lowerdir=$PWD/lower,upperdir=$PWD/upper,workdir=$PWD/work "
      "merged";
  t.back().listed = "merged";
  t.back().script = "RUN merged/out.bmp" + plain;
  // No inode left beside the file: the new file is made in TMPDIR.
  t.push_back({"a file on a tmpfs with no free inode", kind::copied, "small/photo.bmp", "photo"});
  t.back().setup =
      "mkdir small && mount -t tmpfs -o size=4m,nr_inodes=2 tmpfs small && printf photo "
      ">small/photo.bmp";
  t.back().script = "RUN small/photo.bmp" + plain;
  // The BMP does not fit: the old file stays whole and the run fails. 1 MiB
  // holds the photo, and not the BMP beside it.
  t.push_back({"a full tmpfs", kind::no_room, "small/photo.bmp", std::string(950000, 'p')});
  t.back().setup =
      "mkdir small && mount -t tmpfs -o size=1m tmpfs small && head -c 950000 /dev/zero | tr "
      "'\\0' p >small/photo.bmp";
  // No inode beside it, and no room to copy it in: 128 KiB, the BMP 150 KiB.
  t.push_back({"a full tmpfs with no free inode", kind::no_room, "small/photo.bmp",
               std::string(100000, 'p')});
  t.back().setup =
      "mkdir small && mount -t tmpfs -o size=128k,nr_inodes=2 tmpfs small && head -c 100000 "
      "/dev/zero | tr '\\0' p >small/photo.bmp";
  for (std::size_t i = t.size() - 2; i < t.size(); ++i) {
    t[i].script = "RUN small/photo.bmp" + plain;
  }
  for (target& m : t) {
    m.mounts = m.root_only = true;
  }
  return t;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.insert(line);
  }
  return lines;
}

bool works(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class Output : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    // Copies that nobody can reach, wherever the build tree is.
    fs::create_directory(path("bin"));
    fs::copy_file(RASTELTOBMP_BIN, path("bin/rasteltobmp"));
    fs::copy_file(FAULT_INJECT_LIB, path("bin/fault_inject.so"));
    fs::copy_file(FAULT_ALLOC_LIB, path("bin/fault_alloc.so"));
    // The program's TMPDIR, which must be empty after every run.
    fs::create_directory(path("tmp"));
    fs::permissions(path("tmp"), fs::perms::all | fs::perms::sticky_bit);
    const planes p = pattern_planes(256, 200);
    input_ = rastel_file(256, 200, p);
    bmp_ = reference_bmp(256, 200, p);
    unnamed_files_ = has_unnamed_files(dir_);
  }

  std::string program() const { return "'" + path("bin/rasteltobmp").string() + "'"; }

  // Starts `program() o INPUT OUTPUT` with standard output on `out`,
  // standard input on `in` and standard error on /dev/null.
  pid_t spawn(const std::string& input, const std::string& output, int out,
              int in = STDIN_FILENO) const {
    const pid_t child = fork();
    if (child == 0) {
      dup2(in, STDIN_FILENO);
      dup2(out, STDOUT_FILENO);
      const int null = ::open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
      const std::string bin = path("bin/rasteltobmp").string();
      execl(bin.c_str(), bin.c_str(), "o", input.c_str(), output.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    return child;
  }

  // The environment that preloads the fault library with `f`.
  std::string fault_env(const fault& f, const std::string& extra = "") const {
    std::string env = "env ASAN_OPTIONS=verify_asan_link_order=0 TMPDIR='" + path("tmp").string() +
                      "' LD_PRELOAD='" + path("bin/fault_inject.so").string() + "' " + extra + " ";
    if (!f.none) {
      const std::size_t at = (f.late ? bmp_.size() : 0) + bmp_.size() / 2;
      env += "FAULT_AT_BYTE=" + std::to_string(at) + " FAULT_ACTION=" +
             (f.signal == 0 ? "error:" + std::to_string(ENOSPC)
                            : "signal:" + std::to_string(f.signal)) +
             " ";
    }
    return env;
  }

  void run_targets(const std::vector<target>& targets) {
    for (const target& t : targets) {
      if (t.root_only && geteuid() != 0) {
        std::cout << "skipped, needs root: " << t.name << "\n";
        continue;
      }
      // A late fault shows a copy-in, which a renamed target never makes.
      const bool regular_file = t.how == kind::copied || t.how == kind::replaced;
      for (const fault& f : faults(regular_file)) {
        run_case(t, f);
      }
    }
  }

  // Runs one case in a clean directory of its own and checks what it left.
  void run_case(const target& t, const fault& f) {
    const fs::path d = path("case");
    fs::create_directories(d);
    fs::permissions(d, fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
    write_file(d / "in.rastel", input_);
    t.prepare(d);
    if (t.unprivileged && geteuid() == 0) {
      // nobody may write the case directory only where a test lets it.
      fs::permissions(d, fs::perms::others_write, fs::perm_options::add);
    }
    const std::string run = fault_env(f, t.env) + (t.unprivileged ? as_unprivileged_user() : "") +
                            " " + program() + " o in.rastel";
    const std::string names = "find " + t.listed + " -mindepth 1 | sed 's|^\\./||' | sort";
    const std::string watched = "'" + t.watched + "'";
    const std::string script = "ulimit -c 0\n" + t.setup + "\n" + names + " >../before.txt\n" +
                               replace_all(t.script, "RUN", run) + "\n" +
                               (t.watched.empty() ? ""
                                                  : "if [ -e " + watched + " ]; then cat " +
                                                        watched + " >watched.out; fi\n") +
                               names + " >../after.txt\n";
    write_file(path("case.sh"), script);
    shell("cd case || exit 99\n" + std::string(t.mounts ? "unshare -m " : "") + "sh ../case.sh");
    check_case(t, f, d);
    std::error_code ignored;
    fs::permissions(d / "locked", fs::perms::owner_all, fs::perm_options::add, ignored);
    if (fs::exists(d / "log")) {
      run_in(d, "chattr -a log");
    }
    fs::remove_all(d);
  }

  void check_case(const target& t, const fault& f, const fs::path& d) {
    SCOPED_TRACE(t.name + ", " + f.name);
    const std::string status = read_file(d / "status.txt");
    const std::string out = read_file(d / "stdout.txt");
    const std::string err = read_file(d / "stderr.txt");
    const std::string progress = "width:256, height:200";
    const std::string& messages = t.to_standard_output ? err : out;
    const std::string before = t.before == "INPUT" ? input_ : t.before.value_or("");
    const bool exists = fs::exists(d / "watched.out");
    const std::string now = read_file(d / "watched.out");
    // A late fault is reached only by a copy into the target.
    const bool faulted = !f.none && (!f.late || t.how == kind::copied);
    const std::string signalled = std::to_string(128 + f.signal) + "\n";

    // The exit status and the messages.
    if (t.how == kind::refused) {
      EXPECT_EQ(status, "1\n");
      EXPECT_EQ(out, progress + open_failed);
    } else if (t.how == kind::no_room && (!faulted || f.signal == 0)) {
      EXPECT_EQ(status, "1\n");
      EXPECT_EQ(messages, progress + write_failed);
    } else if (!faulted) {
      EXPECT_EQ(status, "0\n");
      EXPECT_EQ(messages, progress);
    } else if (f.signal == 0) {
      EXPECT_EQ(status, "1\n");
      EXPECT_EQ(messages, progress + write_failed);
    } else {
      EXPECT_EQ(status, signalled);
    }

    // What OUTPUT holds.
    const bool untouched = t.how == kind::refused || t.how == kind::no_room ||
                           (faulted && !f.late && t.how != kind::stream);
    if (t.watched.empty()) {
      // Nothing to compare: a device, a deleted file.
    } else if (untouched) {
      EXPECT_EQ(exists, t.before.has_value());
      EXPECT_TRUE(now == before) << now.size() << " bytes";
    } else if (!faulted) {
      EXPECT_EQ(now.size(), bmp_.size());
      EXPECT_TRUE(now == bmp_);
    } else if (t.how == kind::stream) {
      EXPECT_TRUE(bmp_.starts_with(now)) << now.size() << " bytes";
      EXPECT_LT(now.size(), bmp_.size());
    } else if (f.signal != SIGKILL) {
      EXPECT_TRUE(exists);
      EXPECT_TRUE(now.empty()) << now.size()
                               << " bytes: a failed or interrupted copy leaves the target empty";
    }
    if (!faulted) {
      t.check(d);
    }

    // No name appears but OUTPUT, none goes.
    const std::set<std::string> before_names = lines_of(read_file(path("before.txt")));
    const std::set<std::string> after_names = lines_of(read_file(path("after.txt")));
    for (const std::string& name : before_names) {
      EXPECT_TRUE(after_names.count(name) > 0) << "removed: " << name;
    }
    const bool named_temporary =
        t.env.find("FAULT_NO_TMPFILE") != std::string::npos || !unnamed_files_;
    for (const std::string& name : after_names) {
      // Only a hidden file beside OUTPUT can outlive a SIGKILL.
      const bool hidden_after_kill = f.signal == SIGKILL && !f.late && named_temporary &&
                                     fs::path(name).filename().string().starts_with(".");
      const bool expected = before_names.count(name) > 0 || name == t.watched ||
                            name == "status.txt" || name == "stdout.txt" || name == "stderr.txt" ||
                            name == "watched.out" || hidden_after_kill;
      EXPECT_TRUE(expected) << "left behind: " << name;
    }
    EXPECT_TRUE(fs::is_empty(path("tmp"))) << "left in TMPDIR";
  }

  std::string input_, bmp_;
  bool unnamed_files_ = true;  // the scratch file system makes O_TMPFILE files
};

TEST_F(Output, EveryTargetUnderEveryFault) {
  run_targets(plain_targets());
}

// Drops the cases whose names contain `word`, saying why; the rest still run.
void drop_cases(std::vector<target>& targets, const std::string& word, const std::string& why) {
  std::cout << "skipped, " << why << ": the cases with \"" << word << "\"\n";
  std::erase_if(targets, [&](const target& t) { return t.name.find(word) != std::string::npos; });
}

TEST_F(Output, AttributesSurviveEveryFault) {
  std::vector<target> targets = attribute_targets();
  if (!works("setfacl -m u:nobody:r '" + path("bin").string() + "'")) {
    drop_cases(targets, "ACL", "setfacl is missing, or the scratch file system has no ACLs");
  }
  if (setxattr(path("bin").c_str(), "user.probe", "1", 1, 0) != 0) {
    drop_cases(targets, "attribute", "the scratch file system has no extended attributes");
  }
  const std::string probe = "'" + path("probe").string() + "'";
  if (geteuid() == 0 && !works("mkdir " + probe + " && chattr +a " + probe + " && chattr -a " +
                               probe + " && chattr +d " + probe)) {
    drop_cases(targets, "append-only", "chattr does not work on the scratch file system");
    drop_cases(targets, "nodump", "chattr does not work on the scratch file system");
  }
  fs::remove(path("probe"));
  if (targets.empty()) {
    GTEST_SKIP() << "no ACLs, extended attributes or inode flags on the scratch file system";
  }
  run_targets(targets);
}

TEST_F(Output, MountedTargetsUnderEveryFault) {
  if (geteuid() != 0 ||
      !works("unshare -m sh -c 'mount -t tmpfs tmpfs \"" + path("bin").string() + "\"'")) {
    GTEST_SKIP() << "needs root and mount namespaces (unshare -m)";
  }
  std::vector<target> targets = mount_targets();
  // The layers live in the scratch directory, which an overlay may not take.
  const std::string layers = path("layers").string();
  if (!works("mkdir -p '" + layers + "'/l '" + layers + "'/u '" + layers + "'/w '" + layers +
             "'/m && cd '" + layers +
             "' && unshare -m mount -t overlay overlay -o lowerdir=l,upperdir=u,workdir=w m")) {
    drop_cases(targets, "overlay", "no overlay on the scratch file system");
  }
  fs::remove_all(layers);
  run_targets(targets);
}

// Few descriptors, a small file size limit: the old file stays whole.
TEST_F(Output, ResourceLimitsLeaveTheOldFile) {
  struct limit_case {
    const char* name;
    std::string shell;
    std::string status;
    std::optional<std::string> messages;  // none where a signal ends the run
  };
  const std::string progress = "width:256, height:200";
  const limit_case cases[] = {
      {"ulimit -n 5", "ulimit -n 5;", "1\n", progress + open_failed},
      {"ulimit -f 100", "ulimit -f 100;", std::to_string(128 + SIGXFSZ) + "\n", std::nullopt},
      {"ulimit -f 100, SIGXFSZ ignored", "ulimit -f 100; trap '' XFSZ;", "1\n",
       progress + write_failed},
  };
  for (const limit_case& c : cases) {
    for (bool linked : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (linked ? ", two hard links" : ""));
      write_file(path("in.rastel"), input_);
      write_file(path("out.bmp"), "old");
      if (linked) {
        fs::create_hard_link(path("out.bmp"), path("other.bmp"));
      }
      // The shell itself needs no descriptor under the limits.
      shell("(" + c.shell + " exec " + program() +
            " o in.rastel out.bmp) >stdout.txt 2>stderr.txt;" + " echo $? >status.txt");
      EXPECT_EQ(read_file(path("status.txt")), c.status);
      if (c.messages) {
        EXPECT_EQ(read_file(path("stdout.txt")), *c.messages);
      }
      EXPECT_TRUE(read_file(path("out.bmp")) == "old");
      fs::remove(path("other.bmp"));
    }
  }
}

TEST_F(Output, TestImageIsReplacedWhole) {
  for (const fault& f : faults(false)) {
    if (f.signal != 0 && f.signal != SIGKILL && f.signal != SIGINT) {
      continue;
    }
    SCOPED_TRACE(f.name);
    write_file(path("test.rastel"), "old");
    // The fault lands part-way through the test image.
    const outcome o = run("maketest", "", fault_env(f));
    const std::string now = read_file(path("test.rastel"));
    if (f.none) {
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(now.size(), 11u + 3 * 512 * 256);
    } else {
      EXPECT_NE(o.status, 0);
      EXPECT_TRUE(now == "old") << now.size() << " bytes";
    }
    EXPECT_EQ(names(), (std::set<std::string>{"bin", "test.rastel", "tmp"}));
  }
}

TEST_F(Output, TestImageIntoAPipe) {
  fs::create_symlink("/dev/stdout", path("test.rastel"));
  EXPECT_EQ(shell(program() + " maketest 2>stderr.txt | cat >piped.rastel"), 0);
  EXPECT_EQ(read_file(path("stderr.txt")), "Wrote sample image to 'test.rastel'.");
  const std::string piped = read_file(path("piped.rastel"));
  EXPECT_EQ(piped.size(), 11u + 3 * 512 * 256);
  EXPECT_EQ(piped.substr(0, 3), "R24");
}

TEST_F(Output, StandardInput) {
  write_file(path("in.rastel"), input_);
  EXPECT_EQ(shell("cat in.rastel | " + program() + " o - out.bmp >stdout.txt"), 0);
  EXPECT_EQ(read_file(path("stdout.txt")), "width:256, height:200");
  EXPECT_TRUE(read_file(path("out.bmp")) == bmp_);
  EXPECT_EQ(shell("cat in.rastel | " + program() + " o - - 2>stderr.txt | cat >piped.bmp"), 0);
  EXPECT_EQ(read_file(path("stderr.txt")), "width:256, height:200");
  EXPECT_TRUE(read_file(path("piped.bmp")) == bmp_);
}

// Another program in the pipeline left standard output non-blocking, and
// the reader is slow: the writer waits for room.
TEST_F(Output, NonBlockingPipeWithASlowReader) {
  write_file(path("in.rastel"), input_);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(fcntl(ends[0], F_SETFD, FD_CLOEXEC), 0);
  const pid_t child = spawn(path("in.rastel").string(), "-", ends[1]);
  ASSERT_GE(child, 0);
  close(ends[1]);
  usleep(300000);
  std::string received;
  char chunk[4096];
  for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) > 0;) {
    received.append(chunk, static_cast<std::size_t>(n));
    usleep(100);
  }
  close(ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(received == bmp_) << received.size() << " bytes";
}

// The same for standard input: the reader waits for data.
TEST_F(Output, NonBlockingPipeWithASlowWriter) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  ASSERT_EQ(fcntl(ends[1], F_SETFD, FD_CLOEXEC), 0);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t child = spawn("-", path("out.bmp").string(), null, ends[0]);
  ASSERT_GE(child, 0);
  close(null);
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
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(read_file(path("out.bmp")) == bmp_);
}

TEST_F(Output, RefusesATerminal) {
  if (!works("script -qec true /dev/null")) {
    GTEST_SKIP() << "script(1) cannot make a pseudo-terminal here";
  }
  write_file(path("in.rastel"), input_);
  const int raw =
      shell("script -qec \"" + program() + " o in.rastel -\" /dev/null >typescript.txt");
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 1) << raw;
  const std::string seen = read_file(path("typescript.txt"));
  EXPECT_NE(seen.find("Standard output is a terminal."), std::string::npos) << seen;
  EXPECT_EQ(seen.find(bmp_.substr(0, 14)), std::string::npos) << "no BMP bytes on the terminal";
}

// A symbolic link that appears between the failed open of a new OUTPUT and
// its creation is followed by the kernel, with its own rules, not by the
// program: a file it leads to keeps its mode and owner.
// With an unnamed temporary file and with a named one.
TEST_F(Output, ALinkThatAppearsIsFollowedByTheKernel) {
  write_file(path("in.rastel"), input_);
  for (const std::string extra : {"", "FAULT_NO_TMPFILE=1"}) {
    SCOPED_TRACE(extra);
    fs::create_directory(path("shared"));
    write_file(path("secret.bmp"), "secret");
    fs::permissions(path("secret.bmp"), fs::perms::owner_read | fs::perms::owner_write);
    const std::string env = fault_env({"race", 0, false, true},
                                      extra + " FAULT_LINK_ON_ENOENT=shared/out.bmp:../secret.bmp");
    shell(env + program() + " o in.rastel shared/out.bmp >stdout.txt 2>&1");
    EXPECT_TRUE(fs::is_symlink(path("shared/out.bmp")));
    EXPECT_EQ(mode_of(path("secret.bmp")), fs::perms::owner_read | fs::perms::owner_write);
    const std::string now = read_file(path("secret.bmp"));
    EXPECT_TRUE(now == "secret" || now == bmp_) << now.size() << " bytes";
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(path("shared")), {}).size(), 1u)
        << "nothing left beside it";
    fs::remove_all(path("shared"));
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
    shell("{ " + program() + " o a.rastel out.bmp >/dev/null; echo $? >a.txt; } & { " + program() +
          " o b.rastel other.bmp >/dev/null; echo $? >b.txt; } & wait");
    EXPECT_EQ(read_file(path("a.txt")) + read_file(path("b.txt")), "0\n0\n");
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
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t child = spawn(path("in.rastel").string(), path("out.bmp").string(), null);
  ASSERT_GE(child, 0);
  close(null);
  EXPECT_TRUE(waits_for_lock(child)) << "the run waits";
  EXPECT_EQ(read_file(path("out.bmp")), "old");
  flock(held, LOCK_UN);
  close(held);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(read_file(path("other.bmp")) == bmp_);
}

// Each allocation of more than a few KiB fails in turn: every run converts
// exactly, or fails with one message and status 1 and leaves OUTPUT as it
// was, and no file behind.
TEST_F(Output, EveryFailedAllocationIsReported) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the allocation faults replace the sanitizer's allocator";
#endif
  write_file(path("in.rastel"), input_);
  const std::string progress = "width:256, height:200";
  int failed = 0;
  for (int k = 1; k <= 100; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k));
    write_file(path("out.bmp"), "old");
    fs::remove(path("fired"));
    const outcome o = run("o in.rastel out.bmp", "",
                          "env LD_PRELOAD='" + path("bin/fault_alloc.so").string() +
                              "' FAULT_ALLOCATION=" + std::to_string(k) + " FAULT_FIRED='" +
                              path("fired").string() + "'");
    const std::string now = read_file(path("out.bmp"));
    std::set<std::string> left = names();
    left.erase("fired");
    EXPECT_EQ(left, (std::set<std::string>{"bin", "in.rastel", "out.bmp", "tmp"}));
    const bool fired = fs::exists(path("fired"));
    if (o.status == 0 || !fired) {
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.out, progress);
      EXPECT_EQ(o.err, "");
      EXPECT_TRUE(now == bmp_) << now.size() << " bytes";
    } else {
      EXPECT_EQ(o.status, 1);
      const bool in_the_load = o.out == progress && o.err == out_of_memory;
      const bool in_the_write = o.out == progress + write_failed && o.err.empty();
      EXPECT_TRUE(in_the_load || in_the_write) << o.out << o.err;
      EXPECT_TRUE(now == "old") << now.size() << " bytes";
      ++failed;
    }
    if (!fired) {
      break;  // past the run's last allocation
    }
  }
  EXPECT_GE(failed, 2) << "the planes' and the writer's allocations fail";
}

// A signal the caller ignores stays ignored: the run goes on and succeeds.
TEST_F(Output, IgnoredSignalsStayIgnored) {
  write_file(path("in.rastel"), input_);
  for (const char* name : {"TERM", "HUP", "USR1", "PIPE"}) {
    SCOPED_TRACE(name);
    const int sig = std::string(name) == "TERM"   ? SIGTERM
                    : std::string(name) == "HUP"  ? SIGHUP
                    : std::string(name) == "USR1" ? SIGUSR1
                                                  : SIGPIPE;
    const std::string env = fault_env({name, sig, false, false}, "FAULT_FIRED=raised");
    const int raw = shell(std::string("trap '' ") + name + "; " + env + program() +
                          " o in.rastel out.bmp >/dev/null");
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
    EXPECT_TRUE(read_file(path("out.bmp")) == bmp_);
    EXPECT_TRUE(fs::remove(path("raised"))) << "the signal came";
  }
}

}  // namespace
