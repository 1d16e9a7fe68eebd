/* Preloaded into a dolv_xfer server by tests to stretch one step of it:
 * opens of files whose base name matches SLOW_OPEN_MATCH (fnmatch), of the
 * kind SLOW_OPEN_KIND ("create": opens that may create; "read": read-only
 * opens), after the first SLOW_OPEN_SKIP of them, first create the file named
 * by SLOW_OPEN_MARK (when set) and then wait SLOW_OPEN_MS milliseconds. Other
 * opens pass straight through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef int (*open_fn)(const char *, int, ...);

static atomic_long g_matched;

static int Matches(const char *path, int flags) {
  const char *match = getenv("SLOW_OPEN_MATCH");
  const char *kind = getenv("SLOW_OPEN_KIND");
  if (path == NULL || match == NULL || kind == NULL) return 0;
  const int create = (flags & O_CREAT) != 0;
  if (strcmp(kind, "create") == 0 ? !create
                                  : create || (flags & O_ACCMODE) != O_RDONLY)
    return 0;
  const char *base = strrchr(path, '/');
  if (fnmatch(match, base != NULL ? base + 1 : path, 0) != 0) return 0;
  const char *skip = getenv("SLOW_OPEN_SKIP");
  return atomic_fetch_add(&g_matched, 1) >= (skip != NULL ? atol(skip) : 0);
}

static void Stall(open_fn real) {
  const char *mark = getenv("SLOW_OPEN_MARK");
  const char *ms = getenv("SLOW_OPEN_MS");
  if (mark != NULL) {
    int fd = real(mark, O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) close(fd);
  }
  long wait = ms != NULL ? atol(ms) : 0;
  struct timespec t = {wait / 1000, (wait % 1000) * 1000000L};
  while (wait > 0 && nanosleep(&t, &t) != 0) {
  }
}

static int Open(const char *sym, const char *path, int flags, mode_t mode) {
  open_fn real = (open_fn)dlsym(RTLD_NEXT, sym);
  if (Matches(path, flags)) Stall(real);
  return real(path, flags, mode);
}

#define SHIM(name)                              \
  int name(const char *path, int flags, ...) {  \
    mode_t mode = 0;                            \
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) { \
      va_list ap;                               \
      va_start(ap, flags);                      \
      mode = (mode_t)va_arg(ap, int);           \
      va_end(ap);                               \
    }                                           \
    return Open(#name, path, flags, mode);      \
  }

SHIM(open)
SHIM(open64)
