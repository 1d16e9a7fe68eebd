/*
 * Implements the levelled logger. A message passes the threshold test, is built only after it, has
 * its control characters escaped once, and is then handed under the logger's timed mutex to each
 * output in the order the outputs were added. The Panic and Fatal forms test Level() >= 0 instead
 * of the message level for their level-0 record. FatalExit bounds locking, writing and flushing by
 * one deadline and then ends the process with _exit(1). LogMux, the plain line writer on a file
 * descriptor, and the never-destroyed default logger are also defined here.
 */
#include "utils/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <utility>

namespace utils::log {

// Indexes a fixed table by severity. Any level outside 0..7 falls back to a numeric name (9 gives
// "LEVEL9"), so a bad level still prints.
std::string LevelName(int level) {
  static constexpr std::array<std::string_view, 8> kNames = {"EMERG",   "ALERT",  "CRITICAL", "ERROR",
                                                             "WARNING", "NOTICE", "INFO",     "DEBUG"};
  if (level >= 0 && level < static_cast<int>(kNames.size())) return std::string(kNames[level]);
  return "LEVEL" + std::to_string(level);
}

namespace detail {

void AppendShortPosition(std::string& out, const std::source_location& where) {
  std::string_view file = where.file_name();
  unsigned line = where.line();
  if (file.empty() || line == 0) {
    file = "???";
    line = 0;
  } else if (auto slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  fmt::format_to(std::back_inserter(out), "{}:{}: ", file, line);
}

std::string Sprint(std::span<const Arg> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A blank goes only between two neighbours that are both non-text, so the values 1, 2, "x", 3
    // become "1 2x3".
    if (i > 0 && !args[i - 1].text && !args[i].text) out.push_back(' ');
    args[i].append(out, args[i].value);
  }
  return out;
}

std::string Sprintln(std::span<const Arg> args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    args[i].append(out, args[i].value);
  }
  // The newline is always added here, and the line writers then take it as the line's end instead
  // of adding another.
  out.push_back('\n');
  return out;
}

}  // namespace detail

Logger::Logger(int level, std::vector<std::shared_ptr<Muxer>> muxers, std::chrono::milliseconds fatal_limit)
    : level_(level), fatal_limit_(fatal_limit) {
  // Null entries are dropped here, so Emit and Flush can call every stored muxer without a check.
  // No lock is taken because the object is not yet shared.
  for (auto& m : muxers) {
    if (m) muxers_.push_back(std::move(m));
  }
}

void Logger::AddMuxer(std::shared_ptr<Muxer> m) {
  if (!m) return;
  std::lock_guard lock(mu_);
  muxers_.push_back(std::move(m));
}

void Logger::Output(int level, const std::source_location& where, std::string_view text) {
  // A larger number is less severe, so with Level() at 6 a level-7 message is dropped.
  if (level > Level()) return;
  Emit(level, where, text);
}

void Logger::VOutputf(int level, const std::source_location& where, fmt::string_view f,
                      fmt::format_args args) {
  if (level > Level()) return;
  // vformat runs only after the test, so a filtered message costs no formatting.
  Emit(level, where, fmt::vformat(f, args));
}

void Logger::Emit(int level, const std::source_location& where, std::string_view text) {
  std::string scratch;
  // Escaping runs before the lock is taken. Afterwards text may point into scratch, which must
  // outlive every muxer call below.
  text = detail::EscapeControls(text, scratch);
  std::lock_guard lock(mu_);
  // A failed output must not keep the message from the others.
  for (const auto& m : muxers_) m->Output(level, where, text);
}

void Logger::Flush() {
  std::lock_guard lock(mu_);
  for (const auto& m : muxers_) m->Flush();
}

void Logger::ThrowPanic(const std::source_location& where, std::string text) {
  // The exception is thrown whether or not the record was written, and it carries the unescaped
  // text.
  if (Level() >= 0) Emit(kEmerg, where, text);
  throw ::utils::log::Panic(text);
}

void Logger::FatalExit(const std::source_location& where, std::string_view text) {
  // One deadline covers the lock, the record and the flush together, so fatal_limit_ bounds the
  // whole path.
  const auto deadline = std::chrono::steady_clock::now() + fatal_limit_;
  std::string scratch;
  text = detail::EscapeControls(text, scratch);
  // Another thread may hold the lock while it waits on a stalled output.
  std::unique_lock lock(mu_, deadline);
  // When the lock cannot be had, the escaped text goes straight to standard error with a final
  // newline, and no muxer is touched.
  if (!lock.owns_lock()) {
    std::string line(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    _exit(1);
  }
  if (Level() >= kEmerg) {
    for (const auto& m : muxers_) m->OutputBy(kEmerg, where, text, deadline);
  }
  // Every FlushBy gets the same deadline, so a slow output early in the list shortens the time
  // left for later ones.
  for (const auto& m : muxers_) m->FlushBy(deadline);
  _exit(1);
}

namespace {

// Writes whole lines to a file descriptor it does not own.
class LogMux final : public Muxer {
 public:
  LogMux(int fd, std::string prefix, int flags) : fd_(fd), prefix_(std::move(prefix)), flags_(flags) {
    // The separating blank is added once here, so each line only needs to copy prefix_.
    if (!prefix_.empty()) prefix_.push_back(' ');
  }

  bool Output(int level, const std::source_location& where, std::string_view text) override {
    std::string line = prefix_;
    auto out = std::back_inserter(line);
    if (flags_ & (kFlagDate | kFlagTime)) {
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      localtime_r(&now, &tm);
      if (flags_ & kFlagDate)
        fmt::format_to(out, "{:04}/{:02}/{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
      if (flags_ & kFlagTime) fmt::format_to(out, "{:02}:{:02}:{:02} ", tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    if (flags_ & kFlagShortFile) detail::AppendShortPosition(line, where);
    fmt::format_to(out, "[{}] {}", LevelName(level), text);
    // A newline is added only when text lacks one, so a Println text is not given two.
    if (text.empty() || text.back() != '\n') line.push_back('\n');
    return WriteAll(line);
  }

 private:
  // One write(2) per line; a short write (pipes above their atomic size) continues.
  bool WriteAll(std::string_view s) const {
    while (!s.empty()) {
      ssize_t n = ::write(fd_, s.data(), s.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // Any error other than EINTR abandons the rest of the line and reports false, which Emit
        // ignores.
        return false;
      }
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  const int fd_;
  std::string prefix_;
  const int flags_;
};

}  // namespace

std::shared_ptr<Muxer> NewLogMux(int fd, std::string prefix, int flags) {
  return std::make_shared<LogMux>(fd, std::move(prefix), flags);
}

Logger& Std() {
  // Never destroyed: threads may still log while static objects are torn down at exit.
  static Logger* const std_logger =
      new Logger(kDebug, {NewLogMux(STDERR_FILENO, "", kFlagDate | kFlagTime | kFlagShortFile)});
  return *std_logger;
}

}  // namespace utils::log
