// The one HTTP client of the system: a raw call with a byte body, a JSON call
// that encodes a value as the body, and the reader of a reply body.
//
// Every call runs on a libcurl easy handle of its own that is released when
// the call returns, so no idle connection outlives a call. The total time-out
// covers connecting, sending, the reply headers and the whole reply body.
// Proxies come from the environment (http_proxy, https_proxy, no_proxy), except
// for loopback hosts, which are always reached directly. Redirects are not
// followed: a 3xx reply is returned like any other. HTTPS verifies the server's
// certificate and host name, against the caller's CA bundle when it names
// one, unless the caller's Options switch verification off.
//
// Thread-safety: every function may be called from any thread at the same
// time; a Header or Response belongs to one thread at a time.
#ifndef PALUN_UTILS_HTTP_HTTP_H
#define PALUN_UTILS_HTTP_HTTP_H

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json/json.h"
#include "utils/text_error.h"

namespace utils::http {

// A failed call or read; Text() says what went wrong.
class Error : public TextError {
 public:
  using TextError::TextError;
};

// Header fields of a request or reply. Keys are kept in canonical form
// ("content-type" -> "Content-Type") and compared in that form; a key may
// have several values. Fields keep the order in which they were added.
class Header {
 public:
  // Replaces every value of key by value.
  void Set(std::string_view key, std::string value);
  // Adds a value to key.
  void Add(std::string_view key, std::string value);
  // First value of key, "" when there is none.
  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Del(std::string_view key);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

  // "content-type" -> "Content-Type"; a key with a character that is not
  // allowed in a field name is returned unchanged.
  static std::string CanonicalKey(std::string_view key);

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Reply bodies longer than this are cut off with a read error unless the
// caller's Options allow more.
inline constexpr std::size_t kDefaultMaxBody = 64u << 20;

// TLS settings of a group of endpoints (the zone server, the management
// centre, the instance metadata), as the configuration gives them.
struct Tls {
  // Verify the server's certificate chain and host name over HTTPS. Only an
  // endpoint group whose configuration says so switches this off.
  bool verify = true;
  // PEM bundle of the certificate authorities trusted in place of the
  // system's; empty: the system's.
  std::string ca_file{};
};

// Per-call settings.
struct Options {
  Tls tls{};
  // Largest reply body accepted; a longer one fails reading (FetchBody).
  std::size_t max_body = kDefaultMaxBody;
};

// A reply body as it arrived. When the exchange broke off after the reply
// headers (time-out, closed connection, body over the limit), it holds the
// bytes received and the error that cut it off; FetchBody reports that error.
class ReplyBody {
 public:
  ReplyBody() = default;
  // error: what cut the body off, "" when it arrived whole.
  explicit ReplyBody(std::string bytes, std::string error = {}) : bytes_(std::move(bytes)), error_(std::move(error)) {}

 private:
  friend std::expected<std::string, Error> FetchBody(ReplyBody& body);
  std::string bytes_;
  std::string error_;
};

// One reply, whatever its status.
struct Response {
  int StatusCode = 0;
  Header Headers;
  ReplyBody Body;
};

// One HTTP exchange. header (may be null) is sent as is; body is sent with
// its length as Content-Length (POST, PUT and PATCH send "Content-Length: 0"
// when it is empty). The reply is returned whatever its status; an error is
// returned only when no reply headers arrived: a bad method, URL or header
// field, connection or TLS failure, or the time-out. A time-out of zero
// means none.
std::expected<Response, Error> CallAPI(std::string_view method, std::string_view url, std::string_view body,
                                       const Header* header, std::chrono::milliseconds timeout,
                                       const Options& options = {});

// CallAPI without a body and with the caller's header set unchanged.
std::expected<Response, Error> CallJSONAPI(std::string_view method, std::string_view url, std::nullptr_t,
                                           Header* header, std::chrono::milliseconds timeout,
                                           const Options& options = {});

namespace detail {
// CallAPI with json as the body and "Content-Type: application/json" set in
// *header (replacing an earlier value), or in a fresh set when header is null.
std::expected<Response, Error> CallWithJSON(std::string_view method, std::string_view url, const json::Json& json,
                                            Header* header, std::chrono::milliseconds timeout,
                                            const Options& options);
}  // namespace detail

// CallAPI with value encoded as a JSON body. The caller's header set, when
// given, afterwards holds "Content-Type: application/json". An encoding
// failure is returned before anything is sent.
template <class T>
std::expected<Response, Error> CallJSONAPI(std::string_view method, std::string_view url, const T& value,
                                           Header* header, std::chrono::milliseconds timeout,
                                           const Options& options = {}) {
  auto json = json::ToJson(value);
  if (!json) return std::unexpected(Error(json.error().Text()));
  return detail::CallWithJSON(method, url, *json, header, timeout, options);
}

// Takes the whole body: its bytes, or the error that cut it off. The body is
// empty afterwards (a second read returns "").
std::expected<std::string, Error> FetchBody(ReplyBody& body);

// FetchBody of the reply's body.
inline std::expected<std::string, Error> ResponseBody(Response& rsp) { return FetchBody(rsp.Body); }

}  // namespace utils::http

#endif  // PALUN_UTILS_HTTP_HTTP_H
