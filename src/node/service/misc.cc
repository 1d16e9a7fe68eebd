#include "node/service/misc.h"

#include <fstream>
#include <mutex>

namespace node::service {

std::string OSDescription::Get() {
  if (cache_) return *cache_;
  for (const auto& path : files_) {
    std::ifstream in(path);
    if (!in) continue;
    std::string line;
    // Only the first file that opens counts; a line without its newline
    // is not taken (it is read again next time).
    if (!std::getline(in, line) || in.eof()) return {};
    const auto first = line.find_first_not_of("\r\n");
    if (first == std::string::npos) {
      line.clear();
    } else {
      line = line.substr(first, line.find_last_not_of("\r\n") - first + 1);
    }
    cache_ = line;
    return line;
  }
  return {};
}

std::string GetOS() {
  // Only the thread going online asks; the lock keeps several clients safe.
  static std::mutex mu;
  static OSDescription os;
  std::lock_guard lock(mu);
  return os.Get();
}

}  // namespace node::service
