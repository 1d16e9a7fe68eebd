// The section steps of start-up, in the order they run.
#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "node/app/config.h"
#include "node/misc/size.h"
#include "node/service/client.h"
#include "node/service/dolv_binding.h"
#include "node/service/firewall.h"
#include "node/service/settings.h"
#include "node/service/task.h"
#include "utils/log/log.h"

namespace node::app {
namespace {

using utils::ini::File;

// At least two items, both valid ports (items after the second are ignored)
// and the first below the second. A port outside 1..65535 is refused rather
// than cut to 16 bits.
std::optional<service::RangePort> CheckRange(const std::vector<int64_t>& ports) {
  if (ports.size() < 2) return std::nullopt;
  auto valid = [](int64_t p) { return p >= 1 && p <= 65535; };
  if (!valid(ports[0]) || !valid(ports[1]) || ports[0] >= ports[1]) return std::nullopt;
  return service::RangePort{static_cast<uint16_t>(ports[0]), static_cast<uint16_t>(ports[1])};
}

std::expected<service::RangePort, Error> ReadRange(const utils::ini::Section& dolv, std::string_view key,
                                                   std::string_view what) {
  auto ports = dolv.Int64s(key, ConfigSepSymbol);
  auto range = CheckRange(ports);
  if (!range) return std::unexpected(Error{fmt::format("Invalid {}: [{}]\n", what, fmt::join(ports, " "))});
  return *range;
}

// The entry of one section named in `entries`; nothing when it is skipped.
std::expected<std::optional<StorageEntrySpec>, Error> ReadEntry(const File& config, const std::string& name) {
  auto section = config.GetSection(name);
  // Keys above the first header form a nameless section, which is no storage entry.
  if (name.empty() || !section) {
    utils::log::Warningf("Storage section '{}' not found", name);
    return std::nullopt;
  }
  StorageEntrySpec spec{name, section->StringOr("type"), section->StringOr("mnt_path"), {}, {}};
  if (spec.type == "fs" || spec.type == "nas") {
    if (spec.mnt_path.empty()) {
      return std::unexpected(Error{fmt::format("{} storage entry {} should define 'mnt_path'",
                                               spec.type == "fs" ? "FS" : "Nas", name)});
    }
    if (auto reserve = section->Value("reserved_size")) spec.reserved_size = misc::ConfigGetSize(*reserve);
  } else if (spec.type == "s3") {
    if (spec.mnt_path.empty()) {
      return std::unexpected(Error{fmt::format("S3 storage entry {} should define 'mnt_path'", name)});
    }
    spec.cache_path = section->StringOr("cache_path");
    if (spec.cache_path.empty()) {
      return std::unexpected(Error{fmt::format("S3 storage entry {} should define 'cache_path'", name)});
    }
  } else {
    utils::log::Warningf("Unknow storage type '{}' in entry '{}'", spec.type, name);
    return std::nullopt;
  }
  return spec;
}

// A boolean that must parse when it is set: a security setting that cannot
// be read is not taken as its default.
std::expected<bool, Error> StrictBool(const utils::ini::Section& section, std::string_view key, bool def) {
  const std::string text = section.StringOr(key);
  if (text.empty()) return def;
  auto value = utils::ini::ParseBool(text);
  if (!value) return std::unexpected(Error{fmt::format("Invalid {} key '{}': '{}' is not a boolean", section.Name(), key, text)});
  return *value;
}

// The bundle must be readable and hold at least one certificate, or every
// verified call would fail later with a less helpful error.
std::expected<void, Error> CheckCAFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  if (!in || std::filesystem::is_directory(path, ec)) {
    const int err = in ? EISDIR : errno;
    return std::unexpected(Error{fmt::format("Invalid tls key 'ca_file': {}: {}", path, utils::ini::ErrnoText(err))});
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return std::unexpected(Error{fmt::format("Invalid tls key 'ca_file': {}: no PEM certificate in it", path)});
  }
  return {};
}

}  // namespace

std::expected<TLSConfig, Error> initTLS(const File& config) {
  TLSConfig read;
  auto tls = config.GetSection("tls");
  if (!tls) return read;  // optional: every group verified against the system's authorities
  const std::string ca_file = tls->StringOr("ca_file");
  if (!ca_file.empty()) {
    if (auto r = CheckCAFile(ca_file); !r) return std::unexpected(r.error());
  }
  const std::pair<const char*, utils::http::Tls*> groups[] = {
      {"verify_zone", &read.zone}, {"verify_manage", &read.manage}, {"verify_metadata", &read.metadata}};
  for (const auto& [key, group] : groups) {
    auto verify = StrictBool(*tls, key, true);
    if (!verify) return std::unexpected(verify.error());
    *group = {.verify = *verify, .ca_file = ca_file};
  }
  utils::log::Infof("tls ca_file: '{}', verify zone: {}, manage: {}, metadata: {}", ca_file, read.zone.verify,
                    read.manage.verify, read.metadata.verify);
  for (const auto& [key, group] : groups) {
    if (!group->verify) utils::log::Warningf("tls {} is off: any certificate is accepted there", key);
  }
  return read;
}

