#include "system_linux.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "decimal.hpp"

#if RASTELTOBMP_HAVE_XATTR
#include <sys/xattr.h>
#endif
#if RASTELTOBMP_HAVE_INODE_FLAGS
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#if RASTELTOBMP_HAVE_MADV_HUGEPAGE
#include <sys/mman.h>
#endif
#if RASTELTOBMP_HAVE_FSTATFS
#include <sys/vfs.h>
#endif
#if RASTELTOBMP_HAVE_BTRFS_QGROUPS
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/ioctl.h>
#endif
#if RASTELTOBMP_HAVE_CPU_FEATURE_ACTIVE
#include <sys/platform/x86.h>
#endif

namespace {

[[maybe_unused]] bool unsupported(int why) {
  return why == ENOTTY || why == ENOTSUP || why == EOPNOTSUPP || why == ENOSYS || why == EINVAL;
}

#if RASTELTOBMP_HAVE_XATTR
constexpr std::size_t xattr_bytes = 1 << 16;  // the kernel's limit for a list or a value

bool listed(const char* list, ssize_t length, const char* name) {
  for (const char* n = list; n < list + length; n += std::strlen(n) + 1) {
    if (std::strcmp(n, name) == 0) {
      return true;
    }
  }
  return false;
}

// File capabilities, which new contents never get from the old, as a write
// through `>` removes them.
constexpr const char* privileges = "security.capability";

// Every attribute that `from` lists but its capabilities is given to `to`
// (the access ACL is one), and `to` keeps none that `from` lacks (such as an
// ACL that a default ACL gave the new file). What cannot be set, or read,
// fails the copy.
bool copy_xattrs(int from, int to, char* theirs, char* mine, char* value, char* other) {
  const ssize_t their_length = flistxattr(from, theirs, xattr_bytes);
  if (their_length < 0) {
    return errno == ENOTSUP;
  }
  const ssize_t my_length = flistxattr(to, mine, xattr_bytes);
  if (my_length < 0) {
    return their_length == 0;
  }
  for (const char* name = theirs; name < theirs + their_length; name += std::strlen(name) + 1) {
    if (std::strcmp(name, privileges) == 0) {
      continue;
    }
    const ssize_t n = fgetxattr(from, name, value, xattr_bytes);
    if (n < 0) {
      return false;
    }
    const ssize_t m = fgetxattr(to, name, other, xattr_bytes);
    const bool same = m == n && std::memcmp(value, other, static_cast<std::size_t>(n)) == 0;
    if (!same && fsetxattr(to, name, value, static_cast<std::size_t>(n), 0) != 0) {
      return false;
    }
  }
  for (const char* name = mine; name < mine + my_length; name += std::strlen(name) + 1) {
    if (!listed(theirs, their_length, name) && fremovexattr(to, name) != 0) {
      return false;
    }
  }
  return true;
}

bool copy_xattrs(int from, int to) {
  // Most files have none: asked for the lists' lengths first, the kernel
  // needs no buffers for them, nor this process.
  if (flistxattr(from, nullptr, 0) == 0 && flistxattr(to, nullptr, 0) == 0) {
    return true;
  }
  char* buffers = static_cast<char*>(std::malloc(4 * xattr_bytes));
  const bool copied =
      buffers != nullptr && copy_xattrs(from, to, buffers, buffers + xattr_bytes,
                                        buffers + 2 * xattr_bytes, buffers + 3 * xattr_bytes);
  std::free(buffers);
  return copied;
}
#else
bool copy_xattrs(int, int) {
  return true;
}
#endif

#if RASTELTOBMP_HAVE_INODE_FLAGS
// The flags that chattr sets (nodump, noatime, btrfs's no copy-on-write and
// no compression...); those the file system sets itself, such as extents,
// are left to it.
constexpr int chattr_flags = FS_FL_USER_MODIFIABLE | FS_NOCOW_FL | FS_NOCOMP_FL;

// The chattr flags of `from` on `to`, checked: false where `to` cannot have
// them.
bool copy_flags(int from, int to) {
  int theirs = 0;
  int mine = 0;
  if (ioctl(from, FS_IOC_GETFLAGS, &theirs) != 0) {
    return unsupported(errno);
  }
  if (ioctl(to, FS_IOC_GETFLAGS, &mine) != 0) {
    return false;
  }
  const int wanted = (mine & ~chattr_flags) | (theirs & chattr_flags);
  return (mine & chattr_flags) == (theirs & chattr_flags) ||
         (ioctl(to, FS_IOC_SETFLAGS, &wanted) == 0 && ioctl(to, FS_IOC_GETFLAGS, &mine) == 0 &&
          (mine & chattr_flags) == (theirs & chattr_flags));
}

// The project ID (XFS, ext4 quotas) and the project-inherit flag.
bool copy_project(int from, int to) {
  struct fsxattr theirs {
  }, mine{};
  if (ioctl(from, FS_IOC_FSGETXATTR, &theirs) != 0) {
    return unsupported(errno);
  }
  if (ioctl(to, FS_IOC_FSGETXATTR, &mine) != 0) {
    return false;
  }
  if (mine.fsx_projid == theirs.fsx_projid) {
    return true;
  }
  mine.fsx_projid = theirs.fsx_projid;
  return ioctl(to, FS_IOC_FSSETXATTR, &mine) == 0 && ioctl(to, FS_IOC_FSGETXATTR, &mine) == 0 &&
         mine.fsx_projid == theirs.fsx_projid;
}
#else
bool copy_flags(int, int) {
  return true;
}
bool copy_project(int, int) {
  return true;
}
#endif

#if RASTELTOBMP_HAVE_FALLOCATE && RASTELTOBMP_HAVE_FSTATFS
// File systems that write an overwritten block where it was, so that blocks
// allocated for the file stay enough: ext2/3/4, XFS, tmpfs. One that copies
// on write (btrfs, say) needs new blocks for every block overwritten, which
// fallocate does not set aside.
bool overwrites_in_place(int fd) {
  struct statfs fs {};
  if (fstatfs(fd, &fs) != 0) {
    return false;
  }
  const auto type = static_cast<unsigned long>(fs.f_type);
  return type == 0xEF53 || type == 0x58465342 || type == 0x01021994;
}
#elif RASTELTOBMP_HAVE_FALLOCATE
bool overwrites_in_place(int) {
  return false;
}
#endif

#if RASTELTOBMP_HAVE_BTRFS_QGROUPS && RASTELTOBMP_HAVE_FSTATFS
constexpr unsigned long btrfs_magic = 0x9123683E;

// A number that sysfs shows in the directory of a qgroup, or false.
bool qgroup_number(int qgroup, const char* name, std::uint64_t& value) {
  char text[32];
  const int fd = openat(qgroup, name, O_RDONLY | O_CLOEXEC);
  const ssize_t got = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
  if (fd >= 0) {
    close(fd);
  }
  char* end = text;
  if (got > 0) {
    text[got] = '\0';
    value = std::strtoull(text, &end, 10);
  }
  return got > 0 && end != text;
}

std::uint64_t room_under(std::uint64_t limit, std::uint64_t used) {
  return limit > used ? limit - used : 0;
}

// `room` lowered to what the limits of the qgroup `id` let be added, as the
// kernel counts it: its referenced or exclusive bytes, and what is reserved
// for writes on their way, against each limit set. False where its numbers
// cannot be read.
bool qgroup_room(int qgroups, std::uint64_t id, std::uint64_t& room) {
  char name[48];
  std::snprintf(
      name, sizeof name, "%u_%llu", unsigned{btrfs_qgroup_level(id)},
      static_cast<unsigned long long>(id & ((std::uint64_t{1} << BTRFS_QGROUP_LEVEL_SHIFT) - 1)));
  const int qgroup = openat(qgroups, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::uint64_t flags = 0, referenced = 0, exclusive = 0, max_referenced = 0, max_exclusive = 0;
  std::uint64_t data = 0, meta = 0, meta_prealloc = 0;
  const bool readable = qgroup >= 0 && qgroup_number(qgroup, "limit_flags", flags) &&
                        qgroup_number(qgroup, "referenced", referenced) &&
                        qgroup_number(qgroup, "exclusive", exclusive) &&
                        qgroup_number(qgroup, "max_referenced", max_referenced) &&
                        qgroup_number(qgroup, "max_exclusive", max_exclusive) &&
                        qgroup_number(qgroup, "rsv_data", data) &&
                        qgroup_number(qgroup, "rsv_meta_pertrans", meta) &&
                        qgroup_number(qgroup, "rsv_meta_prealloc", meta_prealloc);
  if (qgroup >= 0) {
    close(qgroup);
  }
  if (!readable) {
    return false;
  }
  const std::uint64_t reserved = data + meta + meta_prealloc;
  if ((flags & BTRFS_QGROUP_LIMIT_MAX_RFER) != 0) {
    room = std::min(room, room_under(max_referenced, referenced + reserved));
  }
  if ((flags & BTRFS_QGROUP_LIMIT_MAX_EXCL) != 0) {
    room = std::min(room, room_under(max_exclusive, exclusive + reserved));
  }
  return true;
}

// The qgroups that `id` is a member of, where this user may search the
// quota tree (root): up to `most` of them into `parents`; how many.
int qgroup_parents(int fd, std::uint64_t id, std::uint64_t* parents, int most) {
  btrfs_ioctl_search_args search{};
  search.key.tree_id = BTRFS_QUOTA_TREE_OBJECTID;
  search.key.min_objectid = search.key.max_objectid = id;
  search.key.min_type = search.key.max_type = BTRFS_QGROUP_RELATION_KEY;
  search.key.max_offset = ~std::uint64_t{0};
  search.key.max_transid = ~std::uint64_t{0};
  search.key.nr_items = 4096;
  if (ioctl(fd, BTRFS_IOC_TREE_SEARCH, &search) != 0) {
    return 0;
  }
  int found = 0;
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < search.key.nr_items && found < most &&
                            at + sizeof(btrfs_ioctl_search_header) <= sizeof search.buf;
       ++i) {
    btrfs_ioctl_search_header item{};
    std::memcpy(&item, search.buf + at, sizeof item);
    at += sizeof item + item.len;
    // A relation is kept both ways: the member's names the group above it.
    if (item.type == BTRFS_QGROUP_RELATION_KEY && item.objectid == id &&
        btrfs_qgroup_level(item.offset) > btrfs_qgroup_level(id)) {
      parents[found++] = item.offset;
    }
  }
  return found;
}

// What btrfs's quotas let be added to the subvolume of `fd`: its own
// qgroup's limits, and, where this user may look them up, those of the
// qgroups it is a member of. False where no quota is on, or it cannot be
// read.
bool quota_room(int fd, std::uint64_t& room) {
  struct statfs fs {};
  btrfs_ioctl_fs_info_args info{};
  btrfs_ioctl_ino_lookup_args subvolume{};
  subvolume.objectid = BTRFS_FIRST_FREE_OBJECTID;  // asks only which subvolume
  if (fstatfs(fd, &fs) != 0 || static_cast<unsigned long>(fs.f_type) != btrfs_magic ||
      ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0 ||
      ioctl(fd, BTRFS_IOC_INO_LOOKUP, &subvolume) != 0) {
    return false;
  }
  const unsigned char* u = info.fsid;
  char path[96];
  std::snprintf(
      path, sizeof path,
      "/sys/fs/btrfs/%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x/"
      "qgroups",
      u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
      u[15]);
  const int qgroups = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  room = ~std::uint64_t{0};
  constexpr int most = 16;
  std::uint64_t seen[most] = {subvolume.treeid};
  int count = 1;
  const bool on = qgroups >= 0 && qgroup_room(qgroups, seen[0], room);
  for (int i = 0; on && i < count; ++i) {
    std::uint64_t parents[most];
    const int n = qgroup_parents(fd, seen[i], parents, most);
    for (int j = 0; j < n && count < most; ++j) {
      if (std::find(seen, seen + count, parents[j]) == seen + count) {
        seen[count++] = parents[j];
        qgroup_room(qgroups, parents[j], room);
      }
    }
  }
  if (qgroups >= 0) {
    close(qgroups);
  }
  return on;
}

// A quota of the file system's own, such as btrfs's qgroups, which neither
// the free space nor fallocate tells: where one is on, its room must hold
// the new blocks of a copy that copies on write, the tree blocks that map
// them (which it counts too, up to 64 KiB a node) and room to empty the
// file again after a failed write, which needs some of its own. The quota
// counts the pending writes of `from` twice where it was given room
// beforehand, until they are done: where it is on the same file system and
// the room falls short, they are finished and the room read again.
bool quota_holds(int fd, off_t size, int from) {
  const auto bytes = static_cast<std::uint64_t>(size);
  const std::uint64_t needed = bytes + bytes / 256 + (std::uint64_t{1} << 20);
  std::uint64_t room = 0;
  if (!quota_room(fd, room) || room >= needed) {
    return true;
  }
  struct stat mine {
  }, theirs{};
  return fstat(fd, &mine) == 0 && fstat(from, &theirs) == 0 && mine.st_dev == theirs.st_dev &&
         fdatasync(from) == 0 && quota_room(fd, room) && room >= needed;
}
#else
bool quota_holds(int, off_t, int) {
  return true;
}
#endif

#if RASTELTOBMP_HAVE_O_TMPFILE
// "/proc/self/fd/N", written out by hand: a small conversion takes the
// unnamed file's route, and printf's machinery would be the largest part of
// the C library it touches.
struct proc_fd_path {
  char path[32] = "/proc/self/fd/";
  explicit proc_fd_path(int fd) {
    *append_decimal(path + sizeof "/proc/self/fd/" - 1, static_cast<unsigned>(fd)) = '\0';
  }
};
#endif

}  // namespace

