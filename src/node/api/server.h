// The node's HTTP API server: one router with the group "/node/api/v1", served
// on one address at a time by Serve (start-up) or by a Server object (tests).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "node/api/controllers/controllers.h"
#include "node/api/gate.h"

namespace node::api {

// Release mode: the router writes no DEBUG lines of its own (its route table
// when serving starts); debug mode, the default, writes them. The request log
// line and the handlers' DEBUG lines of bodies and replies do not depend on
// it. Safe to call from any thread; read when serving starts.
void SetReleaseMode(bool release);

// Serves the API on addr ("host:port", "[v6-host]:port", ":port" for every
// IPv4 address, "" for port 80 on every address) over the process's task
// registry, behind a gate with these options, and blocks until Shutdown is
// called. The error text says why the address could not be served (bad form,
// bind or listen failure). Only one Serve runs at a time; a second one fails
// at once.
std::expected<void, std::string> Serve(const std::string& addr, const GateOptions& gate = {});

// Makes a running Serve return and waits until it has; returns at once when
// none runs. Not to be called from a handler.
void Shutdown();

// One API server listening on its own thread; the destructor stops it and
// joins the thread. Port may be read from any thread.
class Server {
 public:
  // Binds host:port (port 0: a free one) and starts serving in the
  // background, handlers working on env, behind a gate with these options.
  static std::expected<std::unique_ptr<Server>, std::string> Start(const std::string& host, int port,
                                                                   const controllers::Env& env = {},
                                                                   const GateOptions& gate = {});

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace node::api
