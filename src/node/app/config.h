// The node's configuration: loading the INI sources, the logging set-up, one
// reading step per section in start-up order, and the account write-back.
//
// All steps run on the main thread during start-up, before other threads of
// the node exist; they fill the process-wide settings of node::service and
// return what else they read. saveAccount may run on any one thread at a time.
#ifndef PALUN_NODE_APP_CONFIG_H
#define PALUN_NODE_APP_CONFIG_H

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/http/http.h"
#include "utils/ini/ini.h"

namespace node::app {

inline constexpr std::string_view kNodeVersion = "1.0.0";
inline constexpr std::string_view kBaseDir = "/opt/tovek/palun3/node";
// Separator of every list value.
inline constexpr std::string_view ConfigSepSymbol = ",";

// A start-up error: its text is what the process reports.
struct Error {
  std::string text;
};

// Where the configuration lives. The first profile file must exist; the
// other profile files and the configuration file may be missing. Sources are
// merged in the order profile files, then configuration file.
struct ConfigPaths {
  std::vector<std::string> profile_files;
  std::string config_file;  // the only file the node writes (its account)
};

// Paths under base: base/profile.ini, ./profile.ini, base/config.ini.
ConfigPaths ConfigPathsUnder(std::string_view base);
// The executable's paths: ConfigPathsUnder(kBaseDir).
ConfigPaths DefaultConfigPaths();

// Checks that the first profile file exists and loads every source.
// Errors: "<path>: <system error>" or the reader's error.
std::expected<utils::ini::File, Error> initConfig(const ConfigPaths& paths);

// Sets the default logger's level from `log` and adds a syslog output when
// `log.syslog` enables it. Errors: a missing section, the integer parser's
// error for `facility`, "no tag defines in syslog".
std::expected<void, Error> initLog(const utils::ini::File& config);

// Reads `global` into node::service Type, ZoneUrl and AutoIptables, and the
// intervals of going online (light_keepalive_ms, keepalive_ms,
// online_retry_ms, registered_wait_ms; each at least 1 and at most 604800000
// (7 days), else the error "Invalid <key>: <value>") into the options of
// NodeClient, and iptables_timeout_ms (1 to 3600000, else "Invalid
// iptables_timeout_ms: <value> (1 to 3600000)") into the firewall's time limit.
std::expected<void, Error> initGlobal(const utils::ini::File& config);

// TLS settings of the outgoing HTTPS calls, by endpoint group.
struct TLSConfig {
  utils::http::Tls zone;      // the zone server
  utils::http::Tls manage;    // the management centre
  utils::http::Tls metadata;  // the cloud instance metadata
};
// Reads the optional section `tls`: `ca_file` (a PEM bundle trusted in place
// of the system's certificate authorities, for every group) and
// `verify_zone`, `verify_manage`, `verify_metadata` (booleans, default true).
// Errors: a verify key that is set but not a boolean word, a ca_file that
// cannot be read or holds no PEM certificate.
std::expected<TLSConfig, Error> initTLS(const utils::ini::File& config);

struct AccountConfig {
  std::string node_id;
  std::string password;
};
// For a "common" node reads `account` (required then) and sets NodeID; for
// any other type reads nothing and returns no account.
std::expected<std::optional<AccountConfig>, Error> initAccount(const utils::ini::File& config);

struct DBConfig {
  std::string driver;
  std::string source;
  bool show_sql = false;
  bool utc = false;
  bool use_cache = false;
};
// Reads `db`; logs it with the source's password masked.
std::expected<DBConfig, Error> initDB(const utils::ini::File& config);

// Reads and checks the port ranges of `dolv` (ports 1..65535, low < high)
// into the UDP and TCP ranges, then the engine log level (outside 0..4: 3).
std::expected<void, Error> initDolv(const utils::ini::File& config);

// One checked storage entry of the configuration.
struct StorageEntrySpec {
  std::string name;  // its section name
  std::string type;  // "fs", "nas" or "s3"
  std::string mnt_path;
  std::string cache_path;                // "s3" only
  std::optional<uint64_t> reserved_size;  // "fs"/"nas" with the key present
};
// Creates the entry of a spec and returns its printable form, or nothing when
// it cannot be created (the entry is then skipped).
using StorageEntryMaker = std::function<std::optional<std::string>(const StorageEntrySpec&)>;

// Reads `storage` and its entry sections in order, sets the default reserve
// and hands every usable entry to make. Errors: "No storage section in
// config", a missing mnt_path/cache_path, "No storage entry(s) defined!".
std::expected<std::vector<StorageEntrySpec>, Error> initStorages(const utils::ini::File& config,
                                                                  const StorageEntryMaker& make);

struct APIConfig {
  std::string addr;
  bool debug = false;
  int max_per_address = 128;  // connections open at once from one client address
};
std::expected<APIConfig, Error> initAPI(const utils::ini::File& config);

// What start-up builds from the sections, each called at its section's step:
// open_db opens the database (an error ends start-up), make_entry creates a
// storage entry.
struct Builders {
  std::function<std::expected<void, Error>(const DBConfig&)> open_db;
  StorageEntryMaker make_entry;
};

// Everything the section steps read besides node::service settings.
struct AppConfig {
  TLSConfig tls;
  std::optional<AccountConfig> account;
  DBConfig db;
  std::vector<StorageEntrySpec> storages;
  APIConfig api;
};
// The section steps in start-up order, stopping at the first error; then sets
// the node version. Builders left empty are skipped (every entry is then kept).
std::expected<AppConfig, Error> initApplication(const utils::ini::File& config, const Builders& build);

// Writes node_id and password into the `account` section of config_file,
// keeping everything else of that file; a missing file is created. The file is
// replaced atomically and left with mode 0600.
std::expected<void, Error> saveAccount(const std::string& config_file, std::string_view node_id,
                                       std::string_view password);

// The data-source text with any password replaced by "******" (user:pass@
// forms and password=/pwd= parameters), for log lines.
std::string MaskSourcePassword(std::string_view source);

}  // namespace node::app

#endif  // PALUN_NODE_APP_CONFIG_H
