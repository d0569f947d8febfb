// The system layer on Windows: Win32 and the C runtime. What happens to
// OUTPUT is decided once, with its table, in output_policy.cpp; this file
// gives the policy Windows' primitives (output_platform.hpp).
//
// On Windows, there are no unnamed files: the temporary file beside OUTPUT,
// ".NAME.PID-N", is hidden and made deleted on close from its creation, so
// that the system removes it however the process ends, and a new name is
// linked to it. A file is renamed over by ReplaceFileW, which keeps the old
// file's ACL, attributes, creation time and streams (its owner is given
// first): the new file goes in by a second link, ".NAME.PID-M", and the old
// one comes out as the backup under the temporary file's name, removed once
// OUTPUT holds the BMP. Those two are the only names without the mark:
// TerminateProcess or a power cut during ReplaceFileW can leave either, and
// OUTPUT's name absent between its two moves; after a failed replace, the
// message names a file kept under one. Where the volume has no hard links
// (FAT, exFAT), the second name is a hidden copy of the new file, marked
// for deletion just after it is made, which TerminateProcess or a power cut
// can also leave between its creation and the mark, and between clearing
// the mark and the end of ReplaceFileW. Signals are console events (Ctrl-C,
// Ctrl-Break, a closed console window, a log-off, a shutdown), which end
// the run from its start with the status of an interrupted program,
// 0xC000013A, once no held step is in progress; TerminateProcess, which
// cannot be held, stands for SIGKILL, and leaves a copy-in cut short, a mix
// in every name of the file. The temporary file elsewhere is in %TEMP%. A
// name that Windows reads its own way is refused: a device other than NUL
// (CON, COM1.bmp), or a trailing dot or space.
//
// Paths are UTF-8 in the program and wide here; one too long for MAX_PATH
// gets the \\?\ prefix.

// windows.h first: the other Win32 headers need its types.
#include <windows.h>
// Then the rest.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>

#include "decimal.hpp"
#include "output_platform.hpp"
#include "system.hpp"

namespace {

// ---- Text and paths

// `text`, UTF-8, as an allocated wide string; null where it is not UTF-8.
wchar_t* widen(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  auto* wide = n > 0 ? static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * n)) : nullptr;
  if (wide != nullptr &&
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, n) != n) {
    std::free(wide);
    wide = nullptr;
  }
  return wide;
}

// `text` as an allocated UTF-8 string. A name with an unpaired surrogate,
// which UTF-8 cannot hold, becomes "": no file has that name, so no other
// file is opened in its place. Null when memory runs out.
char* narrow(const wchar_t* text) {
  constexpr DWORD strict = WC_ERR_INVALID_CHARS;
  int n = WideCharToMultiByte(CP_UTF8, strict, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) {
    text = L"";
    n = 1;
  }
  auto* utf8 = static_cast<char*>(std::malloc(n));
  if (utf8 != nullptr &&
      WideCharToMultiByte(CP_UTF8, strict, text, -1, utf8, n, nullptr, nullptr) != n) {
    std::free(utf8);
    utf8 = nullptr;
  }
  return utf8;
}

bool starts_with(const wchar_t* text, const wchar_t* prefix) {
  return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
}

// A full path from GetFullPathNameW that, with a temporary name beside it,
// may pass MAX_PATH gets the prefix that lifts the limit.
constexpr std::size_t long_path_chars = MAX_PATH - 40;

// The full path of `path`, allocated, as the file calls take it. Devices
// (NUL, \\.\...) and prefixed paths stay as they are.
wchar_t* full_path(const char* path) {
  wchar_t* const wide = widen(path);
  const DWORD needed = wide != nullptr ? GetFullPathNameW(wide, 0, nullptr, nullptr) : 0;
  constexpr std::size_t prefix_chars = 8;  // \\?\UNC\ .
  auto* const full =
      needed > 0 ? static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * (needed + prefix_chars)))
                 : nullptr;
  const DWORD got = full != nullptr ? GetFullPathNameW(wide, needed, full, nullptr) : 0;
  std::free(wide);
  if (got == 0 || got >= needed) {
    std::free(full);
    return nullptr;
  }
  if (got < long_path_chars || starts_with(full, L"\\\\?\\") || starts_with(full, L"\\\\.\\")) {
    return full;
  }
  const bool unc = starts_with(full, L"\\\\");  // \\server\share\... becomes \\?\UNC\server\...
  const wchar_t* const prefix = unc ? L"\\\\?\\UNC" : L"\\\\?\\";
  const std::size_t drop = unc ? 1 : 0;  // UNC keeps one of its two backslashes
  const std::size_t added = std::wcslen(prefix);
  std::wmemmove(full + added, full + drop, got - drop + 1);
  std::wmemcpy(full, prefix, added);
  return full;
}