int extra_unnamed_file([[maybe_unused]] int directory, [[maybe_unused]] mode_t mode,
                       [[maybe_unused]] bool linkable) {
#if RASTELTOBMP_HAVE_O_TMPFILE
  const int fd = openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd < 0 || !linkable) {
    return fd;
  }
  // Naming it needs AT_EMPTY_PATH granted (the capability it asks for, or on
  // newer kernels the file opened with this process's own credentials), or
  // else /proc. Linking it as "." asks the first and names nothing: the file
  // is looked up first, then "." is refused as a name that exists (EEXIST);
  // ENOENT where the lookup was not allowed. A new process's first walk of
  // /proc/self costs it about 30 microseconds, more than a small
  // conversion's writing.
  if (linkat(fd, "", directory, ".", AT_EMPTY_PATH) != 0 && errno == EEXIST) {
    return fd;
  }
  const proc_fd_path self(fd);
  if (access(self.path, F_OK) == 0) {
    return fd;
  }
  close(fd);
#endif
  errno = EOPNOTSUPP;
  return -1;
}

int extra_link_unnamed([[maybe_unused]] int fd, [[maybe_unused]] int directory,
                       [[maybe_unused]] const char* name) {
#if RASTELTOBMP_HAVE_O_TMPFILE
  if (linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0) {
    return 0;
  }
  if (errno == EEXIST) {
    return -1;
  }
  const proc_fd_path self(fd);
  return linkat(AT_FDCWD, self.path, directory, name, AT_SYMLINK_FOLLOW);
#else
  errno = EOPNOTSUPP;
  return -1;
#endif
}

