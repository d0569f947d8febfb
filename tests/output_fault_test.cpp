// What OUTPUT holds after runs on file systems that misbehave or lack what
// Linux usually has, under the kernel's protections, signals and races. Most
// of the misbehaviour comes from tests/fault_inject.cpp, preloaded: a file
// system without hard links, one whose close reports a failed write-back,
// a copy-on-write one that is full, a stale attribute cache, a link made by
// another program while the BMP is written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.hpp"
#include "system_linux.hpp"
#include "test_support.hpp"

namespace {

const std::string progress = "width:256, height:200";

// What the run prints on standard output when it fails with `message`.
std::string failure(const std::string& message) {
  return progress + "\nBMP_24_WRITE - Fatal error!\n  " + message + "\n";
}
const std::string cannot_open_output = "Could not open the output file.";
const std::string cannot_write_output = "Could not write the output file.";

// The exit status as the shell reports it: 128 + the signal for a run that
// a signal ended.
int shell_status(int raw) {
  if (WIFEXITED(raw)) {
    return WEXITSTATUS(raw);
  }
  return WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The extras of system_linux.cpp come all together or not at all (a
// RASTELTOBMP_POSIX_ONLY build has none); the uncached link count, which
// every Linux has, tells which.
bool built_with_extras() {
  const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  nlink_t links = 0;
  const bool has = fd >= 0 && extra_fresh_link_count(fd, links);
  if (fd >= 0) {
    ::close(fd);
  }
  return has;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

class OutputFault : public Cli {
 protected:
  void SetUp() override {
    Cli::SetUp();
    if (!faults_reach_program) {
      GTEST_SKIP() << needs_faults;
    }
    copy_programs();
    const planes p = pattern_planes(256, 200);
    write_file(path("in.rastel"), rastel_file(256, 200, p));
    bmp_ = reference_bmp(256, 200, p);
  }

  std::string program() const {
    std::string quoted = "'";  // appended, not added: GCC 12 sees a false overlap in a sum
    quoted += path("bin/rasteltobmp").string();
    quoted += "'";
    return quoted;
  }

  // Whether a btrfs image can be made and mounted here, in a mount namespace
  // of the test's own; a mount that fails all the same (no loop device)
  // exits with no_loop_device.
  bool makes_btrfs_images() const {
    return geteuid() == 0 && shell("command -v mkfs.btrfs >/dev/null && unshare -m true") == 0;
  }
  static constexpr const char* btrfs_needs =
      "needs root, mount namespaces and mkfs.btrfs (btrfs-progs)";
  static constexpr int no_loop_device = 77;

  // The environment that preloads the fault library with `knobs`.
  std::string with_faults(const std::string& knobs) const {
    return "env ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD='" +
           path("bin/fault_inject.so").string() + "' " + knobs + " ";
  }

  // Runs the program with `args` in the test's directory, the fault library
  // set with `knobs`, under `wrapper` (setpriv, say). No core is written.
  outcome convert(const std::string& knobs, const std::string& args = "o in.rastel out.bmp",
                  const std::string& wrapper = "") const {
    const int raw = shell("ulimit -c 0; " + wrapper + " " + with_faults(knobs) + program() + " " +
                          args + " >stdout.txt 2>stderr.txt </dev/null");
    outcome o{shell_status(raw), read_file(path("stdout.txt")), read_file(path("stderr.txt"))};
    fs::remove(path("stdout.txt"));
    fs::remove(path("stderr.txt"));
    return o;
  }

  // A fault at `byte` of what the run writes.
  static std::string at_byte(std::size_t byte, const std::string& action) {
    return "FAULT_AT_BYTE=" + std::to_string(byte) + " FAULT_ACTION=" + action + " ";
  }
  // Half-way through the BMP, or through the copy into the target that
  // follows it.
  std::size_t mid_bmp() const { return bmp_.size() / 2; }
  std::size_t mid_copy() const { return bmp_.size() + bmp_.size() / 2; }

  // OUTPUT with a second hard link, and so copied into.
  void hard_linked(const std::string& old) const {
    write_file(path("out.bmp"), old);
    fs::create_hard_link(path("out.bmp"), path("other.bmp"));
  }

  std::string bmp_;
  // Longer than the BMP, so that a copy that does not cut the tail shows.
  const std::string old_ = std::string(200000, 'o');
};

// ---- The kernel's protections

// A file or a FIFO that another user planted in a sticky world-writable
// directory is refused to root as `>` refuses it, with protected_regular and
// protected_fifos on: nothing changes, and the FIFO's reader gets nothing.
TEST_F(OutputFault, ProtectedFilesInStickyDirectoriesAreRefused) {
  const std::vector<std::string> settings = {"/proc/sys/fs/protected_regular",
                                             "/proc/sys/fs/protected_fifos"};
  std::vector<std::string> saved;
  for (const std::string& s : settings) {
    saved.push_back(read_file(s));
  }
  if (geteuid() != 0 || saved[0].empty() || saved[1].empty() ||
      shell("echo 1 >/proc/sys/fs/protected_regular && echo 1 >/proc/sys/fs/protected_fifos") !=
          0) {
    GTEST_SKIP() << "needs root and writable fs.protected_regular and fs.protected_fifos";
  }
  struct restore {
    const std::vector<std::string>& settings;
    const std::vector<std::string>& saved;
    ~restore() {
      for (std::size_t i = 0; i < settings.size(); ++i) {
        write_file(settings[i], saved[i]);
      }
    }
  } restored{settings, saved};

  fs::create_directory(path("sticky"));
  fs::permissions(path("sticky"), fs::perms::all | fs::perms::sticky_bit);
  write_file(path("sticky/out.bmp"), "planted");
  ASSERT_EQ(mkfifo(path("sticky/out.fifo").c_str(), 0666), 0);
  for (const char* planted : {"sticky/out.bmp", "sticky/out.fifo"}) {
    ASSERT_EQ(chown(path(planted).c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(path(planted).c_str(), 0666), 0);
  }
  // A BMP that fits the FIFO's buffer: a run let through would not block.
  const planes tiny = pattern_planes(4, 4);
  write_file(path("tiny.rastel"), rastel_file(4, 4, tiny));
  const int reader = ::open(path("sticky/out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  for (const char* planted : {"sticky/out.bmp", "sticky/out.fifo"}) {
    SCOPED_TRACE(planted);
    const outcome o = convert("", std::string("o tiny.rastel ") + planted);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out,
              "width:4, height:4\nBMP_24_WRITE - Fatal error!\n  " + cannot_open_output + "\n");
    struct stat st {};
    ASSERT_EQ(lstat(path(planted).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
  }
  EXPECT_EQ(read_file(path("sticky/out.bmp")), "planted");
  char got[256];
  EXPECT_LE(read(reader, got, sizeof got), 0) << "the FIFO received the BMP";
  ::close(reader);
}

// ---- Durability

// A hidden temporary name keeps 200 bytes of OUTPUT's name, so that beside
// the longest name a directory takes (255 bytes) there is still room for
// one, and it ends before a UTF-8 character that the cut would split.
TEST_F(OutputFault, ALongNameGetsAHiddenNameBesideIt) {
  struct long_name {
    const char* what;
    std::string name;
    std::string kept;  // in the hidden name
  };
  const std::string e_acute = "\xC3\xA9";
  const long_name cases[] = {
      {"ASCII", std::string(255, 'n'), std::string(200, 'n')},
      {"a character across the cut", std::string(199, 'n') + e_acute + std::string(54, 'n'),
       std::string(199, 'n')},
      {"a character before the cut", std::string(198, 'n') + e_acute + std::string(55, 'n'),
       std::string(198, 'n') + e_acute},
  };
  for (const long_name& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path(c.name), "old");
    const outcome o = convert("FAULT_NO_TMPFILE=1 FAULT_LOG='" + path("log.txt").string() + "'",
                              "o in.rastel '" + c.name + "'");
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_TRUE(read_file(path(c.name)) == bmp_);
    EXPECT_EQ(names(), (std::set<std::string>{"bin", "in.rastel", "log.txt", c.name}));
    // "rename .KEPT.PID-0 NAME"
    const std::string all = read_file(path("log.txt"));
    const std::string head = "rename ." + c.kept + ".";
    const std::string tail = "-0 " + c.name;
    const auto is_hidden_rename = [&](const std::string& l) {
      if (!l.starts_with(head) || !l.ends_with(tail) || l.size() <= head.size() + tail.size()) {
        return false;
      }
      const std::string pid = l.substr(head.size(), l.size() - head.size() - tail.size());
      return pid.find_first_not_of("0123456789") == std::string::npos;
    };
    const std::vector<std::string> log = lines_of(all);
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), is_hidden_rename)) << all;
    fs::remove(path(c.name));
    fs::remove(path("log.txt"));
  }
}

// From the log of the fault library: the temporary file is synced after its
// last write and before it is renamed over an existing file; a target
// copied into is synced after the copy; a new name is not synced.
TEST_F(OutputFault, ReplacementsAreSyncedBeforeTheyCommit) {
  enum class expect { temporary_synced_before_rename, target_synced_after_copy, no_sync };
  struct sync_case {
    const char* name;
    std::string knobs;
    std::optional<std::string> old;  // OUTPUT before the run
    bool linked;
    expect what;
  };
  const sync_case cases[] = {
      {"an existing file", "", "old", false, expect::temporary_synced_before_rename},
      {"an existing file, no unnamed files", "FAULT_NO_TMPFILE=1", "old", false,
       expect::temporary_synced_before_rename},
      {"a file with two hard links", "", old_, true, expect::target_synced_after_copy},
      {"a new name", "", std::nullopt, false, expect::no_sync},
      {"a new name, no unnamed files", "FAULT_NO_TMPFILE=1", std::nullopt, false, expect::no_sync},
  };
  const auto is_sync = [](const std::string& line, const std::string& role) {
    return line == "fdatasync " + role || line == "fsync " + role;
  };
  for (const sync_case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.old && c.linked) {
      hard_linked(*c.old);
    } else if (c.old) {
      write_file(path("out.bmp"), *c.old);
    }
    const outcome o = convert(c.knobs + " FAULT_LOG='" + path("log.txt").string() + "'");
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_TRUE(read_file(path("out.bmp")) == bmp_);
    const std::string all = read_file(path("log.txt"));
    const std::vector<std::string> log = lines_of(all);
    // The last line that `matches`, or -1.
    const auto last = [&](auto matches) {
      for (std::size_t i = log.size(); i-- > 0;) {
        if (matches(log[i])) {
          return static_cast<long>(i);
        }
      }
      return -1L;
    };
    if (c.what == expect::temporary_synced_before_rename) {
      const long renamed = last(
          [](const std::string& l) { return l.starts_with("rename ") && l.ends_with(" out.bmp"); });
      ASSERT_GE(renamed, 0) << all;
      // The file renamed in is the one written, under its hidden name or
      // as the unnamed file that was linked there.
      const std::string hidden = log[renamed].substr(7, log[renamed].find(' ', 7) - 7);
      const long linked_as = last([&](const std::string& l) {
        return l.starts_with("link O_TMPFILE ") && l.ends_with(" " + hidden);
      });
      const std::string temporary = linked_as >= 0 ? "O_TMPFILE" : hidden;
      const long written = last([&](const std::string& l) { return l == "write " + temporary; });
      const long synced = last([&](const std::string& l) { return is_sync(l, temporary); });
      ASSERT_GE(written, 0) << all;
      EXPECT_GT(synced, written) << all;
      EXPECT_LT(synced, renamed) << all;
    } else if (c.what == expect::target_synced_after_copy) {
      EXPECT_EQ(fs::hard_link_count(path("out.bmp")), 2u);
      const long written = last([](const std::string& l) { return l == "write out.bmp"; });
      const long synced = last([&](const std::string& l) { return is_sync(l, "out.bmp"); });
      ASSERT_GE(written, 0) << all;
      EXPECT_GT(synced, written) << all;
    } else {
      EXPECT_EQ(all.find("sync "), std::string::npos) << all;
    }
    fs::remove(path("log.txt"));
    fs::remove(path("out.bmp"));
    fs::remove(path("other.bmp"));
  }
}

// ---- Copies into the target

// A full copy-on-write file system (btrfs): fallocate succeeds without
// setting room aside, the free space is less than the BMP, and a write
// would fail part-way through the copy. The run fails before the copy and
// the old file stays whole.
TEST_F(OutputFault, AFullCopyOnWriteFileSystemFailsBeforeTheCopy) {
  hard_linked(old_);
  const outcome o =
      convert("FAULT_FS_TYPE=0x9123683E FAULT_FREE_BYTES=" + std::to_string(bmp_.size() / 2) + " " +
              at_byte(mid_copy(), "error:" + std::to_string(ENOSPC)));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, failure(cannot_write_output));
  const std::string now = read_file(path("other.bmp"));
  EXPECT_TRUE(now == old_) << now.size() << " bytes";
  EXPECT_EQ(fs::hard_link_count(path("out.bmp")), 2u);
}

// A file system that cannot reserve room (ext2) needs blocks beyond the
// bytes to map them: free space a block above the BMP's size is not enough,
// and the old file stays whole; twice the size is.
TEST_F(OutputFault, FreeSpaceMustHoldTheBlocksThatMapTheFile) {
  hard_linked("old");
  const auto with_free = [&](std::size_t bytes) {
    return convert("FAULT_NO_FALLOCATE=1 FAULT_FREE_BYTES=" + std::to_string(bytes));
  };
  const outcome tight = with_free(bmp_.size() + 4096);
  EXPECT_EQ(tight.status, 1);
  EXPECT_EQ(tight.out, failure(cannot_write_output));
  EXPECT_EQ(read_file(path("other.bmp")), "old");
  const outcome roomy = with_free(2 * bmp_.size());
  EXPECT_EQ(roomy.status, 0) << roomy.out;
  EXPECT_TRUE(read_file(path("other.bmp")) == bmp_);
}

// SIGKILL while the replacement is synced, which can take long on a slow
// disk: an unnamed temporary file is named only after the sync, so that
// nothing is left; a named one stays, as the table says.
TEST_F(OutputFault, AKillDuringTheSyncOfAReplacementLeavesTheOldFile) {
  write_file(path("out.bmp"), "old");
  const outcome o = convert("FAULT_SIGNAL_ON_SYNC=" + std::to_string(SIGKILL));
  EXPECT_EQ(o.status, 128 + SIGKILL);
  EXPECT_EQ(read_file(path("out.bmp")), "old");
  if (built_with_extras()) {
    EXPECT_EQ(names(), (std::set<std::string>{"bin", "in.rastel", "out.bmp"}));
  }
}

// A signal part-way through a copy into the target waits until the copy is
// done, then ends the run as it would have: the target holds the whole BMP
// and nothing is left beside it. The core-dumping signals too, but for
// those AddressSanitizer handles itself where the run has no name to
// remove and so no handler of its own.
TEST_F(OutputFault, SignalsDuringACopyInLetItFinish) {
#if defined(__SANITIZE_ADDRESS__)
  const std::vector<int> signals = {SIGINT, SIGTERM, SIGABRT};
#else
  const std::vector<int> signals = {SIGINT, SIGTERM, SIGABRT, SIGSEGV, SIGBUS};
#endif
  for (int sig : signals) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    hard_linked(old_);
    const outcome o = convert(at_byte(mid_copy(), "signal:" + std::to_string(sig)));
    EXPECT_EQ(o.status, 128 + sig);
    const std::string now = read_file(path("other.bmp"));
    EXPECT_TRUE(now == bmp_) << now.size() << " bytes";
    EXPECT_EQ(fs::hard_link_count(path("out.bmp")), 2u);
    EXPECT_EQ(names(), (std::set<std::string>{"bin", "in.rastel", "out.bmp", "other.bmp"}));
    fs::remove(path("out.bmp"));
    fs::remove(path("other.bmp"));
  }
}

