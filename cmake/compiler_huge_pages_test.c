// Checks the rule by which the compiler's huge-page library (compiler_huge_pages.c) refuses a
// mapping: only a precompiled header being read (a large private writable mapping, at an address
// asked for, of a file open for reading only) is refused, with ENOMEM, so that g++ falls back to
// reading it; every other form of mmap goes through as it would without the library. Every
// combination of the forms below is tried. The library is loaded with dlopen rather than
// LD_PRELOAD, so that the check also runs in the sanitizer builds.
// Usage: compiler_huge_pages_test <path of the library>
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

typedef void *(*mmap_function)(void *, size_t, int, int, int, off_t);

enum { MB = 1 << 20, FILE_SIZE = 8 * MB };

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <library>\n", argv[0]);
    return 2;
  }
  void *library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 1;
  }
  mmap_function shim_mmap;
  *(void **)&shim_mmap = dlsym(library, "mmap");  // POSIX's way from an object to a function pointer
  if (shim_mmap == NULL) {
    fprintf(stderr, "%s has no mmap\n", argv[1]);
    return 1;
  }

  char path[] = "/tmp/pavix-huge-pages-XXXXXX";
  int made = mkstemp(path);
  if (made < 0 || ftruncate(made, FILE_SIZE) != 0) {
    perror("temporary file");
    return 1;
  }
  close(made);
  // A free region to ask for, so that a mapping at a given address lands there.
  void *hint = mmap(NULL, FILE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (hint == MAP_FAILED) {
    perror("mmap");
    return 1;
  }
  munmap(hint, FILE_SIZE);

  const int modes[] = {O_RDONLY, O_RDWR};
  const int protections[] = {PROT_READ, PROT_READ | PROT_WRITE};
  const int flag_sets[] = {MAP_PRIVATE, MAP_SHARED, MAP_PRIVATE | MAP_NORESERVE};
  const size_t lengths[] = {4096, 2 * MB - 4096, 2 * MB, FILE_SIZE};
  int failures = 0, cases = 0, refused = 0;
  for (size_t m = 0; m < sizeof modes / sizeof *modes; m++)
    for (size_t p = 0; p < sizeof protections / sizeof *protections; p++)
      for (size_t f = 0; f < sizeof flag_sets / sizeof *flag_sets; f++)
        for (size_t l = 0; l < sizeof lengths / sizeof *lengths; l++)
          for (int at_hint = 0; at_hint <= 1; at_hint++)
            for (int anonymous = 0; anonymous <= 1; anonymous++) {
              int mode = modes[m], protection = protections[p], flags = flag_sets[f];
              size_t length = lengths[l];
              if (mode == O_RDONLY && protection == (PROT_READ | PROT_WRITE) && (flags & MAP_SHARED))
                continue;  // not allowed by the kernel either
              int fd = -1;
              if (anonymous) {
                flags |= MAP_ANONYMOUS;
              } else if ((fd = open(path, mode)) < 0) {
                perror("open");
                return 1;
              }
              cases++;
              int want_refused = !anonymous && mode == O_RDONLY && at_hint && flags == MAP_PRIVATE &&
                                 protection == (PROT_READ | PROT_WRITE) && length >= 2 * MB;
              errno = 0;
              void *mapping = shim_mmap(at_hint ? hint : NULL, length, protection, flags, fd, 0);
              int saved = errno;
              if (want_refused) {
                refused++;
                if (mapping != MAP_FAILED || saved != ENOMEM) {
                  fprintf(stderr, "not refused: mode %d prot %d flags %#x length %zu\n", mode, protection,
                          flags, length);
                  failures++;
                }
              } else if (mapping == MAP_FAILED) {
                fprintf(stderr, "refused: mode %d prot %d flags %#x length %zu at_hint %d: %s\n", mode,
                        protection, flags, length, at_hint, strerror(saved));
                failures++;
              }
              if (mapping != MAP_FAILED) munmap(mapping, length);
              if (fd >= 0) close(fd);
            }
  unlink(path);
  // The mapping refused above is the one g++ makes to read a precompiled header; it must be
  // among the cases.
  if (refused == 0) {
    fprintf(stderr, "no case of a precompiled header's mapping was tried\n");
    failures++;
  }
  printf("%d of %d forms of mmap as expected (%d refused)\n", cases - failures, cases, refused);
  return failures == 0 ? 0 : 1;
}
