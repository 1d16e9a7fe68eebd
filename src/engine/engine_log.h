// Engine log: texts of class 0 (failures) to 3 (traces), written when the engine
// log level is above the class, with the prefix "[ms][function, module:line]  ".
// g_LogLevel and g_fpLog are plain globals set before transfers start.
#ifndef DOLV_ENGINE_LOG_H
#define DOLV_ENGINE_LOG_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

extern int g_LogLevel;   /* 0 (nothing) to 4 (everything) */
extern FILE *g_fpLog;    /* null: standard error */

/* Millisecond clock of the engine (monotonic). */
unsigned int TimeNowJiffies(void);

void dolv_log_write(const char *func, const char *module, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

/* DOLV_LOG(class, "module", "text %d\n", args...): the text carries its own newline. */
#define DOLV_LOG(cls, module, ...)                                   \
  do {                                                               \
    if (g_LogLevel > (cls)) dolv_log_write(__func__, module, __LINE__, __VA_ARGS__); \
  } while (0)

#define DOLV_LOG_ERROR 0
#define DOLV_LOG_WARNING 1
#define DOLV_LOG_INFO 2
#define DOLV_LOG_DEBUG 3

#endif