// Without unnamed files the temporary file beside a new name has a hidden
// name; a core-dumping signal half-way through the BMP removes it.
TEST_F(OutputFault, CoreDumpingSignalsLeaveNoHiddenFile) {
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS}) {
    SCOPED_TRACE("signal " + std::to_string(sig));
    const outcome o =
        convert("FAULT_NO_TMPFILE=1 " + at_byte(mid_bmp(), "signal:" + std::to_string(sig)));
    EXPECT_EQ(o.status, 128 + sig);
    EXPECT_EQ(names(), (std::set<std::string>{"bin", "in.rastel"}));
  }
}

// A large temporary file is given its room at once, but keeps the size of
// what was written: killed half-way, under its hidden name, it holds the
// bytes written and no more, never full-size zeros (as a new name a power
// cut caught would).
TEST_F(OutputFault, AKilledRunLeavesOnlyTheBytesWritten) {
  const planes p = pattern_planes(1024, 512);
  write_file(path("large.rastel"), rastel_file(1024, 512, p));
  const std::string bmp = reference_bmp(1024, 512, p);
  const std::size_t killed_at = bmp.size() / 2;
  const outcome o =
      convert("FAULT_NO_TMPFILE=1 " + at_byte(killed_at, "signal:9"), "o large.rastel out.bmp");
  EXPECT_EQ(o.status, 128 + SIGKILL);
  std::vector<std::string> left;
  for (const std::string& name : names()) {
    if (name.starts_with(".out.bmp.")) {
      left.push_back(name);
    }
  }
  ASSERT_EQ(left.size(), 1u) << "the hidden temporary file";
  const std::string held = read_file(path(left[0]));
  EXPECT_EQ(held.size(), killed_at);
  EXPECT_TRUE(held == bmp.substr(0, killed_at));
}