// The longest time limit of a firewall program run, in milliseconds: an hour.
constexpr int64_t kMaxFirewallTimeLimitMs = int64_t{3600} * 1000;

// The longest interval of going online, in milliseconds: 7 days.
constexpr int64_t kMaxOnlineIntervalMs = int64_t{7} * 24 * 3600 * 1000;

std::expected<void, Error> initGlobal(const File& config) {
  auto global = config.GetSection("global");
  if (!global) return std::unexpected(Error{global.error().text});
  service::SetType(global->StringOr("type", "common"));
  std::string zone_url = global->StringOr("zone_url");
  if (zone_url.empty()) return std::unexpected(Error{"empty zone url"});
  bool auto_iptables = global->BoolOr("auto_iptables", true);
  service::SetZoneUrl(zone_url);
  service::SetAutoIptables(auto_iptables);
  const int64_t fw_ms = global->Int64Or("iptables_timeout_ms", service::FirewallTimeLimit().count());
  if (fw_ms < 1 || fw_ms > kMaxFirewallTimeLimitMs) {
    return std::unexpected(Error{fmt::format("Invalid iptables_timeout_ms: {} (1 to {})", fw_ms, kMaxFirewallTimeLimitMs)});
  }
  service::SetFirewallTimeLimit(std::chrono::milliseconds(fw_ms));
  utils::log::Infof("zone url: '{}', auto iptables: {}", zone_url, auto_iptables);
  utils::log::Infof("iptables time limit: {} ms", fw_ms);
  // The intervals of going online, in milliseconds; absent keys keep the
  // node's own values.
  service::ClientOptions client;
  for (auto [key, interval] : {std::pair{"light_keepalive_ms", &client.light_interval},
                               std::pair{"keepalive_ms", &client.keepalive_interval},
                               std::pair{"online_retry_ms", &client.retry_wait},
                               std::pair{"registered_wait_ms", &client.registered_wait}}) {
    int64_t ms = global->Int64Or(key, interval->count());
    if (ms < 1) return std::unexpected(Error{fmt::format("Invalid {}: {}", key, ms)});
    // Far above any sensible interval, and far below where adding one to a
    // clock's nanoseconds would overflow (about 292 years).
    if (ms > kMaxOnlineIntervalMs) {
      return std::unexpected(
          Error{fmt::format("Invalid {}: {} (at most {}, 7 days)", key, ms, kMaxOnlineIntervalMs)});
    }
    *interval = std::chrono::milliseconds(ms);
  }
  service::SetNodeClientOptions(client);
  return {};
}

std::expected<std::optional<AccountConfig>, Error> initAccount(const File& config) {
  if (service::Type() != "common") return std::nullopt;
  auto account = config.GetSection("account");
  if (!account) return std::unexpected(Error{account.error().text});
  AccountConfig read{account->StringOr("node_id"), account->StringOr("password")};
  service::SetNodeID(read.node_id);
  utils::log::Infof("account node id: '{}'", read.node_id);
  return read;
}

std::expected<DBConfig, Error> initDB(const File& config) {
  auto db = config.GetSection("db");
  if (!db) return std::unexpected(Error{db.error().text});
  DBConfig read{db->StringOr("driver"), db->StringOr("source"), db->BoolOr("show_sql", false),
                db->BoolOr("utc", false), db->BoolOr("use_cache", false)};
  utils::log::Infof("[init DB] url:'{} {}' show_sql:{}, utc:{}, cache:{}\n", read.driver,
                    MaskSourcePassword(read.source), read.show_sql, read.utc, read.use_cache);
  return read;
}