// Whether Windows reads the last name of `path` its own way: as a device
// (CON, PRN, AUX, COM1 to COM9, LPT1 to LPT9, CONIN$, CONOUT$, in any case
// and with any extension, and NUL with one), or as another name (a trailing
// dot or space, which it drops). A \\?\ or \\.\ path is taken as written.
bool read_its_own_way(const char* path) {
  if (std::strncmp(path, "\\\\?\\", 4) == 0 || std::strncmp(path, "\\\\.\\", 4) == 0) {
    return false;
  }
  const char* name = path;
  for (const char* c = path; *c != '\0'; ++c) {
    name = *c == '\\' || *c == '/' ? c + 1 : name;
  }
  const std::size_t length = std::strlen(name);
  if (length > 0 && (name[length - 1] == '.' || name[length - 1] == ' ')) {
    return true;
  }
  std::size_t stem = std::strcspn(name, ".:");
  while (stem > 0 && name[stem - 1] == ' ') {
    --stem;
  }
  char upper[8] = {};
  for (std::size_t i = 0; i < stem && i < sizeof upper - 1; ++i) {
    upper[i] = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 'a' + 'A') : name[i];
  }
  if (stem >= sizeof upper) {
    return false;
  }
  if (stem == 4 && (std::strncmp(upper, "COM", 3) == 0 || std::strncmp(upper, "LPT", 3) == 0)) {
    return upper[3] >= '1' && upper[3] <= '9';
  }
  for (const char* device : {"CON", "PRN", "AUX", "CONIN$", "CONOUT$"}) {
    if (std::strcmp(upper, device) == 0) {
      return true;
    }
  }
  return std::strcmp(upper, "NUL") == 0 && stem != length;  // NUL as it stands is written to
}

// The last name in a full path.
const wchar_t* last_name(const wchar_t* full) {
  const wchar_t* slash = std::wcsrchr(full, L'\\');
  return slash != nullptr ? slash + 1 : full;
}

// `head` (its first `head_chars`), then `tail`, allocated.
wchar_t* joined(const wchar_t* head, std::size_t head_chars, const wchar_t* tail) {
  const std::size_t tail_chars = std::wcslen(tail);
  auto* const path =
      static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * (head_chars + tail_chars + 1)));
  if (path != nullptr) {
    std::wmemcpy(path, head, head_chars);
    std::wmemcpy(path + head_chars, tail, tail_chars + 1);
  }
  return path;
}

// ---- Console events

// Held while a step of the commit must not be cut short: the console event
// handler waits for it.
CRITICAL_SECTION held_events;
bool events_handled = false;

// Ctrl-C, Ctrl-Break, a closed console window, a log-off or a shutdown
// (each runs the handler on a thread of its own): once no commit step is in
// progress, the process ends. Its handles close with it, and the system
// removes a file marked for deletion.
BOOL WINAPI end_on_console_event(DWORD) {
  EnterCriticalSection(&held_events);
  TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
  return TRUE;
}

void handle_console_events() {
  if (!events_handled) {
    InitializeCriticalSection(&held_events);
    SetConsoleCtrlHandler(end_on_console_event, TRUE);
    events_handled = true;
  }
}

struct events_held {
  events_held() { EnterCriticalSection(&held_events); }
  ~events_held() { LeaveCriticalSection(&held_events); }
  events_held(const events_held&) = delete;
  events_held& operator=(const events_held&) = delete;
};

// ---- Files

outcome done_if(bool done) {
  return done ? outcome::done : outcome::failed;
}

bool valid(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

bool close_checked(HANDLE& h) {
  const bool closed = !valid(h) || CloseHandle(h) != 0;
  h = nullptr;
  return closed;
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The file goes when its last handle closes, or no longer does.
bool mark_for_deletion(HANDLE file, bool marked) {
  FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(marked ? TRUE : FALSE)};
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
         0;
}

bool write_all(HANDLE file, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const DWORD chunk = n < (DWORD{1} << 30) ? static_cast<DWORD>(n) : DWORD{1} << 30;
    DWORD written = 0;
    if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0) {
      return false;
    }
    data += written;
    n -= written;
  }
  return true;
}

// One read or write of `n` bytes at `at`.
bool transfer_at(HANDLE file, std::uint8_t* data, DWORD n, std::uint64_t at, bool writing,
                 DWORD& done) {
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(at);
  where.OffsetHigh = static_cast<DWORD>(at >> 32);
  return writing ? WriteFile(file, data, n, &done, &where) != 0
                 : ReadFile(file, data, n, &done, &where) != 0;
}

