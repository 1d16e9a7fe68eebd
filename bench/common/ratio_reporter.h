// Google Benchmark reporter for the engine's micro benchmarks: the usual table,
// then one line per contender with its rate (bytes per second) divided by the
// baseline's: "ratio <contender> vs <baseline>: 0.83". A mean over repetitions
// is preferred to single runs when there is one.
#ifndef PALUN_BENCH_RATIO_REPORTER_H
#define PALUN_BENCH_RATIO_REPORTER_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace palun_bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // baseline: the registered name of the baseline benchmark; contenders are
  // printed in the order given, each with the text used in its ratio line.
  RatioReporter(std::string baseline, std::string baseline_label,
                std::vector<std::pair<std::string, std::string>> contenders)
      : baseline_(std::move(baseline)),
        baseline_label_(std::move(baseline_label)),
        contenders_(std::move(contenders)) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates_[r.run_name.function_name] = it->second.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    auto base = rates_.find(baseline_);
    if (base == rates_.end() || base->second <= 0) return;
    for (const auto &[name, label] : contenders_) {
      auto it = rates_.find(name);
      if (it == rates_.end()) continue;
      std::printf("ratio %s vs %s: %.2f\n", label.c_str(), baseline_label_.c_str(),
                  it->second / base->second);
    }
    std::fflush(stdout);
  }

 private:
  std::string baseline_;
  std::string baseline_label_;
  std::vector<std::pair<std::string, std::string>> contenders_;
  std::map<std::string, double> rates_;
};

}  // namespace palun_bench

#endif
