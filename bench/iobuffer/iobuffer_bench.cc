// Write-behind of a whole file through the standard storage, 992-byte blocks
// in order as a receiver delivers them, against a plain loop of pwrite of the
// same chunk size (992 x 128 bytes) into the same folder. Both start from a
// preallocated file and end when the last byte was handed to the kernel.
//
// Size: --size=<bytes>[K|M|G] or IOBUFFER_BENCH_SIZE (default 1G); folder:
// --dir=<path> or IOBUFFER_BENCH_DIR (default a new folder under /tmp).
// Prints "ratio write-behind vs pwrite: R" after the table.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dolv.h"
#include "common/ratio_reporter.h"
#include "engine/iobuffer.h"

namespace {

constexpr int kBlock = 992;
constexpr int kChunk = kBlock * 128;
constexpr int kSourceBytes = 1 << 20;

long g_size = 1L << 30;
std::string g_dir;

long ParseSize(const char *text) {
  char *end = nullptr;
  long v = std::strtol(text, &end, 10);
  switch (end && *end ? *end : '\0') {
    case 'k': case 'K': v <<= 10; break;
    case 'm': case 'M': v <<= 20; break;
    case 'g': case 'G': v <<= 30; break;
    default: break;
  }
  return v;
}

std::vector<unsigned char> Source() {
  std::vector<unsigned char> b(kSourceBytes);
  unsigned x = 12345;
  for (auto &c : b) c = static_cast<unsigned char>((x = x * 1103515245u + 12345u) >> 16);
  return b;
}

// A fresh preallocated file, as the receiver's Create leaves it.
bool Prepare(const IOUtilOps *ops, const char *name) {
  unlink((g_dir + "/" + name).c_str());
  return ops->Create(name, g_size, 0, ops->pPrivData) == 0;
}

// Times body(ops, src) once per iteration on a fresh preallocated file named
// name; body returns false on failure.
template <class Body>
void Measure(benchmark::State &state, const char *name, Body body) {
  StdStorageInfo info{};
  std::snprintf(info.path, sizeof info.path, "%s", g_dir.c_str());
  IOUtilOps *ops = std_storage_new(&info);
  const std::vector<unsigned char> src = Source();
  for (auto _ : state) {
    state.PauseTiming();
    if (ops == nullptr || !Prepare(ops, name)) {
      state.SkipWithError("create failed");
      break;
    }
    state.ResumeTiming();
    if (!body(ops, src.data())) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * g_size);
  unlink((g_dir + "/" + name).c_str());
  if (ops != nullptr) std_storage_free(ops);
}

void BM_WriteBehind(benchmark::State &state) {
  Measure(state, "behind", [](const IOUtilOps *ops, const unsigned char *src) {
    IOBuffer *buf = CreateIOBuffer("behind", IOBUFFER_MODE_WRITE, kChunk, ops, g_size);
    if (buf == nullptr) return false;
    bool ok = true;
    for (long off = 0; off < g_size && ok; off += kBlock) {
      const int n = static_cast<int>(g_size - off < kBlock ? g_size - off : kBlock);
      ok = IOBufferWriteAt(buf, off, src + off % (kSourceBytes - kBlock), n) == n;
    }
    ok = IOBufferFlush(buf) == 0 && ok;
    return DestroyIOBuffer(buf) == 0 && ok;
  });
}

void BM_Pwrite(benchmark::State &state) {
  Measure(state, "plain", [](const IOUtilOps *, const unsigned char *src) {
    const int fd = open((g_dir + "/plain").c_str(), O_WRONLY);
    bool ok = fd >= 0;
    for (long off = 0; off < g_size && ok; off += kChunk) {
      const int n = static_cast<int>(g_size - off < kChunk ? g_size - off : kChunk);
      ok = pwrite(fd, src + off % (kSourceBytes - kChunk), n, off) == n;
    }
    return fd >= 0 && close(fd) == 0 && ok;
  });
}

}  // namespace

int main(int argc, char **argv) {
  if (const char *env = std::getenv("IOBUFFER_BENCH_SIZE")) g_size = ParseSize(env);
  if (const char *env = std::getenv("IOBUFFER_BENCH_DIR")) g_dir = env;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--size=", 7) == 0) {
      g_size = ParseSize(argv[i] + 7);
    } else if (std::strncmp(argv[i], "--dir=", 6) == 0) {
      g_dir = argv[i] + 6;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (g_size <= 0) {
    std::fprintf(stderr, "size must be above 0\n");
    return 1;
  }
  bool own_dir = false;
  if (g_dir.empty()) {
    char tmpl[] = "/tmp/iobuffer_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    g_dir = tmpl;
    own_dir = true;
  }
  // Wall time: the writing happens on the buffer's own thread.
  benchmark::RegisterBenchmark("pwrite", BM_Pwrite)->UseRealTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("write-behind", BM_WriteBehind)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The standard storage traces every call on standard error; keep the table readable.
  if (std::freopen("/dev/null", "w", stderr) == nullptr) return 1;
  std::printf("file size %ld bytes, folder %s\n", g_size, g_dir.c_str());
  palun_bench::RatioReporter reporter("pwrite", "pwrite", {{"write-behind", "write-behind"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (own_dir) rmdir(g_dir.c_str());
  return 0;
}
