// End-to-end tests: the built program runs in a fresh temporary directory and
// its standard output, standard error, exit status and files are compared.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "test_support.hpp"

namespace fs = std::filesystem;

namespace {

const std::string usage =
    "rasteltobmp, image input and output: rastelimage files to 24-bit BMP files"
    "\n\nUsage:\n rasteltobmp o data.rastel out.bmp\n rasteltobmp maketest";
const std::string open_failed =
    "\nBMP_24_WRITE - Fatal error!\n  Could not open the output file.\n";
const std::string write_failed =
    "\nBMP_24_WRITE - Fatal error!\n  Could not write the output file.\n";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

struct outcome {
  int status;  // exit status; -1 if the program did not exit normally
  std::string out, err;
};

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / (std::string("rasteltobmp_") + test->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path path(const std::string& name) const { return dir_ / name; }

  // Runs the program with shell-quoted-free `args` in the test's directory.
  // `shell_prefix` runs first in the same shell (a ulimit, say).
  outcome run(const std::string& args, const std::string& shell_prefix = "") const {
    const std::string command = "cd '" + dir_.string() + "' && " + shell_prefix + " exec '" +
                                RASTELTOBMP_BIN + "' " + args +
                                " >stdout.txt 2>stderr.txt </dev/null";
    const int raw = std::system(("sh -c \"" + command + "\"").c_str());
    outcome o{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(path("stdout.txt")),
              read_file(path("stderr.txt"))};
    fs::remove(path("stdout.txt"));
    fs::remove(path("stderr.txt"));
    return o;
  }

  fs::path dir_;
};

const std::string two_by_one = bytes({0x52, 0x32, 0x34, 2, 0, 0, 0, 1, 0, 0, 0,  //
                                      0x0A, 0x14, 0x1E, 0x28, 0x32, 0x3C});

TEST_F(Cli, AnythingElsePrintsTheUsage) {
  for (const char* args : {"", "x", "O in out", "o in", "o in out extra", "maketest extra",
                           "MAKETEST", "i a", "i a b c"}) {
    const outcome o = run(args);
    EXPECT_EQ(o.status, 0) << args;
    EXPECT_EQ(o.out, usage) << args;
    EXPECT_EQ(o.err, "") << args;
  }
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
  planes p;
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 512; ++x) {
      p.red.push_back(static_cast<std::uint8_t>(y));
      p.green.push_back(static_cast<std::uint8_t>(x % 256));
      p.blue.push_back(0);
    }
  }
  const std::string bmp = read_file(path("t.bmp"));
  EXPECT_EQ(bmp, reference_bmp(512, 256, p));
  EXPECT_EQ(bmp.size(), 3u * 512 * 256 + 54);
}

TEST_F(Cli, TrailingBytesMakeNoDifference) {
  write_file(path("plain.rastel"), two_by_one);
  write_file(path("trailing.rastel"), two_by_one + "more bytes");
  EXPECT_EQ(run("o plain.rastel plain.bmp").status, 0);
  const outcome o = run("o trailing.rastel trailing.bmp");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(read_file(path("trailing.bmp")), read_file(path("plain.bmp")));
}

TEST_F(Cli, TruncatedPixelsAreConvertedWithAWarning) {
  write_file(path("in.rastel"), two_by_one.substr(0, 15));
  const outcome o = run("o in.rastel out.bmp");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "width:2, height:1");
  EXPECT_EQ(o.err, "Warning: pixel data is truncated; missing bytes were set to 255.");
  EXPECT_EQ(read_file(path("out.bmp")).substr(54),
            bytes({0x1E, 0x14, 0x0A, 0xFF, 0xFF, 0x28, 0, 0}));
}

TEST_F(Cli, ZeroSizedImagesGiveHeadersOnly) {
  write_file(path("in.rastel"), "R24" + le32(0) + le32(9));
  const outcome o = run("o in.rastel out.bmp");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "width:0, height:9");
  EXPECT_EQ(read_file(path("out.bmp")).size(), 54u);
}

TEST_F(Cli, BadInputsFailAndLeaveTheOutputUntouched) {
  struct bad_input {
    std::string name, content, out, err;
  };
  const bad_input cases[] = {
      {"missing.rastel", "", "", "Could not open file."},
      {"empty.rastel", "", "", "Does not appear to be a rastelimage file."},
      {"r.rastel", "R", "", "Unsupported image format, currently only 24bit images supported."},
      {"small.rastel", "r24" + le32(1) + le32(1), "", "Does not appear to be a rastelimage file."},
      {"r16.rastel", "R16" + le32(1) + le32(1), "",
       "Unsupported image format, currently only 24bit images supported."},
      {"short.rastel", "R24" + le32(1) + "\1", "", "Could not read the image size."},
      {"negative.rastel", "R24" + le32(2) + le32(0xFFFFFFFF), "width:2, height:-1",
       "Invalid image size."},
      {"huge.rastel", "R24" + le32(65536) + le32(65536), "width:65536, height:65536",
       "Image too large for a BMP file."},
      {"dir.rastel", "", "", "Could not open file."},
  };
  fs::create_directory(path("dir.rastel"));
  for (const bad_input& c : cases) {
    if (c.name != "missing.rastel" && c.name != "dir.rastel") {
      write_file(path(c.name), c.content);
    }
    write_file(path("out.bmp"), "precious");
    const outcome o = run("o " + c.name + " out.bmp");
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(o.err, c.err) << c.name;
    EXPECT_EQ(read_file(path("out.bmp")), "precious") << c.name;
  }
}

TEST_F(Cli, OutputThatCannotBeCreated) {
  write_file(path("in.rastel"), two_by_one);
  const outcome o = run("o in.rastel no/such/dir/out.bmp");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "width:2, height:1" + open_failed);
  EXPECT_EQ(o.err, "");
}

TEST_F(Cli, ExistingOutputIsReplaced) {
  write_file(path("in.rastel"), two_by_one);
  write_file(path("out.bmp"), std::string(5000, 'x'));
  EXPECT_EQ(run("o in.rastel out.bmp").status, 0);
  EXPECT_EQ(read_file(path("out.bmp")).size(), 62u);
}

TEST_F(Cli, WriteErrorsAreReported) {
  write_file(path("in.rastel"), rastel_file(300, 300, pattern_planes(300, 300)));
  const outcome full = run("o in.rastel /dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.out, "width:300, height:300" + write_failed);

  // A file size limit makes writes fail part-way; the partial file goes.
  const outcome limited = run("o in.rastel out.bmp", "trap '' XFSZ; ulimit -f 64;");
  EXPECT_EQ(limited.status, 1);
  EXPECT_EQ(limited.out, "width:300, height:300" + write_failed);
  EXPECT_FALSE(fs::exists(path("out.bmp")));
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

#if !defined(__SANITIZE_ADDRESS__)
TEST_F(Cli, FailedAllocationIsReported) {
  // 20000 x 20000 fits a BMP file but its planes (1.2 GB) exceed the limit.
  write_file(path("in.rastel"), "R24" + le32(20000) + le32(20000));
  const outcome o = run("o in.rastel out.bmp", "ulimit -v 200000;");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "width:20000, height:20000");
  EXPECT_EQ(o.err, "Not enough memory to load the image.");
  EXPECT_FALSE(fs::exists(path("out.bmp")));
}
#endif

}  // namespace
