// Captures the engine log in a temporary stream at a chosen level for the life
// of the object; the previous level and standard error come back afterwards.
#ifndef DOLV_TESTS_LOG_CAPTURE_H
#define DOLV_TESTS_LOG_CAPTURE_H

#include <stdio.h>

#include <string>

#include "dolv.h"
#include "engine/engine_log.h"

class LogCapture {
 public:
  explicit LogCapture(int level = 4) : fp_(tmpfile()), old_level_(g_LogLevel) {
    dolv_setLogFile(fp_);
    dolv_setLogLevel(level);
  }
  ~LogCapture() {
    dolv_setLogFile(nullptr);
    g_LogLevel = old_level_;
    if (fp_ != nullptr) fclose(fp_);
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::string Text() {
    if (fp_ == nullptr) return {};
    fflush(fp_);
    rewind(fp_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  FILE *fp_;
  int old_level_;
};

#endif
