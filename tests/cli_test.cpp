// End-to-end tests: the built program runs in a fresh temporary directory and
// its standard output, standard error, exit status and files are compared.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_support.hpp"
#include "test_support.hpp"

namespace {

const std::string two_by_one = bytes({0x52, 0x32, 0x34, 2, 0, 0, 0, 1, 0, 0, 0,  //
                                      0x0A, 0x14, 0x1E, 0x28, 0x32, 0x3C});

TEST_F(Cli, AnythingElsePrintsTheUsage) {
  for (const char* args :
       {"", "x", "O in out", "o in", "o in out extra", "maketest extra", "MAKETEST", "i a",
        "i a b c", "--version extra", "-version", "--Version", "version", "-V"}) {
    const outcome o = run(args);
    EXPECT_EQ(o.status, 0) << args;
    EXPECT_EQ(o.out, usage) << args;
    EXPECT_EQ(o.err, "") << args;
  }
}

TEST_F(Cli, PrintsTheVersion) {
  const outcome o = run("--version");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "rasteltobmp " RASTELTOBMP_VERSION "\n");
  EXPECT_EQ(o.err, "");
}

TEST_F(Cli, CommandIDoesNothing) {
  const outcome o = run("i a b");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out + o.err, "");
  EXPECT_FALSE(fs::exists(path("b")));
}

TEST_F(Cli, ConvertsTheTwoByOneExample) {
  write_file(path("in.rastel"), two_by_one);
  const outcome o = run("o in.rastel out.bmp");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "width:2, height:1");
  EXPECT_EQ(o.err, "");
  const std::string bmp = read_file(path("out.bmp"));
  ASSERT_EQ(bmp.size(), 62u);
  EXPECT_EQ(bmp.substr(2, 4), le32(62));
  EXPECT_EQ(bmp.substr(18, 8), le32(2) + le32(1));
  EXPECT_EQ(bmp.substr(54), bytes({0x1E, 0x14, 0x0A, 0x3C, 0x32, 0x28, 0, 0}));
}

