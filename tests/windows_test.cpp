// The program on Windows, run as a user runs it (under wine on Linux): what
// each kind of OUTPUT becomes, standard output into a pipe, names in any
// language, long paths, and what an interrupted run leaves.
#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "scratch_dir.hpp"
#include "test_support.hpp"

namespace {

const std::string open_failed =
    "\nBMP_24_WRITE - Fatal error!\n  Could not open the output file.\n";
const std::string output_is_input =
    "\nBMP_24_WRITE - Fatal error!\n  The output file is the input file.\n";

struct outcome {
  DWORD status;
  std::string out, err;
};

// A handle the program inherits.
HANDLE inheritable(const fs::path& file, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(file.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::wstring command_line(const std::vector<std::wstring>& args) {
  std::wstring line = L"\"" + fs::absolute(RASTELTOBMP_BIN).wstring() + L"\"";
  for (const std::wstring& a : args) {
    line += L" \"" + a + L"\"";
  }
  return line;
}

// A started program: its process, and the pipe its standard output fills
// where it has one.
struct started {
  PROCESS_INFORMATION process{};
  HANDLE output = nullptr;
};

// Starts the program in `cwd` with standard input from `input` (NUL when
// empty), standard output into a pipe when `piped`, else into `output` (an
// inheritable handle, closed here) or stdout.txt, and standard error into
// stderr.txt.
started start(const fs::path& cwd, const std::vector<std::wstring>& args, bool piped,
              const fs::path& input = {}, DWORD flags = 0, HANDLE output = nullptr) {
  started s;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out_write = nullptr;
  if (piped) {
    CreatePipe(&s.output, &out_write, &inherit, 0);
    SetHandleInformation(s.output, HANDLE_FLAG_INHERIT, 0);
  } else {
    out_write =
        output != nullptr ? output : inheritable(cwd / "stdout.txt", GENERIC_WRITE, CREATE_ALWAYS);
  }
  const HANDLE in =
      inheritable(input.empty() ? fs::path("NUL") : input, GENERIC_READ, OPEN_EXISTING);
  const HANDLE err = inheritable(cwd / "stderr.txt", GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW info{};
  info.cb = sizeof info;
  info.dwFlags = STARTF_USESTDHANDLES;
  info.hStdInput = in;
  info.hStdOutput = out_write;
  info.hStdError = err;
  std::wstring line = command_line(args);
  const std::wstring directory = cwd.wstring();
  EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                             directory.c_str(), &info, &s.process));
  for (HANDLE h : {in, out_write, err}) {
    CloseHandle(h);
  }
  return s;
}

std::string read_all(HANDLE pipe) {
  std::string bytes;
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got > 0) {
    bytes.append(chunk, got);
  }
  return bytes;
}

outcome finish(const fs::path& cwd, started& s) {
  outcome o{};
  if (s.output != nullptr) {
    o.out = read_all(s.output);
    CloseHandle(s.output);
  }
  WaitForSingleObject(s.process.hProcess, INFINITE);
  GetExitCodeProcess(s.process.hProcess, &o.status);
  CloseHandle(s.process.hProcess);
  CloseHandle(s.process.hThread);
  if (s.output == nullptr) {
    o.out = read_file(cwd / "stdout.txt");
  }
  o.err = read_file(cwd / "stderr.txt");
  fs::remove(cwd / "stdout.txt");
  fs::remove(cwd / "stderr.txt");
  return o;
}

// Every byte value, CR, LF and Ctrl-Z among them, which a text-mode stream
// would change.
const planes image = pattern_planes(37, 29);
const std::string image_rastel = rastel_file(37, 29, image);
const std::string image_bmp = reference_bmp(37, 29, image);
const std::string progress = "width:37, height:29";

// The names in `directory` (a \\\\?\\ path: the standard library's
// iterators stop at MAX_PATH), with its folders removed where `remove`.
std::set<std::wstring> list_or_remove(const std::wstring& directory, bool remove) {
  std::set<std::wstring> found;
  WIN32_FIND_DATAW entry{};
  const HANDLE search = FindFirstFileW((directory + L"\\*").c_str(), &entry);
  for (bool more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileW(search, &entry)) {
    const std::wstring name = entry.cFileName;
    const std::wstring whole = directory + L"\\" + name;
    if (name == L"." || name == L"..") {
      continue;
    }
    found.insert(name);
    if (remove && (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      list_or_remove(whole, true);
      RemoveDirectoryW(whole.c_str());
    } else if (remove) {
      DeleteFileW(whole.c_str());
    }
  }
  if (search != INVALID_HANDLE_VALUE) {
    FindClose(search);
  }
  return found;
}

class Windows : public ScratchDir {
 protected:
  outcome run(const std::vector<std::wstring>& args, const fs::path& input = {}) {
    started s = start(dir_, args, false, input);
    return finish(dir_, s);
  }

  DWORD attributes(const std::string& name) const { return GetFileAttributesW(path(name).c_str()); }
};

std::string read_handle(HANDLE file) {
  std::string bytes(1 << 20, '\0');
  DWORD got = 0;
  OVERLAPPED start{};
  bytes.resize(ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, &start) ? got
                                                                                            : 0);
  return bytes;
}

TEST_F(Windows, ANewNameGetsTheFile) {
  write_file(path("in.rastel"), image_rastel);
  const outcome made = run({L"o", L"in.rastel", L"out.bmp"});
  EXPECT_EQ(made.status, 0u);
  EXPECT_EQ(made.out, progress);
  EXPECT_EQ(read_file(path("out.bmp")), image_bmp);
  EXPECT_EQ(attributes("out.bmp") & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY), 0u);
  EXPECT_EQ(names(), (std::set<std::string>{"in.rastel", "out.bmp"}));
}

