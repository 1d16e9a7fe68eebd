// Test helper: an output of the default logger that keeps the lines it is
// given (all, or those of one level starting with a prefix). Thread-safe.
#ifndef PALUN_TESTS_UTILS_LOG_CAPTURE_H
#define PALUN_TESTS_UTILS_LOG_CAPTURE_H

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../../eventually.h"
#include "utils/log/log.h"

class LogCapture : public utils::log::Muxer {
 public:
  // level < 0: every level.
  explicit LogCapture(std::string prefix = "", int level = -1) : prefix_(std::move(prefix)), level_(level) {}

  bool Output(int level, const std::source_location&, std::string_view text) override {
    if ((level_ >= 0 && level != level_) || !text.starts_with(prefix_)) return true;
    std::lock_guard lock(mu_);
    lines_.emplace_back(text);
    return true;
  }
  // Lines holding part.
  int Count(std::string_view part) {
    std::lock_guard lock(mu_);
    return static_cast<int>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
  }
  // Waits a while for a line holding part, written by another thread.
  bool Awaits(std::string_view part) {
    return testing_util::Eventually([&] { return Count(part) > 0; }, std::chrono::seconds(60));
  }
  // The lines so far, forgotten here.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  const std::string prefix_;
  const int level_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A capture added to the default logger for the rest of the process.
inline std::shared_ptr<LogCapture> AddLogCapture(std::string prefix = "", int level = -1) {
  auto c = std::make_shared<LogCapture>(std::move(prefix), level);
  utils::log::AddMuxer(c);
  return c;
}

#endif  // PALUN_TESTS_UTILS_LOG_CAPTURE_H
