// The node's zone client: its account and login token, and the five requests
// it makes to the zone server (register, login, keepalive, task-state report,
// logout). The online state machine and the keepalive loop that drive them
// are built on top of these requests; the client itself neither logs nor
// retries: every request returns its failure.
//
// Every URL is the plain concatenation of ZoneUrl() (settings.h, read at each
// request), kZoneApiPrefix and the request's path. Every request is a POST
// with a JSON body (logout has none) and the client's total time-out.
//
// Thread-safety: all members may be called from any thread. The account and
// the token are guarded by one mutex, so report threads always send a whole
// token while a login replaces it.
#ifndef PALUN_NODE_SERVICE_CLIENT_H
#define PALUN_NODE_SERVICE_CLIENT_H

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/api/msg/task.h"
#include "utils/http/service.h"
#include "utils/text_error.h"
#include "zone/api/msg/node.h"

namespace node::service {

inline constexpr std::string_view kZoneApiPrefix = "/zone/api/v1";

// A failed zone request: the zone's error record (status other than 200
// with an error record body; Record()->Code 106 means "not allowed") or any
// other failure by its text (transport, reading, decoding).
using ZoneError = utils::http::ServiceError;
template <class T>
using ZoneResult = std::expected<T, ZoneError>;

// Called after every successful registration with the zone's reply; its
// result is only for its own logging.
using RegistedHandle = std::function<std::expected<void, utils::TextError>(const zone::api::msg::NodeRegisterRsp&)>;

struct ClientOptions {
  std::chrono::milliseconds timeout{5000};              // total time-out of every request
  std::chrono::milliseconds keepalive_interval{60000};  // period of the full keepalive
  bool verify_tls = true;                               // verify the zone's HTTPS certificate
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetAccount(std::string node_id, std::string password);
  void SetRegistedHandle(RegistedHandle handle);
  // Only for a zone endpoint whose configuration switches verification off.
  void SetVerifyTLS(bool on);

  std::string NodeId() const;
  std::string Password() const;
  // Token of the last successful login, sent as "Authorization: Bearer <token>".
  std::string Token() const;
  void SetToken(std::string token);
  std::chrono::milliseconds KeepaliveInterval() const { return options_.keepalive_interval; }

  // "<Client(node id)>".
  std::string String() const;

  // Posts the states to "/nodes/tasks/state" as one JSON array with the
  // bearer header. An empty list sends nothing and succeeds.
  ZoneResult<void> ReportTaskStates(const std::vector<transfer::api::msg::TaskState>& states);

  // The requests of the online state machine. register and login decode the
  // reply of status 200; the others ignore its body.
  ZoneResult<zone::api::msg::NodeRegisterRsp> registerNode(const zone::api::msg::NodeRegisterReq& req);
  ZoneResult<zone::api::msg::NodeLoginRsp> login(const zone::api::msg::NodeLoginReq& req);
  ZoneResult<void> keepalive(const zone::api::msg::NodeKeepaliveReq& req);
  ZoneResult<void> logout();

 private:
  // POSTs body (nullptr: none) to path; the body of a 200 reply.
  template <class T>
  ZoneResult<std::string> post(std::string_view path, const T& body, bool bearer);

  const ClientOptions options_;
  std::atomic<bool> verify_tls_;
  mutable std::mutex mu_;
  std::string node_id_;   // guarded by mu_
  std::string password_;  // guarded by mu_
  std::string token_;     // guarded by mu_
  RegistedHandle registed_handle_;  // guarded by mu_
};

// A new client with an empty account and token and no handler.
std::unique_ptr<Client> NewClient(ClientOptions options = {});

// The process's one zone client, created at first use with the default options.
Client& NodeClient();

}  // namespace node::service

#endif  // PALUN_NODE_SERVICE_CLIENT_H
