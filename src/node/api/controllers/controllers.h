// Handlers of the node's HTTP API: each decodes its request, hands it to task
// creation or the task registry and answers through the reply writer, on
// every path exactly once. They keep no state between requests and may run on
// many threads at once; the parts they call do their own locking.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include <httplib.h>

#include "node/service/background.h"
#include "node/service/bandwidth_task.h"
#include "node/service/task.h"

namespace node::api::controllers {

// Largest request body read. A longer one is read to its end, then refused
// with "invalid param", as any body that cannot be read.
inline constexpr std::size_t kMaxBody = 1u << 20;

// Modes of decoding a request body (bindJSON).
inline constexpr int kBindPlatform = 1;  // decode only
inline constexpr int kBindRead = 2;      // read whole, log at DEBUG, decode

// What the handlers work on: the process's task registry and test-task
// settings, or a test's own.
struct Env {
  service::TaskManage* tasks = &service::TaskMng();
  service::TestTaskOptions test{.task = tasks->Options()};
  // Where the removals of DELETE /files run once it has been answered.
  service::BoundedWork* removals = &service::FileRemovals();
};

// One request: the router's request and reply, the body reader of routes that
// take a body (null for the others) and the handlers' environment.
struct Context {
  const httplib::Request& req;
  httplib::Response& res;
  const httplib::ContentReader* body;
  const Env& env;
};

void Upload(Context& c);
void Download(Context& c);
void DolvTest(Context& c);
void StopTasks(Context& c);
void DeleteFiles(Context& c);
void DeletePackage(Context& c);

}  // namespace node::api::controllers
