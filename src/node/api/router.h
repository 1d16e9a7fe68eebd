// The router of the node's HTTP API: the group "/node/api/v1" with its six
// routes, a request log line per request, recovery from a failing handler, a
// cap on request bodies, and a request gate in front (gate.h) that hands the
// router only whole requests, on a bounded set of worker threads.
#pragma once

#include <memory>

#include <httplib.h>

#include "node/api/controllers/controllers.h"
#include "node/api/gate.h"

namespace node::api {

inline constexpr const char* kGroupV1 = "/node/api/v1";

// The router: the platform's server, whose accepted connections go to the
// gate instead of the platform's own per-connection reading (which a client
// sending a byte now and then holds for ever), and whose listening socket
// gets a full backlog once bound (the platform's own is 5, and a burst of
// clients beyond it waits seconds for the kernel's retries of their
// handshakes). The destructor stops the gate before the routes go.
class Engine : public httplib::Server {
 public:
  explicit Engine(const GateOptions& gate);
  ~Engine() override;
  // Call after a successful bind, before serving.
  void RaiseBacklog();

 private:
  bool process_and_close_socket(socket_t sock) override;
  RequestGate gate_;
};

// A new router with the middleware and the routes of the group, handlers
// working on env. Not yet bound to an address.
std::unique_ptr<Engine> NewEngine(const controllers::Env& env, const GateOptions& gate = {});

// Registers the six routes of the group on engine.
void setupRoutersV1(httplib::Server& engine, const controllers::Env& env);

// The route table at DEBUG, one line per route ("METHOD PATH --> Handler"),
// as debug mode shows it when serving starts.
void LogRoutes();

}  // namespace node::api
