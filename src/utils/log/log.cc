#include "utils/log/log.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <utility>

namespace utils::log {

std::string LevelName(int level) {
  static constexpr std::array<std::string_view, 8> kNames = {"EMERG",   "ALERT",  "CRITICAL", "ERROR",
                                                             "WARNING", "NOTICE", "INFO",     "DEBUG"};
  if (level >= 0 && level < static_cast<int>(kNames.size())) return std::string(kNames[level]);
  return "LEVEL" + std::to_string(level);
}

namespace {

// One unit of a text: a character in valid UTF-8 (len 1 to 4, its code point cp) or a
// byte that is not part of one (len 1, stray).
struct Unit {
  std::size_t len;
  char32_t cp;
  bool stray;
};

// The unit at the start of s (not empty), by the well-formed byte sequences of UTF-8:
// no overlong forms, no surrogates, nothing above U+10FFFF.
Unit NextUnit(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return {1, lead, false};
  std::size_t len = 0;
  unsigned char low = 0x80, high = 0xbf;  // range of the second byte
  char32_t cp = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2, cp = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3, cp = lead & 0x0f;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4, cp = lead & 0x07;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return {1, lead, true};
  }
  if (s.size() < len) return {1, lead, true};
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char c = b(i);
    if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xbf)) return {1, lead, true};
    cp = (cp << 6) | (c & 0x3f);
  }
  return {len, cp, false};
}

// Whether the unit is a control character: C0, DEL or C1.
bool IsControl(const Unit& u) { return !u.stray && (u.cp < 0x20 || (u.cp >= 0x7f && u.cp <= 0x9f)); }

// Whether the unit is written as it is; quoted: inside a quoted field.
bool Plain(const Unit& u, bool quoted) {
  if (u.stray || IsControl(u) || u.cp == 0x2028 || u.cp == 0x2029) return false;
  return !quoted || (u.cp != '"' && u.cp != '\\');
}

void AppendEscaped(std::string& out, std::string_view text, const Unit& u) {
  auto to = std::back_inserter(out);
  if (u.stray) {
    fmt::format_to(to, "\\x{:02x}", static_cast<unsigned char>(text[0]));
  } else if (u.cp == '\n') {
    out.append("\\n");
  } else if (u.cp == '\r') {
    out.append("\\r");
  } else if (u.cp == '\t') {
    out.append("\\t");
  } else if (u.cp == '"' || u.cp == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(u.cp));
  } else if (u.cp < 0x80) {
    fmt::format_to(to, "\\x{:02x}", static_cast<unsigned>(u.cp));
  } else {
    fmt::format_to(to, "\\u{:04x}", static_cast<unsigned>(u.cp));
  }
}

// The escaping of the logger: appends text to out, each unit as it is or escaped.
// Returns whether any unit was escaped.
bool Escape(std::string& out, std::string_view text, bool quoted) {
  bool escaped = false;
  while (!text.empty()) {
    const Unit u = NextUnit(text);
    if (Plain(u, quoted)) {
      out.append(text.substr(0, u.len));
    } else {
      AppendEscaped(out, text, u);
      escaped = true;
    }
    text.remove_prefix(u.len);
  }
  return escaped;
}

}  // namespace

namespace detail {

std::string_view EscapeControls(std::string_view text, std::string& scratch) {
  // One newline that ends the message is its line end, not part of it.
  const bool ends_line = !text.empty() && text.back() == '\n';
  const std::string_view body = ends_line ? text.substr(0, text.size() - 1) : text;
  // Printable ASCII, the usual message, needs no look at its characters.
  if (std::all_of(body.begin(), body.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) return text;
  scratch.clear();
  scratch.reserve(text.size() + 16);
  if (!Escape(scratch, body, false)) return text;
  if (ends_line) scratch.push_back('\n');
  return scratch;
}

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
  out.push_back('\n');
  return out;
}

}  // namespace detail

std::string Quoted(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  Escape(out, value, true);
  out.push_back('"');
  return out;
}

bool HasControlChars(std::string_view text) {
  while (!text.empty()) {
    const Unit u = NextUnit(text);
    if (IsControl(u)) return true;
    text.remove_prefix(u.len);
  }
  return false;
}

Logger::Logger(int level, std::vector<std::shared_ptr<Muxer>> muxers, std::chrono::milliseconds fatal_limit)
    : level_(level), fatal_limit_(fatal_limit) {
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
  if (level > Level()) return;
  Emit(level, where, text);
}

void Logger::VOutputf(int level, const std::source_location& where, fmt::string_view f,
                      fmt::format_args args) {
  if (level > Level()) return;
  Emit(level, where, fmt::vformat(f, args));
}

void Logger::Emit(int level, const std::source_location& where, std::string_view text) {
  std::string scratch;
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
  if (Level() >= 0) Emit(kEmerg, where, text);
  throw ::utils::log::Panic(text);
}

void Logger::FatalExit(const std::source_location& where, std::string_view text) {
  const auto deadline = std::chrono::steady_clock::now() + fatal_limit_;
  std::string scratch;
  text = detail::EscapeControls(text, scratch);
  // Another thread may hold the lock while it waits on a stalled output.
  std::unique_lock lock(mu_, deadline);
  if (!lock.owns_lock()) {
    std::string line(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    _exit(1);
  }
  if (Level() >= kEmerg) {
    for (const auto& m : muxers_) m->OutputBy(kEmerg, where, text, deadline);
  }
  for (const auto& m : muxers_) m->FlushBy(deadline);
  _exit(1);
}

namespace {

// Writes whole lines to a file descriptor it does not own.
class LogMux final : public Muxer {
 public:
  LogMux(int fd, std::string prefix, int flags) : fd_(fd), prefix_(std::move(prefix)), flags_(flags) {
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
