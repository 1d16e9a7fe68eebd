// A management-centre stand-in on 127.0.0.1: answers user and project
// look-ups from records the test adds (users it was not given are unknown),
// accepts package events, notifications and keepalives, refuses the
// keepalives of the users the test names with 403 {"errno": 106, "errmsg":
// "not allowed"}, and records every request. While it lives it is the
// services' management centre (rpc::ManageServiceURL).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/utils/http/test_servers.h"
#include "transfer/service/rpc/manage.h"
#include "utils/json/json.h"

namespace services_test {

class ManageCentre {
 public:
  struct Request {
    std::string method;
    std::string path;  // below the API base, without the query
    std::string body;
  };

  ManageCentre() { transfer::service::rpc::ManageServiceURL = server_.Url(); }
  ~ManageCentre() { transfer::service::rpc::ManageServiceURL.clear(); }
  ManageCentre(const ManageCentre&) = delete;
  ManageCentre& operator=(const ManageCentre&) = delete;

  void AddUser(const std::string& id, const std::string& name, const std::string& company = "") {
    std::lock_guard lock(mu_);
    users_[id] = {{"id", id}, {"name", name}, {"company_id", company}};
  }
  void AddProject(const std::string& id, const std::string& name, const std::string& creator_id,
                  const std::string& creator_name) {
    std::lock_guard lock(mu_);
    projects_[id] = {{"id", id}, {"name", name}, {"creater", {{"id", creator_id}, {"name", creator_name}}}};
  }
  void RemoveUser(const std::string& id) {
    std::lock_guard lock(mu_);
    users_.erase(id);
  }
  // Keepalives for this user are answered 403.
  void Refuse(const std::string& user_id) {
    std::lock_guard lock(mu_);
    refused_.insert(user_id);
  }
  // The requests whose path begins with prefix, in arrival order.
  std::vector<Request> Requests(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    std::vector<Request> out;
    for (const auto& r : requests_) {
      if (r.path.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
  // The bodies of those requests, in arrival order.
  std::vector<std::string> Bodies(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& r : Requests(prefix)) out.push_back(std::move(r.body));
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  void Record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    requests_.push_back({req.method, req.path.substr(transfer::service::rpc::kManageAPIPath.size()), req.body});
  }
  static void Reply(httplib::Response& res, const utils::json::Json& j) {
    res.set_content(utils::json::Dump(j), "application/json");
  }
  void Routes(httplib::Server& s) {
    const std::string base(transfer::service::rpc::kManageAPIPath);
    s.Get(base + "/user_info", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      utils::json::Json list = utils::json::Json::array();
      std::string ids = req.get_param_value("users_id");
      std::lock_guard lock(mu_);
      for (std::size_t at = 0; at <= ids.size();) {
        std::size_t end = ids.find(',', at);
        if (end == std::string::npos) end = ids.size();
        if (auto u = users_.find(ids.substr(at, end - at)); u != users_.end()) list.push_back(u->second);
        at = end + 1;
      }
      Reply(res, list);
    });
    s.Get(base + R"(/projects/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      std::lock_guard lock(mu_);
      if (auto p = projects_.find(req.matches[1].str()); p != projects_.end()) return Reply(res, p->second);
      res.status = 404;
      Reply(res, {{"errno", 404}, {"errmsg", "no project"}});
    });
    s.Post(base + "/keepalive", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      auto j = utils::json::Parse(req.body);
      const bool refused = j && j->is_object() && j->contains("user_id") && (*j)["user_id"].is_string() &&
                           Refused((*j)["user_id"].get<std::string>());
      if (!refused) return Reply(res, utils::json::Json::object());
      res.status = 403;
      Reply(res, {{"errno", 106}, {"errmsg", "not allowed"}});
    });
    for (const char* path : {"/pkg_events", "/notification"}) {
      s.Post(base + path, [this](const httplib::Request& req, httplib::Response& res) {
        Record(req);
        Reply(res, utils::json::Json::object());
      });
    }
  }

  bool Refused(const std::string& user_id) const {
    std::lock_guard lock(mu_);
    return refused_.contains(user_id);
  }

  mutable std::mutex mu_;
  std::map<std::string, utils::json::Json> users_;     // guarded by mu_
  std::map<std::string, utils::json::Json> projects_;  // guarded by mu_
  std::set<std::string> refused_;                      // guarded by mu_
  std::vector<Request> requests_;                      // guarded by mu_
  LocalHttpServer server_{[this](httplib::Server& s) { Routes(s); }};  // last: stops before the rest goes
};

}  // namespace services_test
