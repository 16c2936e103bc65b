// Loaded into the compiler and linker of our own build (LD_PRELOAD, cmake/pavix.cmake), never into
// pavix: asks the kernel to back each large anonymous mapping with huge pages. g++ takes its
// garbage-collected heap from the kernel with mmap in blocks of a few MB and touches every page of
// it, so a unit faults in a few hundred thousand 4 KB pages; with huge pages it faults in a few
// thousand 2 MB ones, and the compiler spends far less time on page faults and TLB misses. The
// compiler's output does not change. The kernel may refuse the advice (or have huge pages turned
// off), which leaves the mapping as it was.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/types.h>

typedef void *(*mmap_function)(void *, size_t, int, int, int, off_t);

// Smaller mappings cannot hold a whole huge page.
enum { HUGE_PAGE_SIZE = 2 << 20 };

void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
  static mmap_function next_mmap;
  if (next_mmap == NULL) {
    next_mmap = (mmap_function)dlsym(RTLD_NEXT, "mmap");
    if (next_mmap == NULL) {
      errno = ENOSYS;
      return MAP_FAILED;
    }
  }
  void *mapping = next_mmap(address, length, protection, flags, fd, offset);
  if (mapping != MAP_FAILED && (flags & MAP_ANONYMOUS) && (flags & MAP_PRIVATE) &&
      length >= HUGE_PAGE_SIZE) {
    int saved = errno;
    madvise(mapping, length, MADV_HUGEPAGE);
    errno = saved;
  }
  return mapping;
}
