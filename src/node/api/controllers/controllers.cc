#include "node/api/controllers/controllers.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "dolv.h"
#include "node/service/rooted.h"
#include "node/service/task_create.h"
#include "transfer/api/controllers/response.h"
#include "transfer/api/msg/common.h"
#include "transfer/api/msg/task.h"
#include "transfer/service/error.h"
#include "utils/json/json.h"
#include "utils/log/escape.h"
#include "utils/log/log.h"

namespace node::api::controllers {
namespace {

using transfer::api::msg::CommonRsp;
using transfer::service::ErrInvalidParam;

// The whole body, or why it could not be had. A body over kMaxBody is still
// read to its end, so the reply reaches a client that is still sending.
std::expected<std::string, std::string> ReadBody(Context& c) {
  if (!c.body) return c.req.body;
  // The router hands a multipart body only to a reader of form parts, which
  // no handler gives: no such body is JSON.
  if (c.req.is_multipart_form_data()) return std::unexpected("a multipart body");
  std::string body;
  bool over = false;
  const bool read = (*c.body)([&](const char* data, std::size_t n) {
    if (over || body.size() + n > kMaxBody) {
      over = true;
      body.clear();
      return true;
    }
    body.append(data, n);
    return true;
  });
  // The router refuses a declared length over kMaxBody without reading it
  // into memory; a chunked body is capped here.
  if (!read || over) return std::unexpected(fmt::format("request body unreadable or over {} bytes", kMaxBody));
  return body;
}

// How much of a request body the debug line shows: a client sending large
// bodies must not grow the log by as much.
constexpr std::size_t kLoggedBodyBytes = 4096;

// Decodes the request body into target; the error text says why it could not.
// Mode kBindRead logs the line "[http] (METHOD PATH) BODY" at DEBUG first, a
// body over kLoggedBodyBytes cut there, "... (N bytes)" noting its length.
void LogBody(Context& c, std::string_view text) {
  const bool cut = text.size() > kLoggedBodyBytes;
  utils::log::Debugf("[http] ({} {}) {}{}\n", c.req.method, c.req.path, text.substr(0, kLoggedBodyBytes),
                     cut ? fmt::format("... ({} bytes)", text.size()) : std::string());
}

// The most JSON values a text decoded at once may hold, counted by Items.
// Decoded, a value costs tens of bytes however short its text ("{}", "0"),
// so a body of many tiny values would take tens of times its size. No real
// request comes near: kMaxBody holds about 33,000 segment names or task ids.
constexpr std::size_t kMaxJsonItems = 65536;

// Where the JSON string that starts at s[i] (a '"') ends: past its closing
// quote; npos when it has none.
std::size_t PastString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The commas and opening brackets of a JSON text outside its strings, plus
// one: at least the values and members it holds, counted without decoding.
std::size_t Items(std::string_view text) {
  std::size_t n = 1;
  for (std::size_t i = 0; i < text.size();) {
    const char ch = text[i];
    if (ch == '"') {
      i = std::min(PastString(text, i), text.size());
      continue;
    }
    if (ch == ',' || ch == '[' || ch == '{') ++n;
    ++i;
  }
  return n;
}

// Parses text, of no more than kMaxJsonItems values, into target.
template <class T>
std::expected<void, std::string> Decode(std::string_view text, T& target) {
  if (const std::size_t n = Items(text); n > kMaxJsonItems) {
    return std::unexpected(fmt::format("json: {} values or more, over {}", n, kMaxJsonItems));
  }
  if (auto s = utils::json::Unmarshal(text, target); !s) return std::unexpected(s.error().Text());
  return {};
}

template <class T>
std::expected<void, std::string> bindJSON(Context& c, T& target, int mode) {
  auto body = ReadBody(c);
  if (!body) return std::unexpected(body.error());
  if (mode == kBindRead) LogBody(c, *body);
  return Decode(*body, target);
}

bool IsBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

std::size_t SkipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

// The end of the JSON value that starts at s[i], a byte that is no blank:
// past its closing bracket or quote, or where a scalar ends; npos when it
// has none. Brackets are only counted: the value's own parse finds a
// mismatched one.
std::size_t ValueEnd(std::string_view s, std::size_t i) {
  int depth = 0;
  for (; i < s.size(); ++i) {
    const char ch = s[i];
    if (ch == '"') {
      const std::size_t end = PastString(s, i);
      if (end == std::string_view::npos || depth == 0) return end;
      i = end - 1;
    } else if (ch == '[' || ch == '{') {
      ++depth;
    } else if (ch == ']' || ch == '}') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (ch == ',' || IsBlank(ch))) {
      return i;
    }
  }
  return depth == 0 ? i : std::string_view::npos;
}

// Calls fn with the text of each element of the JSON list text in turn (of
// none for null), as long as fn returns no error. The error says why text is
// no list, or is fn's.
template <class Fn>
std::expected<void, std::string> ForEachElement(std::string_view text, Fn fn) {
  const auto broken = [] { return std::unexpected(std::string("json: not a list of values")); };
  std::size_t i = SkipBlanks(text, 0);
  if (text.substr(i, 4) == "null" && SkipBlanks(text, i + 4) == text.size()) return {};
  if (i == text.size() || text[i] != '[') return broken();
  i = SkipBlanks(text, i + 1);
  if (i < text.size() && text[i] == ']') {
    if (SkipBlanks(text, i + 1) != text.size()) return broken();
    return {};
  }
  for (;;) {
    const std::size_t end = i < text.size() ? ValueEnd(text, i) : std::string_view::npos;
    if (end == std::string_view::npos || end == i) return broken();
    if (auto r = fn(text.substr(i, end - i)); !r) return r;
    i = SkipBlanks(text, end);
    if (i == text.size()) return broken();
    if (text[i] == ']') break;
    if (text[i] != ',') return broken();
    i = SkipBlanks(text, i + 1);
  }
  if (SkipBlanks(text, i + 1) != text.size()) return broken();
  return {};
}

// How much of a decoder's reason a 400's log line shows: it may quote the
// request (a misspelled key).
constexpr std::size_t kLoggedReasonBytes = 256;

// Logs why a request gets 400 "invalid param": the reply's text is fixed, so
// the log is where the field and what was wrong with it can be read. The
// reason is cut and quoted (escaped).
void LogInvalid(const Context& c, std::string_view why) {
  const bool cut = why.size() > kLoggedReasonBytes;
  utils::log::Warningf("[http] 400 invalid param ({} {}): {}{}", c.req.method,
                       utils::log::QuotedPrefix(c.req.path, kLoggedReasonBytes),
                       utils::log::Quoted(why.substr(0, kLoggedReasonBytes)),
                       cut ? fmt::format(" ... ({} bytes)", why.size()) : std::string());
}

// Decodes the body into target as bindJSON does; false, with the reason
// logged and 400 "invalid param" set on reply, when it cannot.
template <class T, class R>
bool DecodeOrFail(Context& c, T& target, int mode, R& reply) {
  auto ok = bindJSON(c, target, mode);
  if (ok) return true;
  LogInvalid(c, ok.error());
  reply.Fail(ErrInvalidParam);
  return false;
}

// The longest texts a request may carry, so that none costs the log, the task
// registry or the zone's reports more than its use needs. A task id is as long
// as a transfer name may be, as segment ids are; ids and names are one path
// component at most; paths as long as a storage takes a path below its root;
// storage URLs, which carry such a path, a path's length.
constexpr std::size_t kMaxTaskIdBytes = DOLV_TRANSFER_NAME_MAX;
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kMaxDigestBytes = 1024;
constexpr std::size_t kMaxPathBytes = service::kMaxRelPathBytes;
constexpr std::size_t kMaxUrlBytes = 4096;

struct Bound {
  const char* key;
  std::string_view text;
  std::size_t max;
};

// Why one of texts is longer than its bound; none when all fit.
std::optional<std::string> OverLong(std::initializer_list<Bound> texts) {
  for (const Bound& b : texts) {
    if (b.text.size() > b.max) return fmt::format("{}: {} bytes, over {}", b.key, b.text.size(), b.max);
  }
  return std::nullopt;
}

std::optional<std::string> OverLong(const service::FileInfo& f) {
  return OverLong({{"file.id", f.Id, kMaxNameBytes},
                   {"file.package_id", f.PackageId, kMaxNameBytes},
                   {"file.project_id", f.ProjectId, kMaxNameBytes},
                   {"file.name", f.Name, kMaxNameBytes},
                   {"file.path", f.Path, kMaxPathBytes},
                   {"file.abs_path", f.AbsPath, kMaxPathBytes},
                   {"file.storage", f.Storage, kMaxUrlBytes},
                   {"file.digest_method", f.DigestMethod, kMaxNameBytes},
                   {"file.digest", f.Digest, kMaxDigestBytes}});
}

// A whole file is stored in the folder its package id and its path make,
// cleaned as the storage cleans it: one the storage could not take is
// refused here with the other bounds.
std::optional<std::string> FolderOverLong(const service::FileInfo& f) {
  if (f.StorageMode == service::kStorageModeSegments) return std::nullopt;
  auto dir = service::CleanRelPath("file path", service::StripLeadingSlashes(f.Path));
  // A path the storage refuses for another reason is refused there, with it.
  if (!dir) return std::nullopt;
  const std::size_t n = service::JoinPath(f.PackageId, *dir).size();
  if (n <= kMaxPathBytes) return std::nullopt;
  return fmt::format("file.package_id/file.path: a folder of {} bytes, over {}", n, kMaxPathBytes);
}

std::optional<std::string> OverLong(const transfer::api::msg::BaseTask& t) {
  if (auto why = OverLong({{"task_id", t.TaskId, kMaxTaskIdBytes},
                           {"manage_center_codename", t.ManageCenterCodename, kMaxNameBytes},
                           {"user_id", t.UserId, kMaxNameBytes}})) {
    return why;
  }
  if (!t.File) return std::nullopt;
  // Segment ids have their own check, with the task's creation.
  if (auto why = OverLong(*t.File)) return why;
  return FolderOverLong(*t.File);
}

std::optional<std::string> OverLong(const transfer::api::msg::UploadReq& r) {
  if (auto why = OverLong(static_cast<const transfer::api::msg::BaseTask&>(r))) return why;
  return OverLong({{"last_storage_url", r.LastStorageUrl, kMaxUrlBytes}, {"storage_name", r.StorageName, kMaxNameBytes}});
}

std::optional<std::string> OverLong(const transfer::api::msg::DownloadReq& r) {
  if (auto why = OverLong(static_cast<const transfer::api::msg::BaseTask&>(r))) return why;
  return OverLong({{"UploaderId", r.UploaderId, kMaxNameBytes}});
}

// How many failed records of a DELETE /files its log line names, and how
// much of each field it shows.
constexpr std::size_t kLoggedFailures = 3;
constexpr std::size_t kLoggedFieldBytes = 128;

// Writes rsp when the handler leaves, on every path.
class Reply {
 public:
  explicit Reply(Context& c) : c_(c), rsp_(transfer::api::msg::NewCommonRsp()) {}
  ~Reply() { transfer::api::controllers::Response(c_.req, c_.res, rsp_); }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  void Fail(transfer::service::Error err) { rsp_.Error = std::move(err); }
  template <class T>
  void Result(const T& v) {
    auto j = utils::json::ToJson(v);
    if (j) {
      rsp_.Result = std::move(*j);
    } else {
      Fail(transfer::service::InternalError(j.error().Text()));
    }
  }

