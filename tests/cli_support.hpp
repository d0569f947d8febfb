// Runs the built program in a fresh temporary directory of its own, for the
// end-to-end tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "scratch_dir.hpp"

const std::string usage =
    "rasteltobmp, image input and output: rastelimage files to 24-bit BMP files"
    "\n\nUsage:\n rasteltobmp o data.rastel out.bmp\n rasteltobmp maketest";
const std::string open_failed =
    "\nBMP_24_WRITE - Fatal error!\n  Could not open the output file.\n";
const std::string write_failed =
    "\nBMP_24_WRITE - Fatal error!\n  Could not write the output file.\n";

const std::string cannot_open = "Could not open file.";
const std::string not_rastel = "Does not appear to be a rastelimage file.";
const std::string unsupported = "Unsupported image format, currently only 24bit images supported.";
const std::string short_header = "Could not read the image size.";
const std::string invalid_size = "Invalid image size.";
const std::string too_large = "Image too large for a BMP file.";
const std::string out_of_memory = "Not enough memory to load the image.";
const std::string read_failed = "Could not read the file.";
const std::string truncated = "Warning: pixel data is truncated; missing bytes were set to 255.";

// Permissions do not bind root, so root runs the program as nobody where a
// test needs them to.
inline std::string as_unprivileged_user() {
  return geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups" : "";
}

struct outcome {
  int status;  // exit status; -1 if the program did not exit normally
  std::string out, err;
};

class Cli : public ScratchDir {
 protected:
  // Runs the program with `args` in the test's directory. `shell_prefix` runs
  // first in the same shell (a ulimit, say); `wrapper` is a command that
  // runs the program (valgrind, say).
  outcome run(const std::string& args, const std::string& shell_prefix = "",
              const std::string& wrapper = "") const {
    const std::string command = "cd '" + dir_.string() + "' && " + shell_prefix + " exec " +
                                wrapper + " '" + RASTELTOBMP_BIN + "' " + args +
                                " >stdout.txt 2>stderr.txt </dev/null";
    const int raw = std::system(command.c_str());
    outcome o{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(path("stdout.txt")),
              read_file(path("stderr.txt"))};
    fs::remove(path("stdout.txt"));
    fs::remove(path("stderr.txt"));
    return o;
  }

  // Runs `script` with sh in the test's directory; its raw wait status.
  int shell(const std::string& script) const {
    return std::system(("cd '" + dir_.string() + "' || exit 99\n" + script).c_str());
  }
};
