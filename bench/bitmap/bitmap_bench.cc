// Cost of choosing the next block to send, per block, against a memcpy of one
// block's payload (1316 bytes). Scenarios: a fresh sender opening its
// first-time window, and a sender of a 10 GiB file with its window full
// whose receiver reported a hole every 97 blocks, with bucket time-outs
// passing as the clock moves (1 ms per 64 blocks).
// Both count 1316 payload bytes per block so that the closing line reads as
// "blocks scheduled per second / blocks copied per second".
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "common/ratio_reporter.h"
#include "engine/vanq/scheduler.h"

namespace {

constexpr int kBlock = 1316;
constexpr int64_t kFileSize = INT64_C(10) << 30;

void BM_MemcpyBlock(benchmark::State &state) {
  std::vector<char> src(kBlock, 'x'), dst(kBlock);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), kBlock);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kBlock);
}
BENCHMARK(BM_MemcpyBlock);

// One block per iteration; the bucket clock moves 1 ms every 64 blocks.
void Schedule(benchmark::State &state, BitmapList *bm) {
  uint32_t now = 1;
  int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(BitmapListNextBlockAt(bm, now));
    if ((++n & 63) == 0) now++;
  }
  state.SetBytesProcessed(state.iterations() * kBlock);
}

void BM_NextBlockFresh(benchmark::State &state) {
  BitmapList *bm = CreateSendBitmap(kFileSize, 0, kBlock);
  Schedule(state, bm);
  DestroyBitmapList(bm);
}
BENCHMARK(BM_NextBlockFresh);

void BM_NextBlockHoles(benchmark::State &state) {
  BitmapList *bm = CreateSendBitmap(kFileSize, 0, kBlock);
  // The sender has opened its whole window (80000 bytes, 100 buckets, each
  // sent once); the receiver reported a hole every 97 blocks in it.
  std::vector<uint8_t> held(BITMAP_WINDOW_LIMIT, 0xFF);
  for (int64_t b = 0; b < BITMAP_WINDOW_LIMIT * 8; b += 97)
    held[b / 8] &= static_cast<uint8_t>(~(0x80 >> (b % 8)));
  BitmapListUpdateInfo(bm, held.data(), static_cast<int>(held.size()), 0);
  BitmapListUpdateFirstIndex(bm, 0);
  BitmapSendState *st = BitmapSendStateOf(bm);
  for (int k = 0; k < BITMAP_WINDOW_LIMIT / BITMAP_BUCKET_BYTES; k++) st->buckets[k].last_send = 1;
  Schedule(state, bm);
  DestroyBitmapList(bm);
}
BENCHMARK(BM_NextBlockHoles);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  palun_bench::RatioReporter reporter(
      "BM_MemcpyBlock", "memcpy of one 1316-byte block",
      {{"BM_NextBlockFresh", "next-block scheduling (fresh window)"},
       {"BM_NextBlockHoles", "next-block scheduling (full window, hole every 97 blocks)"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
