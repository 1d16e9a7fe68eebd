#include "node/api/framing.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace node::api {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// A character of a field name.
bool IsTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A length of decimal digits only; none when it is not one or past 19 digits.
std::optional<std::size_t> Decimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces buf[pos, pos + n) by text; as AppendCapped, growing the buffer to
// exactly what it then holds rather than by the string's own doubling.
void ReplaceExact(std::string& buf, std::size_t pos, std::size_t n, std::string_view text) {
  if (buf.size() - n + text.size() <= buf.capacity()) {
    buf.replace(pos, n, text);
    return;
  }
  std::string out;
  out.reserve(buf.size() - n + text.size());
  out.append(buf, 0, pos).append(text).append(buf, pos + n);
  buf.swap(out);
}

// A request line as RFC 9112 writes it: a method, one space, a target, one
// space and the version, nothing around them.
struct RequestLine {
  std::string_view method, target;
  bool http10 = false;
};

// Reads a request line; none for any other. The router reads blanks more
// loosely (a tab or a second space around the version), so any other line is
// refused: the gate and the router then take one version, which decides how
// the request is framed and whether the connection stays open after it.
std::optional<RequestLine> ReadRequestLine(std::string_view line) {
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1) return std::nullopt;
  RequestLine out{line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1)};
  const std::string_view version = line.substr(sp2 + 1);
  if (!std::all_of(out.method.begin(), out.method.end(), IsTokenChar)) return std::nullopt;
  if (out.target.find('\t') != std::string_view::npos) return std::nullopt;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::nullopt;
  out.http10 = version == "HTTP/1.0";
  return out;
}

// A target in absolute form ("http://host:port/path?query", as a client
// sends through a proxy) split into its authority and the origin-form target
// the router routes by ("/" for an empty path).
struct AbsoluteTarget {
  std::string_view authority;
  std::string origin;
};

// True when target is in absolute form (a scheme, then "://"), whatever the
// scheme.
bool IsAbsoluteForm(std::string_view target) {
  const std::size_t colon = target.find("://");
  if (colon == 0 || colon == std::string_view::npos) return false;
  const auto scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  };
  return std::all_of(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(colon), scheme_char);
}

// Checks a host as a Host line's value is checked; why it is refused, or
// null. A list is no host: which of its members the router would take is
// anybody's guess.
const char* HostProblem(std::string_view host) {
  return host.find(',') != std::string_view::npos ? "a Host that is a list" : nullptr;
}

// Splits an absolute-form target; none (with why) when it names no host of
// an http URI: another scheme, no host, user information, or a host that a
// Host line would not be allowed to hold.
std::optional<AbsoluteTarget> ReadAbsoluteTarget(std::string_view target, const char*& why) {
  const std::size_t colon = target.find("://");
  const std::string_view scheme = target.substr(0, colon);
  if (!EqualFold(scheme, "http") && !EqualFold(scheme, "https")) {
    why = "a target in absolute form of a scheme other than http";
    return std::nullopt;
  }
  const std::string_view rest = target.substr(colon + 3);
  const std::size_t path = rest.find_first_of("/?#");
  AbsoluteTarget out{rest.substr(0, path), std::string(path == std::string_view::npos ? "" : rest.substr(path))};
  if (out.authority.empty() || out.authority.find('@') != std::string_view::npos) {
    why = "a target in absolute form without a host, or with user information";
    return std::nullopt;
  }
  if (const char* problem = HostProblem(out.authority)) {
    why = problem;
    return std::nullopt;
  }
  if (!out.origin.starts_with('/')) out.origin.insert(0, "/");
  return out;
}

// Whether a Connection line's value holds the option (a comma-separated
// list, names in any case).
bool HasOption(std::string_view value, std::string_view option) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    if (EqualFold(TrimBlanks(value.substr(0, comma)), option)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

RequestFraming::State RequestFraming::End(State s, std::size_t length, const char* why) {
  state_ = s;
  length_ = length;
  why_ = why;
  wants_continue_ = false;
  return s;
}

bool RequestFraming::CheckHeaderBytes(const std::string& buf, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    const char c = buf[i];
    if (c == '\n' && (i == 0 || buf[i - 1] != '\r')) {
      why_ = "a line ends in a bare LF";
      return false;
    }
    if (c == '\r' && i + 1 < buf.size() && buf[i + 1] != '\n') {
      why_ = "a bare CR";
      return false;
    }
    if (IsControl(c) && c != '\t' && c != '\r' && c != '\n') {
      why_ = "a control byte in the header block";
      return false;
    }
  }
  return true;
}