TEST_F(Cli, MakesTheTestImageAndConvertsIt) {
  const outcome made = run("maketest");
  EXPECT_EQ(made.status, 0);
  EXPECT_EQ(made.out, "Wrote sample image to 'test.rastel'.");
  EXPECT_EQ(made.err, "");
  const std::string first = read_file(path("test.rastel"));
  ASSERT_EQ(first.size(), 11u + 3 * 512 * 256);
  EXPECT_EQ(first.substr(0, 11), bytes({0x52, 0x32, 0x34, 0, 2, 0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(run("maketest").status, 0);
  EXPECT_EQ(read_file(path("test.rastel")), first);

  const outcome o = run("o test.rastel t.bmp");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "width:512, height:256");
  const std::string bmp = read_file(path("t.bmp"));
  EXPECT_EQ(bmp, reference_bmp(512, 256, test_image_planes()));
  EXPECT_EQ(bmp.size(), 3u * 512 * 256 + 54);
}

// Outside the sanitizer builds, which reserve a large address space of their
// own, the corpus runs under a 64 MiB address-space limit: a rejected size
// must be rejected before anything large is allocated. An emulator needs
// room of its own (qemu's translations take 128 MiB): 1 GiB, still less
// than any size that must be rejected.
#if defined(__SANITIZE_ADDRESS__)
const std::string small_address_space;
#else
const std::string small_address_space =
    *RASTELTOBMP_EMULATOR == '\0' ? "ulimit -v 65536;" : "ulimit -v 1048576;";
#endif

// A file of tests/corpus, quoted for the shell.
std::string corpus_file(const std::string& name) {
  std::string quoted = "'";
  quoted += RASTELTOBMP_CORPUS;
  quoted += "/" + name + "'";
  return quoted;
}

// Every file is rejected with its message, or converted exactly. One image
// without columns is made here: the BMP keeps its height.
TEST_F(Cli, CorpusOfBadFiles) {
  struct corpus_case {
    std::string file;
    int status;
    std::string out, err;
    std::string bmp = "";   // the BMP a success writes
    std::string made = "";  // the file's contents, made in the test's directory
  };
  const planes two_by_one_planes{{10, 40}, {20, 50}, {30, 60}};
  const planes truncated_planes{{10, 40}, {20, 255}, {30, 255}};
  std::vector<corpus_case> cases = {
      {"header_00.rastel", 1, "", not_rastel},
      {"header_01.rastel", 1, "", unsupported},
      {"header_02.rastel", 1, "", unsupported},
      {"letter_r.rastel", 1, "", not_rastel},
      {"letter_x.rastel", 1, "", not_rastel},
      {"depth_14.rastel", 1, "", unsupported},
      {"depth_25.rastel", 1, "", unsupported},
      {"depth_42.rastel", 1, "", unsupported},
      {"width_minus_1.rastel", 1, "width:-1, height:1", invalid_size},
      {"height_minus_1.rastel", 1, "width:1, height:-1", invalid_size},
      {"width_int_min.rastel", 1, "width:-2147483648, height:1", invalid_size},
      {"height_int_min.rastel", 1, "width:1, height:-2147483648", invalid_size},
      {"width_int_max.rastel", 1, "width:2147483647, height:1", too_large},
      {"height_int_max.rastel", 1, "width:1, height:2147483647", too_large},
      {"both_int_max.rastel", 1, "width:2147483647, height:2147483647", too_large},
      {"size_65536.rastel", 1, "width:65536, height:65536", too_large},
      {"past_limit_width.rastel", 1, "width:21845, height:65536", too_large},
      {"past_limit_height.rastel", 1, "width:1, height:1073741811", too_large},
      {"width_int_max_height_0.rastel", 0, "width:2147483647, height:0", "",
       reference_bmp(2147483647, 0, {})},
      {"trailing_garbage.rastel", 0, "width:2, height:1", "",
       reference_bmp(2, 1, two_by_one_planes)},
      {"truncated.rastel", 0, "width:2, height:1", truncated,
       reference_bmp(2, 1, truncated_planes)},
      {"no_columns.rastel", 0, "width:0, height:9", "", reference_bmp(0, 9, {}), rastel_head(0, 9)},
      {"missing.rastel", 1, "", cannot_open},
      {".", 1, "", cannot_open},  // the corpus directory itself
  };
  for (int length = 3; length <= 10; ++length) {
    cases.push_back(
        {"header_" + std::string(length < 10 ? "0" : "") + std::to_string(length) + ".rastel", 1,
         "", short_header});
  }
  for (const corpus_case& c : cases) {
    write_file(path("out.bmp"), "precious");
    if (!c.made.empty()) {
      write_file(path(c.file), c.made);
    }
    const std::string input = c.made.empty() ? corpus_file(c.file) : c.file;
    const outcome o = run("o " + input + " out.bmp", small_address_space);
    EXPECT_EQ(o.status, c.status) << c.file;
    EXPECT_EQ(o.out, c.out) << c.file;
    EXPECT_EQ(o.err, c.err) << c.file;
    EXPECT_EQ(read_file(path("out.bmp")), c.status == 0 ? c.bmp : "precious") << c.file;
  }
}

// Planes large enough for huge pages, from a file of four pixel bytes.
TEST_F(Cli, LargeImageWithAlmostNoPixelsIsFilledWith255) {
  const outcome o = run("o " + corpus_file("huge_few_pixels.rastel") + " out.bmp");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "width:2048, height:2048");
  EXPECT_EQ(o.err, truncated);
  // The four pixel bytes 1 2 3 4 give the pixels (1, 2, 3) and (4, 255, 255).
  std::ifstream bmp(path("out.bmp"), std::ios::binary);
  std::string head(60, '\0');
  bmp.read(head.data(), 60);
  EXPECT_EQ(head.substr(2, 4), le32(54 + 6144u * 2048));
  EXPECT_EQ(head.substr(54), bytes({3, 2, 1, 255, 255, 4}));
  std::string rest(1 << 20, '\0');
  std::uint64_t size = 60;
  bool all_255 = true;
  while (bmp.read(rest.data(), rest.size()) || bmp.gcount() > 0) {
    const auto n = static_cast<std::size_t>(bmp.gcount());
    all_255 = all_255 && rest.find_first_not_of('\xFF', 0) >= n;
    size += n;
  }
  EXPECT_TRUE(all_255);
  EXPECT_EQ(size, 54 + 6144u * 2048);
}

// Reading a directory through standard input fails (EISDIR) after the open.
TEST_F(Cli, ReadErrorsAreReported) {
  EXPECT_EQ(
      shell(program_command + " o - out.bmp </ >stdout.txt 2>stderr.txt; echo $? >status.txt"), 0);
  EXPECT_EQ(read_file(path("status.txt")), "1\n");
  EXPECT_EQ(read_file(path("stdout.txt")), "");
  EXPECT_EQ(read_file(path("stderr.txt")), read_failed);
  EXPECT_FALSE(fs::exists(path("out.bmp")));
}

// OUTPUT that is INPUT, by any name or stream, is refused before anything is
// written: like `cat a >>a`, it would destroy the input. A directory of
// links to it is left as it was.
TEST_F(Cli, RefusesOutputThatIsTheInput) {
  write_file(path("photo.rastel"), two_by_one);
  fs::create_hard_link(path("photo.rastel"), path("hard.rastel"));
  fs::create_symlink("photo.rastel", path("soft.rastel"));
  const std::set<std::string> before = names();
  const std::string messages = "width:2, height:1" + output_is_input;
  const std::string to_files = " >stdout.txt 2>stderr.txt";
  struct form {
    std::string command;
    std::string out, err;
  };
  const form forms[] = {
      {"o photo.rastel photo.rastel" + to_files, messages, ""},
      {"o photo.rastel ./hard.rastel" + to_files, messages, ""},
      {"o hard.rastel soft.rastel" + to_files, messages, ""},
      {"o - photo.rastel <photo.rastel" + to_files, messages, ""},
      // Standard output appended to the input: the messages go to standard error.
      {"o photo.rastel - >>photo.rastel 2>stderr.txt", "", messages},
  };
  for (const form& f : forms) {
    ASSERT_EQ(shell(program_command + " " + f.command + "; echo $? >status.txt"), 0);
    EXPECT_EQ(read_file(path("status.txt")), "1\n") << f.command;
    EXPECT_EQ(read_file(path("stdout.txt")), f.out) << f.command;
    EXPECT_EQ(read_file(path("stderr.txt")), f.err) << f.command;
    EXPECT_EQ(read_file(path("photo.rastel")), two_by_one) << f.command;
    for (const char* made : {"status.txt", "stdout.txt", "stderr.txt"}) {
      fs::remove(path(made));
    }
    EXPECT_EQ(names(), before) << f.command;
  }
  // Another file with the same contents is no such case.
  write_file(path("copy.rastel"), two_by_one);
  EXPECT_EQ(run("o copy.rastel photo.rastel").status, 0);
  EXPECT_EQ(read_file(path("photo.rastel")).substr(0, 2), "BM");
}

// Standard output or error that cannot be written (a full disk) fails the
// run, whatever else succeeded; where nothing is printed, nothing fails.
TEST_F(Cli, UnwritableStandardStreamsFailTheRun) {
  write_file(path("in.rastel"), two_by_one);
  write_file(path("short.rastel"), two_by_one.substr(0, 14));
  const std::pair<std::string, int> cases[] = {
      {"--version >/dev/full", 1},
      {"x >/dev/full", 1},
      {"maketest >/dev/full", 1},
      {"o in.rastel out.bmp >/dev/full", 1},
      {"o short.rastel out.bmp 2>/dev/full", 1},
      {"o in.rastel - 2>/dev/full >out.bmp", 1},
      {"i a b >/dev/full", 0},
      {"o short.rastel out.bmp >/dev/null 2>&1", 0},
  };
  for (const auto& [command, status] : cases) {
    const int raw = shell(program_command + " " + command);
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, status) << command;
  }
  EXPECT_EQ(read_file(path("in.rastel")), two_by_one);
}

