// A management centre stand-in on 127.0.0.1 for the package services' tests:
// it records the package events and keepalives posted to it, names every user
// "name-<id>" (except those listed as unknown), and refuses the keepalives of
// the users listed as refused with 403 {"errno": 106, "errmsg": "not allowed"}.
// Construction points the management-centre client at it; destruction unsets it.
#pragma once

#include <httplib.h>

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/utils/http/test_servers.h"
#include "transfer/service/rpc/manage.h"
#include "utils/json/json.h"

namespace services_test {

class ManageStandIn {
 public:
  ManageStandIn() { transfer::service::rpc::ManageServiceURL = server_.Url(); }
  ~ManageStandIn() { transfer::service::rpc::ManageServiceURL.clear(); }

  // Bodies posted to "/pkg_events", in arrival order.
  std::vector<utils::json::Json> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Bodies posted to "/keepalive", in arrival order.
  std::vector<std::string> Keepalives() {
    std::lock_guard lock(mu_);
    return keepalives_;
  }
  // Ids asked for at "/user_info", in arrival order.
  std::vector<std::string> Lookups() {
    std::lock_guard lock(mu_);
    return lookups_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
    keepalives_.clear();
    lookups_.clear();
  }

  std::set<std::string> unknown;  // set before the calls
  std::set<std::string> refused;  // set before the calls

 private:
  void Routes(httplib::Server& s) {
    const std::string base = "/manager_private/api/v1";
    s.Post(base + "/pkg_events", [this](const httplib::Request& req, httplib::Response& rsp) {
      auto j = utils::json::Parse(req.body);
      std::lock_guard lock(mu_);
      events_.push_back(j ? *j : utils::json::Json("<not json>"));
      rsp.set_content("ok, not json", "text/plain");
    });
    s.Post(base + "/keepalive", [this](const httplib::Request& req, httplib::Response& rsp) {
      auto j = utils::json::Parse(req.body);
      std::string user = j && j->contains("user_id") ? (*j)["user_id"].get<std::string>() : "";
      {
        std::lock_guard lock(mu_);
        keepalives_.push_back(req.body);
      }
      if (refused.contains(user)) {
        rsp.status = 403;
        rsp.set_content(R"({"errno":106,"errmsg":"not allowed"})", "application/json");
        return;
      }
      rsp.set_content("{}", "application/json");
    });
    s.Get(base + "/user_info", [this](const httplib::Request& req, httplib::Response& rsp) {
      const std::string id = req.get_param_value("users_id");
      {
        std::lock_guard lock(mu_);
        lookups_.push_back(id);
      }
      if (unknown.contains(id)) {
        rsp.set_content("[]", "application/json");
        return;
      }
      rsp.set_content(fmt::format(R"([{{"id":"{}","name":"name-{}"}}])", id, id), "application/json");
    });
  }

  std::mutex mu_;
  std::vector<utils::json::Json> events_;  // guarded by mu_
  std::vector<std::string> keepalives_;    // guarded by mu_
  std::vector<std::string> lookups_;       // guarded by mu_
  LocalHttpServer server_{[this](httplib::Server& s) { Routes(s); }};  // last: stops before the rest goes
};

}  // namespace services_test