 private:
  Context& c_;
  CommonRsp rsp_;
};

// The shape of the three task routes: decode, check the file record, create,
// answer with the filled task reply.
template <class Req, class Rsp, class Create>
void RunCreate(Context& c, bool needs_file, Create create) {
  Reply reply(c);
  Req req;
  if (!DecodeOrFail(c, req, kBindRead, reply)) return;
  if (auto why = OverLong(req)) {
    LogInvalid(c, *why);
    return reply.Fail(ErrInvalidParam);
  }
  if (needs_file && !req.File) {
    LogInvalid(c, "file: missing or null, a task needs the file record");
    return reply.Fail(ErrInvalidParam);
  }
  Rsp rsp;
  if (auto r = create(req, rsp); !r) return reply.Fail(r.error());
  reply.Result(rsp);
}

}  // namespace

void Upload(Context& c) {
  RunCreate<transfer::api::msg::UploadReq, transfer::api::msg::TaskRsp>(
      c, true, [&](const auto& req, auto& rsp) { return service::CreateUploadTask(req, rsp, *c.env.tasks); });
}

void Download(Context& c) {
  RunCreate<transfer::api::msg::DownloadReq, transfer::api::msg::TaskRsp>(
      c, true, [&](const auto& req, auto& rsp) { return service::CreateDownloadTask(req, rsp, *c.env.tasks); });
}

