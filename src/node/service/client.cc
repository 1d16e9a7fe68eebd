/*
 * Talks to the zone service's node API with HTTP POSTs. The account, token, callback and TLS
 * settings sit behind mu_ and are copied out under it, so setters may run while requests are in
 * flight. post builds the URL from ZoneUrl, kZoneApiPrefix and the path, adds a bearer token when
 * asked and calls CallService with the configured timeout. The request methods then decode the
 * reply body or drop it. NodeClient gives the process one shared Client built from the options set
 * at start-up.
 */
#include "node/service/client.h"

#include <fmt/core.h>

#include "node/service/settings.h"

namespace node::service {

namespace msg = zone::api::msg;

Client::Client(ClientOptions options) : options_(options) {}

void Client::SetAccount(std::string node_id, std::string password) {
  std::lock_guard lock(mu_);
  node_id_ = std::move(node_id);
  password_ = std::move(password);
}

void Client::SetRegistedHandle(RegistedHandle handle) {
  std::lock_guard lock(mu_);
  registed_handle_ = std::move(handle);
}

void Client::SetTLS(utils::http::Tls tls) {
  std::lock_guard lock(mu_);
  tls_ = std::move(tls);
}

std::string Client::NodeId() const {
  std::lock_guard lock(mu_);
  return node_id_;
}

std::string Client::Password() const {
  std::lock_guard lock(mu_);
  return password_;
}

std::string Client::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

void Client::SetToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

std::string Client::String() const { return fmt::format("<Client({})>", NodeId()); }

template <class T>
ZoneResult<std::string> Client::post(std::string_view path, const T& body, bool bearer) {
  const std::string url = fmt::format("{}{}{}", ZoneUrl(), kZoneApiPrefix, path);
  utils::http::Header header;
  // Token() takes mu_ itself, so it is called before the lock below; calling it while holding the
  // std::mutex would deadlock.
  if (bearer) header.Set("Authorization", "Bearer " + Token());
  utils::http::Options options;
  {
    std::lock_guard lock(mu_);
    // The settings are copied under the lock, so a concurrent SetTLS cannot change them
    // mid-request.
    options.tls = tls_;
  }
  return utils::http::CallService("POST", url, body, &header, options_.timeout, options);
}

ZoneResult<msg::NodeRegisterRsp> Client::registerNode(const msg::NodeRegisterReq& req) {
  auto body = post("/nodes/register", req, false);
  // A transport or service error is passed on as it is; only a body that arrived is decoded.
  if (!body) return std::unexpected(std::move(body.error()));
  return utils::http::DecodeReply<msg::NodeRegisterRsp>(*body);
}

ZoneResult<msg::NodeLoginRsp> Client::login(const msg::NodeLoginReq& req) {
  auto body = post("/nodes/login", req, false);
  if (!body) return std::unexpected(std::move(body.error()));
  return utils::http::DecodeReply<msg::NodeLoginRsp>(*body);
}

ZoneResult<void> Client::keepalive(const msg::NodeKeepaliveReq& req) {
  auto body = post("/nodes/keepalive", req, true);
  if (!body) return std::unexpected(std::move(body.error()));
  return {};
}

ZoneResult<void> Client::ReportTaskStates(const std::vector<transfer::api::msg::TaskState>& states) {
  // An empty list sends nothing and counts as success.
  if (states.empty()) return {};
  auto body = post("/nodes/tasks/state", states, true);
  if (!body) return std::unexpected(std::move(body.error()));
  return {};
}

ZoneResult<void> Client::logout() {
  auto body = post("/nodes/logout", nullptr, true);
  if (!body) return std::unexpected(std::move(body.error()));
  return {};
}

std::unique_ptr<Client> NewClient(ClientOptions options) { return std::make_unique<Client>(options); }

namespace {
// Written by start-up before the first NodeClient(), on the main thread.
ClientOptions& NodeClientOptions() {
  static ClientOptions options;
  return options;
}
}  // namespace

void SetNodeClientOptions(ClientOptions options) { NodeClientOptions() = options; }

Client& NodeClient() {
  // Never destroyed: the keepalive loop and report threads may still use it
  // while the process exits.
  static Client* const client = NewClient(NodeClientOptions()).release();
  // The options are read on the first call only, so SetNodeClientOptions after that does not
  // change this client.
  return *client;
}

}  // namespace node::service
