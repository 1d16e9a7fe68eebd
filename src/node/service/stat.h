// Processor and memory use of the host, read from the Linux "/proc" files.
// The parsers take the files' text, so tests feed them fixtures; the Get*
// functions read the live files.
//
// Thread-safety: every function may run on any thread; none keeps state.
#ifndef PALUN_NODE_SERVICE_STAT_H
#define PALUN_NODE_SERVICE_STAT_H

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <istream>
#include <optional>
#include <string_view>

#include "node/service/error.h"

namespace node::service {

// One sample of the processor counters.
struct CpuStat {
  // Slots 0..6: user, nice, system, idle, iowait, irq, softirq of the first
  // line of "/proc/stat"; slots 7 and 8 stay 0.
  std::array<int64_t, 9> jiffies{};
  std::chrono::steady_clock::time_point ts{};

  static constexpr std::size_t kIdle = 3;

  int64_t TotalTime() const;
};

// Parses the first line of "/proc/stat" ("cpu" then at least seven decimal
// counters). Errors: "CPU regexp didn't not match", or the number's parse
// error. ts is left for the caller.
std::expected<CpuStat, Error> ParseCpuStatLine(std::string_view line);

// One sample of "/proc/stat" taken now.
std::expected<CpuStat, Error> collectCpuStat();

// Processor use in percent between two samples, whichever was taken first;
// 0 when the counters did not move.
int calcCpuUsage(const CpuStat& a, const CpuStat& b);

// Two samples gap apart (the node uses 200 ms); 0 and the error of either.
std::expected<int, Error> GetCpuUsage(std::chrono::milliseconds gap = std::chrono::milliseconds(200));

// Memory sizes in bytes; free counts MemFree, Buffers and Cached together.
struct MemInfo {
  uint64_t total = 0;
  uint64_t free = 0;
};

// What a memory read gives: the sizes, and the error that cut the read short
// (then total is kept when MemTotal was seen and free is 0).
struct MemRead {
  MemInfo info;
  std::optional<Error> error;
};

// Reads "/proc/meminfo"-formatted text up to its fourth counted line
// (MemTotal, MemFree, Buffers, Cached, in kB); text that ends before that
// gives the error "EOF".
MemRead ParseMemInfo(std::istream& in);

// ParseMemInfo of "/proc/meminfo"; the open error when it cannot be opened.
MemRead GetMemInfo();

// Used memory in percent: (total - free) * 100 / total, 0 without a total.
int MemUsage(const MemInfo& mem);

}  // namespace node::service

#endif  // PALUN_NODE_SERVICE_STAT_H