// A close that reports a failed write-back (NFS, FUSE) fails the run; a new
// name whose file it was is removed again, an old file replaced is kept.
TEST_F(OutputFault, CloseErrorsFailTheRun) {
  struct close_case {
    const char* name;
    std::string knobs;
    std::optional<std::string> old;
    bool linked;
    std::set<std::string> left;
  };
  const std::set<std::string> linked_pair = {"bin", "in.rastel", "out.bmp", "other.bmp"};
  const close_case cases[] = {
      {"a file with two hard links, copied into", "", old_, true, linked_pair},
      {"a new name", "", std::nullopt, false, {"bin", "in.rastel"}},
      {"a new name, no unnamed files",
       "FAULT_NO_TMPFILE=1",
       std::nullopt,
       false,
       {"bin", "in.rastel"}},
      {"an existing file", "", "old", false, {"bin", "in.rastel", "out.bmp"}},
  };
  for (const close_case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.old && c.linked) {
      hard_linked(*c.old);
    } else if (c.old) {
      write_file(path("out.bmp"), *c.old);
    }
    const outcome o = convert(c.knobs + " FAULT_CLOSE_ERROR=" + std::to_string(EIO));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, failure(cannot_write_output));
    EXPECT_EQ(names(), c.left);
    if (c.linked) {
      EXPECT_EQ(fs::hard_link_count(path("out.bmp")), 2u);
    } else if (c.old) {
      EXPECT_EQ(read_file(path("out.bmp")), *c.old);
    }
    fs::remove(path("out.bmp"));
    fs::remove(path("other.bmp"));
  }
}

