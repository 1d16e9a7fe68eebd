// Engine log: one prefixed line per text, written under the stream's lock so
// that texts of concurrent transfer threads do not interleave.
#include "engine/engine_log.h"

#include <stdarg.h>
#include <time.h>

#include "dolv.h"

int g_LogLevel = 0;
FILE *g_fpLog = nullptr;

extern "C" unsigned int TimeNowJiffies(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Truncation to 32 bits is intended: callers compare differences.
  unsigned long long ms = static_cast<unsigned long long>(ts.tv_sec) * 1000ULL +
                          static_cast<unsigned long long>(ts.tv_nsec) / 1000000ULL;
  return static_cast<unsigned int>(ms);
}

extern "C" void dolv_log_write(const char *func, const char *module, int line, const char *fmt,
                               ...) {
  FILE *set = g_fpLog;
  FILE *fp = set ? set : stderr;
  va_list ap;
  va_start(ap, fmt);
  flockfile(fp);
  fprintf(fp, "[%u][%s, %s:%d]  ", TimeNowJiffies(), func, module, line);
  vfprintf(fp, fmt, ap);
  if (set) fflush(fp);
  funlockfile(fp);
  va_end(ap);
}

extern "C" void dolv_setLogLevel(int level) {
  if (level >= 0 && level <= 4) g_LogLevel = level;
}

extern "C" void dolv_setLogFile(FILE *fp) { g_fpLog = fp; }