bool copy_contents(HANDLE from, HANDLE to, std::uint64_t size) {
  static std::uint8_t chunk[1 << 20];
  for (std::uint64_t at = 0; at < size;) {
    const std::uint64_t left = size - at;
    const DWORD wanted = left < sizeof chunk ? static_cast<DWORD>(left) : DWORD{sizeof chunk};
    DWORD got = 0;
    if (!transfer_at(from, chunk, wanted, at, false, got) || got == 0) {
      return false;
    }
    for (DWORD done = 0; done < got;) {
      DWORD written = 0;
      if (!transfer_at(to, chunk + done, got - done, at + done, true, written) || written == 0) {
        return false;
      }
      done += written;
    }
    at += got;
  }
  return true;
}

bool file_size(HANDLE file, std::uint64_t& size) {
  LARGE_INTEGER got{};
  if (!GetFileSizeEx(file, &got)) {
    return false;
  }
  size = static_cast<std::uint64_t>(got.QuadPart);
  return true;
}

bool set_file_size(HANDLE file, std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) != 0;
}

file_identity identity_from(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber, std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow,
          (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0};
}

file_identity identity_of(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!valid(file) || GetFileType(file) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(file, &info)) {
    return {};
  }
  return identity_from(info);
}

// Whether `path` names the regular file `input`: through a link, a hard
// link, or a name that differs in case only. Opened for no access, so that a
// read-only file is compared too.
bool is_file(const wchar_t* path, const file_identity& input) {
  if (!input.regular) {
    return false;
  }
  const HANDLE named =
      CreateFileW(path, 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const file_identity found = identity_of(named);
  if (valid(named)) {
    CloseHandle(named);
  }
  return same_regular_file(found, input);
}

bool exists(const wchar_t* path) {
  return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// `path` opened and marked for deletion, where it still names `file`: a
// name is only ever removed through a handle on the file it must hold.
HANDLE open_marked(const wchar_t* path, const file_identity& file) {
  HANDLE named = CreateFileW(path, GENERIC_READ | DELETE, share_all, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (valid(named) &&
      (!same_regular_file(identity_of(named), file) || !mark_for_deletion(named, true))) {
    CloseHandle(named);
    named = nullptr;
  }
  return valid(named) ? named : nullptr;
}

// True where `path` held `file` and no longer does.
bool remove_if_is(const wchar_t* path, const file_identity& file) {
  HANDLE named = open_marked(path, file);
  const bool marked = named != nullptr;
  return close_checked(named) && marked;
}

HANDLE open_for_writing(const wchar_t* path) {
  const HANDLE file = CreateFileW(path, GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  return valid(file) ? file : nullptr;
}

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &mode) != 0;
}

// ---- Names beside OUTPUT

// Writes `c`, then the decimal digits of `n`, at `at`; returns the end.
wchar_t* put_number(wchar_t* at, wchar_t c, unsigned long n) {
  *at++ = c;
  return append_decimal(at, n);
}

// "<lead>NAME.PID-N" for `name`, shortened so that the whole fits a file
// name; never between the two halves of a surrogate pair.
void temporary_name(wchar_t (&made)[output_name_bytes], const wchar_t* lead, const wchar_t* name,
                    int attempt) {
  const std::size_t lead_chars = std::wcslen(lead);
  std::size_t name_chars = std::wcslen(name) < 200 ? std::wcslen(name) : 200;
  if (name_chars > 0 && IS_HIGH_SURROGATE(name[name_chars - 1])) {
    --name_chars;
  }
  std::wmemcpy(made, lead, lead_chars);
  std::wmemcpy(made + lead_chars, name, name_chars);
  wchar_t* end = put_number(made + lead_chars + name_chars, L'.', GetCurrentProcessId());
  end = put_number(end, L'-', static_cast<unsigned long>(attempt));
  *end = L'\0';
}

// The first ".NAME.PID-N" beside `target_path` that `take` can have (a
// file made, or a link), allocated; null when none is free.
template <typename Take>
wchar_t* take_hidden_name(const wchar_t* target_path, Take take) {
  const wchar_t* const name = last_name(target_path);
  const std::size_t directory_chars = static_cast<std::size_t>(name - target_path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t hidden[output_name_bytes];
    temporary_name(hidden, L".", name, attempt);
    wchar_t* const path = joined(target_path, directory_chars, hidden);
    if (path == nullptr || take(path)) {
      return path;
    }
    const DWORD why = GetLastError();
    std::free(path);
    if (why != ERROR_FILE_EXISTS && why != ERROR_ALREADY_EXISTS) {
      return nullptr;
    }
  }
  return nullptr;
}

// A new ".NAME.PID-N" beside `target_path`, hidden and temporary, made
// with `flags` and opened as `file`; its path, allocated, or null.
wchar_t* make_hidden(const wchar_t* target_path, DWORD flags, HANDLE& file) {
  return take_hidden_name(target_path, [&](const wchar_t* path) {
    const HANDLE made =
        CreateFileW(path, GENERIC_READ | GENERIC_WRITE | DELETE, share_all, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | flags, nullptr);
    file = valid(made) ? made : nullptr;
    return valid(made);
  });
}

// In %TEMP%, only ever copied from: deleted on close.
HANDLE make_in_temp() {
  wchar_t directory[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, directory);
  if (n == 0 || n > MAX_PATH) {
    return nullptr;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t made[output_name_bytes];
    temporary_name(made, L"", L"rasteltobmp", attempt);
    wchar_t* const path = joined(directory, n, made);
    if (path == nullptr) {
      return nullptr;
    }
    const HANDLE file =
        CreateFileW(path, GENERIC_READ | GENERIC_WRITE, share_all, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    const DWORD why = GetLastError();
    std::free(path);
    if (valid(file)) {
      return file;
    }
    if (why != ERROR_FILE_EXISTS && why != ERROR_ALREADY_EXISTS) {
      return nullptr;
    }
  }
  return nullptr;
}

// The file ReplaceFileW moves takes the old file's attributes (hidden,
// say), so that it has them whether or not ReplaceFileW carries them over.
bool give_old_attributes(HANDLE file, DWORD attributes) {
  FILE_BASIC_INFO basic{};  // times of 0 are left as they are
  basic.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
}

// True where `file` has, or can be given, the owner of `old`, which
// ReplaceFileW does not carry over (an elevated run's files belong to
// Administrators, say).
bool same_owner(HANDLE old, HANDLE file) {
  PSID owners[2] = {};
  PSECURITY_DESCRIPTOR descriptors[2] = {};
  const HANDLE files[2] = {old, file};
  bool known = true;
  for (int i = 0; i < 2; ++i) {
    known = known &&
            GetSecurityInfo(files[i], SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owners[i],
                            nullptr, nullptr, nullptr, &descriptors[i]) == ERROR_SUCCESS &&
            owners[i] != nullptr;
  }
  bool same = known && EqualSid(owners[0], owners[1]);
  if (known && !same) {
    const HANDLE owning = ReOpenFile(file, WRITE_OWNER, share_all, 0);
    same = valid(owning) && SetSecurityInfo(owning, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                            owners[0], nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    if (valid(owning)) {
      CloseHandle(owning);
    }
  }
  LocalFree(descriptors[0]);
  LocalFree(descriptors[1]);
  return same;
}

// Whether the volume of `file` has hard links. Wine never says so, so
// there every link refused is taken as a volume without them.
bool has_hard_links(HANDLE file) {
  DWORD flags = 0;
  return GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
         (flags & FILE_SUPPORTS_HARD_LINKS) != 0;
}

}  // namespace

// ---- One output

struct output_place {
  HANDLE file = nullptr;              // the temporary file, or the stream written
  HANDLE target = nullptr;            // OUTPUT opened for writing, or the name made for a copy
  wchar_t* target_path = nullptr;     // OUTPUT's full path, links resolved (allocated)
  wchar_t* temporary_path = nullptr;  // the temporary file's, beside OUTPUT (allocated)
  bool standard_output = false;
  // A name this run made at OUTPUT (a link or a file created), the file it
  // holds, and whether `target` carries the deletion mark that its close
  // turns into the name's removal.
  bool made_name = false;
  bool made_marked = false;
  file_identity made{};
  // The old file's attributes, given to the file that replaces it.
  DWORD old_attributes = 0;
  // A ReplaceFileW that did not put the BMP in place may have left the old
  // file, `old`, as its backup under `temporary_path`.
  bool backup_left = false;
  file_identity old{};
};

namespace platform {

output_place& place(output_file& out) {
  return *out.place;
}

// A place of its own for a new output, as `out.place`; null where memory
// runs out.
output_place* new_place(output_file& out) {
  out.place = static_cast<output_place*>(std::malloc(sizeof(output_place)));
  if (out.place != nullptr) {
    *out.place = output_place{};
  }
  return out.place;
}

HANDLE& handle(output_file& out, output_handle which) {
  return which == output_handle::file ? place(out).file : place(out).target;
}

// `what` stays under `path` beside OUTPUT, which the message says.
void note_kept(output_file& out, const char* what, const wchar_t* path) {
  char name[2 * output_name_bytes] = {};
  const std::size_t used = std::strlen(out.kept);
  if (exists(path) && WideCharToMultiByte(CP_UTF8, 0, last_name(path), -1, name, sizeof name,
                                          nullptr, nullptr) > 0) {
    std::snprintf(out.kept + used, sizeof out.kept - used, "%sThe %s is kept as %s.",
                  used > 0 ? "\n  " : "", what, name);
  }
}

// ---- Opening

// OUTPUT's path becomes that of the file opened: a link, a junction or a
// folder reached through one is resolved, so that the file it leads to is
// replaced from beside it and the link stays. A volume without a drive
// letter is named by its GUID; where neither can be had, the path stays.
void take_final_path(output_place& p) {
  constexpr DWORD forms[] = {FILE_NAME_NORMALIZED | VOLUME_NAME_DOS,
                             FILE_NAME_NORMALIZED | VOLUME_NAME_GUID};
  for (const DWORD form : forms) {
    const DWORD needed = GetFinalPathNameByHandleW(p.target, nullptr, 0, form);
    auto* const final_path =
        needed > 0 ? static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * needed)) : nullptr;
    if (final_path != nullptr &&
        GetFinalPathNameByHandleW(p.target, final_path, needed, form) < needed) {
      std::free(p.target_path);
      p.target_path = final_path;
      return;
    }
    std::free(final_path);
  }
}

// Write access is what a read-only file, a directory and an ACL refuse; a
// name that Windows reads its own way, and NAME:STREAM, a stream of NAME
// beside which no temporary file can have a name of its own, are refused
// before. An existing regular file may be replaced; the commit looks again.
target_facts open_target(output_file& out, const char* path, const file_identity& input) {
  handle_console_events();  // for a caller that has not started the system
  if (*path == '\0' || read_its_own_way(path) || new_place(out) == nullptr) {
    return {};
  }
  output_place& p = place(out);
  p.target_path = full_path(path);
  if (p.target_path == nullptr || std::wcschr(last_name(p.target_path), L':') != nullptr) {
    return {};
  }
  if (is_file(p.target_path, input)) {
    return {target_kind::is_input};
  }
  const HANDLE target = open_for_writing(p.target_path);
  if (!valid(target)) {
    return GetLastError() == ERROR_FILE_NOT_FOUND ? target_facts{target_kind::absent, false, true}
                                                  : target_facts{};
  }
  if (GetFileType(target) != FILE_TYPE_DISK) {
    p.file = target;
    return {target_kind::stream};
  }
  p.target = target;
  // Windows refuses to open a read-only file for writing already; wine run
  // by root does not.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(target, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return {};
  }
  take_final_path(p);
  return {target_kind::regular, info.nNumberOfLinks == 1, true};
}

// Written as a stream unless it is INPUT (`>>INPUT`) or a console.
target_kind standard_output_kind(HANDLE standard_output, const file_identity& input) {
  if (is_console(standard_output)) {
    return target_kind::terminal;
  }
  return same_regular_file(identity_of(standard_output), input) ? target_kind::is_input
                                                                : target_kind::stream;
}

target_facts open_standard_output(output_file& out, const file_identity& input) {
  handle_console_events();
  const HANDLE standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
  const target_kind kind = standard_output_kind(standard_output, input);
  if (kind != target_kind::stream || new_place(out) == nullptr) {
    return {kind == target_kind::stream ? target_kind::refused : kind};
  }
  place(out).file = standard_output;
  place(out).standard_output = true;
  return {kind};
}

// Beside OUTPUT, made deleted on close: it never has a name without the
// mark. A name of its own for OUTPUT is a second link to it. Windows has
// no unnamed files, and its names can always be removed.
outcome make_temporary(output_file& out, temporary_place where) {
  output_place& p = place(out);
  if (where == temporary_place::beside) {
    p.temporary_path = make_hidden(p.target_path, FILE_FLAG_DELETE_ON_CLOSE, p.file);
  } else if (where == temporary_place::elsewhere) {
    p.file = make_in_temp();
  }
  return valid(p.file) ? outcome::done : outcome::unavailable;
}

// The file grows as it is written.
void preallocate(output_file&, std::uint64_t) {}

outcome write(output_file& out, const std::uint8_t* data, std::size_t n) {
  return done_if(write_all(place(out).file, data, n));
}

// The system writes back as it sees fit; FlushFileBuffers waits for all.
void write_back(output_file&, std::uint64_t, std::uint64_t) {}

outcome sync(output_file& out, output_handle which) {
  return done_if(FlushFileBuffers(handle(out, which)) != 0);
}

outcome size(output_file& out, output_handle which, std::uint64_t& bytes) {
  return done_if(file_size(handle(out, which), bytes));
}

// A temporary file's name, or a created OUTPUT still marked, goes with its
// close.
outcome close(output_file& out, output_handle which) {
  output_place& p = place(out);
  if (which == output_handle::file && p.standard_output) {
    p.file = nullptr;
    return outcome::done;
  }
  if (which == output_handle::target && p.made_marked) {
    p.made_name = false;
    p.made_marked = false;
  }
  return done_if(close_checked(handle(out, which)));
}

// ---- A new name

// OUTPUT's name as a second link to the temporary file, which is no longer
// hidden (read-only only where it was made so: a umask under wine); the
// temporary name goes as the file closes. No instant leaves a hidden file.
outcome link_in(output_file& out) {
  output_place& p = place(out);
  if (p.temporary_path == nullptr) {
    return outcome::unavailable;
  }
  BY_HANDLE_FILE_INFORMATION made{};
  bool linked = GetFileInformationByHandle(p.file, &made) != 0;
  FILE_BASIC_INFO basic{};  // times of 0 are left as they are
  basic.FileAttributes = FILE_ATTRIBUTE_ARCHIVE | (made.dwFileAttributes & FILE_ATTRIBUTE_READONLY);
  linked = linked && SetFileInformationByHandle(p.file, FileBasicInfo, &basic, sizeof basic) &&
           CreateHardLinkW(p.target_path, p.temporary_path, nullptr);
  const DWORD why = GetLastError();
  if (!linked) {
    // Else a file system without links, say.
    return why == ERROR_ALREADY_EXISTS || why == ERROR_FILE_EXISTS ? outcome::exists
                                                                   : outcome::unavailable;
  }
  p.made = identity_from(made);
  p.made_name = true;
  return outcome::done;
}

// Marked for deletion from its creation, as the temporary file is. Where
// the mark cannot be given, the empty file is left: nothing can remove it
// but its name.
outcome create(output_file& out) {
  output_place& p = place(out);
  close_checked(p.target);
  const events_held held;
  p.target = CreateFileW(p.target_path, GENERIC_WRITE | DELETE, share_all, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!valid(p.target)) {
    const bool taken = GetLastError() == ERROR_FILE_EXISTS;
    p.target = nullptr;
    return taken ? outcome::exists : outcome::failed;
  }
  if (!mark_for_deletion(p.target, true)) {
    close_checked(p.target);
    return outcome::failed;
  }
  p.made = identity_of(p.target);
  p.made_name = true;
  p.made_marked = true;
  return outcome::done;
}

// OUTPUT's name opened again as `target`: `done` for a file on a disk.
outcome open_named_target(output_place& p) {
  close_checked(p.target);
  p.target = open_for_writing(p.target_path);
  if (!valid(p.target)) {
    return GetLastError() == ERROR_FILE_NOT_FOUND ? outcome::absent : outcome::failed;
  }
  return GetFileType(p.target) == FILE_TYPE_DISK ? outcome::done : outcome::unavailable;
}

outcome reopen(output_file& out) {
  return open_named_target(place(out));
}

// Kept: a created file's mark is cleared. Removed: a created file still
// marked goes as `target` closes; else the name is opened and marked, where
// it still holds this run's file.
outcome settle_made(output_file& out, bool keep) {
  output_place& p = place(out);
  if (!p.made_name) {
    return done_if(!keep);
  }
  if (keep) {
    p.made_marked = p.made_marked && !(valid(p.target) && mark_for_deletion(p.target, false));
    return done_if(!p.made_marked);
  }
  if (p.made_marked && valid(p.target)) {
    return outcome::done;
  }
  const events_held held;
  p.made_name = !remove_if_is(p.target_path, p.made);
  return done_if(!p.made_name);
}

// ---- A rename over an existing file

outcome give_attributes(output_file& out) {
  output_place& p = place(out);
  BY_HANDLE_FILE_INFORMATION old{};
  const bool given = same_owner(p.target, p.file) && GetFileInformationByHandle(p.target, &old) &&
                     give_old_attributes(p.file, old.dwFileAttributes);
  p.old_attributes = old.dwFileAttributes;
  return given ? outcome::done : outcome::unavailable;
}

outcome still_alone(output_file& out) {
  const output_place& p = place(out);
  BY_HANDLE_FILE_INFORMATION now{};
  const bool alone = GetFileInformationByHandle(p.target, &now) && now.nNumberOfLinks == 1 &&
                     is_file(p.target_path, identity_from(now));
  return alone ? outcome::done : outcome::unavailable;
}

// False once the file has lost its last name, or is deleted when closed.
outcome still_named(output_file& out) {
  FILE_STANDARD_INFO info{};
  const bool named =
      GetFileInformationByHandleEx(place(out).target, FileStandardInfo, &info, sizeof info) &&
      !info.DeletePending && info.NumberOfLinks > 0;
  return named ? outcome::done : outcome::unavailable;
}

// Where ReplaceFileW left the old file under the backup name and the new
// one under its own: the new one takes OUTPUT's name, or else the old one
// takes it back. True when the new one has it.
bool move_in_or_back(const wchar_t* replacement, const output_place& p) {
  if (MoveFileExW(replacement, p.target_path, 0)) {
    return true;
  }
  MoveFileExW(p.temporary_path, p.target_path, 0);
  return false;
}

// A second link to the temporary file beside OUTPUT, for ReplaceFileW,
// which takes a file by a name that stays as the temporary file closes;
// null on a file system without links.
wchar_t* link_beside(const output_place& p) {
  return take_hidden_name(p.target_path, [&](const wchar_t* path) {
    return CreateHardLinkW(path, p.temporary_path, nullptr) != 0;
  });
}

// Where the volume has no links (FAT, exFAT): a second hidden file beside
// OUTPUT, marked for deletion just after it is made, given the temporary
// file's bytes, flushed and the old file's attributes. It then stands for
// the temporary file, which goes. Null, and nothing left, where it cannot
// be had; but a kill between its creation and the mark leaves it.
wchar_t* copy_beside(output_place& p) {
  HANDLE copy = nullptr;
  wchar_t* path = nullptr;
  {
    const events_held held;
    path = make_hidden(p.target_path, 0, copy);
    if (valid(copy) && !mark_for_deletion(copy, true)) {
      close_checked(copy);  // left empty: nothing can remove it but its name
    }
  }
  std::uint64_t bytes = 0;
  if (valid(copy) && file_size(p.file, bytes) && copy_contents(p.file, copy, bytes) &&
      FlushFileBuffers(copy) && give_old_attributes(copy, p.old_attributes)) {
    close_checked(p.file);
    p.file = copy;
    return path;
  }
  close_checked(copy);
  std::free(path);
  return nullptr;
}

// ReplaceFileW puts `replacement`, the file `file` has open (the temporary
// file's second link, or a copy whose mark is cleared first), in OUTPUT's
// place and moves the old file to the temporary file's name, freed as it
// closes; the old file is then removed. Where it fails, `file` is the
// replacement again, opened by name and marked, or nothing, and the old
// file may be left as the backup.
bool put_in_place(output_place& p, const wchar_t* replacement, bool marked) {
  const file_identity mine = identity_of(p.file);
  p.old = identity_of(p.target);
  const bool unmarked = !marked || mark_for_deletion(p.file, false);
  close_checked(p.file);
  close_checked(p.target);
  const bool replaced =
      unmarked &&
      (ReplaceFileW(p.target_path, replacement, p.temporary_path, 0, nullptr, nullptr) ||
       (GetLastError() == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 && move_in_or_back(replacement, p)));
  p.file = replaced ? nullptr : open_marked(replacement, mine);
  if (replaced) {
    remove_if_is(p.temporary_path, p.old);
  }
  p.backup_left = !replaced;
  return replaced;
}

// A replacement beside OUTPUT, a link or else a copy, put in its place.
// Not replaced, with the replacement reopened, what OUTPUT's name holds
// now is to be copied into (`unavailable`) or made anew (`absent`);
// without one, the message names where the BMP is kept.
outcome rename_over(output_file& out) {
  output_place& p = place(out);
  wchar_t* replacement = nullptr;
  bool replaced = false;
  {
    const events_held held;
    replacement = link_beside(p);
    replaced = replacement != nullptr && put_in_place(p, replacement, false);
  }
  if (replacement == nullptr && !has_hard_links(p.file)) {
    replacement = copy_beside(p);
    const events_held held;
    replaced = replacement != nullptr && put_in_place(p, replacement, true);
  }
  if (replacement == nullptr) {
    return outcome::unavailable;
  }
  outcome result = outcome::done;
  if (!replaced && valid(p.file)) {
    switch (open_named_target(p)) {
      case outcome::done:
        result = outcome::unavailable;
        break;
      case outcome::absent:
        result = outcome::absent;
        break;
      default:
        result = outcome::failed;
        break;
    }
  } else if (!replaced) {
    note_kept(out, "BMP", replacement);
    result = outcome::failed;
  }
  std::free(replacement);
  return result;
}

// ---- A copy-in

// Other writers' locks are waited for with events free: one now leaves the
// target as it was.
outcome lock(output_file& out) {
  OVERLAPPED whole{};
  return done_if(
      LockFileEx(place(out).target, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) != 0);
}

// Allocated where the file system can, else the free space must hold the
// growth. A file already as large needs none.
outcome reserve(output_file& out, std::uint64_t bytes) {
  const output_place& p = place(out);
  std::uint64_t now = 0;
  if (!file_size(p.target, now)) {
    return outcome::failed;
  }
  if (bytes <= now) {
    return outcome::done;
  }
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(bytes);
  if (SetFileInformationByHandle(p.target, FileAllocationInfo, &allocation, sizeof allocation)) {
    return outcome::done;
  }
  if (GetLastError() == ERROR_DISK_FULL) {
    return outcome::failed;
  }
  const wchar_t* const name = last_name(p.target_path);
  wchar_t* const directory =
      joined(p.target_path, static_cast<std::size_t>(name - p.target_path), L"");
  ULARGE_INTEGER available{};
  const bool known =
      directory != nullptr && GetDiskFreeSpaceExW(directory, &available, nullptr, nullptr) != 0;
  std::free(directory);
  return done_if(known && available.QuadPart >= bytes - now);
}

// Only a longer file is cut, which a file mapped elsewhere refuses with
// nothing changed.
outcome cut(output_file& out, std::uint64_t bytes) {
  const HANDLE target = place(out).target;
  std::uint64_t now = 0;
  return done_if(file_size(target, now) && (now <= bytes || set_file_size(target, bytes)));
}

// The system writes back as it sees fit.
outcome copy(output_file& out, std::uint64_t bytes, bool) {
  return done_if(copy_contents(place(out).file, place(out).target, bytes));
}

// Its name goes as it closes.
void unname_temporary(output_file&) {}

void hold_events(output_file&, bool hold) {
  if (hold) {
    EnterCriticalSection(&held_events);
  } else {
    LeaveCriticalSection(&held_events);
  }
}

// The old file left as ReplaceFileW's backup is removed once OUTPUT holds
// the BMP, else kept, which the message says. A file still marked for
// deletion goes with its handle; standard output stays open.
void release(output_file& out, bool committed) {
  output_place& p = place(out);
  if (p.backup_left && committed) {
    remove_if_is(p.temporary_path, p.old);
  } else if (p.backup_left && is_file(p.temporary_path, p.old)) {
    note_kept(out, "old file", p.temporary_path);
  }
  if (p.standard_output) {
    p.file = nullptr;
  }
  close_checked(p.file);
  close_checked(p.target);
  std::free(p.temporary_path);
  std::free(p.target_path);
  std::free(out.place);
  out.place = nullptr;
}

}  // namespace platform