TEST_F(Cli, TestImageWriteFailuresEndWithStatus1) {
  fs::create_directory(path("test.rastel"));
  const outcome into_directory = run("maketest");
  EXPECT_EQ(into_directory.status, 1);
  EXPECT_EQ(into_directory.out + into_directory.err, "");
  fs::remove(path("test.rastel"));

  fs::create_symlink("/dev/full", path("test.rastel"));
  const outcome full_disk = run("maketest");
  EXPECT_EQ(full_disk.status, 1);
  EXPECT_EQ(full_disk.out + full_disk.err, "");
}

#if defined(RASTELTOBMP_VALGRIND) && !defined(__SANITIZE_ADDRESS__)
// A conversion, a failed load and a failed write leave no leak and no memory
// error. Valgrind's own status is 99 here so that it differs from the
// program's failure status.
TEST_F(Cli, CleanUnderValgrind) {
  write_file(path("in.rastel"), rastel_file(37, 11, pattern_planes(37, 11)));
  const std::string valgrind = std::string(RASTELTOBMP_VALGRIND) +
                               " --leak-check=full --error-exitcode=99 --log-file=valgrind.txt";
  const std::pair<std::string, int> cases[] = {
      {"o in.rastel out.bmp", 0}, {"o missing.rastel out.bmp", 1}, {"o in.rastel /dev/full", 1}};
  for (const auto& [args, status] : cases) {
    const outcome o = run(args, "", valgrind);
    const std::string log = read_file(path("valgrind.txt"));
    EXPECT_EQ(o.status, status) << args << "\n" << log;
    EXPECT_NE(log.find("ERROR SUMMARY: 0 errors"), std::string::npos) << args << "\n" << log;
  }
}
#endif

}  // namespace
