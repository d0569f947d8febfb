/*
 * Drives output_file through open, stream, commit and discard, and checks what each leaves on
 * disk. A typical test puts an old target in the fixture's scratch directory, opens it, writes to
 * the stream, then commits or makes the commit fail. Contents, mode, owner and the directory's
 * names are compared afterwards. Cases that depend on how the new file is made run once for each
 * entry of both_ways.
 */
#include "output_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <set>
#include <string>

#include "scratch_dir.hpp"

namespace {

using OutputFile = ScratchDir;

// With unnamed_file off, the new file has a name in the directory while it is written, so a test
// can count it and see it go.
output_options named_only() {
  output_options options;
  options.unnamed_file = false;
  return options;
}

// Both ways of making the new file, the unnamed one where the system has it.
const output_options both_ways[] = {output_options{}, named_only()};

TEST_F(OutputFile, ReplacesWholeAndKeepsTheMode) {
  for (const output_options& options : both_ways) {
    // The second pass finds the file committed by the first, so its contents go back to "old"
    // here.
    write_file(path("out.bmp"), "old");
    // Neither the mode a replacement is made with nor what the umask gives.
    const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
    fs::permissions(path("out.bmp"), mode);
    output_file out;
    ASSERT_EQ(out.open(path("out.bmp").c_str(), options), output_status::ok);
    EXPECT_EQ(out.mode(), output_mode::replace);
    out.stream() << std::string(100000, 'n');
    // Without the flush, "old" below could just mean that the bytes were still in the stream's
    // buffer.
    out.stream().flush();
    EXPECT_EQ(read_file(path("out.bmp")), "old") << "the target changes only at the commit";
    ASSERT_EQ(out.commit(), output_status::ok);
    EXPECT_EQ(read_file(path("out.bmp")), std::string(100000, 'n'));
    EXPECT_EQ(fs::status(path("out.bmp")).permissions() & fs::perms::mask, mode);
    EXPECT_EQ(names(), std::set<std::string>{"out.bmp"});
  }
}

TEST_F(OutputFile, TheNewFileIsHiddenOrUnnamedAndGoesOnFailure) {
  for (const output_options& options : both_ways) {
    write_file(path("out.bmp"), "old");
    output_file out;
    ASSERT_EQ(out.open(path("out.bmp").c_str(), options), output_status::ok);
    out.stream() << "partial";
    out.stream().flush();
    const std::set<std::string> seen = names();
    for (const std::string& name : seen) {
      EXPECT_TRUE(name == "out.bmp" || name.starts_with(".out.bmp.")) << name;
    }
    // With unnamed_file on, the count is 1 or 2, depending on whether the system makes unnamed
    // files, so only the named way has a fixed number.
    if (!options.unnamed_file) {
      EXPECT_EQ(seen.size(), 2u) << "a hidden name beside the target";
    }
    out.stream().setstate(std::ios::badbit);  // as a failed write leaves it
    EXPECT_EQ(out.commit(), output_status::cannot_write);
    EXPECT_EQ(read_file(path("out.bmp")), "old");
    // The output is still in scope here, so the failed commit itself must have removed the file,
    // not the destructor.
    EXPECT_EQ(names(), std::set<std::string>{"out.bmp"});
  }
}

// The named file is removed by the signals that end a run; the signal still
// ends it.
TEST_F(OutputFile, FatalSignalsRemoveTheNamedFile) {
  write_file(path("out.bmp"), "old");
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) {
    // The statement runs in a child process, which the signal ends in place of the test. If the
    // open fails or no second name shows, the child exits with 0, which KilledBySignal rejects.
    EXPECT_EXIT(
        {
          output_file out;
          if (out.open(path("out.bmp").c_str(), named_only()) == output_status::ok &&
              names().size() == 2) {
            out.stream() << "partial";
            out.stream().flush();
            raise(sig);
          }
          std::_Exit(0);
        },
        ::testing::KilledBySignal(sig), "")
        << sig;
    EXPECT_EQ(read_file(path("out.bmp")), "old");
    // A process killed by a signal runs no destructors, so the hidden name must have gone while
    // the signal was handled.
    EXPECT_EQ(names(), std::set<std::string>{"out.bmp"});
  }
}

TEST_F(OutputFile, HowEachTargetIsWritten) {
  output_options standard;
  standard.standard_output = true;
  struct target_case {
    std::string name;
    std::function<void()> prepare;
    std::string path;
    output_options options;
    output_mode mode;
  };
  const target_case cases[] = {
      {"a new file", [] {}, path("new.bmp"), {}, output_mode::replace},
      {"an existing file",
       [&] { write_file(path("old.bmp"), "old"); },
       path("old.bmp"),
       {},
       output_mode::replace},
      {"a hard-linked file",
       [&] {
         // Renaming a new file over a.bmp would leave b.bmp with the old contents; copying in
         // keeps both names on one file.
         write_file(path("a.bmp"), "old");
         fs::create_hard_link(path("a.bmp"), path("b.bmp"));
       },
       path("a.bmp"),
       {},
       output_mode::copy_in},
      {"a device", [] {}, "/dev/null", {}, output_mode::stream},
      {"- as standard output", [] {}, "-", standard, output_mode::stream},
      {"- as a file name", [] {}, path("-"), {}, output_mode::replace},
  };
  for (const target_case& c : cases) {
    // The target must exist before the open, which picks the mode from what it finds.
    c.prepare();
    output_file out;
    if (c.options.standard_output && isatty(STDOUT_FILENO)) {
      EXPECT_EQ(out.open(c.path.c_str(), c.options), output_status::terminal) << c.name;
      continue;  // run from a terminal; a pipe or file is what the case is about
    }
    ASSERT_EQ(out.open(c.path.c_str(), c.options), output_status::ok) << c.name;
    EXPECT_EQ(out.mode(), c.mode) << c.name;
    out.discard();
  }
}

TEST_F(OutputFile, TargetsThatCannotBeWrittenChangeNothing) {
  fs::create_directory(path("directory"));
  for (const fs::path& target : {path("missing/out.bmp"), path("directory")}) {
    for (const output_options& options : both_ways) {
      output_file out;
      EXPECT_EQ(out.open(target.c_str(), options), output_status::cannot_open) << target;
    }
  }
  // The missing parent must not be created, nor a hidden file left beside the directory.
  EXPECT_EQ(names(), std::set<std::string>{"directory"});
  EXPECT_TRUE(fs::is_empty(path("directory")));
}

TEST_F(OutputFile, KeepsTheOwnerOfSomeoneElsesFile) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a file to another user";
  }
  for (const output_options& options : both_ways) {
    write_file(path("theirs.bmp"), "old");
    ASSERT_EQ(chown(path("theirs.bmp").c_str(), 65534, 65534), 0);
    output_file out;
    ASSERT_EQ(out.open(path("theirs.bmp").c_str(), options), output_status::ok);
    // A copy into the existing file would keep its owner anyway, so the checks below mean
    // something only for a replacement.
    EXPECT_EQ(out.mode(), output_mode::replace);
    out.stream() << "new";
    ASSERT_EQ(out.commit(), output_status::ok);
    struct stat st {};
    ASSERT_EQ(stat(path("theirs.bmp").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(read_file(path("theirs.bmp")), "new");
  }
}

}  // namespace
