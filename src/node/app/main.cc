// The node's process entry: start-up from the configuration, then online at
// the zone server, the task report loop, and the HTTP API until the process is
// killed. There is no orderly stop: a fatal error ends the process with
// status 1, a configuration or logging failure with status 2.
//
// Threads: start-up and the HTTP server run on the main thread; the zone
// client owns its keepalive thread, the task manager its task threads, and
// main owns the report loop's thread (never joined: the process only ends
// through _exit).
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "dolv.h"
#include "node/api/server.h"
#include "node/app/config.h"
#include "node/app/folder_lock.h"
#include "node/contrib/aws/metadata.h"
#include "node/models/models.h"
#include "node/service/client.h"
#include "node/service/dolv_binding.h"
#include "node/service/firewall.h"
#include "node/service/fs_entry.h"
#include "node/service/ports.h"
#include "node/service/s3_entry.h"
#include "node/service/settings.h"
#include "node/service/storage.h"
#include "node/service/task.h"
#include "transfer/service/rpc/manage.h"
#include "transfer/service/startup/startup.h"
#include "utils/log/log.h"

namespace {

namespace app = node::app;
namespace service = node::service;

// Configuration and logging failures end the process before the logger is
// set up, so their text goes straight to standard error.
[[noreturn]] void Abort(const app::Error& err) {
  std::fputs(err.text.c_str(), stderr);
  if (err.text.empty() || err.text.back() != '\n') std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(2);
}

std::expected<void, app::Error> OpenDB(const app::DBConfig& db) {
  auto opened = node::models::OpenDB(db.driver, db.source, {.utc = db.utc, .show_sql = db.show_sql});
  if (!opened) return std::unexpected(app::Error{opened.error().text});
  if (db.use_cache) {
    if (auto cached = node::models::CacheTables(); !cached) return std::unexpected(app::Error{cached.error().text});
  }
  return {};
}

// Creates the entry of a checked section and adds it to StorageMng; its
// printable form, or nothing when it cannot be created.
std::optional<std::string> MakeEntry(const app::StorageEntrySpec& spec) {
  std::shared_ptr<service::StorageEntry> entry;
  if (spec.type == "s3") {
    auto s3 = service::S3Entry::NewS3Entry(spec.name, spec.mnt_path, spec.cache_path);
    // Copies to the bucket that an earlier run left unfinished run again now.
    if (s3) s3->StartRecopy();
    entry = std::move(s3);
  } else {
    auto fs = service::NewFileSystemEntry(spec.name, spec.type, spec.mnt_path, 0);
    if (fs && spec.reserved_size) fs->SetReservedSize(*spec.reserved_size);
    entry = fs;
  }
  if (!entry) return std::nullopt;
  std::string printable = entry->String();
  service::StorageMng().AddEntry(std::move(entry));
  return printable;
}

// Port schedulers of both ranges that initDolv checked, and the bind test.
void SetUpPorts() {
  auto scheduler = [](std::optional<service::RangePort> range) -> std::shared_ptr<service::PortScheduler> {
    if (!range) return nullptr;
    auto made = service::NewRandomPortScheduler(range->Low, range->High);
    if (!made) return nullptr;
    return std::shared_ptr<service::PortScheduler>(std::move(*made));
  };
  service::SetPortAllocator(std::make_shared<service::PortAllocator>(
      scheduler(service::UdpPortRange()), scheduler(service::TcpPortRange()),
      std::make_shared<service::PortCheckByListen>()));
}

// Registration handler: a "common" node keeps its new account in the file it
// writes back to; any other type registers at every start and saves nothing.
std::expected<void, utils::TextError> onNodeRegistedOk(const zone::api::msg::NodeRegisterRsp& rsp) {
  if (service::Type() != "common") return {};
  auto saved = app::saveAccount(app::DefaultConfigPaths().config_file, rsp.NodeID, rsp.Password);
  if (!saved) {
    utils::log::Error(saved.error().text);
    return std::unexpected(utils::TextError{saved.error().text});
  }
  return {};
}

// The node's firewall rules carry a mark made from its API address, and the
// rules of every node in this network namespace share one table, whatever
// folder each runs on. So the node takes the mark's lock before it touches a
// rule or the zone, and stops when another node holds it.
void lockFirewallMark(const app::APIConfig& api) {
  if (!service::SetFirewallMark(fmt::format("palun_node@{}", api.addr))) {
    utils::log::Warningf("firewall rules marked '{}': the API address cannot be part of the mark",
                         service::FirewallMark());
  }
  if (auto locked = service::LockFirewallMark(); !locked) {
    utils::log::Fatalf("{} (API address {}): this node stops before it touches firewall rules or the zone",
                       locked.error().text, api.addr);
  }
}

// Firewall rules that an earlier run of this node added and never removed
// (it was killed during a task) go before any task can open a port. The
// mark's lock tells that no other node runs with this mark here, so none of
// them is a live rule of a running node.
void removeLeftoverRules() {
  if (!service::AutoIptables()) return;
  auto removed = service::RemoveMarkedRules("INPUT");
  if (!removed) return utils::log::Errorf("remove firewall rules left by an earlier run: {}", removed.error().text);
  for (const auto& [protocol, port] : *removed) {
    utils::log::Warningf("removed firewall rule left by an earlier run: {} {}", protocol, port);
  }
}

[[noreturn]] void run(const app::APIConfig& api) {
  removeLeftoverRules();
  service::NodeClient().Online();
  std::jthread report([] { service::TaskMng().Serve(); });
  node::api::GateOptions gate;
  gate.max_per_address = api.max_per_address;
  auto served = node::api::Serve(api.addr, gate);
  if (!served) utils::log::Fatal(served.error());
  utils::log::Fatal(fmt::format("http server on '{}' stopped", api.addr));
}

}  // namespace

