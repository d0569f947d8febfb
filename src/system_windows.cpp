// The system layer on Windows: Win32 and the C runtime. The output file
// keeps the promise of system.hpp with Windows' own calls:
//
//   OUTPUT                  commit                      a failure, Ctrl-C,       a power cut
//                                                       Ctrl-Break or a closed
//                                                       console window
//   standard output, a      written as it stands        what was written         -
//   pipe, NUL, a device
//   a new name              a link to the temporary     no name; the temporary   the name absent,
//                           file beside it, replacing   file removed             or the file empty,
//                           nothing; where the file                              cut short or whole
//                           system has no links, made
//                           and copied into
//   an existing file with   a second link to the        the old file             the old file or
//   one link whose owner    temporary file (where the                            the new one; cut
//   the new file has or     file system has no links,                            in ReplaceFileW,
//   can be given (a link's  a hidden copy of it,                                 either under a
//   file, the link kept)    marked for deletion until                            hidden name
//                           just before), flushed, put
//                           in its place by
//                           ReplaceFileW, which keeps
//                           the old file's ACL,
//                           attributes, creation time
//                           and streams; the old file,
//                           its backup, then removed
//   any other regular file  copied into under           the old file; a write    the old file, the
//   (hard links, another    LockFileEx, the room        error during the copy    new one, or a mix
//   owner, a name that no   reserved first, a longer    empties it; an event
//   longer holds the file   file cut first, console     waits until it is done;
//   opened, a refused       events held, then flushed   TerminateProcess
//   replace, no room for a  (not at all without the     during the copy leaves
//   file or a copy beside   lock, or once the file      a mix in every name of
//   it); a name that        has no name left)           the file
//   appeared meanwhile
//
// The temporary file beside OUTPUT is ".NAME.PID-N", hidden and temporary,
// and made deleted on close, so that the system removes its name however
// the process ends, TerminateProcess included. Only a file to be replaced
// has hidden names without that mark: ".NAME.PID-M", a second link to the
// new file, from just before ReplaceFileW until it takes OUTPUT's name, and
// ".NAME.PID-N", the old file as ReplaceFileW's backup, until it is marked
// just after; TerminateProcess or a power cut then can leave either, and
// OUTPUT's name absent between ReplaceFileW's two moves. Where the file
// system has no links, the second name is a copy instead, ".NAME.PID-M",
// marked for deletion through its handle just after it is made: on such
// volumes TerminateProcess or a power cut can also leave it between its
// creation and the mark, and between clearing the mark and the end of
// ReplaceFileW. One in %TEMP% is only copied from, and is deleted on
// close. A read-only OUTPUT cannot be opened for writing, so it is
// refused, never replaced; so is a name that
// Windows reads its own way: a device other than NUL (CON, COM1.bmp) or a
// trailing dot or space. Console events end the run from its start with
// the status of an interrupted program, 0xC000013A. Paths are UTF-8 in the
// program and wide here; one too long for MAX_PATH gets the \\?\ prefix.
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
// removes a temporary file marked for deletion.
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

