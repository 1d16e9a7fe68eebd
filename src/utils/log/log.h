// Levelled logger of the node: a threshold level and an ordered list of outputs (Muxer).
// A message whose level is not greater than the threshold is formatted once and handed
// to every output in order of addition; output errors are dropped.
//
// Control characters in a message are written escaped (escape.h), all but one newline
// that ends it: values from outside (ids, names, URLs) can neither split a line nor forge
// one, on any output, and printable UTF-8 stays readable. Quoted() puts a value in a
// quoted field.
//
// Levels are the syslog severities 0 (EMERG) to 7 (DEBUG). Every message carries the
// position of the statement that wrote it: the formatted forms capture it through the
// format string (FormatLoc), the value forms through their first value (ValueLoc).
//
//   utils::log::Infof("Default reserved size: {:.2f}", x);    // fmt syntax, checked at compile time
//   utils::log::Warning("Init syslog mux failed\n");          // values printed like Go's Print
//
// Thread-safety: every Logger operation may be called from any thread. One mutex per
// logger serialises the outputs, so lines never interleave; SetLevel is an atomic store.
#ifndef PALUN_UTILS_LOG_LOG_H
#define PALUN_UTILS_LOG_LOG_H

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <memory>
#include <mutex>
#include <source_location>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "utils/log/escape.h"

