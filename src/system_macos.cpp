#include "system_macos.hpp"

#include <cerrno>

#include "system_linux.hpp"  // extra_rename_noreplace, which Apple has its own of

#if RASTELTOBMP_HAVE_FCOPYFILE
#include <copyfile.h>
#endif
#if RASTELTOBMP_HAVE_ST_FLAGS
#include <sys/stat.h>
#include <unistd.h>
#endif
#if RASTELTOBMP_HAVE_RENAMEATX_NP
#include <stdio.h>
#endif

namespace {

#if RASTELTOBMP_HAVE_ST_FLAGS
// What a user's chflags says of how the file is shown and backed up. The
// flags that limit writing (append-only, immutable) make the open of the
// old file fail first.
constexpr auto kept_flags = UF_NODUMP | UF_HIDDEN;

bool copy_flags(int from, int to) {
  struct stat theirs {
  }, mine{};
  if (fstat(from, &theirs) != 0 || fstat(to, &mine) != 0) {
    return false;
  }
  const auto wanted = (mine.st_flags & ~kept_flags) | (theirs.st_flags & kept_flags);
  return wanted == mine.st_flags || fchflags(to, wanted) == 0;
}
#else
bool copy_flags(int, int) {
  return true;
}
#endif

}  // namespace

bool apple_copy_attributes([[maybe_unused]] int from, [[maybe_unused]] int to) {
#if RASTELTOBMP_HAVE_FCOPYFILE
  if (fcopyfile(from, to, nullptr, COPYFILE_ACL | COPYFILE_XATTR) != 0) {
    return false;
  }
#endif
  return copy_flags(from, to);
}

bool apple_directory_append_only([[maybe_unused]] int directory) {
#if RASTELTOBMP_HAVE_ST_FLAGS
  struct stat st {};
  return fstat(directory, &st) != 0 ||
         (st.st_flags & (UF_APPEND | SF_APPEND | UF_IMMUTABLE | SF_IMMUTABLE)) != 0;
#else
  return false;
#endif
}

#if RASTELTOBMP_HAVE_RENAMEATX_NP && !RASTELTOBMP_HAVE_RENAMEAT2
int extra_rename_noreplace(int directory, const char* from, const char* to) {
  return renameatx_np(directory, from, directory, to, RENAME_EXCL);
}
#endif