// Another program changes OUTPUT while the BMP is written: a hard link it
// makes still shares the file, which holds the BMP, even where the file
// system's attribute cache still reports one link; a symbolic link it puts
// in OUTPUT's place stays a link, and the file opened, which no name holds
// any more, is not reported as written.
TEST_F(OutputFault, ChangesMadeWhileTheBmpIsWrittenAreKept) {
  const bool fresh_counts = built_with_extras();
  struct change_case {
    const char* name;
    std::string knobs;
    bool needs_fresh_count;
  };
  const change_case cases[] = {
      {"a hard link made", at_byte(mid_bmp(), "link:out.bmp:other.bmp"), false},
      {"a hard link made, the link count cached",
       "FAULT_STALE_NLINK=1 " + at_byte(mid_bmp(), "link:out.bmp:other.bmp"), true},
  };
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path("out.bmp"), "old");
    const outcome o = convert(c.knobs);
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_TRUE(read_file(path("out.bmp")) == bmp_);
    if (c.needs_fresh_count && !fresh_counts) {
      // The promise without statx: the old file is not lost.
      std::cout << "this build cannot ask past the cache (no statx): the link made keeps the "
                   "old file\n";
      EXPECT_EQ(read_file(path("other.bmp")), "old");
    } else {
      EXPECT_EQ(inode_of(path("other.bmp")), inode_of(path("out.bmp")));
    }
    EXPECT_EQ(names(), (std::set<std::string>{"bin", "in.rastel", "out.bmp", "other.bmp"}));
    fs::remove(path("out.bmp"));
    fs::remove(path("other.bmp"));
  }

  SCOPED_TRACE("a symbolic link put in its place");
  write_file(path("out.bmp"), "old");
  write_file(path("elsewhere.bmp"), "mine");
  const outcome o = convert(at_byte(mid_bmp(), "symlink:out.bmp:elsewhere.bmp"));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, failure(cannot_write_output));
  ASSERT_TRUE(fs::is_symlink(path("out.bmp")));
  EXPECT_EQ(fs::read_symlink(path("out.bmp")), "elsewhere.bmp");
  EXPECT_EQ(read_file(path("elsewhere.bmp")), "mine");
  EXPECT_EQ(names(), (std::set<std::string>{"bin", "elsewhere.bmp", "in.rastel", "out.bmp"}));
}

// The fast copy refused before it writes a byte (a seccomp filter answers
// EPERM; an old kernel, another file system or a file system pair the
// rest): reads and writes copy instead, into both names of a hard link.
TEST_F(OutputFault, ARefusedFastCopyFallsBackToReadsAndWrites) {
  for (const int refusal : {EPERM, ENOSYS, EOPNOTSUPP, EXDEV, EINVAL}) {
    SCOPED_TRACE(refusal);
    hard_linked(old_);
    const outcome o = convert("FAULT_COPY_RANGE=" + std::to_string(refusal));
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_TRUE(read_file(path("other.bmp")) == bmp_);
    EXPECT_EQ(inode_of(path("other.bmp")), inode_of(path("out.bmp")));
    fs::remove(path("out.bmp"));
    fs::remove(path("other.bmp"));
  }
}

