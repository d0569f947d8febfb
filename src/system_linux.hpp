// The Linux extras of the POSIX output layer. Each is found at configure
// time (cmake/system.cmake) and only improves on the POSIX core: where one
// is missing, its stub reports that, and the core does without it.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "cpu_features.hpp"

// An unnamed file in `directory` (O_TMPFILE), or -1. With `linkable`, only
// one that extra_link_unnamed can give a name.
int extra_unnamed_file(int directory, mode_t mode, bool linkable);
// Gives the unnamed file `fd` the name `name`, replacing nothing: 0, or -1
// with errno (EEXIST: the name is taken).
int extra_link_unnamed(int fd, int directory, const char* name);
// Renames without replacing (renameat2, or Apple's renameatx_np): 0, or -1
// with errno; ENOSYS where unavailable, EINVAL or ENOTSUP on a file system
// without the flag.
int extra_rename_noreplace(int directory, const char* from, const char* to);
// Copies `size` bytes of `from` from `at` over the same bytes of `to` in the
// kernel: 1 done, 0 failed, -1 unavailable here (nothing copied).
int extra_copy(int from, int to, off_t at, off_t size);
// Allocates room for `size` bytes in `fd` without changing its size, for a
// copy from `from`: 1 where the room then holds for the copy (a file system
// that overwrites in place), 0 where it cannot be had (on one that copies
// on write, a quota of the file system's own too small for the copy), -1
// where it may not hold or is not available, for the free space to tell.
int extra_reserve(int fd, off_t size, int from);
// Allocates room for `size` bytes in `fd` where the file system can, without
// changing its size; nothing changes where it cannot.
void extra_preallocate(int fd, off_t size);
// Starts the write-back of `size` bytes of `fd` from `at`, without waiting
// for it; nothing where unavailable.
void extra_start_write_back(int fd, off_t at, off_t size);
// Gives `to` the ACL, extended attributes, inode flags and project ID of
// `from`; false if any of them cannot be given.
bool extra_copy_attributes(int from, int to);
// The flags of `from` that must be on `to` before its first byte (btrfs's no
// copy-on-write): given where they can be; the commit checks them again.
void extra_give_early_flags(int from, int to);
// True where names in the directory cannot be removed (append-only,
// immutable), or that cannot be told.
bool extra_directory_append_only(int directory);
// The link count of `fd` asked of the file system itself, past any cache:
// false where unavailable.
bool extra_fresh_link_count(int fd, nlink_t& links);
// glibc's record of the processor's vector instruction sets; false where
// the C library has none.
bool extra_cpu_vector_features(cpu_vector_features& found);
// True when the owner or the group is the id the kernel shows for one that
// this user namespace does not map: a new file can only be given another.
bool extra_owner_unmapped(uid_t uid, gid_t gid);
// True where the file `fd` is also mounted over another name (a bind
// mount), whose view a rename would leave with the old file.
bool extra_mounted_elsewhere(int fd);
// Advice for a block of planes: huge pages, faulted in at once.
void extra_advise_planes(void* block, std::size_t bytes, std::size_t huge_page_bytes);