// Apple's is in system_macos.cpp.
#if RASTELTOBMP_HAVE_RENAMEAT2
int extra_rename_noreplace(int directory, const char* from, const char* to) {
  return renameat2(directory, from, directory, to, RENAME_NOREPLACE);
}
#elif !RASTELTOBMP_HAVE_RENAMEATX_NP
int extra_rename_noreplace(int, const char*, const char*) {
  errno = ENOSYS;
  return -1;
}
#endif

int extra_copy([[maybe_unused]] int from, [[maybe_unused]] int to, [[maybe_unused]] off_t at,
               [[maybe_unused]] off_t size) {
#if RASTELTOBMP_HAVE_COPY_FILE_RANGE
  off_t in = at;
  off_t out = at;
  while (in < at + size) {
    const ssize_t n =
        copy_file_range(from, &in, to, &out, static_cast<std::size_t>(at + size - in), 0);
    if (n > 0 || (n < 0 && errno == EINTR)) {
      continue;
    }
    // Refused before a byte is written (EPERM from a seccomp filter):
    // reads and writes do it.
    if (in == at && n < 0 && (unsupported(errno) || errno == EXDEV || errno == EPERM)) {
      return -1;
    }
    return 0;
  }
  return 1;
#else
  return -1;
#endif
}

int extra_reserve(int fd, off_t size, int from) {
#if RASTELTOBMP_HAVE_FALLOCATE
  const bool in_place = overwrites_in_place(fd);
  if (!in_place && !quota_holds(fd, size, from)) {
    return 0;
  }
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
    return unsupported(errno) ? -1 : 0;
  }
  return in_place ? 1 : -1;