std::expected<void, Error> initDolv(const File& config) {
  auto dolv = config.GetSection("dolv");
  if (!dolv) return std::unexpected(Error{dolv.error().text});
  auto udp = ReadRange(*dolv, "port_range", "port range");
  if (!udp) return std::unexpected(udp.error());
  utils::log::Infof("dolv port range: {} - {}", udp->Low, udp->High);
  auto tcp = ReadRange(*dolv, "tcp_port_range", "tcp port range");
  if (!tcp) return std::unexpected(tcp.error());
  utils::log::Infof("dolv tcp port range: {} - {}", tcp->Low, tcp->High);
  service::SetUdpPortRange(*udp);
  service::SetTcpPortRange(*tcp);
  // How long a task server waits for each peer, and how many waits in a row
  // without one end the task; absent keys keep the node's own values.
  service::TaskOptions tasks;
  const int64_t wait_ms = dolv->Int64Or("accept_wait_ms", tasks.accept_timeout.count());
  if (wait_ms < 1 || wait_ms > INT_MAX / 1000) {
    return std::unexpected(Error{fmt::format("Invalid accept_wait_ms: {}", wait_ms)});
  }
  const int64_t failures = dolv->Int64Or("accept_failures", tasks.accept_failures);
  if (failures < 1 || failures > INT_MAX) {
    return std::unexpected(Error{fmt::format("Invalid accept_failures: {}", failures)});
  }
  tasks.accept_timeout = std::chrono::milliseconds(wait_ms);
  tasks.accept_failures = static_cast<int>(failures);
  service::SetTaskMngOptions(tasks);
  utils::log::Infof("dolv accept wait: {} ms, accept failures: {}", wait_ms, failures);
  int64_t level = dolv->Int64Or("log_level", 0);
  service::SetDolvLogLevel(level < 0 || level > 4 ? 3 : static_cast<int>(level));
  utils::log::Infof("dolv log level: {}", service::DolvLogLevel());
  // The engine's shared secrets; a key that is absent keeps the engine's own.
  // Errors name the key, never its value.
  for (const auto& [key, which] : service::kDolvSecretKeys) {
    auto value = dolv->Value(key);
    if (!value) continue;
    if (auto r = service::SetDolvSecret(which, *value); !r) {
      return std::unexpected(Error{fmt::format("Invalid dolv secret '{}'", key)});
    }
  }
  return {};
}

std::expected<std::vector<StorageEntrySpec>, Error> initStorages(const File& config,
                                                                  const StorageEntryMaker& make) {
  auto storage = config.GetSection("storage");
  if (!storage) return std::unexpected(Error{"No storage section in config"});
  service::SetStorageDefaultReservedSize(misc::ConfigGetSize(storage->StringOr("default_reserved_size")));
  std::vector<StorageEntrySpec> entries;
  for (const auto& name : storage->Strings("entries", ConfigSepSymbol)) {
    auto spec = ReadEntry(config, name);
    if (!spec) return std::unexpected(spec.error());
    if (!*spec) continue;
    // An entry that cannot be created is skipped without a message of its own.
    auto printable = make(**spec);
    if (!printable) continue;
    utils::log::Infof("Add storage entry: {}\n", *printable);
    entries.push_back(std::move(**spec));
  }
  if (entries.empty()) return std::unexpected(Error{"No storage entry(s) defined!"});
  return entries;
}

std::expected<APIConfig, Error> initAPI(const File& config) {
  auto api = config.GetSection("api");
  if (!api) return std::unexpected(Error{api.error().text});
  APIConfig read{api->StringOr("addr"), api->BoolOr("debug", false)};
  const int64_t per_address = api->Int64Or("max_per_address", read.max_per_address);
  if (per_address < 1 || per_address > INT_MAX) {
    return std::unexpected(Error{fmt::format("Invalid max_per_address: {}", per_address)});
  }
  read.max_per_address = static_cast<int>(per_address);
  utils::log::Infof("api addr: '{}', debug: {}, connections per address: {}", read.addr, read.debug,
                    read.max_per_address);
  return read;
}

std::expected<AppConfig, Error> initApplication(const File& config, const Builders& build) {
  AppConfig app;
  if (auto r = initGlobal(config); !r) return std::unexpected(r.error());
  auto tls = initTLS(config);
  if (!tls) return std::unexpected(tls.error());
  app.tls = std::move(*tls);
  auto account = initAccount(config);
  if (!account) return std::unexpected(account.error());
  app.account = std::move(*account);
  auto db = initDB(config);
  if (!db) return std::unexpected(db.error());
  app.db = std::move(*db);
  if (build.open_db) {
    if (auto r = build.open_db(app.db); !r) return std::unexpected(r.error());
  }
  if (auto r = initDolv(config); !r) return std::unexpected(r.error());
  StorageEntryMaker keep = [](const StorageEntrySpec& spec) { return std::optional<std::string>(spec.name); };
  auto storages = initStorages(config, build.make_entry ? build.make_entry : keep);
  if (!storages) return std::unexpected(storages.error());
  app.storages = std::move(*storages);
  auto api = initAPI(config);
  if (!api) return std::unexpected(api.error());
  app.api = std::move(*api);
  service::SetVersion(std::string(kNodeVersion));
  return app;
}

}  // namespace node::app