int main() {
  // The allocator's thresholds fixed at its own starting values: left to
  // grow, as they do after the first large buffer is freed (a request of a
  // megabyte), each thread's arena would keep up to tens of megabytes it no
  // longer uses, which no trim gives back. Fixed, a buffer over 128 KiB goes
  // back to the system when freed, and an arena keeps at most 128 KiB free at
  // its end.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  // The package services' queues, pools and sweeps are built before start-up
  // and wait idle: the node sets none of their database, Redis or
  // management-centre settings.
  transfer::service::InitPackageServices();
  utils::log::Info("Start ...");
  dolv_global_init();
  auto config = app::initConfig(app::DefaultConfigPaths());
  if (!config) Abort(config.error());
  if (auto logged = app::initLog(*config); !logged) Abort(logged.error());
  utils::log::Infof("Start node {}, dolv version {}\n", app::kNodeVersion, service::DolvVersion());
  // Before anything that a running node owns: its database, its firewall
  // rules, its account at the zone. The lock is kept until the process ends;
  // the firewall rules are guarded as well by a lock of their own scope.
  if (auto locked = app::lockFolder(std::string(app::kBaseDir)); !locked) {
    utils::log::Fatalf("{}: this node stops before it touches firewall rules or the zone", locked.error().text);
  }
  auto started = app::initApplication(*config, {.open_db = OpenDB, .make_entry = MakeEntry});
  if (!started) utils::log::Fatal(started.error().text);
  lockFirewallMark(started->api);
  SetUpPorts();
  node::api::SetReleaseMode(!started->api.debug);
  if (started->account) service::NodeClient().SetAccount(started->account->node_id, started->account->password);
  service::NodeClient().SetRegistedHandle(onNodeRegistedOk);
  service::NodeClient().SetTLS(started->tls.zone);
  transfer::service::rpc::ManageTLS = started->tls.manage;
  service::NodeClient().SetOnlineSources({.aws_metadata_url = std::string(node::contrib::aws::kInstanceMetadataUrl),
                                          .aws_metadata_tls = started->tls.metadata});
  utils::log::Infof("node type is '{}'\n", service::Type());
  run(started->api);
}