#else
  return quota_holds(fd, size, from) ? -1 : 0;
#endif
}

void extra_preallocate([[maybe_unused]] int fd, [[maybe_unused]] off_t size) {
#if RASTELTOBMP_HAVE_FALLOCATE
  // Keeping the size, a crash leaves the file as long as what was written:
  // never full-size zeros, as allocating with the size (or
  // posix_fallocate, which writes zeros where the file system cannot
  // allocate) would.
  [[maybe_unused]] const int allocated = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size);
#endif
}

void extra_start_write_back([[maybe_unused]] int fd, [[maybe_unused]] off_t at,
                            [[maybe_unused]] off_t size) {
#if RASTELTOBMP_HAVE_SYNC_FILE_RANGE
  sync_file_range(fd, at, size, SYNC_FILE_RANGE_WRITE);
#endif
}

void extra_give_early_flags([[maybe_unused]] int from, [[maybe_unused]] int to) {
#if RASTELTOBMP_HAVE_INODE_FLAGS
  copy_flags(from, to);
#endif
}

bool extra_copy_attributes(int from, int to) {
  return copy_xattrs(from, to) && copy_flags(from, to) && copy_project(from, to);
}

#if RASTELTOBMP_HAVE_USER_NAMESPACES
// Up to `n` - 1 bytes of /proc/`path`, or "".
const char* read_proc(const char* path, char* text, std::size_t n) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  const ssize_t got = fd >= 0 ? read(fd, text, n - 1) : -1;
  if (fd >= 0) {
    close(fd);
  }
  text[got > 0 ? got : 0] = '\0';
  return text;
}

