// Encryption wrapper, one 1316-byte block per call as the datagram sender does,
// against one AES-256-ECB update over the whole buffer (the machine's AES
// limit). Prints "ratio encryption type N vs aes256-ecb: R" after the table.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/ratio_reporter.h"
#include "engine/encryption.h"

namespace {

constexpr int kBlock = 1316;
constexpr int kBlocks = 800;  // about 1 MiB: stays in cache like the sender's buffers
constexpr int kBytes = kBlock * kBlocks;

std::vector<unsigned char> Buffer() {
  std::vector<unsigned char> b(kBytes);
  for (int i = 0; i < kBytes; ++i) b[i] = static_cast<unsigned char>(i * 31 + 7);
  return b;
}

const unsigned char kKeyField[64] = {0x3c, 0x11, 0x9a, 0x42, 0x7e, 0x05, 0xd1, 0x68,
                                     0x2b, 0xf0, 0x56, 0x83, 0xc4, 0x19, 0xae, 0x77};
const unsigned char kIvField[64] = {'b', 'e', 'n', 'c', 'h'};

// Runs pass(buffer) once per iteration over the whole buffer; pass returns
// false on failure.
template <class Pass>
void Measure(benchmark::State &state, int bytes, Pass pass) {
  std::vector<unsigned char> buf = Buffer();
  for (auto _ : state) {
    if (!pass(buf.data())) {
      state.SkipWithError("cipher call failed");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
}

void BM_AesLimit(benchmark::State &state) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  const unsigned char key[32] = {};
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  const int whole = kBytes & ~15;
  Measure(state, whole, [&](unsigned char *buf) {
    int out = 0;
    return EVP_EncryptUpdate(ctx, buf, &out, buf, whole) == 1 && out == whole;
  });
  EVP_CIPHER_CTX_free(ctx);
}

void BM_Type(benchmark::State &state, int type) {
  DolvCipher *cipher = nullptr;
  if (DolvCipherCreate(&cipher, type, DOLV_CIPHER_ENCRYPT, kKeyField, kIvField,
                       DOLV_KEY_FORM_TEXT) != 0) {
    state.SkipWithError("cipher create failed");
    return;
  }
  Measure(state, kBytes, [&](unsigned char *buf) {
    for (int at = 0; at < kBytes; at += kBlock)
      if (DolvCipherApply(cipher, buf + at, buf + at, kBlock, kBlock) != kBlock) return false;
    return true;
  });
  DolvCipherDestroy(cipher);
}

}  // namespace

int main(int argc, char **argv) {
  EVPOSSL_Init();
  benchmark::RegisterBenchmark("aes256-ecb", BM_AesLimit);
  std::vector<std::pair<std::string, std::string>> contenders;
  for (int type = 0; type <= DOLV_CRYPT_TYPE_MAX; ++type) {
    const std::string name = "encryption type " + std::to_string(type);
    benchmark::RegisterBenchmark(name.c_str(), BM_Type, type);
    contenders.emplace_back(name, name);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  palun_bench::RatioReporter reporter("aes256-ecb", "aes256-ecb", contenders);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
