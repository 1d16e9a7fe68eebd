#include "node/api/server.h"

namespace node::api {

struct Server::Impl {
  int port = 0;
};

void SetReleaseMode(bool) {}

std::expected<void, std::string> Serve(const std::string&) { return std::unexpected("not served yet"); }

void Shutdown() {}

std::expected<std::unique_ptr<Server>, std::string> Server::Start(const std::string&, int) {
  return std::unexpected("not served yet");
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;
int Server::Port() const { return impl_->port; }

}  // namespace node::api
