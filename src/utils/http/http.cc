/*
 * Performs one HTTP or HTTPS request with libcurl and keeps request and reply headers in Header,
 * an ordered list of canonical-key and value pairs. CallAPI checks the method, URL and header
 * fields, builds curl's header list, sets options on a fresh easy handle and runs the transfer
 * synchronously; OnHeader and OnBody fill one Exchange while it runs. A failure before the final
 * header block returns an Error; after it, the Response still returns, with the error kept in its
 * ReplyBody for FetchBody to report. CallWithJSON sets a JSON content type and serializes the body
 * before calling CallAPI.
 */
#include "utils/http/http.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

namespace utils::http {
namespace {

// Reply headers beyond this many bytes end the exchange.
constexpr std::size_t kMaxHeaderBytes = 1u << 20;
constexpr long kConnectTimeoutMs = 30000;
constexpr long kKeepaliveSeconds = 30;
// How long curl waits for "100 Continue" before sending the body anyway.
constexpr long kExpect100TimeoutMs = 1000;

// Letters, digits and the listed symbols; used to check methods and field names.
bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// Field values may not break the header block: no CR, LF or NUL.
bool IsFieldValue(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// ASCII case-insensitive comparison; strings of different lengths never match.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Only the back loses CR and LF too, since each header line curl delivers ends with them.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// curl_global_init runs once per process whichever thread calls first; its result is not checked.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};

// Scheme and host of url; nullopt when it cannot be parsed.
struct UrlParts {
  std::string scheme;
  std::string host;
};

// Any part curl cannot supply makes the whole result nullopt.
std::optional<UrlParts> ParseUrl(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  for (auto [part, out] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host}}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, 0) != CURLUE_OK) return std::nullopt;
    // Frees curl's copy at the end of the iteration, after the next line has copied it into the
    // string.
    std::unique_ptr<char, CurlTextDeleter> owned(text);
    *out = text;
  }
  return parts;
}

// Loopback hosts never go through a proxy.
bool IsLoopback(std::string_view host) {
  // localhost matches in any case; the IPv6 loopback is compared in its bracketed form.
  if (EqualFold(host, "localhost") || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  return std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// "POST" -> "Post", as call errors name the operation.
std::string OpName(std::string_view method) {
  // The first character stays as given, so "get" stays "get".
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// What the curl callbacks collect during one exchange.
struct Exchange {
  Response rsp;
  std::string body;
  std::size_t max_body = 0;
  // A running total over every header line, 1xx blocks included, held against kMaxHeaderBytes.
  std::size_t header_bytes = 0;
  bool headers_done = false;  // the final (non-1xx) header block has ended
  bool body_too_large = false;
  bool headers_too_large = false;
};

// Returning 0 instead of len makes curl abort the transfer.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  x->header_bytes += len;
  if (x->header_bytes > kMaxHeaderBytes) {
    x->headers_too_large = true;
    return 0;
  }
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new header block (after a 1xx reply): it replaces the earlier one.
    x->rsp.Headers = Header();
    x->headers_done = false;
    const auto sp = line.find(' ');
    x->rsp.StatusCode = 0;
    // "HTTP/1.1 204 No Content" has sp 8, and digits 9 to 11 give 204; a non-digit stops early, so
    // "HTTP/2 20x" gives 20.
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      for (std::size_t i = sp + 1; i < sp + 4 && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        code = code * 10 + (line[i] - '0');
      }
      x->rsp.StatusCode = code;
    }
    return len;
  }
  const std::string_view trimmed = Trim(line);
  if (trimmed.empty()) {
    // A blank line closing a 1xx block does not count, so a failure during a later block is still
    // a header failure.
    if (x->rsp.StatusCode >= 200) x->headers_done = true;
    return len;
  }
  const auto colon = trimmed.find(':');
  // Lines without a colon are dropped.
  if (colon != std::string_view::npos) x->rsp.Headers.Add(trimmed.substr(0, colon), std::string(Trim(trimmed.substr(colon + 1))));
  return len;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  // Compares against the room left, so the sum cannot overflow; body never exceeds max_body, so
  // the subtraction cannot wrap. With max_body 0, any non-empty chunk fails.
  if (len > x->max_body - x->body.size()) {
    x->body_too_large = true;
    return 0;
  }
  x->body.append(data, len);
  return len;
}

