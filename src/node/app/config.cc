// Loading the configuration, the logging set-up and the account write-back.
#include "node/app/config.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>

#include <sys/stat.h>

#include <fmt/format.h>

#include "utils/log/log.h"

namespace node::app {

ConfigPaths ConfigPathsUnder(std::string_view base) {
  // The profile under base comes first, then one in the working directory, and the config file
  // under base is always the last source.
  return ConfigPaths{{fmt::format("{}/profile.ini", base), "./profile.ini"}, fmt::format("{}/config.ini", base)};
}

ConfigPaths DefaultConfigPaths() { return ConfigPathsUnder(kBaseDir); }

std::expected<utils::ini::File, Error> initConfig(const ConfigPaths& paths) {
  if (paths.profile_files.empty()) return std::unexpected(Error{"no profile file given"});
  struct stat st;
  const std::string& first = paths.profile_files.front();
  // Only the first profile must exist; a missing one fails with its errno text before any file is
  // loaded.
  if (::stat(first.c_str(), &st) != 0) {
    return std::unexpected(Error{fmt::format("{}: {}", first, utils::ini::ErrnoText(errno))});
  }
  std::vector<utils::ini::Source> sources;
  for (size_t i = 0; i < paths.profile_files.size(); ++i) {
    // Every profile after the first is passed with the flag set, as the config file is, while the
    // first is passed without it.
    sources.push_back(utils::ini::Source{paths.profile_files[i], i > 0});
  }
  sources.push_back(utils::ini::Source{paths.config_file, true});
  auto file = utils::ini::File::Load(sources);
  if (!file) return std::unexpected(Error{file.error().text});
  return std::move(*file);
}

std::expected<void, Error> initLog(const utils::ini::File& config) {
  auto log = config.GetSection("log");
  if (!log) return std::unexpected(Error{log.error().text});
  // Level defaults to 7 and is clamped into int range, so a huge value becomes INT_MAX rather than
  // wrapping.
  int64_t level = log->Int64Or("level", 7);
  utils::log::SetLevel(static_cast<int>(std::clamp<int64_t>(level, INT_MIN, INT_MAX)));

  auto syslog = config.GetSection("log.syslog");
  if (!syslog) return std::unexpected(Error{syslog.error().text});
  // A disabled or absent syslog section is success, with console settings already applied above.
  if (!syslog->BoolOr("enable", false)) return {};
  std::string network = syslog->StringOr("network");
  std::string addr = syslog->StringOr("addr");
  auto facility = syslog->Int64("facility");
  if (!facility) return std::unexpected(Error{facility.error().text});
  std::string tag = syslog->StringOr("tag");
  if (tag.empty()) return std::unexpected(Error{"no tag defines in syslog"});
  bool async = syslog->BoolOr("async", false);
  int64_t bufsize = syslog->Int64Or("bufsize", 100);

  // Clamped so that the shift cannot overflow; a facility outside 0..23 is the
  // syslog client's to refuse.
  int priority = static_cast<int>(std::clamp<int64_t>(*facility, INT_MIN / 8, INT_MAX / 8) * 8);
  auto mux = utils::log::NewSyslogMux(network, addr, priority, tag, async,
                                      static_cast<int>(std::clamp<int64_t>(bufsize, 0, INT_MAX)));
  // A syslog client that cannot be created only warns, and logging goes on without it.
  if (mux == nullptr) {
    utils::log::Warning("Init syslog mux failed\n");
    return {};
  }
  utils::log::AddMuxer(std::move(mux));
  return {};
}

std::expected<void, Error> saveAccount(const std::string& config_file, std::string_view node_id,
                                       std::string_view password) {
  const utils::ini::Source source{config_file, true};
  // Only the config file is loaded, so profile values are never written back into it.
  auto file = utils::ini::File::Load(std::span(&source, 1));
  if (!file) return std::unexpected(Error{file.error().text});
  for (auto [key, value] : {std::pair{"node_id", node_id}, std::pair{"password", password}}) {
    // The first key that cannot be set returns before Save, leaving the file on disk unchanged.
    if (auto set = file->Set("account", key, std::string(value)); !set) {
      return std::unexpected(Error{set.error().text});
    }
  }
  if (auto saved = file->Save(config_file); !saved) return std::unexpected(Error{saved.error().text});
  return {};
}

std::string MaskSourcePassword(std::string_view source) {
  constexpr std::string_view kMask = "******";
  std::string out(source);
  // user:password@host, with or without a scheme; the last "@" ends the
  // credentials since a password may hold "@" itself.
  size_t at = out.rfind('@');
  if (at != std::string::npos) {
    size_t scheme = out.find("://");
    // Without a scheme before the "@", the user name is searched from the start of the text.
    size_t user = scheme != std::string::npos && scheme < at ? scheme + 3 : 0;
    size_t colon = out.find(':', user);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, kMask);
  }
  // password=... and pwd=... parameters, up to the next separator.
  std::string lower = out;
  // The lower-case copy makes the parameter names match in any case, for instance "Password=".
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (std::string_view name : {"password=", "pwd="}) {
    size_t from = 0;
    while ((from = lower.find(name, from)) != std::string::npos) {
      // A letter or digit before the name, as in "mypassword=", means it is part of a longer name
      // and is skipped.
      if (from > 0 && std::isalnum(static_cast<unsigned char>(lower[from - 1]))) {
        from += name.size();
        continue;
      }
      size_t start = from + name.size();
      size_t end = lower.find_first_of("&; ", start);
      if (end == std::string::npos) end = lower.size();
      out.replace(start, end - start, kMask);
      // The same replacement keeps the copy's offsets in step with out. Searching resumes after
      // the mask, so "host=h;pwd=abc&x=1" becomes "host=h;pwd=******&x=1".
      lower.replace(start, end - start, kMask);
      from = start + kMask.size();
    }
  }
  return out;
}

}  // namespace node::app