bool RequestFraming::ReadHeaders(std::string& buf) {
  std::optional<std::size_t> length;
  bool seen_encoding = false;
  int hosts = 0;
  std::size_t line = buf.find("\r\n");
  if (line == 0) {
    why_ = "no request line";
    return false;
  }
  const auto request = ReadRequestLine(std::string_view(buf.data(), line));
  if (!request) {
    why_ = "a request line other than a method, a target and HTTP/1.0 or HTTP/1.1, one space apart";
    return false;
  }
  const bool http10 = request->http10;
  // A target in absolute form names the host itself: the router gets its
  // path, and its host in place of any Host line (RFC 9112, 3.2.2).
  std::optional<AbsoluteTarget> absolute;
  if (IsAbsoluteForm(request->target) && !(absolute = ReadAbsoluteTarget(request->target, why_))) return false;
  // The header block as the router gets it: the lines it would read otherwise
  // than the framing did are left out, and the length goes in last.
  std::string head = absolute ? fmt::format("{} {} {}\r\n", request->method, absolute->origin,
                                            http10 ? "HTTP/1.0" : "HTTP/1.1")
                              : buf.substr(0, line + 2);
  line += 2;  // past the request line
  bool close = false;
  while (line + 2 <= pos_) {
    const std::size_t eol = buf.find("\r\n", line);
    if (eol == line) break;  // the blank line
    const std::string_view text(buf.data() + line, eol - line);
    line = eol + 2;
    if (text.front() == ' ' || text.front() == '\t') {
      why_ = "a folded header line";
      return false;
    }
    const auto colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    if (colon == std::string_view::npos || name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
      why_ = "a header line without a token and a colon";
      return false;
    }
    const std::string_view value = TrimBlanks(text.substr(colon + 1));
    if (EqualFold(name, "Content-Length")) {
      const auto n = Decimal(value);
      if (!n || (length && *length != *n)) {
        why_ = "a Content-Length that is not one decimal number";
        return false;
      }
      length = n;
      continue;
    }
    if (EqualFold(name, "Transfer-Encoding")) {
      if (seen_encoding || !EqualFold(value, "chunked")) {
        why_ = "a Transfer-Encoding other than one \"chunked\"";
        return false;
      }
      seen_encoding = true;
      continue;
    }
    if (EqualFold(name, "Content-Encoding") && !value.empty() && !EqualFold(value, "identity")) {
      // The router would decode it, into as much memory as it expands to.
      why_ = "a Content-Encoding other than identity";
      unsupported_ = true;
      return false;
    }
    // A reply is the API's whole answer, never a range of it, and goes as it
    // is: the library would compress it for a client that asks.
    if (EqualFold(name, "Range") || EqualFold(name, "Accept-Encoding")) continue;
    if (EqualFold(name, "Host")) {
      if (const char* problem = HostProblem(value)) {
        why_ = problem;
        return false;
      }
      ++hosts;
      if (absolute) continue;
    }
    if (EqualFold(name, "Connection")) close = close || HasOption(value, "close");
    if (EqualFold(name, "Expect") && EqualFold(value, "100-continue")) {
      expects_ = true;  // the gate answers it
      continue;
    }
    head.append(text).append("\r\n");
  }
  if (seen_encoding && length) {
    why_ = "both Transfer-Encoding and Content-Length";
    return false;
  }
  // A server must know which host a request is for; HTTP/1.0 may leave it out.
  if (hosts > 1 || (hosts == 0 && !http10)) {
    why_ = hosts > 1 ? "more than one Host" : "no Host";
    return false;
  }
  if (absolute) head.append("Host: ").append(absolute->authority).append("\r\n");
  chunked_ = seen_encoding;
  // An HTTP/1.0 client knows no Transfer-Encoding: where the request ends is
  // not to be trusted, so nothing after it is read.
  close_after_ = seen_encoding && http10;
  // HTTP/1.0 connections are not kept (its keep-alive option is the
  // server's to honour, and the reply then says "Connection: close").
  persists_ = !close && !http10;
  // A chunked body gets its length once it is whole.
  if (!chunked_) head += LengthLine(length.value_or(0));
  head += "\r\n";
  ReplaceExact(buf, 0, pos_, head);
  pos_ = head.size();
  body_end_ = length.value_or(0);  // made absolute by the caller
  return true;
}

std::string RequestFraming::LengthLine(std::size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }

RequestFraming::State RequestFraming::EndChunked(std::string& buf, State s, std::size_t body, const char* why) {
  const std::string line = LengthLine(body);
  ReplaceExact(buf, header_end_ - 2, 0, line);
  return End(s, header_end_ + line.size() + (s == State::kWhole ? body : 0), why);
}

