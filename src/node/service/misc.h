// The host's system description sent at login: the first line of the first
// readable release file.
#ifndef PALUN_NODE_SERVICE_MISC_H
#define PALUN_NODE_SERVICE_MISC_H

#include <optional>
#include <string>
#include <vector>

namespace node::service {

// Files tried in order by the node.
inline const std::vector<std::string> kOSDescriptionFiles = {"/etc/redhat-release", "/proc/version"};

// A description read once and then kept. Not thread-safe: one thread (the one
// going online) uses it at a time.
class OSDescription {
 public:
  explicit OSDescription(std::vector<std::string> files = kOSDescriptionFiles) : files_(std::move(files)) {}

  // The first line of the first file that opens, without carriage returns
  // and newlines at either end; kept after the first success. "" (and
  // nothing kept) when no file opens or the first one ends before a newline.
  std::string Get();

 private:
  const std::vector<std::string> files_;
  std::optional<std::string> cache_;
};

// Get of the process's description of kOSDescriptionFiles; thread-safe.
std::string GetOS();

}  // namespace node::service

#endif  // PALUN_NODE_SERVICE_MISC_H