void DolvTest(Context& c) {
  RunCreate<transfer::api::msg::DolvTestTaskReq, transfer::api::msg::DolvTestTaskRsp>(
      c, false, [&](const auto& req, auto& rsp) { return service::CreateDolvTestTask(req, rsp, c.env.test); });
}

void StopTasks(Context& c) {
  Reply reply(c);
  std::vector<std::string> ids;
  if (!DecodeOrFail(c, ids, kBindPlatform, reply)) return;
  for (const auto& id : ids) c.env.tasks->StopTask(id);
}

void DeleteFiles(Context& c) {
  Reply reply(c);
  auto body = ReadBody(c);
  if (!body) {
    LogInvalid(c, body.error());
    return reply.Fail(ErrInvalidParam);
  }
  LogBody(c, *body);
  // The records are decoded one at a time, never the list at once: decoded,
  // a record costs hundreds of bytes however short its text. Each is decoded
  // and checked before any is deleted, so that a list that does not decode
  // deletes nothing. A null element stays absent and is passed over.
  using File = std::optional<service::FileInfo>;
  std::vector<std::size_t> keys;
  auto checked = ForEachElement(*body, [&](std::string_view text) -> std::expected<void, std::string> {
    File file;
    if (auto r = Decode(text, file); !r) return r;
    if (!file) return {};
    if (auto why = OverLong(*file)) return std::unexpected(*why);
    if (auto key = service::RemovalKey(*file)) keys.push_back(*key);
    return {};
  });
  if (!checked) {
    LogInvalid(c, checked.error());
    return reply.Fail(ErrInvalidParam);
  }
  // The reply does not wait for the removals, whose outcome it never told:
  // they run on the bounded removal workers, and the log says what failed,
  // in one line per request. Until each has run, an upload of its file waits.
  service::RemovalsTaken(keys);
  c.env.removals->Run([text = std::move(*body)] {
    std::size_t records = 0, failed = 0;
    std::string failures;
    (void)ForEachElement(text, [&](std::string_view element) -> std::expected<void, std::string> {
      ++records;
      File file;
      (void)Decode(element, file);
      if (!file) return {};
      auto r = service::DeleteFile(*file);
      if (auto key = service::RemovalKey(*file)) service::RemovalDone(*key);
      if (r || ++failed > kLoggedFailures) return {};
      failures += fmt::format("{}{} ({}): {}", failed > 1 ? "; " : "",
                              utils::log::QuotedPrefix(file->Storage, kLoggedFieldBytes),
                              utils::log::QuotedPrefix(file->Id, kLoggedFieldBytes),
                              utils::log::QuotedPrefix(r.error().Reason, kLoggedFieldBytes));
      return {};
    });
    if (failed > 0) {
      utils::log::Errorf("[api] delete files: {} of {} records failed: {}{}\n", failed, records, failures,
                         failed > kLoggedFailures ? "; ..." : "");
    }
  });
}

void DeletePackage(Context& c) { Reply reply(c); }

}  // namespace node::api::controllers