bool RequestFraming::ReadChunkSize(const std::string& buf, std::size_t eol, std::size_t& size) {
  std::size_t i = pos_;
  size = 0;
  for (; i < eol && HexDigit(buf[i]) >= 0; ++i) {
    // Past the cap the size no longer matters, only that it is over.
    if (size <= limits_.max_body) size = size * 16 + static_cast<std::size_t>(HexDigit(buf[i]));
  }
  if (i == pos_ || (i < eol && buf[i] != ';')) return false;
  // The extension is ignored; it only may not hold a control byte.
  return std::none_of(buf.begin() + static_cast<std::ptrdiff_t>(i), buf.begin() + static_cast<std::ptrdiff_t>(eol),
                      [](char c) { return IsControl(c) && c != '\t'; });
}

RequestFraming::State RequestFraming::Scan(std::string& buf) {
  if (state_ != State::kMore) return state_;
  if (phase_ == Phase::kHeaders) {
    if (!blank_skipped_) {
      if (buf.empty() || buf == "\r") return State::kMore;
      // One empty line before a request line is ignored, as a client may
      // send one after a body.
      if (buf.starts_with("\r\n")) buf.erase(0, 2);
      blank_skipped_ = true;
    }
    const std::size_t end = buf.find("\r\n\r\n", scanned_ >= 3 ? scanned_ - 3 : 0);
    const std::size_t to = std::min(end == std::string::npos ? buf.size() : end + 4, limits_.max_header);
    // The last byte checked may have been a CR whose follower had not come.
    if (!CheckHeaderBytes(buf, scanned_ > 0 ? scanned_ - 1 : 0, to)) return End(State::kRefused, 0, why_);
    scanned_ = to;
    if (end == std::string::npos || end + 4 > limits_.max_header) {
      if (buf.size() >= limits_.max_header) return End(State::kRefused, 0, "a header block over its limit");
      return State::kMore;
    }
    pos_ = end + 4;
    if (!ReadHeaders(buf)) return End(State::kRefused, 0, why_);
    header_end_ = pos_;
    decoded_end_ = pos_;
    if (chunked_) {
      phase_ = Phase::kChunkSize;
    } else {
      // body_end_ holds the declared length here (0 without one).
      if (body_end_ > limits_.max_body) return End(State::kCut, header_end_, "a body over its limit");
      body_end_ += pos_;
      phase_ = Phase::kBody;
    }
    wants_continue_ = expects_;
  }
  if (phase_ == Phase::kBody) {
    if (buf.size() >= body_end_) return End(State::kWhole, body_end_);
    return State::kMore;
  }
  // Every byte of a chunked body counts against MaxRequest, chunk-size lines
  // and line ends included, so that many tiny chunks cannot grow the buffer
  // past what a request may hold.
  // The router gets a cut chunked body as a declared length over the cap.
  const auto over = [&] { return EndChunked(buf, State::kCut, limits_.max_body + 1, "a chunked body over its limit"); };
  for (;;) {
    switch (phase_) {
      case Phase::kChunkSize: {
        const std::size_t lf = buf.find('\n', pos_);
        if (lf == std::string::npos) return buf.size() >= MaxRequest() ? over() : State::kMore;
        std::size_t size = 0;
        if (lf == pos_ || buf[lf - 1] != '\r' || !ReadChunkSize(buf, lf - 1, size)) {
          return End(State::kRefused, 0, "a chunk-size line other than hex digits and an extension");
        }
        if (lf + 1 > MaxRequest() || size > limits_.max_body - body_) return over();
        pos_ = lf + 1;
        if (size == 0) {
          phase_ = Phase::kLastLine;
        } else {
          body_ += size;
          chunk_left_ = size;
          phase_ = Phase::kChunkData;
        }
        break;
      }
      case Phase::kChunkData:
        if (pos_ + chunk_left_ + 2 > MaxRequest()) return over();
        if (buf.size() < pos_ + chunk_left_ + 2) return State::kMore;
        if (buf.compare(pos_ + chunk_left_, 2, "\r\n") != 0) return End(State::kRefused, 0, "a chunk without its CRLF");
        // De-chunked in place: the data moves down over the chunk-size lines
        // before it, all of which the framing has read.
        std::memmove(buf.data() + decoded_end_, buf.data() + pos_, chunk_left_);
        decoded_end_ += chunk_left_;
        pos_ += chunk_left_ + 2;
        phase_ = Phase::kChunkSize;
        break;
      case Phase::kLastLine:
        if (pos_ + 2 > MaxRequest()) return over();
        if (buf.size() < pos_ + 2) return State::kMore;
        // No trailers: the router takes only the blank line here.
        if (buf.compare(pos_, 2, "\r\n") != 0) return End(State::kRefused, 0, "trailer fields");
        buf.erase(decoded_end_, pos_ + 2 - decoded_end_);
        return EndChunked(buf, State::kWhole, decoded_end_ - header_end_);
      default:
        return State::kMore;
    }
  }
}

}  // namespace node::api
