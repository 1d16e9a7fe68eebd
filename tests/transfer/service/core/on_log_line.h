// Test helper: an output of the default logger that hands the text after a
// part of every line holding it, up to the next ")" (the id that "add
// package(%s)" and "add task(%s)" name), to a function, so a test can act at
// an exact point of a sweep's run (between one row's scheduling and the next
// page's read) without timing. The function runs on the logging thread under
// the logger's lock: it must not log. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "utils/log/log.h"

class OnLogLine : public utils::log::Muxer {
 public:
  OnLogLine(std::string part, std::function<void(std::string_view)> fn) : part_(std::move(part)), fn_(std::move(fn)) {}

  bool Output(int, const std::source_location&, std::string_view text) override {
    const auto at = text.find(part_);
    if (!armed_.load() || at == text.npos) return true;
    const auto rest = text.substr(at + part_.size());
    fn_(rest.substr(0, rest.find(')')));
    return true;
  }
  // The logger keeps its outputs for the rest of the process: this one stops.
  void Disarm() { armed_.store(false); }

 private:
  const std::string part_;
  const std::function<void(std::string_view)> fn_;
  std::atomic<bool> armed_{true};
};

// A hook added to the default logger; Disarm it when the case ends.
inline std::shared_ptr<OnLogLine> AddOnLogLine(std::string part, std::function<void(std::string_view)> fn) {
  auto hook = std::make_shared<OnLogLine>(std::move(part), std::move(fn));
  utils::log::AddMuxer(hook);
  return hook;
}

// Runs run() with each(id) called for every id logged after part meanwhile, as
// it is logged; returns those ids.
template <class Run>
std::multiset<std::string> IdsLoggedDuring(std::string part, const std::function<void(const std::string&)>& each,
                                           Run&& run) {
  std::multiset<std::string> ids;
  auto hook = AddOnLogLine(std::move(part), [&](std::string_view logged) {
    std::string id(logged);
    ids.insert(id);
    each(id);
  });
  run();
  hook->Disarm();
  return ids;
}