long kernel_number(const char* path) {
  char text[24];
  return std::strtol(read_proc(path, text, sizeof text), nullptr, 10);
}

// The first namespace maps every id to itself, so that there the overflow
// id is nobody's own.
bool in_a_user_namespace() {
  char map[64];
  unsigned long inner = 0, outer = 0, count = 0;
  return std::sscanf(read_proc("/proc/self/uid_map", map, sizeof map), "%lu %lu %lu", &inner,
                     &outer, &count) == 3 &&
         !(inner == 0 && outer == 0 && count == 4294967295ul);
}
#endif

#if RASTELTOBMP_HAVE_MOUNT_NAMESPACES
// Reads the mount table a block at a time and hands `is_the_file` the mount
// point of each mount whose root is not "/": true as soon as `is_the_file`
// does. Of a line, only whether the root (the fourth field) is "/" and the
// mount point (the fifth) are kept, the point's octal escapes (\040 for a
// space, always three digits) undone as it is read, so that a line of any
// length (an overlay's long options) is read whole, in a few pages of stack.
template <typename IsTheFile>
bool any_bound_mount(int table, IsTheFile&& is_the_file) {
  char block[4096];
  char point[PATH_MAX];
  int field = 0;  // of the line, from 0
  std::size_t root_length = 0;
  bool root_is_slash = false;  // so far
  std::size_t point_length = 0;
  int escape_digits = 0;  // still to come
  unsigned escaped = 0;
  const auto keep = [&](unsigned c) {
    if (point_length < sizeof point) {
      point[point_length++] = static_cast<char>(c);
    }
  };
  for (;;) {
    const ssize_t got = read(table, block, sizeof block);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    for (const char c : std::string_view(block, static_cast<std::size_t>(got))) {
      if (c == '\n') {
        if (field > 4 && !root_is_slash && point_length < sizeof point) {
          point[point_length] = '\0';
          if (is_the_file(point)) {
            return true;
          }
        }
        field = 0;
        root_is_slash = false;
        root_length = point_length = 0;
        escape_digits = 0;
      } else if (c == ' ') {
        ++field;
      } else if (field == 3) {
        root_is_slash = root_length++ == 0 && c == '/';
      } else if (field == 4 && escape_digits > 0) {
        escaped = escaped * 8 + static_cast<unsigned>(c - '0');
        if (--escape_digits == 0) {
          keep(escaped & 0xFF);
        }
      } else if (field == 4 && c == '\\') {
        escape_digits = 3;
        escaped = 0;
      } else if (field == 4) {
        keep(static_cast<unsigned char>(c));
      }
    }
  }
}
#endif

