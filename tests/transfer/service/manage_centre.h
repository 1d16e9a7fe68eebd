// A management-centre stand-in on 127.0.0.1: answers user and project
// look-ups from records the test adds, accepts package events, notifications
// and keepalives, and records every request. While it lives it is the
// services' management centre (rpc::ManageServiceURL).
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>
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
  // The requests whose path begins with prefix, in arrival order.
  std::vector<Request> Requests(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    std::vector<Request> out;
    for (const auto& r : requests_) {
      if (r.path.starts_with(prefix)) out.push_back(r);
    }
    return out;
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
    for (const char* path : {"/pkg_events", "/notification", "/keepalive"}) {
      s.Post(base + path, [this](const httplib::Request& req, httplib::Response& res) {
        Record(req);
        Reply(res, utils::json::Json::object());
      });
    }
  }

  mutable std::mutex mu_;
  std::map<std::string, utils::json::Json> users_;     // guarded by mu_
  std::map<std::string, utils::json::Json> projects_;  // guarded by mu_
  std::vector<Request> requests_;                      // guarded by mu_
  LocalHttpServer server_{[this](httplib::Server& s) { Routes(s); }};
};

}  // namespace services_test
