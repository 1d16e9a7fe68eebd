#include "node/api/controllers/controllers.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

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
template <class T>
std::expected<void, std::string> bindJSON(Context& c, T& target, int mode) {
  auto body = ReadBody(c);
  if (!body) return std::unexpected(body.error());
  if (mode == kBindRead) {
    const std::string_view text = *body;
    const bool cut = text.size() > kLoggedBodyBytes;
    utils::log::Debugf("[http] ({} {}) {}{}\n", c.req.method, c.req.path, text.substr(0, kLoggedBodyBytes),
                       cut ? fmt::format("... ({} bytes)", text.size()) : std::string());
  }
  if (auto s = utils::json::Unmarshal(*body, target); !s) return std::unexpected(s.error().Text());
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
  utils::log::Warningf("[http] 400 invalid param ({} {}): {}{}", c.req.method, c.req.path,
                       utils::log::Quoted(why.substr(0, kLoggedReasonBytes)),
                       cut ? fmt::format(" ... ({} bytes)", why.size()) : std::string());
}

// Decodes the body into target as bindJSON does; false, with the reason
// logged and 400 "invalid param" set on reply, when it cannot.
template <class T, class R>
bool Decode(Context& c, T& target, int mode, R& reply) {
  auto ok = bindJSON(c, target, mode);
  if (ok) return true;
  LogInvalid(c, ok.error());
  reply.Fail(ErrInvalidParam);
  return false;
}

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
  if (!Decode(c, req, kBindRead, reply)) return;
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
  if (!Decode(c, ids, kBindPlatform, reply)) return;
  for (const auto& id : ids) c.env.tasks->StopTask(id);
}

void DeleteFiles(Context& c) {
  Reply reply(c);
  // A null element stays absent and is passed over.
  std::vector<std::optional<service::FileInfo>> files;
  if (!Decode(c, files, kBindRead, reply)) return;
  for (const auto& file : files) {
    if (file) (void)service::DeleteFile(*file);  // each outcome is ignored
  }
}

void DeletePackage(Context& c) { Reply reply(c); }

}  // namespace node::api::controllers
