# The system layer: the POSIX core, with each Linux or Apple extra that the
# platform has, found here rather than by testing for the system in the code.
# RASTELTOBMP_POSIX_ONLY builds the product with POSIX.1-2008's names alone
# and no extras, as on a system that has none of them.
option(RASTELTOBMP_POSIX_ONLY "Build on POSIX.1-2008 alone, with no Linux extras" OFF)

set(system_extras)
set(system_capabilities)
if(WIN32)
  set(system_sources src/system_windows.cpp)
else()
  set(system_sources src/system_posix.cpp src/system_linux.cpp src/system_macos.cpp)
endif()

# Adds RASTELTOBMP_HAVE_NAME=1 to the list `kind` when `body`, the body of a
# main() after the headers, compiles and links. Each call is made with the
# arguments the code gives it: a call of the same name that takes others
# (macOS's fgetxattr, say) is not taken for it.
function(check_system_call kind name headers body)
  set(source "")
  foreach(header ${headers})
    string(APPEND source "#include <${header}>\n")
  endforeach()
  string(APPEND source "int main() {\n${body}\n}\n")
  check_cxx_source_compiles("${source}" RASTELTOBMP_HAVE_${name})
  if(RASTELTOBMP_HAVE_${name})
    set(${kind} ${${kind}} RASTELTOBMP_HAVE_${name}=1 PARENT_SCOPE)
  endif()
endfunction()

include(CheckCXXSourceCompiles)
include(CMakePushCheckState)
if(NOT WIN32)
  # The POSIX core's own: how a file is synced, when it last changed and
  # whether memory is mapped without a file, with the names it is built with.
  cmake_push_check_state(RESET)
  if(RASTELTOBMP_POSIX_ONLY)
    set(CMAKE_REQUIRED_FLAGS -U_GNU_SOURCE)
    set(CMAKE_REQUIRED_DEFINITIONS -D_POSIX_C_SOURCE=200809L)
  endif()
  set(CMAKE_REQUIRED_QUIET ON)
  check_system_call(system_capabilities FULLFSYNC fcntl.h "return fcntl(0, F_FULLFSYNC);")
  check_system_call(system_capabilities FDATASYNC unistd.h "return fdatasync(0);")
  check_system_call(system_capabilities ST_CTIM sys/stat.h [[
    struct stat st {};
    return static_cast<int>(st.st_ctim.tv_sec + st.st_ctim.tv_nsec);]])
  check_system_call(system_capabilities MAP_ANONYMOUS sys/mman.h [[
    return mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) ==
           MAP_FAILED;]])
  cmake_pop_check_state()
  message(STATUS "System capabilities: ${system_capabilities}")
endif()