// A rename over a file with one link that the directory or the file refuses
// (EPERM: append-only, immutable; EBUSY: a mount point) copies in instead;
// one that fails (EIO, no room for the directory) leaves the old file, which
// a failure during a copy-in would not.
TEST_F(OutputFault, ARefusedRenameCopiesInAndAFailedOneLeavesTheOldFile) {
  struct rename_case {
    int error;
    bool copied;
  };
  for (const rename_case c : {rename_case{EPERM, true}, rename_case{EBUSY, true},
                              rename_case{EIO, false}, rename_case{ENOSPC, false}}) {
    SCOPED_TRACE(c.error);
    write_file(path("out.bmp"), old_);
    const outcome o = convert("FAULT_RENAME=" + std::to_string(c.error));
    EXPECT_EQ(o.status, c.copied ? 0 : 1) << o.out;
    EXPECT_TRUE(read_file(path("out.bmp")) == (c.copied ? bmp_ : old_));
    EXPECT_EQ(names(), (std::set<std::string>{"bin", "in.rastel", "out.bmp"}));
  }
}

// A longer file that may not be cut shorter (Landlock without the truncate
// right, a memfd sealed against shrinking) is refused as `>` refuses it,
// before a byte is written: it is not left the BMP followed by its own tail.
TEST_F(OutputFault, AFileThatCannotBeCutIsLeftAsItWas) {
  hard_linked(old_);
  const outcome o = convert("FAULT_SHRINK=" + std::to_string(EACCES));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, failure("Could not open the output file."));
  EXPECT_EQ(read_file(path("out.bmp")), old_);
  EXPECT_EQ(names(), (std::set<std::string>{"bin", "in.rastel", "out.bmp", "other.bmp"}));
}

// A copy-in that cannot have its lock (ENOLCK where a network file system
// has no lock service) does not go ahead: another run could copy at the
// same time. Every name is left as it was.
TEST_F(OutputFault, ACopyInWithoutItsLockLeavesTheFile) {
  hard_linked(old_);
  const outcome o = convert("FAULT_FLOCK=" + std::to_string(ENOLCK));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, failure(cannot_write_output));
  EXPECT_EQ(read_file(path("out.bmp")), old_);
  EXPECT_EQ(fs::hard_link_count(path("out.bmp")), 2u);
  EXPECT_EQ(names(), (std::set<std::string>{"bin", "in.rastel", "out.bmp", "other.bmp"}));
  // Nor does a name made for the copy, where links are refused, stay.
  fs::remove(path("out.bmp"));
  fs::remove(path("other.bmp"));
  const outcome made = convert("FAULT_FLOCK=" + std::to_string(ENOLCK) +
                               " FAULT_NO_TMPFILE=1 FAULT_NO_NOREPLACE=1 FAULT_NO_LINKS=1");
  EXPECT_EQ(made.status, 1);
  EXPECT_EQ(names(), (std::set<std::string>{"bin", "in.rastel"}));
}

// New contents never get the old file's privileges, which a write through
// `>` clears: the file renamed over a set-user-ID and set-group-ID file with
// file capabilities has neither.
TEST_F(OutputFault, PrivilegesAreNotGivenToNewContents) {
  write_file(path("out.bmp"), "old");
  fs::permissions(path("out.bmp"), static_cast<fs::perms>(06755));
  // cap_net_raw permitted and effective, in the kernel's version 2 form.
  const std::uint32_t capabilities[5] = {0x02000001, 1u << 13, 0, 0, 0};
  const bool capable = setxattr(path("out.bmp").c_str(), "security.capability", capabilities,
                                sizeof capabilities, 0) == 0;
  if (!capable) {
    std::cout << "file capabilities cannot be set here (needs root): the mode alone\n";
  }
  const ino_t before = inode_of(path("out.bmp"));
  const outcome o = convert("");
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_TRUE(read_file(path("out.bmp")) == bmp_);
  EXPECT_NE(inode_of(path("out.bmp")), before) << "renamed over";
  EXPECT_EQ(fs::status(path("out.bmp")).permissions(), static_cast<fs::perms>(0755));
  if (capable) {
    EXPECT_LT(getxattr(path("out.bmp").c_str(), "security.capability", nullptr, 0), 0);
    EXPECT_EQ(errno, ENODATA);
  }
}

