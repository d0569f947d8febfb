# The system layer: the POSIX core, with each Linux extra that the platform
# has, found here rather than by testing for Linux in the code.
# RASTELTOBMP_POSIX_ONLY builds the product with POSIX.1-2008's names alone
# and no extras, as on a system that has none of them.
option(RASTELTOBMP_POSIX_ONLY "Build on POSIX.1-2008 alone, with no Linux extras" OFF)

set(system_extras)
if(WIN32)
  set(system_sources src/system_windows.cpp)
else()
  set(system_sources src/system_posix.cpp src/system_linux.cpp)
endif()

# Adds RASTELTOBMP_HAVE_NAME=1 to system_extras when every symbol is declared
# by the headers.
function(check_system_extra name headers)
  foreach(symbol ${ARGN})
    check_symbol_exists(${symbol} "${headers}" RASTELTOBMP_HAVE_${name}_${symbol})
    if(NOT RASTELTOBMP_HAVE_${name}_${symbol})
      return()
    endif()
  endforeach()
  set(system_extras ${system_extras} RASTELTOBMP_HAVE_${name}=1 PARENT_SCOPE)
endfunction()

if(NOT RASTELTOBMP_POSIX_ONLY AND NOT WIN32)
  include(CheckSymbolExists)
  include(CMakePushCheckState)
  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
  check_system_extra(O_TMPFILE fcntl.h O_TMPFILE AT_EMPTY_PATH)
  check_system_extra(RENAMEAT2 stdio.h renameat2 RENAME_NOREPLACE)
  check_system_extra(COPY_FILE_RANGE unistd.h copy_file_range)
  check_system_extra(FALLOCATE fcntl.h fallocate FALLOC_FL_KEEP_SIZE)
  check_system_extra(SYNC_FILE_RANGE fcntl.h sync_file_range SYNC_FILE_RANGE_WRITE)
  check_system_extra(FSTATFS sys/vfs.h fstatfs)
  check_system_extra(STATX "fcntl.h;sys/stat.h" statx AT_STATX_FORCE_SYNC STATX_NLINK
                     STATX_ATTR_APPEND STATX_ATTR_IMMUTABLE)
  check_system_extra(XATTR sys/xattr.h fgetxattr flistxattr fsetxattr fremovexattr)
  check_system_extra(INODE_FLAGS "sys/ioctl.h;linux/fs.h" FS_IOC_GETFLAGS FS_IOC_FSGETXATTR
                     FS_FL_USER_MODIFIABLE)
  check_system_extra(MADV_HUGEPAGE sys/mman.h madvise MADV_HUGEPAGE)
  check_system_extra(USER_NAMESPACES sched.h CLONE_NEWUSER)
  cmake_pop_check_state()
  message(STATUS "System extras: ${system_extras}")
endif()
set_source_files_properties(src/system_linux.cpp PROPERTIES COMPILE_DEFINITIONS
                                                            "${system_extras}")

# For the program's own targets, not the tests, which use Linux freely.
function(use_posix_names_only target)
  if(RASTELTOBMP_POSIX_ONLY)
    target_compile_options(${target} PRIVATE -U_GNU_SOURCE)
    target_compile_definitions(${target} PRIVATE _POSIX_C_SOURCE=200809L)
  endif()
endfunction()
