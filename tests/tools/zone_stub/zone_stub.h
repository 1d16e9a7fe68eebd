// Test driver of the zone server stand-in (tools/zone_stub/zone_stub.py):
// starts one stand-in on a free 127.0.0.1 port for the life of the object,
// reads what it recorded and changes its answers through its control
// interface. One test thread uses a driver at a time.
#ifndef PALUN_TESTS_TOOLS_ZONE_STUB_H
#define PALUN_TESTS_TOOLS_ZONE_STUB_H

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "utils/http/http.h"
#include "utils/json/json.h"

namespace testing_zone {

class ZoneStub {
 public:
  // One request as the stand-in saw it.
  struct Request {
    std::string method;
    std::string path;
    utils::http::Header headers;
    std::string body;
  };

  // Starts the stand-in with extra command-line arguments; a failure to start
  // is a fatal test failure (check Started()).
  explicit ZoneStub(std::vector<std::string> args = {});
  ~ZoneStub();
  ZoneStub(const ZoneStub&) = delete;
  ZoneStub& operator=(const ZoneStub&) = delete;

  bool Started() const { return port_ > 0; }
  int Port() const { return port_; }
  // "http://127.0.0.1:<port>", the zone URL to configure.
  std::string Url() const;

  // Zone requests received so far, in arrival order.
  std::vector<Request> Requests() const;
  // Adds an answer rule (see the stand-in's header comment); false on failure.
  bool AddRule(const utils::json::Json& rule) const;
  // Replaces start values: node_id, password, zone_id, token_prefix.
  bool Configure(const utils::json::Json& config) const;
  // Forgets recorded requests and rules.
  bool Reset() const;

 private:
  bool Control(std::string_view path, const utils::json::Json& body) const;

  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

}  // namespace testing_zone

#endif  // PALUN_TESTS_TOOLS_ZONE_STUB_H
