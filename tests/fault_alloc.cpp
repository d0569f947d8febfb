// Allocation faults for the end-to-end tests, loaded with LD_PRELOAD:
//
//   FAULT_ALLOCATION=K   the K-th allocation of more than 8 KiB (malloc,
//                        aligned_alloc, posix_memalign, memalign, an
//                        anonymous mmap; operator new comes through malloc)
//                        fails with ENOMEM
//   FAULT_FIRED=PATH     created when it has failed
//
// Smaller allocations, such as stdio's buffers, always succeed. It takes
// glibc's own allocator and so does not run beside a sanitizer's.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

constexpr std::size_t small = 8192;
long allocations = 0;

// True when this allocation is the one to fail.
bool fails(std::size_t size) {
  if (size <= small) {
    return false;
  }
  const char* chosen = getenv("FAULT_ALLOCATION");
  if (chosen == nullptr || ++allocations != atol(chosen)) {
    return false;
  }
  if (const char* fired = getenv("FAULT_FIRED")) {
    const int fd = open(fired, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      close(fd);
    }
  }
  errno = ENOMEM;
  return true;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  return fails(size) ? nullptr : __libc_malloc(size);
}

void* memalign(std::size_t alignment, std::size_t size) {
  return fails(size) ? nullptr : __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return memalign(alignment, size);
}

// The C library's own mappings (malloc's among them) do not come through
// here, only the program's.
void* mmap(void* at, std::size_t length, int protection, int flags, int fd, off_t offset) {
  if ((flags & MAP_ANONYMOUS) != 0 && fails(length)) {
    return MAP_FAILED;
  }
  return reinterpret_cast<void*>(syscall(SYS_mmap, at, length, protection, flags, fd, offset));
}

int posix_memalign(void** to, std::size_t alignment, std::size_t size) {
  void* p = memalign(alignment, size);
  if (p == nullptr) {
    return ENOMEM;
  }
  *to = p;
  return 0;
}

}  // extern "C"
