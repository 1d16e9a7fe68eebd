// Engine log: one prefixed line per text, written under the stream's lock so
// that texts of concurrent transfer threads do not interleave. Texts carry
// names and addresses from peers, so they are escaped as the node's logger
// escapes its messages: no value can split or forge a line.
#include "engine/engine_log.h"

#include <stdarg.h>
#include <time.h>

#include <string>

#include "dolv.h"
#include "utils/log/escape.h"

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
  char small[512];
  std::string large;
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  const int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  const char *text = small;
  if (n >= static_cast<int>(sizeof small)) {
    large.resize(static_cast<size_t>(n) + 1);
    vsnprintf(large.data(), large.size(), fmt, again);
    text = large.data();
  }
  va_end(again);
  if (n < 0) return;
  std::string scratch;
  const std::string_view escaped =
      utils::log::detail::EscapeControls(std::string_view(text, static_cast<size_t>(n)), scratch);
  flockfile(fp);
  fprintf(fp, "[%u][%s, %s:%d]  ", TimeNowJiffies(), func, module, line);
  fwrite(escaped.data(), 1, escaped.size(), fp);
  if (set) fflush(fp);
  funlockfile(fp);
}

extern "C" void dolv_setLogLevel(int level) {
  if (level >= 0 && level <= 4) g_LogLevel = level;
}

extern "C" void dolv_setLogFile(FILE *fp) { g_fpLog = fp; }
