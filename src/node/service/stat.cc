/*
 * Reads the host's processor and memory counters from "/proc/stat" and "/proc/meminfo" and turns
 * them into whole percentages. Processor use needs two samples: collectCpuStat reads and
 * timestamps one, and calcCpuUsage compares two of them by their idle and total jiffies. Memory is
 * read in one pass by ParseMemInfo, which sums the free-like counters, and MemUsage derives the
 * percentage. The parsers work on text handed to them, and the Get* and collect functions only
 * open the live files and pass their text on.
 */
#include "node/service/stat.h"

#include <fmt/core.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace node::service {
namespace {

// Go's \s: tab, newline, form feed, carriage return, blank.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWord(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Skips one or more spaces; false when there is none.
bool SkipSpaces(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && IsSpace(s[n])) ++n;
  // The spaces are consumed even when the caller then rejects the rest, so callers treat the view
  // as spent after a failed match.
  s.remove_prefix(n);
  return n > 0;
}

// Takes one or more digits; empty when there is none.
std::string_view TakeDigits(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  const auto digits = s.substr(0, n);
  s.remove_prefix(n);
  return digits;
}

template <class T>
std::expected<T, Error> ParseDecimal(std::string_view digits, const char* fn) {
  T v{};
  // from_chars must use up every digit, so an overlong run such as twenty nines fails as out of
  // range instead of being cut short.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc() && end == digits.data() + digits.size()) return v;
  const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
  // The message reads like strconv.ParseInt: parsing "<digits>": <reason>, naming the function
  // given in fn.
  return std::unexpected(Error{fmt::format("strconv.{}: parsing \"{}\": {}", fn, digits, why)});
}

}  // namespace

int64_t CpuStat::TotalTime() const {
  int64_t total = 0;
  for (const auto j : jiffies) total += j;
  return total;
}

std::expected<CpuStat, Error> ParseCpuStatLine(std::string_view line) {
  static const Error kNoMatch{"CPU regexp didn't not match"};
  // After "cpu" the next character must be a space, so a per-core line such as "cpu0 ..." fails
  // here with kNoMatch.
  if (!line.starts_with("cpu")) return std::unexpected(kNoMatch);
  line.remove_prefix(3);
  // Match the whole pattern first, so a mismatch is reported as such even
  // when an earlier counter would not parse.
  std::array<std::string_view, 7> fields;
  // Only seven counters are taken; anything after the seventh, such as steal or guest, is left
  // unread.
  for (auto& f : fields) {
    if (!SkipSpaces(line)) return std::unexpected(kNoMatch);
    f = TakeDigits(line);
    if (f.empty()) return std::unexpected(kNoMatch);
  }
  CpuStat st;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto v = ParseDecimal<int64_t>(fields[i], "ParseInt");
    if (!v) return std::unexpected(v.error());
    st.jiffies[i] = *v;
  }
  return st;
}

std::expected<CpuStat, Error> collectCpuStat() {
  std::ifstream in("/proc/stat");
  if (!in) return std::unexpected(Error{fmt::format("open /proc/stat: {}", std::strerror(errno))});
  std::string line;
  if (!std::getline(in, line)) return std::unexpected(Error{"read /proc/stat: EOF"});
  // The timestamp is taken after the read, and calcCpuUsage relies on it only to order two
  // samples.
  const auto ts = std::chrono::steady_clock::now();
  auto st = ParseCpuStatLine(line);
  if (st) st->ts = ts;
  return st;
}

int calcCpuUsage(const CpuStat& a, const CpuStat& b) {
  // With equal timestamps a is treated as the earlier sample.
  const CpuStat& early = a.ts <= b.ts ? a : b;
  const CpuStat& late = a.ts <= b.ts ? b : a;
  const int64_t total = late.TotalTime() - early.TotalTime();
  if (total == 0) return 0;
  const int64_t idle = late.jiffies[CpuStat::kIdle] - early.jiffies[CpuStat::kIdle];
  // Example: the totals differ by 1000 and idle by 250, so (1000 - 250) * 100 / 1000 gives 75;
  // integer division rounds down.
  return static_cast<int>((total - idle) * 100 / total);
}

std::expected<int, Error> GetCpuUsage(std::chrono::milliseconds gap) {
  auto first = collectCpuStat();
  if (!first) return std::unexpected(first.error());
  std::this_thread::sleep_for(gap);
  auto second = collectCpuStat();
  if (!second) return std::unexpected(second.error());
  return calcCpuUsage(*first, *second);
}

MemRead ParseMemInfo(std::istream& in) {
  MemRead out;
  uint64_t total = 0, free = 0;
  bool seen_total = false;
  int counted = 0;
  std::string text;
  // Lines that do not match the pattern, or whose key is not one of the four, are skipped without
  // counting. A repeated key counts again, so a second MemFree line ends the read one line early
  // and adds into free.
  while (counted < 4) {
    if (!std::getline(in, text)) {
      // On a short read free is left at 0, and total is kept only if MemTotal was already read.
      out.info.total = seen_total ? total * 1024 : 0;
      out.error = Error{"EOF"};
      return out;
    }
    // "^(\w+):\s+(\d+)\s+kB"
    std::string_view line = text;
    std::size_t n = 0;
    while (n < line.size() && IsWord(line[n])) ++n;
    if (n == 0 || n >= line.size() || line[n] != ':') continue;
    const auto key = line.substr(0, n);
    line.remove_prefix(n + 1);
    if (!SkipSpaces(line)) continue;
    const auto digits = TakeDigits(line);
    if (digits.empty() || !SkipSpaces(line) || !line.starts_with("kB")) continue;
    if (key != "MemTotal" && key != "MemFree" && key != "Buffers" && key != "Cached") continue;
    auto v = ParseDecimal<uint64_t>(digits, "ParseUint");
    if (!v) {
      out.info.total = seen_total ? total * 1024 : 0;
      out.error = v.error();
      return out;
    }
    ++counted;
    if (key == "MemTotal") {
      total = *v;
      seen_total = true;
    } else {
      free += *v;
    }
  }
  // Values are in kB, so "MemTotal: 8000 kB" gives a total of 8192000 bytes.
  out.info = {total * 1024, free * 1024};
  return out;
}

MemRead GetMemInfo() {
  std::ifstream in("/proc/meminfo");
  if (!in) return {{}, Error{fmt::format("open /proc/meminfo: {}", std::strerror(errno))}};
  return ParseMemInfo(in);
}

int MemUsage(const MemInfo& mem) {
  if (mem.total == 0) return 0;
  // Free beyond total (counters read apart on a busy host) is no negative use.
  const uint64_t used = mem.free >= mem.total ? 0 : mem.total - mem.free;
  // The 128-bit product keeps used * 100 from wrapping for totals near 2^64. Example: total 8 GiB
  // and free 2 GiB give 75.
  return static_cast<int>(static_cast<unsigned __int128>(used) * 100 / mem.total);
}

}  // namespace node::service
