#include "node/api/router.h"

#include <sys/socket.h>

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "transfer/api/controllers/response.h"
#include "transfer/api/msg/common.h"
#include "transfer/service/error.h"
#include "utils/log/escape.h"
#include "utils/log/log.h"

namespace node::api {
namespace {

using controllers::Context;
using controllers::Env;

struct Route {
  const char* method;
  const char* path;  // relative to the group; ":name" is one path segment
  const char* name;
  void (*handler)(Context&);
  bool body;  // whether the route reads a request body
};

// In the order the routes are registered.
constexpr Route kRoutes[] = {
    {"POST", "/download", "Download", controllers::Download, true},
    {"POST", "/upload", "Upload", controllers::Upload, true},
    {"POST", "/tasks/stop", "StopTasks", controllers::StopTasks, true},
    {"DELETE", "/files", "DeleteFiles", controllers::DeleteFiles, true},
    {"POST", "/dolv_test", "DolvTest", controllers::DolvTest, true},
    {"DELETE", "/packages/:id", "DeletePackage", controllers::DeletePackage, false},
};

// The router's pattern of a route path: ":name" becomes one segment.
std::string Pattern(std::string_view path) {
  std::string out = kGroupV1;
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] == ':') {
      out += "([^/]+)";
      while (i < path.size() && path[i] != '/') ++i;
    } else {
      out += path[i++];
    }
  }
  return out;
}

// Set on a worker while it runs a request whose refusal the gate has logged:
// the request line and the reply's line are left out, so that such requests
// cost no more log than the gate's own refusals.
thread_local bool quiet_request = false;

void Answer(const httplib::Request& req, httplib::Response& res, const transfer::service::Error& err) {
  if (quiet_request) return transfer::api::controllers::ResponseError(res, err);
  auto rsp = transfer::api::msg::NewCommonRsp();
  rsp.Error = err;
  transfer::api::controllers::Response(req, res, rsp);
}

// How much of a request's path a log line shows.
constexpr std::size_t kLoggedPathBytes = 256;

// The request's method for a log line: a method the router does not know
// is cut.
std::string_view Method(const httplib::Request& req) { return std::string_view(req.method).substr(0, 16); }

// Accepted connections go straight to the gate, on the accepting thread; the
// gate's own threads do the rest.
class GateQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

void setupRoutersV1(httplib::Server& engine, const Env& env) {
  for (const Route& r : kRoutes) {
    const std::string pattern = Pattern(r.path);
    const std::string_view method = r.method;
    if (r.body) {
      auto h = [env, fn = r.handler](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
        // A body over its limit, which the gate has logged: refused as the
        // handler would refuse it, with no line of its own.
        if (quiet_request) return Answer(req, res, transfer::service::ErrInvalidParam);
        Context c{req, res, &reader, env};
        fn(c);
      };
      if (method == "POST") engine.Post(pattern, h);
      if (method == "DELETE") engine.Delete(pattern, h);
    } else {
      auto h = [env, fn = r.handler](const httplib::Request& req, httplib::Response& res) {
        Context c{req, res, nullptr, env};
        fn(c);
      };
      if (method == "POST") engine.Post(pattern, h);
      if (method == "DELETE") engine.Delete(pattern, h);
    }
  }
}

void LogRoutes() {
  for (const Route& r : kRoutes) {
    utils::log::Debugf("[api-debug] {:<7} {}{} --> {}\n", r.method, kGroupV1, r.path, r.name);
  }
}

static_assert(GateOptions{}.max_body == controllers::kMaxBody, "the gate cuts bodies where the handlers do");

Engine::Engine(const GateOptions& gate)
    : gate_(gate, [this](httplib::Stream& request, bool last, bool cut) {
        bool closed = false;
        quiet_request = cut;
        return process_request(request, last, closed, nullptr) && !closed;
      }) {
  new_task_queue = [] { return new GateQueue(); };
}

Engine::~Engine() { gate_.Stop(); }

bool Engine::process_and_close_socket(socket_t sock) {
  gate_.Add(sock);
  return true;
}

void Engine::RaiseBacklog() { ::listen(svr_sock_, SOMAXCONN); }

std::unique_ptr<Engine> NewEngine(const Env& env, const GateOptions& gate) {
  auto engine = std::make_unique<Engine>(gate);
  // Address reuse only: the router's default also shares the port with any
  // other listener (SO_REUSEPORT), so a second node would not fail to bind.
  engine->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // A declared length over the cap is skipped unread and fails the handler's
  // body read; chunked bodies are capped by the handlers' reader.
  engine->set_payload_max_length(controllers::kMaxBody);
  engine->set_logger([](const httplib::Request& req, const httplib::Response& res) {
    if (quiet_request) return;
    // Quoted: a '"' in the path cannot end the field and add others.
    utils::log::Infof("[api] {:3d} | {:>15} | {:<7} {}\n", res.status, req.remote_addr, Method(req),
                      utils::log::QuotedPrefix(req.path, kLoggedPathBytes));
  });
  // Recovery: a handler that throws answers 500 with its text; the server goes on.
  engine->set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "handler failed";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    utils::log::Errorf("[api] {} {}: {}\n", Method(req),
                       utils::log::QuotedPrefix(req.path, kLoggedPathBytes), utils::log::QuotedPrefix(what, 512));
    Answer(req, res, transfer::service::InternalError(what));
  });
  // Requests the router itself refuses (unparsable, body too large) get the
  // error record of a malformed request; other bare statuses stay as they are.
  engine->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty() || (res.status != 400 && res.status != 413)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    Answer(req, res, transfer::service::ErrInvalidParam);
    return httplib::Server::HandlerResponse::Handled;
  }));
  setupRoutersV1(*engine, env);
  return engine;
}

}  // namespace node::api