// Sets options on one handle and remembers whether any was refused.
class Setter {
 public:
  explicit Setter(CURL* h) : h_(h) {}
  template <class V>
  void operator()(CURLoption opt, V value) {
    // A refusal sticks; later options are still set, and the result is checked once before the
    // transfer.
    if (curl_easy_setopt(h_, opt, value) != CURLE_OK) ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  CURL* h_;
  bool ok_ = true;
};

}  // namespace

// Non-token keys stay verbatim; "content-TYPE" becomes "Content-Type": upper case at the start and
// after each '-', lower case elsewhere.
std::string Header::CanonicalKey(std::string_view key) {
  if (!IsToken(key)) return std::string(key);
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

// Removes every earlier value of the key, leaving exactly one.
void Header::Set(std::string_view key, std::string value) {
  Del(key);
  fields_.emplace_back(CanonicalKey(key), std::move(value));
}

void Header::Add(std::string_view key, std::string value) { fields_.emplace_back(CanonicalKey(key), std::move(value)); }

// The first value in insertion order; an absent key and an empty value both give "", which Has
// tells apart.
std::string Header::Get(std::string_view key) const {
  const std::string k = CanonicalKey(key);
  for (const auto& [name, value] : fields_) {
    if (name == k) return value;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view key) const {
  const std::string k = CanonicalKey(key);
  std::vector<std::string> out;
  for (const auto& [name, value] : fields_) {
    if (name == k) out.push_back(value);
  }
  return out;
}

bool Header::Has(std::string_view key) const {
  const std::string k = CanonicalKey(key);
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return f.first == k; });
}

void Header::Del(std::string_view key) {
  const std::string k = CanonicalKey(key);
  std::erase_if(fields_, [&](const auto& f) { return f.first == k; });
}

