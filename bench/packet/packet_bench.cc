// What the vanq codec costs per block next to moving the block itself: a plain
// memcpy of one 1316-byte payload is the baseline. The acknowledgement
// contenders build or read a whole datagram (two channel reports, 800 bitmap
// bytes) each time, as if every block cost one; the real rate is one datagram
// per 6400 blocks every 200 ms, so these are upper bounds.
// After the table one line per contender gives its time as a ratio to memcpy.
#include <benchmark/benchmark.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/vanq/packet.h"

namespace {

constexpr size_t kBlock = 1316;
const char kBaseline[] = "BM_MemcpyBlock";

void BM_MemcpyBlock(benchmark::State &state) {
  std::vector<uint8_t> src(kBlock, 0x5A), dst(kBlock);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), kBlock);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyBlock);

VanqHeader BlockHeader(uint32_t block) {
  VanqHeader h{};
  h.channel = h.iface = 1;
  h.encrypted = 1;
  h.ack_fresh = 1;
  h.packet_seq = static_cast<uint16_t>(block);
  h.channel_seq = static_cast<uint16_t>(block);
  h.ack_echo = 3;
  h.timestamp = block;
  h.session_id = 0x12345678;
  h.block = block;
  h.payload_len = kBlock;
  h.send_rate = 5242880;
  return h;
}

void BM_DataHeaderBuild(benchmark::State &state) {
  uint8_t dgram[VANQ_RECV_BUF_LEN];
  uint32_t block = 0;
  for (auto _ : state) {
    VanqHeader h = BlockHeader(block++);
    benchmark::DoNotOptimize(VanqBuildDataHeader(&h, dgram, sizeof dgram));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DataHeaderBuild);

// The listener receives straight into the packet record, so parsing copies nothing.
void BM_DataParseInPlace(benchmark::State &state) {
  static VanqPacket pkt;
  VanqHeader h = BlockHeader(7);
  VanqBuildDataHeader(&h, pkt.data, sizeof pkt.data);
  for (auto _ : state) {
    benchmark::DoNotOptimize(VanqParseData(pkt.data, VANQ_HEADER_LEN + kBlock, &pkt));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DataParseInPlace);

// One acknowledgement datagram reports on this many blocks.
void SetBlocksPerIteration(benchmark::State &state, int blocks) {
  state.counters["blocks"] = benchmark::Counter(static_cast<double>(blocks) * state.iterations(),
                                                benchmark::Counter::kAvgIterations);
}

VanqAckBatch Batch(const VanqChannelReport *reports, const std::vector<uint8_t> &bits) {
  VanqAckBatch b{};
  b.session_id = 0x12345678;
  b.timestamp = 1000;
  b.ack_no = 17;
  b.reports = reports;
  b.report_count = 2;
  b.first_missing = 6400;
  b.first_bit = 6400;
  b.bitmap = bits.data();
  b.bitmap_len = bits.size();
  return b;
}

const VanqChannelReport kReports[2] = {{0, 20, 2, 100, 1000, 3, 8000000, 1000000},
                                       {1, 25, 4, 90, 900, 1, 7000000, 900000}};

void BM_AckBuildDatagram(benchmark::State &state) {
  std::vector<uint8_t> bits(VANQ_ACK_BITMAP_PER_DGRAM, 0xF7);
  VanqAckBatch b = Batch(kReports, bits);
  uint8_t out[VANQ_ACK_BUF_LEN];
  for (auto _ : state) {
    b.ack_no++;
    benchmark::DoNotOptimize(VanqBuildAckDatagram(&b, 0, out, sizeof out));
    benchmark::ClobberMemory();
  }
  SetBlocksPerIteration(state, VANQ_ACK_BITMAP_PER_DGRAM * 8);
}
BENCHMARK(BM_AckBuildDatagram);

void BM_AckParseDatagram(benchmark::State &state) {
  std::vector<uint8_t> bits(VANQ_ACK_BITMAP_PER_DGRAM, 0xF7);
  VanqAckBatch b = Batch(kReports, bits);
  uint8_t dgram[VANQ_ACK_BUF_LEN];
  int n = VanqBuildAckDatagram(&b, 0, dgram, sizeof dgram);
  for (auto _ : state) {
    VanqAck ack;
    VanqAckReader r;
    VanqParseAck(dgram, static_cast<size_t>(n), &ack, &r);
    VanqAckRecord rec;
    while (VanqAckNextRecord(&r, &rec) == 1) benchmark::DoNotOptimize(rec);
  }
  SetBlocksPerIteration(state, VANQ_ACK_BITMAP_PER_DGRAM * 8);
}
BENCHMARK(BM_AckParseDatagram);

// Console table as usual, and each run's CPU time kept for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(OutputOptions opts) : ConsoleReporter(opts) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto &run : runs) {
      if (run.error_occurred || !run.aggregate_name.empty()) continue;
      Figure &f = figures_[run.benchmark_name()];
      f.ns = run.GetAdjustedCPUTime();
      auto blocks = run.counters.find("blocks");
      if (blocks != run.counters.end()) f.blocks = blocks->second.value;
    }
  }
  void PrintRatios() const {
    auto base = figures_.find(kBaseline);
    if (base == figures_.end() || base->second.ns <= 0) return;
    const double b = base->second.ns;
    std::printf("\nratio to memcpy of one %zu-byte block (%.1f ns):\n", kBlock, b);
    for (const auto &[name, f] : figures_) {
      if (name == kBaseline) continue;
      std::printf("  %-22s %7.3f x memcpy", name.c_str(), f.ns / b);
      if (f.blocks > 0)
        std::printf("  (per datagram; per block it reports on: %.5f x memcpy)", f.ns / f.blocks / b);
      std::printf("\n");
    }
  }

 private:
  struct Figure {
    double ns = 0;
    double blocks = 0;
  };
  std::map<std::string, Figure> figures_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