if(NOT RASTELTOBMP_POSIX_ONLY AND NOT WIN32)
  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
  set(CMAKE_REQUIRED_QUIET ON)
  # Linux's
  check_system_call(system_extras O_TMPFILE "fcntl.h;unistd.h" [[
    return openat(0, ".", O_TMPFILE | O_RDWR, 0600) + linkat(0, "", 0, "x", AT_EMPTY_PATH);]])
  check_system_call(system_extras RENAMEAT2 stdio.h [[
    return renameat2(0, "a", 0, "b", RENAME_NOREPLACE);]])
  check_system_call(system_extras COPY_FILE_RANGE unistd.h [[
    off_t in = 0, out = 0;
    return static_cast<int>(copy_file_range(0, &in, 1, &out, 1, 0));]])
  check_system_call(system_extras FALLOCATE fcntl.h [[
    return fallocate(0, FALLOC_FL_KEEP_SIZE, 0, off_t{1});]])
  check_system_call(system_extras SYNC_FILE_RANGE fcntl.h [[
    return sync_file_range(0, off_t{0}, off_t{1}, SYNC_FILE_RANGE_WRITE);]])
  check_system_call(system_extras FSTATFS sys/vfs.h [[
    struct statfs fs {};
    return fstatfs(0, &fs) + static_cast<int>(fs.f_type);]])
  check_system_call(system_extras BTRFS_QGROUPS "sys/ioctl.h;linux/btrfs.h;linux/btrfs_tree.h" [[
    struct btrfs_ioctl_fs_info_args fs {};
    struct btrfs_ioctl_ino_lookup_args ino {};
    struct btrfs_ioctl_search_args search {};
    ino.objectid = BTRFS_FIRST_FREE_OBJECTID;
    search.key.tree_id = BTRFS_QUOTA_TREE_OBJECTID;
    search.key.min_type = BTRFS_QGROUP_RELATION_KEY;
    return ioctl(0, BTRFS_IOC_FS_INFO, &fs) + ioctl(0, BTRFS_IOC_INO_LOOKUP, &ino) +
           ioctl(0, BTRFS_IOC_TREE_SEARCH, &search) + fs.fsid[0] + static_cast<int>(ino.treeid) +
           static_cast<int>(BTRFS_QGROUP_LIMIT_MAX_RFER | BTRFS_QGROUP_LIMIT_MAX_EXCL) +
           static_cast<int>(sizeof(btrfs_ioctl_search_header)) + btrfs_qgroup_level(ino.treeid);]])
  check_system_call(system_extras STATX "fcntl.h;sys/stat.h" [[
    struct statx sx {};
    return statx(0, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_NLINK, &sx) +
           static_cast<int>(sx.stx_nlink + sx.stx_mask + (sx.stx_attributes_mask &
                            sx.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)));]])
  check_system_call(system_extras XATTR sys/xattr.h [[
    char list[16], value[16];
    return static_cast<int>(flistxattr(0, list, sizeof list) +
                            fgetxattr(0, "user.a", value, sizeof value)) +
           fsetxattr(0, "user.a", value, 1, 0) + fremovexattr(0, "user.a");]])
  check_system_call(system_extras INODE_FLAGS "sys/ioctl.h;linux/fs.h" [[
    int flags = FS_FL_USER_MODIFIABLE;
    struct fsxattr fsx {};
    return ioctl(0, FS_IOC_GETFLAGS, &flags) + ioctl(0, FS_IOC_FSGETXATTR, &fsx) +
           static_cast<int>(fsx.fsx_projid);]])
  check_system_call(system_extras MADV_HUGEPAGE sys/mman.h [[
    return madvise(nullptr, 0, MADV_HUGEPAGE);]])
  check_system_call(system_extras USER_NAMESPACES sched.h "return CLONE_NEWUSER;")
  check_system_call(system_extras MOUNT_NAMESPACES "sched.h;fcntl.h;sys/stat.h" [[
    struct stat st {};
    return CLONE_NEWNS + fstatat(AT_FDCWD, "/", &st, AT_NO_AUTOMOUNT);]])
  check_system_call(system_extras CPU_FEATURE_ACTIVE sys/platform/x86.h [[
    return CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512BW) &&
           CPU_FEATURE_ACTIVE(AVX512_VBMI) && CPU_FEATURE_ACTIVE(AVX2) &&
           CPU_FEATURE_ACTIVE(SSSE3);]])
  # Apple's
  check_system_call(system_extras FCOPYFILE copyfile.h [[
    return fcopyfile(0, 1, nullptr, COPYFILE_ACL | COPYFILE_XATTR);]])
  check_system_call(system_extras ST_FLAGS "sys/stat.h;unistd.h" [[
    struct stat st {};
    return fstat(0, &st) + fchflags(1, st.st_flags & (UF_NODUMP | UF_HIDDEN)) +
           static_cast<int>(st.st_flags & (UF_APPEND | SF_APPEND | UF_IMMUTABLE | SF_IMMUTABLE));]])
  check_system_call(system_extras RENAMEATX_NP stdio.h [[
    return renameatx_np(0, "a", 0, "b", RENAME_EXCL);]])
  cmake_pop_check_state()
  message(STATUS "System extras: ${system_extras}")
endif()
set_source_files_properties(src/system_posix.cpp PROPERTIES COMPILE_DEFINITIONS
                                                            "${system_capabilities}")
set_source_files_properties(src/system_linux.cpp src/system_macos.cpp
                            PROPERTIES COMPILE_DEFINITIONS "${system_extras}")
# Read by a build that tests this one's program from outside.
set(RASTELTOBMP_SYSTEM_EXTRAS "${system_extras}" CACHE INTERNAL "The system extras found")

# For the program's own targets, not the tests, which use Linux freely.
function(use_posix_names_only target)
  if(RASTELTOBMP_POSIX_ONLY)
    target_compile_options(${target} PRIVATE -U_GNU_SOURCE)
    target_compile_definitions(${target} PRIVATE _POSIX_C_SOURCE=200809L)
  endif()
endfunction()
