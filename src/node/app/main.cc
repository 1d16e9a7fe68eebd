// The node's process entry. For now start-up stops after reading and checking
// the configuration; the run sequence joins it with the node's services.
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "node/app/config.h"
#include "node/service/settings.h"
#include "utils/log/log.h"

namespace {

// Configuration and logging failures end the process before the logger is
// set up, so their text goes straight to standard error.
[[noreturn]] void Abort(const node::app::Error& err) {
  std::fputs(err.text.c_str(), stderr);
  if (err.text.empty() || err.text.back() != '\n') std::fputc('\n', stderr);
  std::fflush(stderr);
  std::_Exit(2);
}

// Printable form of a checked entry until the storage entries are built.
std::optional<std::string> DescribeEntry(const node::app::StorageEntrySpec& spec) {
  if (spec.type == "s3") return fmt::format("<S3Entry(mnt:'{}' cache:'{}')>", spec.mnt_path, spec.cache_path);
  return fmt::format("<FSEntry({} {} {} r:{})>", spec.name, spec.type, spec.mnt_path,
                     spec.reserved_size.value_or(node::service::DefaultReservedSize()));
}

}  // namespace

int main() {
  utils::log::Info("Start ...");
  auto config = node::app::initConfig(node::app::DefaultConfigPaths());
  if (!config) Abort(config.error());
  if (auto logged = node::app::initLog(*config); !logged) Abort(logged.error());
  utils::log::Infof("Start node {}\n", node::app::kNodeVersion);
  auto app = node::app::initApplication(*config, DescribeEntry);
  if (!app) utils::log::Fatal(app.error().text);
  utils::log::Infof("node type is '{}'\n", node::service::Type());
  utils::log::Std().Flush();
  return 0;
}
