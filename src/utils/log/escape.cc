#include "utils/log/escape.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

namespace utils::log {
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

}  // namespace detail

std::string Escaped(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  Escape(out, value, false);
  return out;
}

std::string Quoted(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  Escape(out, value, true);
  out.push_back('"');
  return out;
}

namespace {

// The end of value's longest prefix of at most max bytes that is cut between
// characters.
std::size_t PrefixEnd(std::string_view value, std::size_t max) {
  std::size_t end = 0;
  for (std::string_view rest = value; !rest.empty();) {
    const Unit u = NextUnit(rest);
    if (end + u.len > max) break;
    end += u.len;
    rest.remove_prefix(u.len);
  }
  return end;
}

}  // namespace

std::string QuotedPrefix(std::string_view value, std::size_t max) {
  const std::size_t end = PrefixEnd(value, max);
  std::string out = Quoted(value.substr(0, end));
  if (end < value.size()) out += "...";
  return out;
}

std::string CutId(std::string_view id, std::size_t max) {
  if (id.size() <= max) return std::string(id);
  std::string out(id.substr(0, PrefixEnd(id, max)));
  out += "...(" + std::to_string(id.size()) + " bytes)";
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

}  // namespace utils::log
