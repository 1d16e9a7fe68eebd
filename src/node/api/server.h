// The node's HTTP API server: one router with the group "/node/api/v1", served
// on one address at a time by Serve (start-up) or by a Server object (tests).
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace node::api {

// Release mode drops the router's DEBUG request and reply lines; debug mode
// (the default) writes them. Safe to call from any thread.
void SetReleaseMode(bool release);

// Serves the API on addr ("host:port", or ":port" for every address) and
// blocks until Shutdown is called. The error text says why the address could
// not be served (bad form, bind or listen failure). Only one Serve runs at a
// time; a second one fails at once.
std::expected<void, std::string> Serve(const std::string& addr);

// Makes a running Serve return; does nothing when none runs.
void Shutdown();

// One API server listening on its own thread; the destructor stops it and
// joins the thread. Not copyable; Port may be read from any thread.
class Server {
 public:
  // Binds host:port (port 0: a free one) and starts serving in the background.
  static std::expected<std::unique_ptr<Server>, std::string> Start(const std::string& host, int port);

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