// The new file takes the old one's place, with its attributes: a handle
// open on the old file still reads the old bytes.
TEST_F(Windows, AnExistingFileIsReplacedKeepingItsAttributes) {
  write_file(path("in.rastel"), image_rastel);
  for (const DWORD kept : {DWORD{FILE_ATTRIBUTE_ARCHIVE}, DWORD{FILE_ATTRIBUTE_HIDDEN}}) {
    SCOPED_TRACE(kept);
    write_file(path("old.bmp"), std::string(100000, 'x'));
    ASSERT_TRUE(SetFileAttributesW(path("old.bmp").c_str(), kept));
    const HANDLE old = CreateFileW(path("old.bmp").c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const outcome replaced = run({L"o", L"in.rastel", L"old.bmp"});
    EXPECT_EQ(replaced.status, 0u);
    EXPECT_EQ(read_file(path("old.bmp")), image_bmp);
    EXPECT_EQ(read_handle(old), std::string(100000, 'x'));
    CloseHandle(old);
    EXPECT_EQ(attributes("old.bmp") & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY),
              kept & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(names(), (std::set<std::string>{"in.rastel", "old.bmp"}));
    SetFileAttributesW(path("old.bmp").c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

// Standard output redirected to OUTPUT itself (`> out.bmp`) gets exactly
// the BMP, and the progress line goes to standard error.
TEST_F(Windows, StandardOutputRedirectedToOutputGetsExactlyTheFile) {
  write_file(path("in.rastel"), image_rastel);
  started s = start(dir_, {L"o", L"in.rastel", L"out.bmp"}, false, {}, 0,
                    inheritable(path("out.bmp"), GENERIC_WRITE, CREATE_ALWAYS));
  const outcome o = finish(dir_, s);
  EXPECT_EQ(o.status, 0u);
  EXPECT_EQ(o.err, progress);
  EXPECT_EQ(read_file(path("out.bmp")), image_bmp);
  EXPECT_EQ(names(), (std::set<std::string>{"in.rastel", "out.bmp"}));
}

// With every temporary name beside OUTPUT taken, the BMP is made in %TEMP%
// and copied in; the files that had those names are left alone.
TEST_F(Windows, WithNoRoomBesideItAFileIsCopiedIntoFromTemp) {
  write_file(path("in.rastel"), image_rastel);
  write_file(path("out.bmp"), "old");
  started s = start(dir_, {L"o", L"in.rastel", L"out.bmp"}, false, {}, CREATE_SUSPENDED);
  std::set<std::string> expected = {"in.rastel", "out.bmp"};
  for (int n = 0; n < 100; ++n) {
    const std::string name =
        ".out.bmp." + std::to_string(s.process.dwProcessId) + "-" + std::to_string(n);
    write_file(path(name), "mine");
    expected.insert(name);
  }
  ResumeThread(s.process.hThread);
  const outcome o = finish(dir_, s);
  EXPECT_EQ(o.status, 0u);
  EXPECT_EQ(read_file(path("out.bmp")), image_bmp);
  EXPECT_EQ(names(), expected);
  EXPECT_EQ(read_file(path(*expected.begin())), "mine");
}

// A hard-linked OUTPUT that another program has mapped cannot be cut to a
// shorter BMP: it is left as it was, never a mix, and cannot be opened, as
// a redirection to it could not be.
TEST_F(Windows, AMappedFileThatCannotBeCutShorterIsLeftAsItWas) {
  write_file(path("in.rastel"), image_rastel);
  write_file(path("out.bmp"), std::string(500000, 'x'));
  ASSERT_TRUE(CreateHardLinkW(path("other.bmp").c_str(), path("out.bmp").c_str(), nullptr));
  const HANDLE file = CreateFileW(path("other.bmp").c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  void* const view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  ASSERT_NE(view, nullptr);
  const outcome o = run({L"o", L"in.rastel", L"out.bmp"});
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  CloseHandle(file);
  EXPECT_EQ(o.status, 1u);
  EXPECT_EQ(o.out, progress + open_failed);
  EXPECT_EQ(read_file(path("out.bmp")), std::string(500000, 'x'));
  EXPECT_EQ(names(), (std::set<std::string>{"in.rastel", "out.bmp", "other.bmp"}));
}

// Each leaves OUTPUT as it was, with status 1 and no temporary file.
TEST_F(Windows, AReadOnlyFileADirectoryAndAFailedConversionLeaveOutputAsItWas) {
  write_file(path("in.rastel"), image_rastel);
  write_file(path("bad.rastel"), "P6\n1 1\n255\n");
  write_file(path("read-only.bmp"), "old");
  write_file(path("old.bmp"), "old");
  write_file(dir_ / fs::path(u8"\uFFFD.bmp"), "old");
  ASSERT_TRUE(SetFileAttributesW(path("read-only.bmp").c_str(), FILE_ATTRIBUTE_READONLY));
  fs::create_directory(path("folder"));
  const struct {
    std::wstring input, output;
    std::string out, err;
  } cases[] = {
      {L"in.rastel", L"read-only.bmp", progress + open_failed, ""},
      {L"in.rastel", L"folder", progress + open_failed, ""},
      {L"bad.rastel", L"old.bmp", "", "Does not appear to be a rastelimage file."},
      // A stream of old.bmp; a name no UTF-8 can hold, which must not become
      // another file's.
      {L"in.rastel", L"old.bmp:stream", progress + open_failed, ""},
      {L"in.rastel", L"\xD800.bmp", progress + open_failed, ""},
      // Devices, whatever the case or extension, but NUL as it stands, and
      // names Windows would change.
      {L"in.rastel", L"com1.bmp", progress + open_failed, ""},
      {L"in.rastel", L"CON", progress + open_failed, ""},
      {L"in.rastel", L"folder\\Aux.txt", progress + open_failed, ""},
      {L"in.rastel", L"lpt9", progress + open_failed, ""},
      {L"in.rastel", L"nul.bmp", progress + open_failed, ""},
      {L"in.rastel", L"old.bmp.", progress + open_failed, ""},
      {L"in.rastel", L"new.bmp ", progress + open_failed, ""},
      {L"missing.rastel", L"old.bmp", "", "Could not open file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(&c - cases);  // the row
    const outcome o = run({L"o", c.input, c.output});
    EXPECT_EQ(o.status, 1u);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
  }
  EXPECT_EQ(read_file(path("read-only.bmp")), "old");
  EXPECT_EQ(read_file(path("old.bmp")), "old");
  EXPECT_EQ(read_file(dir_ / fs::path(u8"\uFFFD.bmp")), "old");
  EXPECT_EQ(list_or_remove(fs::absolute(dir_).wstring(), false),
            (std::set<std::wstring>{L"in.rastel", L"bad.rastel", L"read-only.bmp", L"old.bmp",
                                    L"\uFFFD.bmp", L"folder"}));
  SetFileAttributesW(path("read-only.bmp").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(Windows, AHardLinkedFileIsCopiedIntoSoThatEveryNameSeesTheNewFile) {
  write_file(path("in.rastel"), image_rastel);
  write_file(path("out.bmp"), std::string(500000, 'x'));
  ASSERT_TRUE(CreateHardLinkW(path("other.bmp").c_str(), path("out.bmp").c_str(), nullptr));
  const outcome o = run({L"o", L"in.rastel", L"out.bmp"});
  EXPECT_EQ(o.status, 0u);
  EXPECT_EQ(read_file(path("out.bmp")), image_bmp);
  EXPECT_EQ(read_file(path("other.bmp")), image_bmp);
  EXPECT_EQ(names(), (std::set<std::string>{"in.rastel", "out.bmp", "other.bmp"}));
}

// OUTPUT that is INPUT, by any name Windows gives the file (another case, a
// hard link) or as standard input, is refused and left as it was; a
// read-only one too, which cannot be opened for writing.
TEST_F(Windows, OutputThatIsTheInputIsRefused) {
  write_file(path("in.rastel"), image_rastel);
  ASSERT_TRUE(CreateHardLinkW(path("hard.rastel").c_str(), path("in.rastel").c_str(), nullptr));
  const std::set<std::string> before = names();
  struct form {
    std::vector<std::wstring> args;
    fs::path input;
  };
  const form forms[] = {{{L"o", L"in.rastel", L"in.rastel"}, {}},
                        {{L"o", L"in.rastel", L"IN.RASTEL"}, {}},
                        {{L"o", L"in.rastel", L".\\hard.rastel"}, {}},
                        {{L"o", L"-", L"in.rastel"}, path("in.rastel")}};
  for (const DWORD kept : {DWORD{FILE_ATTRIBUTE_NORMAL}, DWORD{FILE_ATTRIBUTE_READONLY}}) {
    ASSERT_TRUE(SetFileAttributesW(path("in.rastel").c_str(), kept));
    for (const form& f : forms) {
      SCOPED_TRACE(fs::path(f.args[2]).string());
      const outcome o = run(f.args, f.input);
      EXPECT_EQ(o.status, 1u);
      EXPECT_EQ(o.out, progress + output_is_input);
      EXPECT_EQ(read_file(path("in.rastel")), image_rastel);
      EXPECT_EQ(names(), before);
    }
  }
  SetFileAttributesW(path("in.rastel").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Standard input and output in binary mode: the BMP comes out byte for
// byte, and the progress line goes to standard error.
TEST_F(Windows, StandardInputToStandardOutputThroughAPipeKeepsEveryByte) {
  write_file(path("in.rastel"), image_rastel);
  started s = start(dir_, {L"o", L"-", L"-"}, true, path("in.rastel"));
  const outcome o = finish(dir_, s);
  EXPECT_EQ(o.status, 0u);
  EXPECT_EQ(o.out, image_bmp);
  EXPECT_EQ(o.err, progress);
}

TEST_F(Windows, NulIsWrittenAsItStands) {
  write_file(path("in.rastel"), image_rastel);
  const outcome o = run({L"o", L"in.rastel", L"NUL"});
  EXPECT_EQ(o.status, 0u);
  EXPECT_EQ(o.out, progress);
  EXPECT_EQ(names(), (std::set<std::string>{"in.rastel"}));
}

// Among them a long one whose hidden name is shortened where a character
// outside the Basic Multilingual Plane (two UTF-16 units) would be split.
TEST_F(Windows, NamesInAnyLanguage) {
  const fs::path input = dir_ / fs::path(u8"фото.rastel");
  write_file(input, image_rastel);
  for (const std::wstring& output :
       {std::wstring(L"写真.bmp"), std::wstring(199, L'a') + L"\U0001F600.bmp"}) {
    const outcome o = run({L"o", L"фото.rastel", output});
    EXPECT_EQ(o.status, 0u);
    EXPECT_TRUE(read_file(dir_ / fs::path(output)) == image_bmp);
    EXPECT_EQ(list_or_remove(fs::absolute(dir_).wstring(), false),
              (std::set<std::wstring>{L"фото.rastel", output}));
    fs::remove(dir_ / fs::path(output));
  }
}

// Paths of more than MAX_PATH characters, given whole and relative: a new
// name, then the same name replaced.
TEST_F(Windows, PathsLongerThanMaxPath) {
  const std::wstring long_prefix = L"\\\\?\\";
  std::wstring deep = fs::absolute(dir_).wstring();
  std::wstring relative;
  for (int i = 0; i < 6; ++i) {
    const std::wstring part(50, static_cast<wchar_t>(L'a' + i));
    deep += L"\\" + part;
    relative += part + L"\\";
    ASSERT_TRUE(CreateDirectoryW((long_prefix + deep).c_str(), nullptr));
  }
  ASSERT_GT(deep.size(), std::size_t{MAX_PATH});
  write_file(long_prefix + deep + L"\\in.rastel", image_rastel);
  const outcome made = run({L"o", deep + L"\\in.rastel", relative + L"out.bmp"});
  EXPECT_EQ(made.status, 0u);
  write_file(long_prefix + deep + L"\\out.bmp", "old");
  const outcome replaced = run({L"o", relative + L"in.rastel", deep + L"\\out.bmp"});
  EXPECT_EQ(replaced.status, 0u);
  EXPECT_EQ(read_file(long_prefix + deep + L"\\out.bmp"), image_bmp);
  EXPECT_EQ(list_or_remove(long_prefix + deep, false),
            (std::set<std::wstring>{L"in.rastel", L"out.bmp"}));
  // The scratch directory's own clean-up cannot take such paths.
  list_or_remove(long_prefix + fs::absolute(dir_).wstring(), true);
}

}  // namespace

namespace {

// Waits until a temporary file beside `name` shows in the directory.
bool temporary_file_appears(const fs::path& directory, const std::wstring& name) {
  for (int tries = 0; tries < 3000; ++tries) {
    for (const std::wstring& found : list_or_remove(fs::absolute(directory).wstring(), false)) {
      if (found.starts_with(L"." + name + L".")) {
        return true;
      }
    }
    Sleep(10);
  }
  return false;
}

// A run that waits for the lock on a hard-linked OUTPUT, its temporary file
// written, is ended: OUTPUT stays as it was and the temporary file goes.
class WindowsInterrupted : public Windows {
 protected:
  void SetUp() override {
    Windows::SetUp();
    write_file(path("in.rastel"), image_rastel);
    write_file(path("out.bmp"), "old");
    ASSERT_TRUE(CreateHardLinkW(path("other.bmp").c_str(), path("out.bmp").c_str(), nullptr));
    holder_ = CreateFileW(path("other.bmp").c_str(), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    OVERLAPPED whole{};
    ASSERT_TRUE(LockFileEx(holder_, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole));
    run_ = start(dir_, {L"o", L"in.rastel", L"out.bmp"}, false, {}, CREATE_NEW_PROCESS_GROUP);
    ASSERT_TRUE(temporary_file_appears(dir_, L"out.bmp"));
  }

  // Ends the run, then lets the lock go.
  outcome end_and_unlock(DWORD wait_ms) {
    outcome o{};
    if (WaitForSingleObject(run_.process.hProcess, wait_ms) == WAIT_TIMEOUT) {
      TerminateProcess(run_.process.hProcess, 99);
    }
    o = finish(dir_, run_);
    CloseHandle(holder_);
    return o;
  }

  void ExpectOutputAsItWas() {
    EXPECT_EQ(read_file(path("out.bmp")), "old");
    EXPECT_EQ(names(), (std::set<std::string>{"in.rastel", "out.bmp", "other.bmp"}));
  }

  HANDLE holder_ = nullptr;
  started run_;
};

TEST_F(WindowsInterrupted, ByTerminateProcess) {
  ASSERT_TRUE(TerminateProcess(run_.process.hProcess, 7));
  EXPECT_EQ(end_and_unlock(INFINITE).status, 7u);
  ExpectOutputAsItWas();
}

TEST_F(WindowsInterrupted, ByCtrlBreak) {
  // A test run by CTest has no console; from a console on Windows, it does.
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, run_.process.dwProcessId)) {
    const DWORD why = GetLastError();
    end_and_unlock(0);
    GTEST_SKIP() << "no console to send Ctrl-Break through here (error " << why << ")";
  }
  const outcome o = end_and_unlock(20000);
  EXPECT_EQ(o.status, DWORD{STATUS_CONTROL_C_EXIT});
  ExpectOutputAsItWas();
}

}  // namespace

namespace {

// The program run with this test as its debugger, paused at each call of
// `function` of `module` until `on_call`, acting on the paused run, returns
// true; the count of calls seen.
struct watched {
  const wchar_t* module;
  const char* function;
};

void set_code_byte(HANDLE process, std::uint8_t* at, std::uint8_t value) {
  WriteProcessMemory(process, at, &value, 1, nullptr);
  FlushInstructionCache(process, at, 1);
}

// Back to the breakpoint's instruction, with one step traced where it is
// to be set again after it.
void step_back(DWORD thread_id, std::uint8_t* to, bool trace) {
  const HANDLE thread = OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, thread_id);
  CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL;
  GetThreadContext(thread, &context);
  context.Rip = reinterpret_cast<DWORD64>(to);
  context.EFlags |= trace ? 0x100 : 0;
  SetThreadContext(thread, &context);
  CloseHandle(thread);
}

template <typename OnCall>
int debug_until(const started& s, const watched& call, OnCall on_call) {
  auto* const entry =
      reinterpret_cast<std::uint8_t*>(GetProcAddress(GetModuleHandleW(call.module), call.function));
  std::uint8_t original = 0;
  int calls = 0;
  bool armed = false;
  bool done = false;
  for (DEBUG_EVENT event{};;) {
    WaitForDebugEvent(&event, INFINITE);
    const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
    DWORD how = DBG_CONTINUE;
    if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) {
      CloseHandle(event.u.CreateProcessInfo.hFile);
    } else if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) {
      CloseHandle(event.u.LoadDll.hFile);
    } else if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) {
      ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
      return calls;
    } else if (event.dwDebugEventCode != EXCEPTION_DEBUG_EVENT) {
    } else if (record.ExceptionCode == EXCEPTION_BREAKPOINT && record.ExceptionAddress == entry) {
      set_code_byte(s.process.hProcess, entry, original);
      ++calls;
      done = on_call();
      step_back(event.dwThreadId, entry, !done);
    } else if (record.ExceptionCode == EXCEPTION_BREAKPOINT && !armed) {
      // The loader's breakpoint: the program's DLLs are in place.
      ReadProcessMemory(s.process.hProcess, entry, &original, 1, nullptr);
      set_code_byte(s.process.hProcess, entry, 0xCC);
      armed = true;
    } else if (record.ExceptionCode == EXCEPTION_SINGLE_STEP && !done) {
      set_code_byte(s.process.hProcess, entry, 0xCC);
    } else {
      how = DBG_EXCEPTION_NOT_HANDLED;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, how);
  }
}

class WindowsStopped : public Windows {
 protected:
  // `o in.rastel out.bmp` under the debugger.
  template <typename OnCall>
  outcome run_watched(const watched& call, OnCall on_call, int& calls) {
    run_ = start(dir_, {L"o", L"in.rastel", L"out.bmp"}, false, {}, DEBUG_ONLY_THIS_PROCESS);
    calls = debug_until(run_, call, on_call);
    return finish(dir_, run_);
  }

  // ".out.bmp.PID-N" of the run.
  std::string hidden(int n) const {
    return ".out.bmp." + std::to_string(run_.process.dwProcessId) + "-" + std::to_string(n);
  }

  started run_;
};

std::string listed(const std::set<std::string>& names) {
  std::string all;
  for (const std::string& name : names) {
    all += name + " ";
  }
  return all;
}

// Ended by TerminateProcess at any call that gives a file a name or a mark,
// a run leaves OUTPUT as it was or whole, and no hidden file: the temporary
// file is deleted on close from its creation.
TEST_F(WindowsStopped, AKillLeavesNoHiddenFile) {
  const struct {
    bool existing;
    const char* function;
  } kills[] = {
      {false, "SetFileInformationByHandle"}, {false, "CreateHardLinkW"}, {false, "MoveFileExW"},
      {true, "SetFileInformationByHandle"},  {true, "CreateHardLinkW"},
  };
  int stopped = 0;
  for (const auto& kill : kills) {
    SCOPED_TRACE(std::string(kill.existing ? "an existing file, " : "a new name, ") +
                 kill.function);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    write_file(path("in.rastel"), image_rastel);
    if (kill.existing) {
      write_file(path("out.bmp"), "old");
    }
    int calls = 0;
    run_watched(
        {L"kernel32.dll", kill.function},
        [&] { return TerminateProcess(run_.process.hProcess, 9) != 0; }, calls);
    stopped += calls;
    const std::set<std::string> left = names();
    EXPECT_TRUE(left == (std::set<std::string>{"in.rastel", "out.bmp"}) ||
                (!kill.existing && left == std::set<std::string>{"in.rastel"}))
        << listed(left);
    if (left.count("out.bmp") != 0) {
      const std::string bytes = read_file(path("out.bmp"));
      EXPECT_TRUE(bytes == image_bmp || (kill.existing && bytes == "old"));
    }
  }
  EXPECT_GE(stopped, 3);
}

// OUTPUT renamed, and another file put at its name, after the open: the
// file opened is copied into, as on Linux, and the other is left alone.
TEST_F(WindowsStopped, ANameThatNoLongerHoldsTheFileOpenedIsNotReplaced) {
  write_file(path("in.rastel"), image_rastel);
  write_file(path("out.bmp"), "old");
  int calls = 0;
  const outcome o = run_watched(
      {L"kernel32.dll", "GetFileInformationByHandle"},
      [&] {  // at the commit, the first look at the file opened
        if (!fs::exists(path(hidden(0)))) {
          return false;
        }
        fs::rename(path("out.bmp"), path("moved.bmp"));
        write_file(path("out.bmp"), "put there");
        return true;
      },
      calls);
  ASSERT_GT(calls, 0);
  EXPECT_EQ(o.status, 0u);
  EXPECT_TRUE(read_file(path("moved.bmp")) == image_bmp);
  EXPECT_EQ(read_file(path("out.bmp")), "put there");
  EXPECT_EQ(names(), (std::set<std::string>{"in.rastel", "moved.bmp", "out.bmp"}));
}

// Another program makes OUTPUT again while ReplaceFileW has the old file
// moved away: at the first change to a file made while OUTPUT has no name.
// A file made there is copied into; a folder cannot be, and the old file
// is kept under the backup name the message gives.
TEST_F(WindowsStopped, OutputMadeAgainDuringTheReplace) {
  write_file(path("in.rastel"), image_rastel);
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder" : "a file");
    write_file(path("out.bmp"), "old");
    bool made = false;
    int calls = 0;
    const outcome o = run_watched(
        {L"ntdll.dll", "NtSetInformationFile"},
        [&] {
          if (!fs::exists(path("out.bmp"))) {
            folder ? (void)fs::create_directory(path("out.bmp"))
                   : write_file(path("out.bmp"), "made meanwhile");
            made = true;
          }
          return made;
        },
        calls);
    ASSERT_TRUE(made);
    if (!folder) {
      EXPECT_EQ(o.status, 0u);
      EXPECT_TRUE(read_file(path("out.bmp")) == image_bmp);
      EXPECT_EQ(names(), (std::set<std::string>{"in.rastel", "out.bmp"}));
      continue;
    }
    EXPECT_EQ(o.status, 1u);
    EXPECT_EQ(o.out, progress +
                         "\nBMP_24_WRITE - Fatal error!\n  Could not write the output file.\n"
                         "  The old file is kept as " +
                         hidden(0) + ".\n");
    EXPECT_EQ(read_file(path(hidden(0))), "old");
    EXPECT_EQ(names(), (std::set<std::string>{"in.rastel", "out.bmp", hidden(0)}));
  }
}

}  // namespace

namespace {

// A console as standard output: refused before anything is written, with
// the message on standard error.
TEST_F(Windows, AConsoleAsStandardOutputIsRefused) {
  write_file(path("in.rastel"), image_rastel);
  AllocConsole();
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE console =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  &inherit, OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) {
    CloseHandle(console);
    GTEST_SKIP() << "no console here to give the program";
  }
  started s = start(dir_, {L"o", L"in.rastel", L"-"}, false, {}, 0, console);
  const outcome o = finish(dir_, s);
  EXPECT_EQ(o.status, 1u);
  EXPECT_EQ(o.err, progress + "\nBMP_24_WRITE - Fatal error!\n  Standard output is a terminal.\n");
  EXPECT_EQ(names(), (std::set<std::string>{"in.rastel"}));
}

}  // namespace