// ---- The interface

// Console events end the run from its start with the status of an
// interrupted program.
char** system_start(int& argc, char**) {
  handle_console_events();
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  int count = 0;
  wchar_t** const wide = CommandLineToArgvW(GetCommandLineW(), &count);
  auto** const arguments =
      wide != nullptr ? static_cast<char**>(std::calloc(count + 1, sizeof(char*))) : nullptr;
  bool whole = arguments != nullptr;
  for (int i = 0; whole && i < count; ++i) {
    arguments[i] = narrow(wide[i]);
    whole = arguments[i] != nullptr;
  }
  LocalFree(wide);
  if (!whole) {
    return nullptr;  // the process ends at once
  }
  argc = count;
  return arguments;
}

int input_open(const char* path) {
  if (std::strcmp(path, "-") == 0) {
    return _fileno(stdin);
  }
  wchar_t* const full = full_path(path);
  const HANDLE file = full != nullptr
                          ? CreateFileW(full, GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_SEQUENTIAL_SCAN, nullptr)
                          : INVALID_HANDLE_VALUE;
  std::free(full);
  if (!valid(file)) {
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(file), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(file);
  }
  return fd;
}

std::int64_t input_read(int input, void* to, std::size_t n) {
  const unsigned chunk = n < (std::size_t{1} << 30) ? static_cast<unsigned>(n) : 1u << 30;
  return _read(input, to, chunk);
}

// The input is read: a view whose file is cut short would raise an
// exception at the access.
std::uint64_t input_map_each(int, std::uint64_t, input_user, void*) {
  return 0;
}

void input_close(int input) {
  if (input != _fileno(stdin)) {
    _close(input);
  }
}

file_identity input_identity(int input) {
  return identity_of(reinterpret_cast<HANDLE>(_get_osfhandle(input)));
}

bool path_is_standard_output(const char* path) {
  if (std::strcmp(path, "-") == 0) {
    return true;
  }
  const file_identity out = identity_of(GetStdHandle(STD_OUTPUT_HANDLE));
  wchar_t* const full = full_path(path);
  const bool same = out.regular && full != nullptr && is_file(full, out);
  std::free(full);
  return same;
}

// Aligned for the vector loops; the C runtime has no huge-page advice.
void* planes_allocate(std::size_t bytes) {
  return _aligned_malloc(bytes == 0 ? 1 : bytes, 64);
}

void planes_free(void* block, std::size_t) {
  _aligned_free(block);
}

// The C runtime keeps no record of the processor: it is asked by hand.
bool cpu_vector_features_recorded(cpu_vector_features&) {
  return false;
}
