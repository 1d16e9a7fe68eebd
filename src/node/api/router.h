// The router of the node's HTTP API: the group "/node/api/v1" with its six
// routes, a request log line per request, recovery from a failing handler, a
// cap on request bodies and a bounded set of worker threads.
#pragma once

#include <memory>

#include <httplib.h>

#include "node/api/controllers/controllers.h"

namespace node::api {

inline constexpr const char* kGroupV1 = "/node/api/v1";

// Connections handled at once (each on a thread of its own while it lasts,
// an idle keep-alive connection included); more wait in a short queue, then
// in the listening socket's backlog.
inline constexpr int kWorkers = 64;

// The router: the platform's server, whose listening socket gets a full
// backlog once bound (the platform's own is 5, and a burst of clients beyond
// it waits seconds for the kernel's retries of their handshakes).
class Engine : public httplib::Server {
 public:
  // Call after a successful bind, before serving.
  void RaiseBacklog();
};

// A new router with the middleware and the routes of the group, handlers
// working on env. Not yet bound to an address.
std::unique_ptr<Engine> NewEngine(const controllers::Env& env);

// Registers the six routes of the group on engine.
void setupRoutersV1(httplib::Server& engine, const controllers::Env& env);

// The route table at DEBUG, one line per route ("METHOD PATH --> Handler"),
// as debug mode shows it when serving starts.
void LogRoutes();

}  // namespace node::api
