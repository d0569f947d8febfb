// Runs the built program in a fresh temporary directory of its own, for the
// end-to-end tests.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "scratch_dir.hpp"

const std::string usage =
    "rasteltobmp, image input and output: rastelimage files to 24-bit BMP files"
    "\n\nUsage:\n rasteltobmp o data.rastel out.bmp\n rasteltobmp maketest";
const std::string open_failed =
    "\nBMP_24_WRITE - Fatal error!\n  Could not open the output file.\n";
const std::string write_failed =
    "\nBMP_24_WRITE - Fatal error!\n  Could not write the output file.\n";
const std::string output_is_input =
    "\nBMP_24_WRITE - Fatal error!\n  The output file is the input file.\n";

const std::string cannot_open = "Could not open file.";
const std::string not_rastel = "Does not appear to be a rastelimage file.";
const std::string unsupported = "Unsupported image format, currently only 24bit images supported.";
const std::string short_header = "Could not read the image size.";
const std::string invalid_size = "Invalid image size.";
const std::string too_large = "Image too large for a BMP file.";
const std::string out_of_memory = "Not enough memory to load the image.";
const std::string read_failed = "Could not read the file.";
const std::string truncated = "Warning: pixel data is truncated; missing bytes were set to 255.";

// A program linked statically loads no preloaded library: the faults of
// tests/fault_inject.cpp and tests/fault_alloc.cpp cannot reach it.
#if defined(RASTELTOBMP_STATIC_PROGRAM)
constexpr bool faults_reach_program = false;
#else
constexpr bool faults_reach_program = true;
#endif
const char* const needs_faults = "needs the fault libraries, which a static program does not load";

// The program as a shell starts it: through the emulator where it is
// another processor's.
inline const std::string program_command =
    std::string(RASTELTOBMP_EMULATOR) + " '" + RASTELTOBMP_BIN + "'";

// Permissions do not bind root, so root runs the program as nobody where a
// test needs them to.
inline std::string as_unprivileged_user() {
  return geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups" : "";
}

// A command started with fork and exec, not through a shell.
struct launch {
  std::vector<std::string> argv;      // argv[0] is the file run
  std::vector<std::string> env = {};  // NAME=VALUE, over the test's own environment
  fs::path cwd = ".";
  int in = -1, out = -1, err = -1;  // standard input, output, error; -1: /dev/null
  // Others it inherits: {its number in the child, the descriptor here}.
  std::vector<std::pair<int, int>> descriptors = {};
  bool closed_output = false;  // standard output not open at all
  mode_t umask = 022;
  bool as_nobody = false;                           // uid and gid 65534, no groups (root only)
  std::vector<int> ignored = {};                    // signals it starts with ignored
  std::vector<std::pair<int, rlim_t>> limits = {};  // {RLIMIT_..., value}; no core files either way
};

// The child's pid, or -1. Descriptors not named in `l` are not inherited.
inline pid_t start(const launch& l) {
  std::vector<std::string> environment = l.env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& mine : l.env) {
      replaced = replaced || mine.starts_with(name);
    }
    if (!replaced) {
      environment.push_back(entry);
    }
  }
  std::vector<char*> argv, envp;
  for (const std::string& a : l.argv) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  for (const std::string& e : environment) {
    envp.push_back(const_cast<char*>(e.c_str()));
  }
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t child = fork();
  if (child != 0) {
    return child;
  }
  // Every descriptor first moves out of the way of the numbers it takes.
  std::vector<std::pair<int, int>> wanted = {
      {STDIN_FILENO, l.in}, {STDOUT_FILENO, l.out}, {STDERR_FILENO, l.err}};
  wanted.insert(wanted.end(), l.descriptors.begin(), l.descriptors.end());
  for (auto& [number, fd] : wanted) {
    fd = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 1000)
                 : open("/dev/null", (number == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
  }
  for (auto& [number, fd] : wanted) {
    if (fd < 0 || dup2(fd, number) != number) {
      _exit(126);
    }
  }
  if (l.closed_output) {
    close(STDOUT_FILENO);
  }
  for (int fd = 3; fd < 1000; ++fd) {
    bool kept = false;
    for (const auto& [number, ignored] : l.descriptors) {
      kept = kept || number == fd;
    }
    if (!kept) {
      close(fd);
    }
  }
  if (chdir(l.cwd.c_str()) != 0 ||
      (l.as_nobody && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                       setresuid(65534, 65534, 65534) != 0))) {
    _exit(126);
  }
  umask(l.umask);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : l.ignored) {
    signal(sig, SIG_IGN);
  }
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  for (const auto& [resource, value] : l.limits) {
    const rlimit limit{value, value};
    setrlimit(resource, &limit);
  }
  execve(argv[0], argv.data(), envp.data());
  _exit(127);
}

// The exit status as a shell reports it: 128 + the signal that ended it.
inline int finish(pid_t child) {
  int raw = 0;
  if (child < 0 || waitpid(child, &raw, 0) != child) {
    return -1;
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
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
                                wrapper + " " + program_command + " " + args +
                                " >stdout.txt 2>stderr.txt </dev/null";
    const int raw = std::system(command.c_str());
    outcome o{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(path("stdout.txt")),
              read_file(path("stderr.txt"))};
    fs::remove(path("stdout.txt"));
    fs::remove(path("stderr.txt"));
    return o;
  }

  // Copies of the program and the fault libraries in bin/, which the user
  // nobody can run wherever the build tree is.
  void copy_programs() const {
    fs::create_directory(path("bin"));
    fs::copy_file(RASTELTOBMP_BIN, path("bin/rasteltobmp"));
    fs::copy_file(FAULT_INJECT_LIB, path("bin/fault_inject.so"));
    fs::copy_file(FAULT_ALLOC_LIB, path("bin/fault_alloc.so"));
  }

  // Runs `script` with sh in the test's directory; its raw wait status.
  int shell(const std::string& script) const {
    return std::system(("cd '" + dir_.string() + "' || exit 99\n" + script).c_str());
  }
};