std::expected<Response, Error> CallAPI(std::string_view method, std::string_view url, std::string_view body,
                                       const Header* header, std::chrono::milliseconds timeout,
                                       const Options& options) {
  if (!IsToken(method)) return std::unexpected(Error(fmt::format("http: invalid method \"{}\"", method)));
  const std::string op = OpName(method);
  const std::string url_text(url);
  const auto parts = ParseUrl(url);
  if (!parts) return std::unexpected(Error(fmt::format("{} \"{}\": invalid URL", op, url)));
  if (parts->scheme != "http" && parts->scheme != "https") {
    return std::unexpected(Error(fmt::format("{} \"{}\": unsupported protocol scheme \"{}\"", op, url, parts->scheme)));
  }

  // Request header lines. Fields curl would add by itself are blanked
  // ("Name:") unless the caller set them: a form content type for a body, and
  // "Expect: 100-continue" for larger bodies.
  std::unique_ptr<curl_slist, ListDeleter> lines;
  // curl_slist_append returns the list head or null; release then reset hands ownership to that
  // head without freeing nodes it still contains, and on null the old list stays owned.
  auto append = [&lines](const std::string& line) {
    curl_slist* next = curl_slist_append(lines.get(), line.c_str());
    if (next == nullptr) return false;
    (void)lines.release();
    lines.reset(next);
    return true;
  };
  Header none;
  // Without caller fields, both Content-Type and Expect are blanked.
  const Header& fields = header != nullptr ? *header : none;
  for (const auto& [key, value] : fields.Fields()) {
    if (!IsToken(key)) return std::unexpected(Error(fmt::format("http: invalid header field name \"{}\"", key)));
    if (!IsFieldValue(value)) return std::unexpected(Error(fmt::format("http: invalid header field value for \"{}\"", key)));
    // "Name;" is curl's way to send a field with an empty value.
    if (!append(value.empty() ? key + ";" : key + ": " + value)) return std::unexpected(Error("http: out of memory"));
  }
  for (const char* key : {"Content-Type", "Expect"}) {
    if (!fields.Has(key) && !append(std::string(key) + ":")) return std::unexpected(Error("http: out of memory"));
  }

  GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(Error("http: cannot create a transfer handle"));
  CURL* h = easy.get();
  // curl writes its message here during the transfer, so the buffer lives on this frame until the
  // end.
  char errbuf[CURL_ERROR_SIZE] = {};
  Exchange x;
  x.max_body = options.max_body;

  Setter set(h);
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, url_text.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 0)));
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, kKeepaliveSeconds);
  set(CURLOPT_TCP_KEEPINTVL, kKeepaliveSeconds);
  set(CURLOPT_EXPECT_100_TIMEOUT_MS, kExpect100TimeoutMs);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // "*" turns off any proxy for this handle.
  if (IsLoopback(parts->host)) set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_SSL_VERIFYPEER, options.tls.verify ? 1L : 0L);
  set(CURLOPT_SSL_VERIFYHOST, options.tls.verify ? 2L : 0L);
  // Without verification, ca_file is ignored.
  if (options.tls.verify && !options.tls.ca_file.empty()) {
    // The bundle alone: no certificate folder of the system beside it.
    set(CURLOPT_CAINFO, options.tls.ca_file.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_HTTPHEADER, lines.get());
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_HEADERDATA, &x);
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, &x);

  // POST, PUT and PATCH always send a length, even 0; other methods only with a non-empty body, so
  // DELETE without one sends none.
  const bool sends_length = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    if (sends_length) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      set(CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    }
    // Every method but POST, including GET with a body, goes out under its own name.
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }

  // A refused option ends the call before any network use.
  if (!set.ok()) return std::unexpected(Error(fmt::format("{} \"{}\": cannot set up the transfer", op, url)));

  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    x.rsp.Body = ReplyBody(std::move(x.body));
    return std::move(x.rsp);
  }
  // curl's buffer names the failure more precisely; the code's generic text is the fallback.
  std::string why = errbuf[0] != '\0' ? std::string(Trim(errbuf)) : curl_easy_strerror(rc);
  if (x.headers_too_large) why = fmt::format("reply headers larger than {} bytes", kMaxHeaderBytes);
  // Without a final status and header block there is nothing to return.
  if (!x.headers_done) return std::unexpected(Error(fmt::format("{} \"{}\": {}", op, url, why)));
  // The reply arrived; only its body was cut off. Reading it reports that.
  if (x.body_too_large) why = fmt::format("reply body larger than {} bytes", options.max_body);
  // The partial body, status and headers return together; FetchBody reports the stored error.
  x.rsp.Body = ReplyBody(std::move(x.body), fmt::format("{} \"{}\": reading body: {}", op, url, why));
  return std::move(x.rsp);
}

std::expected<Response, Error> CallJSONAPI(std::string_view method, std::string_view url, std::nullptr_t,
                                           Header* header, std::chrono::milliseconds timeout,
                                           const Options& options) {
  // No body and no content type are added.
  return CallAPI(method, url, {}, header, timeout, options);
}

namespace detail {

std::expected<Response, Error> CallWithJSON(std::string_view method, std::string_view url, const json::Json& json,
                                            Header* header, std::chrono::milliseconds timeout,
                                            const Options& options) {
  Header fresh;
  Header* fields = header != nullptr ? header : &fresh;
  // Replaces any Content-Type of the caller, and changes the caller's header object itself.
  fields->Set("Content-Type", "application/json");
  return CallAPI(method, url, json::Dump(json), fields, timeout, options);
}

}  // namespace detail

// Takes the body, leaving a default ReplyBody in its place; a stored error wins over any bytes
// read.
std::expected<std::string, Error> FetchBody(ReplyBody& body) {
  ReplyBody taken = std::exchange(body, ReplyBody());
  if (!taken.error_.empty()) return std::unexpected(Error(std::move(taken.error_)));
  return std::move(taken.bytes_);
}

}  // namespace utils::http
