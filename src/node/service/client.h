// The node's zone client: its account and login token, the five requests it
// makes to the zone server (register, login, keepalive, task-state report,
// logout), and the online state machine that drives them (client_online.cc): register
// when there is no node id, log in, keep alive on a thread of the client's
// own, log in again when the zone stops taking keepalives. The requests
// themselves neither log nor retry: each returns its failure.
//
// Every URL is the plain concatenation of ZoneUrl() (settings.h, read at each
// request), kZoneApiPrefix and the request's path. Every request is a POST
// with a JSON body (logout has none) and the client's total time-out.
//
// Thread-safety: all members may be called from any thread. The account, the
// token, the handler, the TLS settings and the sources are guarded by one mutex (mu_), so
// report threads always send a whole token while a login replaces it. The
// online thread is owned by the client: Stop, Logout and the destructor end
// and join it. Online, Stop and Logout are serialised among themselves.
#ifndef PALUN_NODE_SERVICE_CLIENT_H
#define PALUN_NODE_SERVICE_CLIENT_H

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "node/service/node_info.h"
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

// Request time-out and the intervals of going online; the defaults are the
// node's own values.
struct ClientOptions {
  std::chrono::milliseconds timeout{5000};              // total time-out of every request
  std::chrono::milliseconds keepalive_interval{60000};  // period of the full keepalive
  std::chrono::milliseconds light_interval{5000};       // period of the light keepalive
  std::chrono::milliseconds retry_wait{5000};           // before a retried step and a new login
  std::chrono::milliseconds registered_wait{1000};      // between registration and login
};

// Where going online takes what it sends besides the account. Empty members
// give the process's own: DolvVersion() and TaskLoadOf(TaskMng()); an empty
// metadata address gives no instance metadata (an "aws" node then cannot
// register).
struct OnlineSources {
  std::function<std::string()> dolv_version{};  // engine version text, for the login
  TaskLoadSource task_load{};                    // running tasks, for full keepalives
  // Base URL of the instance metadata service read by an "aws" node before
  // registering, and the time-out of each of its reads.
  std::string aws_metadata_url{};
  std::chrono::milliseconds aws_metadata_timeout{5000};
  utils::http::Tls aws_metadata_tls{};
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  // Stops and joins the online thread.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetAccount(std::string node_id, std::string password);
  void SetRegistedHandle(RegistedHandle handle);
  void SetOnlineSources(OnlineSources sources);
  // TLS settings of the zone's endpoints (by default: verified against the
  // system's certificate authorities).
  void SetTLS(utils::http::Tls tls);

  std::string NodeId() const;
  std::string Password() const;
  // Token of the last successful login, sent as "Authorization: Bearer <token>".
  std::string Token() const;
  void SetToken(std::string token);
  std::chrono::milliseconds KeepaliveInterval() const { return options_.keepalive_interval; }

  // "<Client(node id)>".
  std::string String() const;

  // Brings the node online: registers first when the node id is empty (an
  // "aws" node reads its instance metadata before), then logs in, retrying a
  // failed step every retry_wait for ever. Returns true after the first
  // successful login, with the keepalive loop running on the client's online
  // thread: a full keepalive at once, then light ones every light_interval and
  // full ones every keepalive_interval; three failures in a row, or the zone's
  // errno 106, make it log in again after retry_wait. Returns false only when
  // Stop ends it before a login succeeds. A call while online does nothing.
  bool Online();
  // Offers an immediate light keepalive to the waiting loop up to tries times
  // (0 counts as 1, a negative count tries nothing), 100 us apart; true when
  // the loop took it.
  bool ForceKeepalive(int tries);
  // Ends the keepalive loop (or a login in progress) and joins the online thread.
  void Stop();
  // Stop, then POSTs "/nodes/logout" with the bearer header and no body.
  ZoneResult<void> Logout();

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

  // The online machinery (client_online.cc).
  enum class Event { kForce, kFull, kLight };
  // Registers if needed and logs in; false when stopped first.
  bool goOnline();
  // Body of the online thread: keepalive loop, then a new login, until stopped.
  void runOnline();
  // The keepalive loop; true to go online again, false when stopped.
  bool keepaliveLoop();
  // The next event of the loop, waiting for it; none when stopped.
  struct Timers;
  std::optional<Event> nextEvent(Timers& timers);
  ZoneResult<void> fullKeepalive();
  // Waits d unless stopped; false when stopped.
  bool pause(std::chrono::milliseconds d);
  OnlineSources Sources() const;

  const ClientOptions options_;
  mutable std::mutex mu_;
  utils::http::Tls tls_;  // guarded by mu_
  std::string node_id_;   // guarded by mu_
  std::string password_;  // guarded by mu_
  std::string token_;     // guarded by mu_
  RegistedHandle registed_handle_;  // guarded by mu_
  OnlineSources sources_;           // guarded by mu_

  std::mutex online_mu_;       // serialises Online, Stop and Logout
  std::jthread online_thread_;  // guarded by online_mu_

  std::mutex loop_mu_;  // never held across a request
  std::condition_variable loop_cv_;
  bool stopping_ = false;  // guarded by loop_mu_
  bool waiting_ = false;   // guarded by loop_mu_: the loop waits for an event
  bool force_ = false;     // guarded by loop_mu_: a forced keepalive was handed over
};

// A new client with an empty account and token and no handler.
std::unique_ptr<Client> NewClient(ClientOptions options = {});

// The process's one zone client, created at first use with the options last
// given to SetNodeClientOptions (the defaults when none were) and never
// destroyed.
Client& NodeClient();
// Options for NodeClient; only options given before its first use count.
void SetNodeClientOptions(ClientOptions options);

}  // namespace node::service

#endif  // PALUN_NODE_SERVICE_CLIENT_H
