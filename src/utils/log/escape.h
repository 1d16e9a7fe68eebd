// The escaping of log lines, apart from the logger so that the engine, which writes
// its own log, escapes with the same routine. Stateless; every function may be called
// from any thread.
//
// Escaped: C0 and DEL as "\n", "\r", "\t", "\x1b"; C1 (U+0080..U+009F) and the line and
// paragraph separators U+2028, U+2029 as "\u0085"; a byte that is not part of valid
// UTF-8 as "\xff". Printable UTF-8 is written as it is.
#ifndef PALUN_UTILS_LOG_ESCAPE_H
#define PALUN_UTILS_LOG_ESCAPE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace utils::log {

namespace detail {

// text with its control characters and stray bytes escaped, except one newline at its
// end; text itself (no copy) when it has none to escape. scratch holds the escaped
// text. The one escaping of log lines: the logger writes every message through it, and
// every writer of log lines outside the logger escapes with it.
std::string_view EscapeControls(std::string_view text, std::string& scratch);

}  // namespace detail

// value as a bare field of a log line: as EscapeControls writes it, a final newline
// escaped too, so the value cannot end the line.
std::string Escaped(std::string_view value);

// value as a quoted field of a log line: in double quotes, with '"' and '\\' escaped by a
// backslash and everything else as EscapeControls writes it (a final newline included),
// so the value can neither end the field nor the line.
std::string Quoted(std::string_view value);

// Quoted() of at most the first max bytes of value, cut between characters, followed by
// "..." when value was longer: for a value from outside whose length nobody bounds.
std::string QuotedPrefix(std::string_view value, std::size_t max);

// How much of an id from outside a log line shows (CutId).
inline constexpr std::size_t kLoggedIdBytes = 64;

// An id from outside (a task id) as a log line shows it: as it is when it has at most
// max bytes, else its first max bytes, cut between characters, and "...(N bytes)" with
// its whole length N. Bare, as the logger escapes every message: for ids that name
// things in printable forms ("<Task(ID ...)>") where a long one would repeat in line
// after line.
std::string CutId(std::string_view id, std::size_t max = kLoggedIdBytes);

// Whether text holds a control character: a byte below 0x20, 0x7f, or C1 as UTF-8
// (U+0080..U+009F, bytes C2 80..C2 9F). Names with one are refused where they come in.
bool HasControlChars(std::string_view text);

}  // namespace utils::log

#endif  // PALUN_UTILS_LOG_ESCAPE_H
