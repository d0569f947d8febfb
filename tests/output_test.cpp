// What the program leaves at OUTPUT when it succeeds, when a write fails, and
// when a signal kills it part-way. strace makes the 4th write(2) of the run
// fail or delivers the signal there: by then the BMP is partly written
// whichever stream the progress line takes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli_support.hpp"
#include "test_support.hpp"

namespace {

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer cannot run under ptrace. (The sanitizer builds also leave out
// the vptr check, whose probes are write(2) calls that would shift the count.)
const std::string sanitizer_env = "ASAN_OPTIONS=detect_leaks=0 ";
#else
const std::string sanitizer_env;
#endif

bool have_strace() {
  return std::system("strace -V >/dev/null 2>&1") == 0;
}

enum class fault { none, write_error, sigkill, sigint };

const char* fault_name(fault f) {
  switch (f) {
    case fault::none:
      return "success";
    case fault::write_error:
      return "write error";
    case fault::sigkill:
      return "SIGKILL";
    case fault::sigint:
      return "SIGINT";
  }
  return "";
}

std::string strace_for(fault f) {
  const std::string strace = "strace -qq -o /dev/null -e trace=write -e inject=write:";
  switch (f) {
    case fault::none:
      return "";
    case fault::write_error:
      return strace + "error=ENOSPC:when=4 ";
    case fault::sigkill:
      return strace + "signal=SIGKILL:when=4 ";
    case fault::sigint:
      return strace + "signal=SIGINT:when=4 ";
  }
  return "";
}

// How a target is written, and so what a fault leaves there.
enum class kind {
  replaced,  // atomically: the old contents or the whole BMP, nothing else
  in_place,  // a regular file truncated and written
  stream,    // FIFO, device, standard output: written, never removed
  refused,   // the open fails and nothing changes
};

std::set<std::string> files_below(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    names.insert(fs::relative(entry.path(), dir).string());
  }
  return names;
}

bool is_prefix(const std::string& part, const std::string& whole) {
  return part.size() <= whole.size() && whole.compare(0, part.size(), part) == 0;
}

struct target {
  std::string name;
  std::function<void(const fs::path&)> prepare;
  // The command; RUN stands for the program and its arguments up to OUTPUT.
  // It records the program's exit status in status.txt.
  std::string script;
  std::string watched;                // the file whose contents are checked, if any
  std::optional<std::string> before;  // its contents before the run
  kind how;
  bool to_standard_output = false;  // the progress line goes to standard error
  bool unprivileged = false;        // run as nobody when the tests run as root
  bool root_only = false;
  std::function<void(const fs::path&)> check = [](const fs::path&) {};
};

const std::string plain = " >stdout.txt 2>stderr.txt </dev/null; echo $? >status.txt";

fs::perms mode_of(const fs::path& p) {
  return fs::status(p).permissions() & fs::perms::mask;
}

constexpr fs::perms rw_r = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;

std::vector<target> targets() {
  return {
      {"a new file", [](const fs::path&) {}, "RUN out.bmp" + plain, "out.bmp", std::nullopt,
       kind::replaced},
      {"an existing file",
       [](const fs::path& d) {
         write_file(d / "out.bmp", "old");
         fs::permissions(d / "out.bmp", rw_r);
       },
       "RUN out.bmp" + plain, "out.bmp", "old", kind::replaced, false, false, false,
       [](const fs::path& d) { EXPECT_EQ(mode_of(d / "out.bmp"), rw_r); }},
      {"a symbolic link to a file",
       [](const fs::path& d) {
         write_file(d / "real.bmp", "old");
         fs::create_symlink("real.bmp", d / "out.bmp");
       },
       "RUN out.bmp" + plain, "real.bmp", "old", kind::replaced, false, false, false,
       [](const fs::path& d) { EXPECT_TRUE(fs::is_symlink(d / "out.bmp")); }},
      {"relative symbolic links in a row",
       [](const fs::path& d) {
         fs::create_directory(d / "sub");
         write_file(d / "sub/final.bmp", "old");
         fs::create_symlink("final.bmp", d / "sub/next.bmp");  // from sub/, not from here
         fs::create_symlink("sub/next.bmp", d / "out.bmp");
       },
       "RUN out.bmp" + plain, "sub/final.bmp", "old", kind::replaced, false, false, false,
       [](const fs::path& d) {
         EXPECT_TRUE(fs::is_symlink(d / "out.bmp"));
         EXPECT_TRUE(fs::is_symlink(d / "sub/next.bmp"));
       }},
      {"a file with two hard links",
       [](const fs::path& d) {
         write_file(d / "out.bmp", "old");
         fs::create_hard_link(d / "out.bmp", d / "other.bmp");
       },
       "RUN out.bmp" + plain, "other.bmp", "old", kind::in_place},
      {"another user's writable file",
       [](const fs::path& d) {
         write_file(d / "out.bmp", "old");
         fs::permissions(d / "out.bmp", fs::perms::all & ~fs::perms::owner_exec &
                                            ~fs::perms::group_exec & ~fs::perms::others_exec);
       },
       "RUN out.bmp" + plain, "out.bmp", "old", kind::in_place, false, true, true},
      {"a file of a group its owner is not in",
       [](const fs::path& d) {
         write_file(d / "out.bmp", "old");
         ASSERT_EQ(chown((d / "out.bmp").c_str(), 65534, 0), 0);
         fs::permissions(d / "out.bmp", rw_r | fs::perms::group_write);
       },
       "RUN out.bmp" + plain, "out.bmp", "old", kind::in_place, false, true, true,
       [](const fs::path& d) {
         struct stat st {};
         if (stat((d / "out.bmp").c_str(), &st) == 0) {
           EXPECT_EQ(st.st_gid, 0u) << "the group stays";
         }
       }},
      {"/dev/fd/3 open on a deleted file", [](const fs::path&) {},
       "exec 3>gone.bmp; rm gone.bmp; RUN /dev/fd/3" + plain, "", std::nullopt, kind::stream},
      {"a read-only file",
       [](const fs::path& d) {
         write_file(d / "out.bmp", "old");
         fs::permissions(d / "out.bmp", fs::perms::owner_read | fs::perms::others_read);
       },
       "RUN out.bmp" + plain, "out.bmp", "old", kind::refused, false, true},
      {"a writable file in a read-only directory",
       [](const fs::path& d) {
         fs::create_directory(d / "locked");
         write_file(d / "locked/out.bmp", "old");
         fs::permissions(d / "locked/out.bmp", fs::perms::all & ~fs::perms::owner_exec &
                                                   ~fs::perms::group_exec &
                                                   ~fs::perms::others_exec);
         fs::permissions(d / "locked",
                         fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                         fs::perm_options::remove);
       },
       "RUN locked/out.bmp" + plain, "locked/out.bmp", "old", kind::in_place, false, true},
      {"a FIFO", [](const fs::path& d) { ASSERT_EQ(mkfifo((d / "out.fifo").c_str(), 0666), 0); },
       "timeout 60 cat out.fifo >read.bmp & RUN out.fifo" + plain + "; wait", "read.bmp",
       std::nullopt, kind::stream, false, false, false,
       [](const fs::path& d) { EXPECT_TRUE(fs::is_fifo(d / "out.fifo")); }},
      {"a character device",
       [](const fs::path& d) {
         ASSERT_EQ(mknod((d / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
       },
       "RUN null" + plain, "", std::nullopt, kind::stream, false, false, true,
       [](const fs::path& d) { EXPECT_TRUE(fs::is_character_file(d / "null")); }},
      {"/dev/stdout redirected to a file", [](const fs::path&) {},
       "RUN /dev/stdout >captured.bmp 2>stderr.txt </dev/null; echo $? >status.txt", "captured.bmp",
       std::nullopt, kind::stream, true},
      {"/dev/stdout into a pipe", [](const fs::path&) {},
       "{ RUN /dev/stdout 2>stderr.txt </dev/null; echo $? >status.txt; } | cat >captured.bmp",
       "captured.bmp", std::nullopt, kind::stream, true},
      {"-", [](const fs::path&) {},
       "RUN - >captured.bmp 2>stderr.txt </dev/null; echo $? >status.txt", "captured.bmp",
       std::nullopt, kind::stream, true},
      {"OUTPUT equal to INPUT", [](const fs::path&) {}, "RUN in.rastel" + plain, "in.rastel",
       "INPUT", kind::replaced},
      {"OUTPUT a link to INPUT",
       [](const fs::path& d) { fs::create_symlink("in.rastel", d / "link.rastel"); },
       "RUN link.rastel" + plain, "in.rastel", "INPUT", kind::replaced},
  };
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

class Output : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    if (!have_strace()) {
      GTEST_SKIP() << "strace is not installed";
    }
    const planes p = pattern_planes(600, 600);  // a BMP of six writes
    input_ = rastel_file(600, 600, p);
    bmp_ = reference_bmp(600, 600, p);
  }

  // Runs one case in a clean directory of its own and checks what it left.
  void run_case(const target& t, fault f) {
    const fs::path d = path("case");
    fs::create_directories(d);
    fs::permissions(d, fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
    write_file(d / "in.rastel", input_);
    t.prepare(d);
    if (t.unprivileged && geteuid() == 0) {
      // nobody may write the case directory only where a test lets it.
      fs::permissions(d, fs::perms::others_write, fs::perm_options::add);
    }
    const std::set<std::string> names_before = files_below(d);
    const std::string run = sanitizer_env + (t.unprivileged ? as_unprivileged_user() : "") + " " +
                            strace_for(f) + "'" + RASTELTOBMP_BIN + "' o in.rastel";
    shell("cd case || exit 99\n" + replace_all(t.script, "RUN", run));
    check_case(t, f, d, names_before);
    std::error_code no_such_directory;
    fs::permissions(d / "locked", fs::perms::owner_all, fs::perm_options::add, no_such_directory);
    fs::remove_all(d);
  }

  void check_case(const target& t, fault f, const fs::path& d,
                  const std::set<std::string>& names_before) {
    SCOPED_TRACE(t.name + ", " + fault_name(f));
    const std::string status = read_file(d / "status.txt");
    const std::string out = read_file(d / "stdout.txt");
    const std::string err = read_file(d / "stderr.txt");
    const std::string progress = "width:600, height:600";
    const std::string& messages = t.to_standard_output ? err : out;
    const std::string before = t.before == "INPUT" ? input_ : t.before.value_or("");
    const bool exists = !t.watched.empty() && fs::exists(d / t.watched);
    const std::string now = exists ? read_file(d / t.watched) : "";

    // The exit status and the messages.
    if (t.how == kind::refused) {
      EXPECT_EQ(status, "1\n");
      EXPECT_EQ(out, progress + open_failed);
    } else if (f == fault::none) {
      EXPECT_EQ(status, "0\n");
      EXPECT_EQ(messages, progress);
    } else if (f == fault::write_error) {
      EXPECT_EQ(status, "1\n");
      EXPECT_EQ(messages, progress + write_failed);
    } else {
      EXPECT_EQ(status, f == fault::sigkill ? "137\n" : "130\n");
    }

    // What OUTPUT holds.
    if (t.watched.empty()) {
      // A device keeps nothing to compare.
    } else if (t.how == kind::refused) {
      EXPECT_EQ(now, before);
    } else if (f == fault::none) {
      EXPECT_EQ(now.size(), bmp_.size());
      EXPECT_TRUE(now == bmp_);
    } else if (t.how == kind::replaced) {
      EXPECT_EQ(exists, t.before.has_value());
      EXPECT_TRUE(now == before) << now.size() << " bytes";
    } else if (t.how == kind::in_place && f != fault::sigkill) {
      EXPECT_EQ(now, "") << "a failed or interrupted in-place write leaves no partial file";
    } else {
      EXPECT_TRUE(is_prefix(now, bmp_)) << now.size() << " bytes";
      EXPECT_LT(now.size(), bmp_.size());
    }
    t.check(d);
    for (const std::string& name : files_below(d)) {
      const bool expected = names_before.count(name) > 0 || name == t.watched ||
                            name == "status.txt" || name == "stdout.txt" || name == "stderr.txt";
      EXPECT_TRUE(expected) << "left behind: " << name;
    }
  }

  std::string input_, bmp_;
};

TEST_F(Output, EveryTargetUnderEveryFault) {
  for (const target& t : targets()) {
    if (t.root_only && geteuid() != 0) {
      continue;
    }
    for (fault f : {fault::none, fault::write_error, fault::sigkill, fault::sigint}) {
      run_case(t, f);
    }
  }
}

TEST_F(Output, TestImageIsReplacedWhole) {
  for (fault f : {fault::none, fault::write_error, fault::sigkill, fault::sigint}) {
    SCOPED_TRACE(fault_name(f));
    write_file(path("test.rastel"), "old");
    const outcome o = run("maketest", sanitizer_env, strace_for(f));
    const std::string now = read_file(path("test.rastel"));
    if (f == fault::none) {
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(now.size(), 11u + 3 * 512 * 256);
    } else {
      EXPECT_NE(o.status, 0);
      EXPECT_EQ(now, "old");
    }
    EXPECT_EQ(files_below(dir_), std::set<std::string>{"test.rastel"});
  }
}

TEST_F(Output, StandardInput) {
  write_file(path("in.rastel"), input_);
  EXPECT_EQ(shell("cat in.rastel | '" RASTELTOBMP_BIN "' o - out.bmp >stdout.txt"), 0);
  EXPECT_EQ(read_file(path("stdout.txt")), "width:600, height:600");
  EXPECT_TRUE(read_file(path("out.bmp")) == bmp_);
  EXPECT_EQ(shell("cat in.rastel | '" RASTELTOBMP_BIN "' o - - 2>stderr.txt | cat >piped.bmp"), 0);
  EXPECT_EQ(read_file(path("stderr.txt")), "width:600, height:600");
  EXPECT_TRUE(read_file(path("piped.bmp")) == bmp_);
}

}  // namespace