// A file bind-mounted shows in mountinfo as a mount of its own file system
// whose root is not "/"; its mount point, looked at, is that file.
bool extra_mounted_elsewhere([[maybe_unused]] int fd) {
#if RASTELTOBMP_HAVE_MOUNT_NAMESPACES
  struct stat file {};
  const int table = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (table < 0 || fstat(fd, &file) != 0) {
    if (table >= 0) {
      close(table);
    }
    return false;  // no /proc to tell
  }
  // Not filtered by the mount's device number: btrfs gives each subvolume's
  // files a device of their own, which mountinfo does not show.
  const bool found = any_bound_mount(table, [&](const char* point) {
    struct stat mounted {};
    return fstatat(AT_FDCWD, point, &mounted, AT_NO_AUTOMOUNT) == 0 &&
           mounted.st_dev == file.st_dev && mounted.st_ino == file.st_ino;
  });
  close(table);
  return found;
#else
  return false;
#endif
}

bool extra_cpu_vector_features([[maybe_unused]] cpu_vector_features& found) {
#if RASTELTOBMP_HAVE_CPU_FEATURE_ACTIVE
  found.ssse3 = CPU_FEATURE_ACTIVE(SSSE3);
  found.avx2 = CPU_FEATURE_ACTIVE(AVX2);
  found.avx512bw = CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW);
  found.avx512vbmi = found.avx512bw && CPU_FEATURE_ACTIVE(AVX512_VBMI);
  return true;
#else
  return false;
#endif
}

bool extra_owner_unmapped([[maybe_unused]] uid_t uid, [[maybe_unused]] gid_t gid) {
#if RASTELTOBMP_HAVE_USER_NAMESPACES
  return (static_cast<long>(uid) == kernel_number("/proc/sys/kernel/overflowuid") ||
          static_cast<long>(gid) == kernel_number("/proc/sys/kernel/overflowgid")) &&
         in_a_user_namespace();
#else
  return false;
#endif
}

bool extra_directory_append_only([[maybe_unused]] int directory) {
#if RASTELTOBMP_HAVE_STATX
  // Read through the descriptor itself, which needs no read permission.
  constexpr auto locked = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
  struct statx sx {};
  if (statx(directory, "", AT_EMPTY_PATH, 0, &sx) == 0 &&
      (sx.stx_attributes_mask & locked) == locked) {
    return (sx.stx_attributes & locked) != 0;
  }
#endif
#if RASTELTOBMP_HAVE_INODE_FLAGS
  const int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return true;
  }
  int flags = 0;
  const bool read = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  const int why = errno;
  close(fd);
  if (!read) {
    return !unsupported(why);
  }
  return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
#else
  return false;
#endif
}

bool extra_fresh_link_count([[maybe_unused]] int fd, [[maybe_unused]] nlink_t& links) {
#if RASTELTOBMP_HAVE_STATX
  struct statx sx {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_NLINK, &sx) == 0 &&
      (sx.stx_mask & STATX_NLINK) != 0) {
    links = sx.stx_nlink;
    return true;
  }
#endif
  return false;
}

void extra_advise_planes([[maybe_unused]] void* block, [[maybe_unused]] std::size_t bytes,
                         [[maybe_unused]] std::size_t huge_page_bytes) {
#if RASTELTOBMP_HAVE_MADV_HUGEPAGE
  // Transparent huge pages cut the page faults taken while the planes are
  // filled: an 8192 x 8192 conversion took half the time with them. Past
  // the first huge page, a last huge page that the planes fill less
  // than half of is left to small pages, faulted in at once: on a huge page
  // it would hold over 1 MiB that no pixel uses.
  const std::size_t rounded = (bytes + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
  const std::size_t whole = bytes / huge_page_bytes * huge_page_bytes;
  const std::size_t tail = bytes - whole;
  if (whole == 0 || tail >= huge_page_bytes / 2) {
    madvise(block, rounded, MADV_HUGEPAGE);
    return;
  }
  madvise(block, whole, MADV_HUGEPAGE);
#if defined(MADV_POPULATE_WRITE)
  madvise(static_cast<char*>(block) + whole, tail, MADV_POPULATE_WRITE);
#endif
#endif
}