namespace utils::log {

inline constexpr int kEmerg = 0, kAlert = 1, kCritical = 2, kError = 3, kWarning = 4, kNotice = 5, kInfo = 6,
                     kDebug = 7;

// "EMERG", "ALERT", "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG" for 0..7,
// "LEVEL<n>" for any other level (LEVEL8, LEVEL-1).
std::string LevelName(int level);

// Flag word of the line writer: local date, local time, base name of the source file and line.
inline constexpr int kFlagDate = 1, kFlagTime = 2, kFlagShortFile = 16;

// One output of a logger. Implementations must tolerate calls from several threads when
// they are shared between loggers; a single logger calls them under its own mutex.
class Muxer {
 public:
  virtual ~Muxer() = default;
  // where = position of the logging statement; returns false on a write error.
  virtual bool Output(int level, const std::source_location& where, std::string_view text) = 0;
  // Returns once everything handed to Output has been written (drains queues).
  virtual void Flush() {}
  // Output and Flush that give up at deadline, for a process about to end: an output
  // that can stall (a queue in front of a slow service) overrides them.
  using Deadline = std::chrono::steady_clock::time_point;
  virtual bool OutputBy(int level, const std::source_location& where, std::string_view text, Deadline) {
    return Output(level, where, text);
  }
  virtual void FlushBy(Deadline) { Flush(); }
};

// Thrown by the Panic forms, with the message text as what().
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

// Type-erased reference to one value of a Print/Println form. It points at the caller's
// value, so it lives only as long as the statement that made it.
struct Arg {
  const void* value;
  void (*append)(std::string& out, const void* value);
  bool text;  // strings and characters: Print puts no blank next to them
};

template <class T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view> || std::is_same_v<T, char>;

template <class T>
void AppendValue(std::string& out, const void* p) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (std::is_same_v<T, char>) {
    out.push_back(v);
  } else if constexpr (std::is_convertible_v<const T&, const char*>) {
    const char* s = v;
    out.append(s != nullptr ? s : "<nil>");
  } else if constexpr (kIsText<T>) {
    out.append(std::string_view(v));
  } else if constexpr (std::is_enum_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<const void*>(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

template <class T>
Arg MakeArg(const T& v) {
  return Arg{&v, &AppendValue<T>, kIsText<T>};
}

// Appends "file:line: " for where, with the base name of the file ("???:0: " when unknown).
void AppendShortPosition(std::string& out, const std::source_location& where);

// Go's Sprint: values one after another, a blank between neighbours only where neither is text.
std::string Sprint(std::span<const Arg> args);
// Go's Sprintln: values separated by single blanks, then a newline.
std::string Sprintln(std::span<const Arg> args);

}  // namespace detail

// A fmt format string checked at compile time, with the position of the statement using it.
template <class... A>
struct FormatLoc {
  fmt::format_string<A...> fmt;
  std::source_location where;

  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatLoc(const S& s, std::source_location w = std::source_location::current())
      : fmt(s), where(w) {}
  // A format string known only at run time: fmt::runtime(text).
  FormatLoc(fmt::basic_runtime<char> s, std::source_location w = std::source_location::current())
      : fmt(s), where(w) {}
};

// FormatLoc for the arguments A of a call (deduced from the arguments, not the format).
template <class... A>
using FormatAt = FormatLoc<std::type_identity_t<A>...>;

// The first value of a Print/Println form, with the position of the statement using it.
struct ValueLoc {
  detail::Arg arg;
  std::source_location where;

  template <class T>
  ValueLoc(const T& v, std::source_location w = std::source_location::current())
      : arg(detail::MakeArg(v)), where(w) {}
};

// Threshold plus outputs. Texts are built only after the threshold test, except for the
// Panic forms, which always need the text.
class Logger {
 public:
  // Null muxers skipped; fatal_limit bounds the Fatal forms' road (see FatalExit).
  Logger(int level, std::vector<std::shared_ptr<Muxer>> muxers,
         std::chrono::milliseconds fatal_limit = kFatalLimit);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(int level) { level_.store(level, std::memory_order_relaxed); }
  int Level() const { return level_.load(std::memory_order_relaxed); }
  void AddMuxer(std::shared_ptr<Muxer> m);  // null ignored

  // The writing step: nothing when level > Level(), else text goes to every output.
  void Output(int level, const std::source_location& where, std::string_view text);
  // Go's Print / Printf / Println forms with an explicit position.
  template <class... A>
  void Output(int level, const std::source_location& where, const A&... values) {
    if (level > Level()) return;
    const detail::Arg args[] = {detail::MakeArg(values)...};
    Emit(level, where, detail::Sprint(args));
  }
  template <class... A>
  void Outputf(int level, const std::source_location& where, fmt::format_string<A...> f, A&&... a) {
    VOutputf(level, where, f, fmt::make_format_args(a...));
  }
  // Outputf with arguments already packed (fmt::make_format_args).
  void VOutputf(int level, const std::source_location& where, fmt::string_view f, fmt::format_args args);
  template <class... A>
  void Outputln(int level, const std::source_location& where, const A&... values) {
    if (level > Level()) return;
    const detail::Arg args[] = {detail::MakeArg(values)...};
    Emit(level, where, detail::Sprintln(args));
  }
  // The error's text at level; nothing when err holds no error (tests false), e.g. an
  // empty std::error_code or a null pointer. The text is message(), what() or fmt's "{}".
  template <class E>
  void Err(int level, const E& err, const std::source_location& where = std::source_location::current()) {
    if (!static_cast<bool>(err) || level > Level()) return;
    Emit(level, where, ErrorText(err));
  }

  // Per-level forms: Xf(fmt, args...) with fmt syntax, X(values...) like Go's Print,
  // Xln(values...) like Go's Println.
  template <class... A>
  void Debugf(FormatAt<A...> f, A&&... a) {
    VOutputf(kDebug, f.where, f.fmt, fmt::make_format_args(a...));
  }
  template <class... A>
  void Infof(FormatAt<A...> f, A&&... a) {
    VOutputf(kInfo, f.where, f.fmt, fmt::make_format_args(a...));
  }
  template <class... A>
  void Noticef(FormatAt<A...> f, A&&... a) {
    VOutputf(kNotice, f.where, f.fmt, fmt::make_format_args(a...));
  }
  template <class... A>
  void Warningf(FormatAt<A...> f, A&&... a) {
    VOutputf(kWarning, f.where, f.fmt, fmt::make_format_args(a...));
  }
  template <class... A>
  void Errorf(FormatAt<A...> f, A&&... a) {
    VOutputf(kError, f.where, f.fmt, fmt::make_format_args(a...));
  }
  template <class... A>
  void Criticalf(FormatAt<A...> f, A&&... a) {
    VOutputf(kCritical, f.where, f.fmt, fmt::make_format_args(a...));
  }

  template <class... A>
  void Debug(ValueLoc first, const A&... rest) {
    Print(kDebug, first, rest...);
  }
  template <class... A>
  void Info(ValueLoc first, const A&... rest) {
    Print(kInfo, first, rest...);
  }
  template <class... A>
  void Notice(ValueLoc first, const A&... rest) {
    Print(kNotice, first, rest...);
  }
  template <class... A>
  void Warning(ValueLoc first, const A&... rest) {
    Print(kWarning, first, rest...);
  }
  template <class... A>
  void Error(ValueLoc first, const A&... rest) {
    Print(kError, first, rest...);
  }
  template <class... A>
  void Critical(ValueLoc first, const A&... rest) {
    Print(kCritical, first, rest...);
  }

  template <class... A>
  void Debugln(ValueLoc first, const A&... rest) {
    Println(kDebug, first, rest...);
  }
  template <class... A>
  void Infoln(ValueLoc first, const A&... rest) {
    Println(kInfo, first, rest...);
  }
  template <class... A>
  void Noticeln(ValueLoc first, const A&... rest) {
    Println(kNotice, first, rest...);
  }
  template <class... A>
  void Warningln(ValueLoc first, const A&... rest) {
    Println(kWarning, first, rest...);
  }
  template <class... A>
  void Errorln(ValueLoc first, const A&... rest) {
    Println(kError, first, rest...);
  }
  template <class... A>
  void Criticalln(ValueLoc first, const A&... rest) {
    Println(kCritical, first, rest...);
  }

  // Write at level 0 when Level() >= 0, then throw utils::log::Panic with the text.
  template <class... A>
  [[noreturn]] void Panicf(FormatAt<A...> f, A&&... a) {
    ThrowPanic(f.where, fmt::vformat(f.fmt, fmt::make_format_args(a...)));
  }
  template <class... A>
  [[noreturn]] void Panic(ValueLoc first, const A&... rest) {
    const detail::Arg args[] = {first.arg, detail::MakeArg(rest)...};
    ThrowPanic(first.where, detail::Sprint(args));
  }
  template <class... A>
  [[noreturn]] void Panicln(ValueLoc first, const A&... rest) {
    const detail::Arg args[] = {first.arg, detail::MakeArg(rest)...};
    ThrowPanic(first.where, detail::Sprintln(args));
  }

  // Write at level 0 (when Level() >= 0), flush every output so that queued records
  // (the asynchronous syslog output included) are written, then _exit(1). The whole
  // road takes at most the fatal limit (kFatalLimit unless the constructor was given
  // another), whatever an output's service does.
  template <class... A>
  [[noreturn]] void Fatalf(FormatAt<A...> f, A&&... a) {
    FatalExit(f.where, fmt::vformat(f.fmt, fmt::make_format_args(a...)));
  }
  template <class... A>
  [[noreturn]] void Fatal(ValueLoc first, const A&... rest) {
    const detail::Arg args[] = {first.arg, detail::MakeArg(rest)...};
    FatalExit(first.where, detail::Sprint(args));
  }
  template <class... A>
  [[noreturn]] void Fatalln(ValueLoc first, const A&... rest) {
    const detail::Arg args[] = {first.arg, detail::MakeArg(rest)...};
    FatalExit(first.where, detail::Sprintln(args));
  }

  static constexpr std::chrono::seconds kFatalLimit{5};

  // Flush() of every output, in order.
  void Flush();
  // The end of the Fatal forms: the record at level 0 to every output and a flush of
  // each, all within the fatal limit, then _exit(1).
  [[noreturn]] void FatalExit(const std::source_location& where, std::string_view text);

 private:
  // Hands text to every output under mu_; the caller has done the threshold test.
  void Emit(int level, const std::source_location& where, std::string_view text);
  template <class... A>
  void Print(int level, const ValueLoc& first, const A&... rest) {
    if (level > Level()) return;
    const detail::Arg args[] = {first.arg, detail::MakeArg(rest)...};
    Emit(level, first.where, detail::Sprint(args));
  }
  template <class... A>
  void Println(int level, const ValueLoc& first, const A&... rest) {
    if (level > Level()) return;
    const detail::Arg args[] = {first.arg, detail::MakeArg(rest)...};
    Emit(level, first.where, detail::Sprintln(args));
  }
  [[noreturn]] void ThrowPanic(const std::source_location& where, std::string text);

  template <class E>
  static std::string ErrorText(const E& err) {
    if constexpr (requires { err.message(); }) {
      return std::string(err.message());
    } else if constexpr (requires { err.what(); }) {
      return std::string(err.what());
    } else if constexpr (requires { err->what(); }) {
      return std::string(err->what());
    } else if constexpr (requires { err->message(); }) {
      return std::string(err->message());
    } else {
      return fmt::format("{}", err);
    }
  }

  std::atomic<int> level_;
  const std::chrono::milliseconds fatal_limit_;
  std::timed_mutex mu_;  // held while a message goes to the outputs (timed: see FatalExit)
  std::vector<std::shared_ptr<Muxer>> muxers_;  // guarded by mu_, only ever appended
};

// Lines "[prefix ][YYYY/MM/DD ][hh:mm:ss ][file:line: ][LEVEL] text\n" on fd (not owned),
// one write(2) per line. A non-empty prefix gets one blank appended.
std::shared_ptr<Muxer> NewLogMux(int fd, std::string prefix, int flags);

// Records "file:line: text\n" to a syslog service, with the level as severity and the
// facility of priority (facility * 8). Empty network and raddr: the host's syslog socket.
// async: a queue of bufsize records served by a thread of the output's own (bufsize 0:
// each message waits until that thread takes it). Null when the service cannot be
// reached; the failure text then goes to standard error.
std::shared_ptr<Muxer> NewSyslogMux(std::string network, std::string raddr, int priority, std::string tag,
                                    bool async, int bufsize);

// The default logger: level 7, one LogMux on standard error (fd 2), no prefix, flags 19.
Logger& Std();

// Package-level forms acting on Std(), with the caller's position.
inline void SetLevel(int level) { Std().SetLevel(level); }
inline void AddMuxer(std::shared_ptr<Muxer> m) { Std().AddMuxer(std::move(m)); }

template <class... A>
void Debugf(FormatAt<A...> f, A&&... a) {
  Std().VOutputf(kDebug, f.where, f.fmt, fmt::make_format_args(a...));
}
template <class... A>
void Infof(FormatAt<A...> f, A&&... a) {
  Std().VOutputf(kInfo, f.where, f.fmt, fmt::make_format_args(a...));
}
template <class... A>
void Noticef(FormatAt<A...> f, A&&... a) {
  Std().VOutputf(kNotice, f.where, f.fmt, fmt::make_format_args(a...));
}
template <class... A>
void Warningf(FormatAt<A...> f, A&&... a) {
  Std().VOutputf(kWarning, f.where, f.fmt, fmt::make_format_args(a...));
}
template <class... A>
void Errorf(FormatAt<A...> f, A&&... a) {
  Std().VOutputf(kError, f.where, f.fmt, fmt::make_format_args(a...));
}
template <class... A>
void Criticalf(FormatAt<A...> f, A&&... a) {
  Std().VOutputf(kCritical, f.where, f.fmt, fmt::make_format_args(a...));
}

template <class... A>
void Debug(ValueLoc first, const A&... rest) {
  Std().Debug(first, rest...);
}
template <class... A>
void Info(ValueLoc first, const A&... rest) {
  Std().Info(first, rest...);
}
template <class... A>
void Notice(ValueLoc first, const A&... rest) {
  Std().Notice(first, rest...);
}
template <class... A>
void Warning(ValueLoc first, const A&... rest) {
  Std().Warning(first, rest...);
}
template <class... A>
void Error(ValueLoc first, const A&... rest) {
  Std().Error(first, rest...);
}
template <class... A>
void Critical(ValueLoc first, const A&... rest) {
  Std().Critical(first, rest...);
}

template <class... A>
[[noreturn]] void Fatalf(FormatAt<A...> f, A&&... a) {
  Std().FatalExit(f.where, fmt::vformat(f.fmt, fmt::make_format_args(a...)));
}
template <class... A>
[[noreturn]] void Fatal(ValueLoc first, const A&... rest) {
  Std().Fatal(first, rest...);
}

}  // namespace utils::log

#endif  // PALUN_UTILS_LOG_LOG_H