// In a user namespace (a rootless container) a file whose owner it does not
// map shows as the overflow id, which the namespace may give to a user of
// its own: the run, as that user, sees its own id on both files. Renaming
// would give the file to that user; it is copied into and keeps its owner.
TEST_F(OutputFault, AFileOfAnOwnerTheNamespaceCannotNameIsCopiedInto) {
  const auto id = [](const char* name) {
    return std::to_string(std::stoul(read_file(std::string("/proc/sys/kernel/") + name)));
  };
  const std::string in_namespace =
      "unshare --user --map-user=" + id("overflowuid") + " --map-group=" + id("overflowgid");
  if (geteuid() != 0 || shell(in_namespace + " true 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs root and unshare --map-user";
  }
  write_file(path("out.bmp"), "old");
  ASSERT_EQ(chown(path("out.bmp").c_str(), 1234, 1234), 0);
  fs::permissions(path("out.bmp"), static_cast<fs::perms>(0666));
  fs::permissions(dir_, fs::perms::all);
  const ino_t before = inode_of(path("out.bmp"));
  const outcome o = convert("", "o in.rastel out.bmp", in_namespace);
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_TRUE(read_file(path("out.bmp")) == bmp_);
#if defined(RASTELTOBMP_HAVE_USER_NAMESPACES)
  EXPECT_EQ(inode_of(path("out.bmp")), before) << "copied into";
  struct stat st {};
  ASSERT_EQ(stat(path("out.bmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
#else
  std::cout << "this build cannot tell a user namespace: renamed over\n";
  EXPECT_NE(inode_of(path("out.bmp")), before);
#endif
}

// btrfs's no copy-on-write and no compression flags (chattr +C, +m) take
// effect only when set before a file's first byte: the new file gets them
// when it is made, and the rename keeps them.
TEST_F(OutputFault, BtrfsFlagsAreGivenToTheNewFileBeforeItsFirstByte) {
  if (!makes_btrfs_images()) {
    GTEST_SKIP() << btrfs_needs;
  }
  // The mount ends with the namespace: what the test needs is copied out.
  const int raw = shell(
      "truncate -s 160M btrfs.img && mkfs.btrfs -q btrfs.img && mkdir fs && "
      "unshare -m sh -c \"mount -o loop btrfs.img fs || exit 77; touch fs/out.bmp && "
      "chattr +Cm fs/out.bmp && echo old >fs/out.bmp && stat -c %i fs/out.bmp >before.txt && " +
      program() +
      " o in.rastel fs/out.bmp >/dev/null && stat -c %i fs/out.bmp >after.txt && "
      "lsattr fs/out.bmp >flags.txt && cp fs/out.bmp result.bmp\"");
  if (shell_status(raw) == no_loop_device) {
    GTEST_SKIP() << "no loop device to mount a btrfs image on";
  }
  ASSERT_EQ(shell_status(raw), 0);
  EXPECT_TRUE(read_file(path("result.bmp")) == bmp_);
  EXPECT_NE(read_file(path("after.txt")), read_file(path("before.txt"))) << "renamed over";
#if defined(RASTELTOBMP_HAVE_INODE_FLAGS)
  const std::string flags = read_file(path("flags.txt"));
  const std::string shown = flags.substr(0, flags.find(' '));
  EXPECT_NE(shown.find('C'), std::string::npos) << flags;
  EXPECT_NE(shown.find('m'), std::string::npos) << flags;
#else
  std::cout << "this build sees no inode flags: the new file has none\n";
#endif
}

// On btrfs a file's device number is its subvolume's, not the one the mount
// table shows: a file bind-mounted at another path is still found there,
// and copied into, so that both views hold the BMP.
TEST_F(OutputFault, ABtrfsFileBindMountedAtAnotherPathIsCopiedInto) {
  if (!makes_btrfs_images()) {
    GTEST_SKIP() << btrfs_needs;
  }
#if !defined(RASTELTOBMP_HAVE_MOUNT_NAMESPACES)
  GTEST_SKIP() << "this build cannot read the mount table: renamed over";
#endif
  const int raw = shell(
      "truncate -s 160M btrfs.img && mkfs.btrfs -q btrfs.img && mkdir fs && touch view.bmp && "
      "unshare -m sh -c \"mount -o loop btrfs.img fs || exit 77; echo old >fs/out.bmp && "
      "mount --bind fs/out.bmp view.bmp && " +
      program() + " o in.rastel fs/out.bmp >/dev/null && cp view.bmp result.bmp\"");
  if (shell_status(raw) == no_loop_device) {
    GTEST_SKIP() << "no loop device to mount a btrfs image on";
  }
  ASSERT_EQ(shell_status(raw), 0);
  EXPECT_TRUE(read_file(path("result.bmp")) == bmp_) << "the other view kept the old file";
}

// A btrfs quota (a qgroup limit on the subvolume, or on a group of
// subvolumes it is a member of) is room that neither the free space nor
// fallocate tells. A copy-in from a temporary file on another file system
// (the directory is immutable) that the quota has no room for would fail
// part-way through, and the quota can refuse the emptying that follows,
// leaving a mix: it fails before the first byte changes instead. With room,
// the BMP is copied in whole.
TEST_F(OutputFault, ACopyInThatABtrfsQuotaHasNoRoomForLeavesTheOldFile) {
  if (!makes_btrfs_images()) {
    GTEST_SKIP() << btrfs_needs;
  }
#if !defined(RASTELTOBMP_HAVE_BTRFS_QGROUPS)
  GTEST_SKIP() << "this build cannot see btrfs's quotas";
#endif
  write_file(path("old.bin"), old_);
  // Each run: the room the quota leaves for the subvolume and for its group
  // (bytes, or none), and where its status, messages and the result go. The
  // mount ends with the namespace: what the test needs is copied out.
  write_file(path("quota.sh"), R"sh(set -e
mount -o loop btrfs.img fs || exit 77
btrfs quota enable fs
btrfs qgroup create 1/1 fs
btrfs subvolume create -i 1/1 fs/sv >/dev/null
mkdir fs/sv/d
cp old.bin fs/sv/d/out.bmp
ln fs/sv/d/out.bmp fs/sv/other.bmp
chattr +i fs/sv/d
limit() {
  btrfs qgroup limit "$1" 0/256 fs
  btrfs qgroup limit "$2" 1/1 fs
}
room() {
  case $1 in none) echo none ;; *) echo $((used + $1)) ;; esac
}
for run in "$@"; do
  set -- $run
  limit none none
  cp old.bin fs/sv/other.bmp
  sync
  used=$(btrfs qgroup show --raw fs | awk '$1 == "0/256" { print $2 }')
  limit "$(room $1)" "$(room $2)"
  TMPDIR="$PWD" bin/rasteltobmp o in.rastel fs/sv/d/out.bmp >"$3.out" 2>&1 || echo $? >"$3.status"
  cp fs/sv/other.bmp "$3.bmp"
done
)sh");
  const std::string half = std::to_string(bmp_.size() / 2);
  const std::string roomy = std::to_string(4 << 20);
  const int raw = shell(
      "truncate -s 160M btrfs.img && mkfs.btrfs -q btrfs.img >/dev/null && mkdir fs && "
      "unshare -m sh quota.sh '" +
      half + " none subvolume' 'none " + half + " group' '" + roomy + " none roomy'");
  if (shell_status(raw) == no_loop_device) {
    GTEST_SKIP() << "no loop device to mount a btrfs image on";
  }
  ASSERT_EQ(shell_status(raw), 0);
  for (const char* tight : {"subvolume", "group"}) {
    SCOPED_TRACE(tight);
    const std::string name = tight;
    EXPECT_EQ(read_file(path(name + ".status")), "1\n");
    EXPECT_EQ(read_file(path(name + ".out")), failure(cannot_write_output));
    const std::string now = read_file(path(name + ".bmp"));
    EXPECT_TRUE(now == old_) << now.size() << " bytes";
  }
  EXPECT_FALSE(fs::exists(path("roomy.status"))) << read_file(path("roomy.out"));
  EXPECT_TRUE(read_file(path("roomy.bmp")) == bmp_);
}

// OUTPUT a dangling link to a name on a tmpfs too small for the BMP: the run
// fails and leaves no file there.
TEST_F(OutputFault, AFailedNewNameLeavesNoFile) {
  // A user other than root mounts in a user namespace of its own.
  const std::string unshare = geteuid() == 0 ? "unshare -m" : "unshare -r -m";
  if (shell(unshare + " true 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs mount namespaces (" << unshare << ")";
  }
  fs::create_directory(path("small"));
  fs::create_symlink("small/made.bmp", path("out.bmp"));
  for (const std::string knobs : {"", "FAULT_NO_TMPFILE=1"}) {
    SCOPED_TRACE(knobs);
    // 100 KiB, the BMP 150 KiB; the mount ends with the namespace, so the
    // names there are listed inside it.
    const int raw = shell(unshare + " sh -c \"mount -t tmpfs -o size=100k tmpfs small && " +
                          with_faults(knobs) + program() +
                          " o in.rastel out.bmp >stdout.txt 2>&1; echo \\$? >status.txt; ls -A "
                          "small >left.txt\"");
    EXPECT_EQ(shell_status(raw), 0);
    EXPECT_EQ(read_file(path("status.txt")), "1\n");
    EXPECT_EQ(read_file(path("stdout.txt")), failure(cannot_write_output));
    EXPECT_EQ(read_file(path("left.txt")), "");
  }
}

// A file system with no unnamed files, no RENAME_NOREPLACE and no hard
// links (exFAT through FUSE, say): a new name is made all the same.
TEST_F(OutputFault, NewNamesWithoutUnnamedFilesOrLinks) {
  const std::string knobs = "FAULT_NO_TMPFILE=1 FAULT_NO_NOREPLACE=1 FAULT_NO_LINKS=1";
  const outcome o = convert(knobs);
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.out, progress);
  EXPECT_TRUE(read_file(path("out.bmp")) == bmp_);
  const outcome made = convert(knobs, "maketest");
  EXPECT_EQ(made.status, 0);
  EXPECT_EQ(made.out, "Wrote sample image to 'test.rastel'.");
  const std::string test_image = read_file(path("test.rastel"));
  EXPECT_EQ(test_image.size(), 11u + 3 * 512 * 256);
  EXPECT_EQ(test_image.substr(0, 3), "R24");
  EXPECT_EQ(names(), (std::set<std::string>{"bin", "in.rastel", "out.bmp", "test.rastel"}));
}

// There, the name is created at the commit and then copied into: a signal
// between the two removes it again, as it would the temporary file.
TEST_F(OutputFault, ASignalBeforeTheCopyIntoAMadeNameLeavesNoFileOfItsOwn) {
  const outcome o = convert(
      "FAULT_NO_TMPFILE=1 FAULT_NO_NOREPLACE=1 FAULT_NO_LINKS=1 "
      "FAULT_SIGNAL_ON_FLOCK=" +
      std::to_string(SIGTERM));
  EXPECT_EQ(o.status, 128 + SIGTERM) << o.out;
  EXPECT_EQ(names(), (std::set<std::string>{"bin", "in.rastel"}));

  // Where another run's file has taken the name meanwhile (on a file system
  // without links, two runs onto one new name), the handler leaves it.
  const outcome other = convert(
      "FAULT_NO_TMPFILE=1 FAULT_NO_NOREPLACE=1 FAULT_NO_LINKS=1 FAULT_SWAP_ON_FLOCK=out.bmp "
      "FAULT_SIGNAL_ON_FLOCK=" +
      std::to_string(SIGTERM));
  EXPECT_EQ(other.status, 128 + SIGTERM) << other.out;
  EXPECT_EQ(read_file(path("out.bmp")), "theirs");
  EXPECT_EQ(names(), (std::set<std::string>{"bin", "in.rastel", "out.bmp"}));
}

// A file system that refuses ftruncate to the size a file already has
// (fusefat): a copy into a target of the BMP's size keeps the BMP.
TEST_F(OutputFault, ACopyInOfTheSameSizeIsNotTruncated) {
  hard_linked(std::string(bmp_.size(), 'o'));
  const outcome o = convert("FAULT_SAME_SIZE_TRUNCATE=" + std::to_string(EPERM));
  EXPECT_EQ(o.status, 0) << o.out;
  const std::string now = read_file(path("other.bmp"));
  EXPECT_TRUE(now == bmp_) << now.size() << " bytes";
}

// What a rename would lose sends the run to a copy-in, which keeps the
// inode; what the file system sets on every file by itself does not.
TEST_F(OutputFault, AttributesDecideBetweenRenameAndCopy) {
  const bool extras = built_with_extras();
  struct attribute_case {
    const char* name;
    std::string knobs;
    bool copied;
  };
  const attribute_case cases[] = {
      // Where the build has no project IDs, the program cannot see one.
      {"a project ID that cannot be given", "FAULT_PROJECT=out.bmp:42", extras},
      {"a flag the file system sets itself",
       "FAULT_FS_FLAGS=out.bmp:" + std::to_string(FS_HUGE_FILE_FL), false},
  };
  if (!extras) {
    std::cout << "this build has no inode flags or project IDs: renamed over\n";
  }
  for (const attribute_case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path("out.bmp"), "old");
    const ino_t before = inode_of(path("out.bmp"));
    const outcome o = convert(c.knobs);
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_TRUE(read_file(path("out.bmp")) == bmp_);
    if (c.copied) {
      EXPECT_EQ(inode_of(path("out.bmp")), before) << "copied into";
    } else {
      EXPECT_NE(inode_of(path("out.bmp")), before) << "renamed over";
    }
    EXPECT_EQ(names(), (std::set<std::string>{"bin", "in.rastel", "out.bmp"}));
    fs::remove(path("out.bmp"));
  }
}

// A writable file in a read-only directory is copied into from a temporary
// file made elsewhere: where TMPDIR cannot hold it, in /tmp.
// A directory the user may write and search but not read still lets a
// file in it be renamed over: nothing in it is refused. A build on POSIX
// alone opens a directory only by reading it, and copies in instead.
TEST_F(OutputFault, AFileInADirectoryTheUserCannotReadIsRenamedOver) {
  fs::create_directory(path("unlisted"));
  write_file(path("unlisted/out.bmp"), "old");
  if (geteuid() == 0) {
    ASSERT_EQ(chown(path("unlisted").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(path("unlisted/out.bmp").c_str(), 65534, 65534), 0);
  }
  fs::permissions(path("unlisted"), fs::perms::owner_write | fs::perms::owner_exec);
  const ino_t before = inode_of(path("unlisted/out.bmp"));
  const outcome o = convert("", "o in.rastel unlisted/out.bmp", as_unprivileged_user());
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_TRUE(read_file(path("unlisted/out.bmp")) == bmp_);
  EXPECT_EQ(inode_of(path("unlisted/out.bmp")) != before, built_with_extras())
      << "renamed over where the build can open a directory to search it alone";
  fs::permissions(path("unlisted"), fs::perms::owner_all);
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(path("unlisted")), {}).size(), 1u);
}

