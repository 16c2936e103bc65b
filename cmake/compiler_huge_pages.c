// Loaded into the compiler and linker of our own build (LD_PRELOAD, cmake/pavix.cmake), never into
// pavix: asks the kernel to back each large anonymous mapping with huge pages. g++ takes its
// garbage-collected heap from the kernel with mmap in blocks of a few MB and touches every page of
// it, so a unit faults in a few hundred thousand 4 KB pages; with huge pages it faults in a few
// thousand 2 MB ones, and the compiler spends far less time on page faults and TLB misses. The
// same goes for a precompiled header, which g++ would otherwise map from its file 4 KB at a time.
// The compiler's output does not change. The kernel may refuse the advice (or have huge pages
// turned off), which leaves the mapping as it was.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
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
  // A precompiled header is mapped from its file (open for reading only), privately and
  // writable, at the address it was made for (over a hundred MB), and each of its 4 KB pages is
  // then faulted in on its own. Refused that, g++ takes an anonymous mapping at the same address
  // and reads the file into it (its own fallback), which the advice below puts on huge pages.
  // Writing one maps the new file the same way, but open for writing; that is left alone.
  if (fd >= 0 && address != NULL && flags == MAP_PRIVATE &&
      protection == (PROT_READ | PROT_WRITE) && length >= HUGE_PAGE_SIZE &&
      (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
    errno = ENOMEM;
    return MAP_FAILED;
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