bool valid(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

bool close_checked(system_handle& h) {
  const bool closed = !valid(h) || CloseHandle(h) != 0;
  h = no_handle;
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

bool take_into_file(void* context, const std::uint8_t* data, std::size_t n) {
  return write_all(static_cast<output_file*>(context)->file, data, n);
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

// ---- The temporary file

// Writes `c`, then the decimal digits of `n`, at `at`; returns the end.
wchar_t* put_number(wchar_t* at, wchar_t c, unsigned long n) {
  wchar_t digits[24];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<wchar_t>(L'0' + n % 10);
    n /= 10;
  } while (n != 0);
  *at++ = c;
  while (count > 0) {
    *at++ = digits[--count];
  }
  return at;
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

// The first ".NAME.PID-N" beside OUTPUT that `take` can have (a file made,
// or a link), allocated; null when none is free.
template <typename Take>
wchar_t* take_hidden_name(const output_file& out, Take take) {
  const wchar_t* const name = last_name(out.target_path);
  const std::size_t directory_chars = static_cast<std::size_t>(name - out.target_path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t hidden[output_name_bytes];
    temporary_name(hidden, L".", name, attempt);
    wchar_t* const path = joined(out.target_path, directory_chars, hidden);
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

// A new ".NAME.PID-N" beside OUTPUT, hidden and temporary, made with
// `flags` and opened as `file`; its path, allocated, or null.
wchar_t* make_hidden(const output_file& out, DWORD flags, system_handle& file) {
  return take_hidden_name(out, [&](const wchar_t* path) {
    const HANDLE made =
        CreateFileW(path, GENERIC_READ | GENERIC_WRITE | DELETE, share_all, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | flags, nullptr);
    file = valid(made) ? made : no_handle;
    return valid(made);
  });
}

// The temporary file, made deleted on close: it never has a name without
// the mark. A name of its own for OUTPUT is a second link to it.
bool make_beside(output_file& out) {
  out.temporary_path = make_hidden(out, FILE_FLAG_DELETE_ON_CLOSE, out.file);
  return out.temporary_path != nullptr;
}

// In %TEMP%, only ever copied from: deleted on close.
bool make_elsewhere(output_file& out) {
  wchar_t directory[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, directory);
  if (n == 0 || n > MAX_PATH) {
    return false;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    wchar_t made[output_name_bytes];
    temporary_name(made, L"", L"rasteltobmp", attempt);
    wchar_t* const path = joined(directory, n, made);
    if (path == nullptr) {
      return false;
    }
    out.file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, share_all, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    const DWORD why = GetLastError();
    std::free(path);
    if (valid(out.file)) {
      return true;
    }
    out.file = no_handle;
    if (why != ERROR_FILE_EXISTS && why != ERROR_ALREADY_EXISTS) {
      return false;
    }
  }
  return false;
}

// ---- Opening

HANDLE open_for_writing(const wchar_t* path) {
  const HANDLE file = CreateFileW(path, GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  return valid(file) ? file : no_handle;
}

file_identity identity_of(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!valid(file) || GetFileType(file) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(file, &info)) {
    return {};
  }
  return {info.dwVolumeSerialNumber, std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow,
          (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0};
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

output_status open_stream(output_file& out, HANDLE file) {
  out.file = file;
  out.route = output_route::stream;
  return output_status::ok;
}

// OUTPUT's path becomes that of the file opened: a link, a junction or a
// folder reached through one is resolved, so that the file it leads to is
// replaced from beside it and the link stays. A volume without a drive
// letter is named by its GUID; where neither can be had, the path stays.
void take_final_path(output_file& out) {
  constexpr DWORD forms[] = {FILE_NAME_NORMALIZED | VOLUME_NAME_DOS,
                             FILE_NAME_NORMALIZED | VOLUME_NAME_GUID};
  for (const DWORD form : forms) {
    const DWORD needed = GetFinalPathNameByHandleW(out.target, nullptr, 0, form);
    auto* const final_path =
        needed > 0 ? static_cast<wchar_t*>(std::malloc(sizeof(wchar_t) * needed)) : nullptr;
    if (final_path != nullptr &&
        GetFinalPathNameByHandleW(out.target, final_path, needed, form) < needed) {
      std::free(out.target_path);
      out.target_path = final_path;
      return;
    }
    std::free(final_path);
  }
}

// A regular OUTPUT that exists: replaced where it has one link and a file
// can be made beside it; the commit looks again.
output_status open_existing(output_file& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  // Windows refuses to open a read-only file for writing already; wine run
  // by root does not.
  if (!GetFileInformationByHandle(out.target, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return output_status::cannot_open;
  }
  take_final_path(out);
  if (make_beside(out)) {
    out.route = info.nNumberOfLinks == 1 ? output_route::replace : output_route::copy_in;
    return output_status::ok;
  }
  out.route = output_route::copy_in;
  return make_elsewhere(out) ? output_status::ok : output_status::cannot_open;
}

output_status open_output(output_file& out, const char* path, const file_identity& input) {
  if (*path == '\0' || read_its_own_way(path)) {
    return output_status::cannot_open;
  }
  handle_console_events();  // for a caller that has not started the system
  out.target_path = full_path(path);
  // NAME:STREAM names a stream of NAME, beside which no temporary file can
  // have a name of its own.
  if (out.target_path == nullptr || std::wcschr(last_name(out.target_path), L':') != nullptr) {
    return output_status::cannot_open;
  }
  if (is_file(out.target_path, input)) {
    return output_status::is_input;
  }
  // Write access is what a read-only file, a directory and an ACL refuse.
  const HANDLE target = open_for_writing(out.target_path);
  if (!valid(target)) {
    if (GetLastError() != ERROR_FILE_NOT_FOUND || !make_beside(out)) {
      return output_status::cannot_open;
    }
    out.route = output_route::link_new;
    return output_status::ok;
  }
  if (GetFileType(target) != FILE_TYPE_DISK) {
    return open_stream(out, target);
  }
  out.target = target;
  return open_existing(out);
}

// ---- Committing

// Room for `size` bytes in the target, of `old_size` now, taken before its
// first byte changes:
// allocated where the file system can, else the free space must hold the
// growth. A file already as large needs none.
bool reserve(const output_file& out, std::uint64_t size, std::uint64_t old_size) {
  if (size <= old_size) {
    return true;
  }
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  if (SetFileInformationByHandle(out.target, FileAllocationInfo, &allocation, sizeof allocation)) {
    return true;
  }
  if (GetLastError() == ERROR_DISK_FULL) {
    return false;
  }
  const wchar_t* const name = last_name(out.target_path);
  wchar_t* const directory =
      joined(out.target_path, static_cast<std::size_t>(name - out.target_path), L"");
  ULARGE_INTEGER available{};
  const bool known =
      directory != nullptr && GetDiskFreeSpaceExW(directory, &available, nullptr, nullptr) != 0;
  std::free(directory);
  return known && available.QuadPart >= size - old_size;
}

// Until the room is had the target is as it was. A longer one is then cut
// to the new length first, which a file mapped elsewhere refuses with
// nothing changed. A target this run created (`created`, marked for
// deletion until now) goes again if the copy fails; any other is emptied
// rather than left a mix. A new file is not flushed, as copy does not
// flush one.
// False once the file has lost its last name, or is deleted when closed.
bool still_named(HANDLE file) {
  FILE_STANDARD_INFO info{};
  return GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info) &&
         !info.DeletePending && info.NumberOfLinks > 0;
}

output_status copy_in(output_file& out, bool created) {
  // Other writers' locks are waited for with events free: one now leaves
  // the target as it was. Without the lock (a file system that has none)
  // another run's copy could interleave with this one, and a file deleted
  // since the open would take the BMP where no name leads: either leaves the
  // file alone.
  OVERLAPPED whole{};
  if (!LockFileEx(out.target, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) ||
      (!created && !still_named(out.target))) {
    close_checked(out.target);
    return output_status::cannot_write;
  }
  bool copied = false;
  {
    const events_held held;
    std::uint64_t size = 0;
    std::uint64_t old_size = 0;
    const bool room = file_size(out.file, size) && file_size(out.target, old_size) &&
                      reserve(out, size, old_size) &&
                      (old_size <= size || set_file_size(out.target, size));
    copied = room && copy_contents(out.file, out.target, size) &&
             (created ? mark_for_deletion(out.target, false) : FlushFileBuffers(out.target) != 0);
    if (!copied && !created && room) {
      set_file_size(out.target, 0);
    }
  }
  const bool closed = close_checked(out.target);
  return copied && closed ? output_status::ok : output_status::cannot_write;
}

// The target just opened, where it opened and is a regular file, copied into.
output_status copy_into_target(output_file& out) {
  if (!valid(out.target) || GetFileType(out.target) != FILE_TYPE_DISK) {
    return output_status::cannot_write;
  }
  return copy_in(out, false);
}

// OUTPUT created here, replacing nothing, then copied into: where moving
// the temporary file in was refused. Until the copy is done it is marked
// for deletion, as the temporary file is.
output_status make_new(output_file& out) {
  bool appeared = false;
  {
    const events_held held;
    out.target = CreateFileW(out.target_path, GENERIC_WRITE | DELETE, share_all, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    appeared = !valid(out.target) && GetLastError() == ERROR_FILE_EXISTS;
    if (valid(out.target) && !mark_for_deletion(out.target, true)) {
      close_checked(out.target);  // left empty: nothing can remove it but its name
      return output_status::cannot_write;
    }
  }
  if (valid(out.target)) {
    return copy_in(out, true);
  }
  // A name that appeared since the commit began is copied into.
  out.target = appeared ? open_for_writing(out.target_path) : no_handle;
  return copy_into_target(out);
}

// A name that appeared since the open, or one a refused replace left; one
// that is gone is made again.
output_status copy_into_what_is_there(output_file& out) {
  out.target = open_for_writing(out.target_path);
  if (!valid(out.target) && GetLastError() == ERROR_FILE_NOT_FOUND) {
    return make_new(out);
  }
  return copy_into_target(out);
}

// OUTPUT's name as a second link to the temporary file, which is no longer
// hidden (read-only only where it was made so: a umask under wine); the
// temporary name goes as the file closes. No instant leaves a hidden file.
output_status link_in(output_file& out) {
  BY_HANDLE_FILE_INFORMATION made{};
  bool linked = GetFileInformationByHandle(out.file, &made) != 0;
  FILE_BASIC_INFO basic{};  // times of 0 are left as they are
  basic.FileAttributes = FILE_ATTRIBUTE_ARCHIVE | (made.dwFileAttributes & FILE_ATTRIBUTE_READONLY);
  linked = linked && SetFileInformationByHandle(out.file, FileBasicInfo, &basic, sizeof basic) &&
           CreateHardLinkW(out.target_path, out.temporary_path, nullptr);
  const DWORD why = GetLastError();
  if (linked) {
    return close_checked(out.file) ? output_status::ok : output_status::cannot_write;
  }
  if (why == ERROR_ALREADY_EXISTS || why == ERROR_FILE_EXISTS) {
    return copy_into_what_is_there(out);
  }
  return make_new(out);  // a file system without links
}

// The file ReplaceFileW moves takes the old file's attributes (hidden,
// say), so that it has them whether or not ReplaceFileW carries them over.
bool give_attributes(HANDLE file, const BY_HANDLE_FILE_INFORMATION& old) {
  FILE_BASIC_INFO basic{};  // times of 0 are left as they are
  basic.FileAttributes = old.dwFileAttributes != 0 ? old.dwFileAttributes : FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
}

// True where the temporary file has, or can be given, the old file's
// owner, which ReplaceFileW does not carry over (an elevated run's files
// belong to Administrators, say).
bool same_owner(const output_file& out) {
  PSID owners[2] = {};
  PSECURITY_DESCRIPTOR descriptors[2] = {};
  const HANDLE files[2] = {out.target, out.file};
  bool known = true;
  for (int i = 0; i < 2; ++i) {
    known = known &&
            GetSecurityInfo(files[i], SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owners[i],
                            nullptr, nullptr, nullptr, &descriptors[i]) == ERROR_SUCCESS &&
            owners[i] != nullptr;
  }
  bool same = known && EqualSid(owners[0], owners[1]);
  if (known && !same) {
    const HANDLE owning = ReOpenFile(out.file, WRITE_OWNER, share_all, 0);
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

// `path` opened and marked for deletion, where it still names `file`: a
// name is only ever removed through a handle on the file it must hold.
HANDLE open_marked(const wchar_t* path, const file_identity& file) {
  HANDLE named = CreateFileW(path, GENERIC_READ | DELETE, share_all, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (valid(named) &&
      (!same_regular_file(identity_of(named), file) || !mark_for_deletion(named, true))) {
    CloseHandle(named);
    named = no_handle;
  }
  return valid(named) ? named : no_handle;
}

// Where ReplaceFileW left the old file under the backup name and the new
// one under its own: the new one takes OUTPUT's name, or else the old one
// takes it back. True when the new one has it.
bool move_in_or_back(const wchar_t* replacement, const output_file& out) {
  if (MoveFileExW(replacement, out.target_path, 0)) {
    return true;
  }
  MoveFileExW(out.temporary_path, out.target_path, 0);
  return false;
}

bool exists(const wchar_t* path) {
  return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// A second link to the temporary file beside OUTPUT, for ReplaceFileW,
// which takes a file by a name that stays as the temporary file closes;
// null on a file system without links.
wchar_t* link_beside(const output_file& out) {
  return take_hidden_name(out, [&](const wchar_t* path) {
    return CreateHardLinkW(path, out.temporary_path, nullptr) != 0;
  });
}

void remove_if_is(const wchar_t* path, const file_identity& file) {
  HANDLE named = open_marked(path, file);
  close_checked(named);
}

// Whether the volume of `file` has hard links. Wine never says so, so
// there every link refused is taken as a volume without them.
bool has_hard_links(HANDLE file) {
  DWORD flags = 0;
  return GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
         (flags & FILE_SUPPORTS_HARD_LINKS) != 0;
}

// Where the volume has no links (FAT, exFAT): a second hidden file beside
// OUTPUT, marked for deletion just after it is made, given the temporary
// file's bytes, flushed and the old file's attributes. It then stands for
// the temporary file, which goes. Null, and nothing left, where it cannot
// be had; but a kill between its creation and the mark leaves it.
wchar_t* copy_beside(output_file& out, const BY_HANDLE_FILE_INFORMATION& old) {
  system_handle copy = no_handle;
  wchar_t* path = nullptr;
  {
    const events_held held;
    path = make_hidden(out, 0, copy);
    if (valid(copy) && !mark_for_deletion(copy, true)) {
      close_checked(copy);  // left empty: nothing can remove it but its name
    }
  }
  std::uint64_t size = 0;
  if (valid(copy) && file_size(out.file, size) && copy_contents(out.file, copy, size) &&
      FlushFileBuffers(copy) && give_attributes(copy, old)) {
    close_checked(out.file);
    out.file = copy;
    return path;
  }
  close_checked(copy);
  std::free(path);
  return nullptr;
}

// ReplaceFileW puts `replacement`, the file `out.file` has open (the
// temporary file's second link, or a copy whose mark is cleared first), in
// OUTPUT's place and moves the old file to the temporary file's name, freed
// as it closes; the old file is then removed. Where it fails, `out.file` is
// the replacement again, opened by name and marked, or nothing.
bool put_in_place(output_file& out, const wchar_t* replacement, const file_identity& old,
                  bool marked) {
  const file_identity mine = identity_of(out.file);
  const bool unmarked = !marked || mark_for_deletion(out.file, false);
  close_checked(out.file);
  close_checked(out.target);
  const bool replaced =
      unmarked &&
      (ReplaceFileW(out.target_path, replacement, out.temporary_path, 0, nullptr, nullptr) ||
       (GetLastError() == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 && move_in_or_back(replacement, out)));
  out.file = replaced ? no_handle : open_marked(replacement, mine);
  if (replaced) {
    remove_if_is(out.temporary_path, old);
  }
  return replaced;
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

// ReplaceFileW puts a second link to the temporary file in OUTPUT's place,
// keeping the old file's ACL, creation time and streams, and moves the old
// file to the temporary file's name, which closing it has just freed; the
// old file is removed from there once OUTPUT holds the BMP. Where the
// file system has no links, a copy of the temporary file takes the link's
// part. A file with more links or another owner, a name that no longer
// holds the file opened, one ReplaceFileW refuses and one beside which
// neither a link nor a copy can be had are copied into instead; so is a
// file another program made at OUTPUT while ReplaceFileW had it moved away.
output_status replace(output_file& out) {
  BY_HANDLE_FILE_INFORMATION now{};
  const file_identity old = identity_of(out.target);
  if (!GetFileInformationByHandle(out.target, &now) || now.nNumberOfLinks != 1 ||
      !is_file(out.target_path, old) || !same_owner(out) || !give_attributes(out.file, now)) {
    return copy_in(out, false);
  }
  if (!FlushFileBuffers(out.file)) {
    return output_status::cannot_write;
  }
  wchar_t* replacement = nullptr;
  bool replaced = false;
  {
    const events_held held;
    replacement = link_beside(out);
    replaced = replacement != nullptr && put_in_place(out, replacement, old, false);
  }
  if (replacement == nullptr && !has_hard_links(out.file)) {
    replacement = copy_beside(out, now);
    const events_held held;
    replaced = replacement != nullptr && put_in_place(out, replacement, old, true);
  }
  if (replacement == nullptr) {
    return copy_in(out, false);
  }
  output_status status = output_status::ok;
  if (!replaced && valid(out.file)) {
    status = copy_into_what_is_there(out);
  } else if (!replaced) {
    status = output_status::cannot_write;
    note_kept(out, "BMP", replacement);
  }
  if (!replaced && status == output_status::ok) {
    remove_if_is(out.temporary_path, old);
  } else if (!replaced && is_file(out.temporary_path, old)) {
    note_kept(out, "old file", out.temporary_path);
  }
  std::free(replacement);
  return status;
}

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &mode) != 0;
}

}  // namespace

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

void planes_free(void* block) {
  _aligned_free(block);
}

// The C runtime keeps no record of the processor: it is asked by hand.
bool cpu_vector_features_recorded(cpu_vector_features&) {
  return false;
}

output_status output_open(output_file& out, const char* path, bool to_standard_output,
                          const file_identity& input) {
  output_discard(out);
  out.kept[0] = '\0';
  out.path = path;
  out.standard_output = to_standard_output;
  sink_attach(out.sink, take_into_file, &out);
  if (to_standard_output) {
    const HANDLE standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (same_regular_file(identity_of(standard_output), input)) {
      return output_status::is_input;  // `>>INPUT`
    }
    return is_console(standard_output) ? output_status::terminal
                                       : open_stream(out, standard_output);
  }
  const output_status status = open_output(out, path, input);
  if (status != output_status::ok) {
    output_discard(out);
  }
  return status;
}

void output_expect_size(output_file&, std::uint64_t) {}

output_status output_commit(output_file& out) {
  const bool written = out.route != output_route::none && sink_flush(out.sink);
  output_status status = output_status::cannot_write;
  if (written) {
    switch (out.route) {
      case output_route::stream:
        status = out.standard_output || close_checked(out.file) ? output_status::ok
                                                                : output_status::cannot_write;
        break;
      case output_route::link_new:
        status = link_in(out);
        break;
      case output_route::replace:
        status = replace(out);
        break;
      case output_route::copy_in:
        status = copy_in(out, false);
        break;
      case output_route::make_new:
      case output_route::none:
        break;
    }
  }
  output_discard(out);
  return status;
}

// A temporary file or a created OUTPUT still marked for deletion goes with
// its handle.
void output_discard(output_file& out) {
  if (out.standard_output) {
    out.file = no_handle;
  }
  close_checked(out.file);
  close_checked(out.target);
  std::free(out.temporary_path);
  out.temporary_path = nullptr;
  std::free(out.target_path);
  out.target_path = nullptr;
  out.route = output_route::none;
}