TEST_F(OutputFault, AnUnusableTmpdirFallsBackToTmp) {
  fs::create_directory(path("locked"));
  write_file(path("locked/out.bmp"), "old");
  fs::permissions(
      path("locked/out.bmp"),
      fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
  fs::permissions(path("locked"), fs::perms::owner_write, fs::perm_options::remove);
  write_file(path("not_a_directory"), "");
  struct tmpdir_case {
    const char* name;
    std::string knobs;
  };
  const tmpdir_case cases[] = {
      {"TMPDIR missing", "TMPDIR='" + path("missing").string() + "'"},
      {"TMPDIR a file", "TMPDIR='" + path("not_a_directory").string() + "'"},
      {"TMPDIR missing, no unnamed files",
       "TMPDIR='" + path("missing").string() + "' FAULT_NO_TMPFILE=1"},
  };
  for (const tmpdir_case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path("locked/out.bmp"), "old");
    const ino_t before = inode_of(path("locked/out.bmp"));
    const outcome o = convert(c.knobs, "o in.rastel locked/out.bmp", as_unprivileged_user());
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_TRUE(read_file(path("locked/out.bmp")) == bmp_);
    EXPECT_EQ(inode_of(path("locked/out.bmp")), before);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(path("locked")), {}).size(), 1u);
  }
}

// ---- The extras themselves

// Asking whether an unnamed file can be named later names nothing: the
// directory stays empty until the file is linked, and the name then holds
// what was written.
class UnnamedFile : public ScratchDir {};

TEST_F(UnnamedFile, GetsANameOnlyWhenLinked) {
  if (!built_with_extras()) {
    GTEST_SKIP() << "a build without the Linux extras";
  }
  const int plain = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (plain < 0) {
    GTEST_SKIP() << "the scratch directory's file system makes no unnamed files";
  }
  ::close(plain);
  const int directory = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  const int fd = extra_unnamed_file(directory, 0644, true);
  EXPECT_GE(fd, 0) << "refused where the file system makes them";
  if (fd >= 0) {
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(::write(fd, "BM", 2), 2);
    EXPECT_EQ(extra_link_unnamed(fd, directory, "out.bmp"), 0);
    EXPECT_EQ(names(), std::set<std::string>{"out.bmp"});
    EXPECT_EQ(read_file(path("out.bmp")), "BM");
    ::close(fd);
  }
  ::close(directory);
}

}  // namespace
