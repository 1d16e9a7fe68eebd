// Encryption types: round trips, wire bytes against an independent AES, clear
// tails, key forms, and refusal of bad input.
#include "engine/encryption.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "dolv.h"

namespace {

using Bytes = std::vector<unsigned char>;
using KeyField = std::array<unsigned char, DOLV_CIPHER_KEY_FIELD_LEN>;

KeyField Field(std::initializer_list<unsigned char> head) {
  KeyField f{};
  std::copy(head.begin(), head.end(), f.begin());
  return f;
}

KeyField TextField(const char *text) {
  KeyField f{};
  std::memcpy(f.data(), text, std::strlen(text));
  return f;
}

const KeyField kIv = TextField("iv-text-16-bytes");

Bytes Pattern(size_t n, unsigned seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 7 + 3 + seed * 13);
  return b;
}

std::string Hex(const unsigned char *p, size_t n) {
  static const char *digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string Sha256Hex(const Bytes &b) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(md, n);
}

// Owns a cipher for the length of a test.
struct Cipher {
  DolvCipher *c = nullptr;
  Cipher(int type, DolvCipherDirection direction, const KeyField &key, int form) {
    EXPECT_EQ(DolvCipherCreate(&c, type, direction, key.data(), kIv.data(), form), 0);
  }
  ~Cipher() { DolvCipherDestroy(c); }
  Bytes Apply(const Bytes &in, int block) {
    Bytes out(in.size());
    EXPECT_EQ(DolvCipherApply(c, in.data(), out.data(), static_cast<int>(in.size()), block),
              static_cast<int>(in.size()));
    return out;
  }
};

const KeyField kTextKey = TextField("0123456789abcdef");
// A derived digest with a zero byte inside: the datagram form ends the key there.
const KeyField kDigestKey =
    Field({0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x00, 0x18, 0x29, 0x3a, 0x4b, 0x5c, 0x6d,
           0x7e, 0x8f});
const KeyField kZeroStartKey = Field({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                      0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff});

// Expected bytes of one 980-byte block whose plaintext is byte i = i * 7 + 3,
// computed with the openssl command line over the 976 whole bytes, then the 4
// clear tail bytes appended:
//   head -c 976 plain | openssl enc -<cipher> -nopad -K <key hex>; tail -c 4 plain
// The first 32 bytes in full, and the SHA-256 of the whole block.
struct Kat {
  const char *name;
  int type;
  int form;
  const KeyField *key;
  const char *head;
  const char *sha256;
};

// aes-128-ecb, key 30313233343536373839616263646566
#define KAT_T1_TEXT "815b697bfb386c7e247bc856a39283719ee70752ae028e1846beedbb91f25826", \
                    "a5ec76c8095e513839be2b38776e59023525a561c2b792c2a088020898341572"
// aes-256-ecb, key a1b2c3d4e5f607 followed by 25 zero bytes
#define KAT_DIGEST_TEXT "2d1d4a1964f628aaa5d3adca0a6c2fd49ce42d452b0cf9fd0670cf67ae4e1c7a", \
                        "2ef441fb73652aa4daa87b9ecb92a42e5cfad43a5da568e5364664ce86338552"
// aes-256-ecb, key a1b2c3d4e5f6070018293a4b5c6d7e8f followed by 16 zero bytes
#define KAT_DIGEST_BYTES "e68cf7ed834fb2db1595b04ec165f92c55ce1c0336e19b7cbd964f4c82d7cf6f", \
                         "2d52a1d4ffc66106881f95ac35865a54abeef99dc2eddc2fcc8027a8378c9638"
// aes-256-ecb, key 30313233343536373839616263646566 followed by 16 zero bytes
#define KAT_TEXT_256 "8d789a8a7dc95b4090b219df6c9a62faa6ef7ac6e7d019e7353dca7a76db8170", \
                     "ad9f8b504033b94f3289f2cf14b9454f99e9468b2525833e18ea0ea84a3d557f"
// aes-128-ecb with an all-zero key
#define KAT_ZERO_128 "09047eeee8a8545826f14be63407b8fe98ec113e5b78a13f6e554f38fd6185b5", \
                     "ef9665a3760ead8111c747b397b8e3e2f906f9fb9c99a39365765e53b37be3fa"
// aes-256-ecb with an all-zero key
#define KAT_ZERO_256 "eb5b2cab4bc0f830ee7694202d7cc0e1127f2c493d97dae555a3e308dd425556", \
                     "79feef969b9eeedf80914e019ce8239414e6e148e42bcfa0b527e87c77e61b16"
// the plaintext itself
#define KAT_PLAIN "030a11181f262d343b424950575e656c737a81888f969da4abb2b9c0c7ced5dc", \
                  "7bd1af4024cbc2f997c9ee7e32cb8bbda4216fcfbdf76d0524df6fbc3fab910b"

const Kat kKats[] = {
    {"none", 0, DOLV_KEY_FORM_TEXT, &kTextKey, KAT_PLAIN},
    {"t1_text", 1, DOLV_KEY_FORM_TEXT, &kTextKey, KAT_T1_TEXT},
    {"t1_bytes", 1, DOLV_KEY_FORM_BYTES, &kTextKey, KAT_T1_TEXT},
    {"t1_zero_digest_text", 1, DOLV_KEY_FORM_TEXT, &kZeroStartKey, KAT_ZERO_128},
    {"t2_digest_text", 2, DOLV_KEY_FORM_TEXT, &kDigestKey, KAT_DIGEST_TEXT},
    {"t2_digest_bytes", 2, DOLV_KEY_FORM_BYTES, &kDigestKey, KAT_DIGEST_BYTES},
    {"t2_zero_digest_text", 2, DOLV_KEY_FORM_TEXT, &kZeroStartKey, KAT_ZERO_256},
    {"t3", 3, DOLV_KEY_FORM_TEXT, &kTextKey, KAT_TEXT_256},
    {"t3_bytes", 3, DOLV_KEY_FORM_BYTES, &kTextKey, KAT_TEXT_256},
    {"t4_text", 4, DOLV_KEY_FORM_TEXT, &kTextKey, KAT_TEXT_256},
    {"t4_bytes", 4, DOLV_KEY_FORM_BYTES, &kTextKey, KAT_TEXT_256},
    // The EVP type never cuts the key at a zero byte: same bytes as type 2 read whole.
    {"t5_digest_text", 5, DOLV_KEY_FORM_TEXT, &kDigestKey, KAT_DIGEST_BYTES},
    {"t5_digest_bytes", 5, DOLV_KEY_FORM_BYTES, &kDigestKey, KAT_DIGEST_BYTES},
};

class EncryptionKat : public ::testing::TestWithParam<Kat> {};

TEST_P(EncryptionKat, OneBlockMatchesIndependentAes) {
  const Kat &k = GetParam();
  const Bytes plain = Pattern(980);
  Cipher enc(k.type, DOLV_CIPHER_ENCRYPT, *k.key, k.form);
  const Bytes wire = enc.Apply(plain, 980);
  EXPECT_EQ(Hex(wire.data(), 32), k.head);
  EXPECT_EQ(Sha256Hex(wire), k.sha256);
  // The tail after the last whole unit travels in clear.
  EXPECT_TRUE(std::equal(wire.end() - 4, wire.end(), plain.end() - 4));

  Cipher dec(k.type, DOLV_CIPHER_DECRYPT, *k.key, k.form);
  EXPECT_EQ(dec.Apply(wire, 980), plain);
}

INSTANTIATE_TEST_SUITE_P(Types, EncryptionKat, ::testing::ValuesIn(kKats),
                         [](const auto &info) { return std::string(info.param.name); });

// Every type and key form, over the block sizes in use, with a short last
// piece: decryption restores the run, every block's clear tail is untouched
// and every whole unit of types 1 to 5 is changed.
struct RunCase {
  int block;
  int blocks;
  int last;  // bytes of the short last piece (0: none)
};

std::string RunCaseName(const ::testing::TestParamInfo<std::tuple<int, int, RunCase>> &info) {
  const int type = std::get<0>(info.param);
  const int form = std::get<1>(info.param);
  const RunCase rc = std::get<2>(info.param);
  return "t" + std::to_string(type) + (form == DOLV_KEY_FORM_TEXT ? "_text_" : "_bytes_") +
         std::to_string(rc.block) + "x" + std::to_string(rc.blocks) + "_last" +
         std::to_string(rc.last);
}

class EncryptionRoundTrip : public ::testing::TestWithParam<std::tuple<int, int, RunCase>> {};

TEST_P(EncryptionRoundTrip, RestoresRunAndLeavesTailsClear) {
  const auto [type, form, rc] = GetParam();
  const Bytes plain = Pattern(static_cast<size_t>(rc.block) * rc.blocks + rc.last, 5);
  Cipher enc(type, DOLV_CIPHER_ENCRYPT, kDigestKey, form);
  Cipher dec(type, DOLV_CIPHER_DECRYPT, kDigestKey, form);

  Bytes wire = plain;  // in place, as the backends do
  ASSERT_EQ(DolvCipherApply(enc.c, wire.data(), wire.data(), static_cast<int>(wire.size()),
                            rc.block),
            static_cast<int>(wire.size()));
  EXPECT_EQ(enc.Apply(plain, rc.block), wire) << "out of place differs from in place";
  EXPECT_EQ(enc.Apply(plain, rc.block), wire) << "context carried state between calls";

  for (size_t at = 0; at < plain.size(); at += rc.block) {
    const size_t piece = std::min<size_t>(rc.block, plain.size() - at);
    const size_t whole = piece & ~size_t{15};
    for (size_t u = 0; u < whole; u += 16) {
      const bool same = std::equal(&wire[at + u], &wire[at + u + 16], &plain[at + u]);
      EXPECT_EQ(same, type == 0) << "unit at " << at + u;
    }
    EXPECT_TRUE(std::equal(&wire[at + whole], &wire[at + piece], &plain[at + whole]))
        << "tail of piece at " << at;
  }
  EXPECT_EQ(dec.Apply(wire, rc.block), plain);
}

INSTANTIATE_TEST_SUITE_P(
    TypesAndBlocks, EncryptionRoundTrip,
    ::testing::Combine(::testing::Range(0, 6),
                       ::testing::Values(DOLV_KEY_FORM_TEXT, DOLV_KEY_FORM_BYTES),
                       ::testing::Values(RunCase{980, 3, 10}, RunCase{980, 2, 37},
                                         RunCase{992, 4, 10}, RunCase{992, 66, 0},
                                         RunCase{992, 1, 500}, RunCase{1316, 3, 10},
                                         RunCase{1316, 2, 1300}, RunCase{1316, 0, 15})),
    RunCaseName);

// A run of many blocks gives the same bytes as its blocks one by one: a
// websocket message and a series of datagrams agree on the wire.
TEST(Encryption, RunEqualsBlockByBlock) {
  for (int block : {980, 992, 1316}) {
    for (int type : {1, 3, 5}) {
      const Bytes plain = Pattern(static_cast<size_t>(block) * 7 + 123, 9);
      Cipher run(type, DOLV_CIPHER_ENCRYPT, kTextKey, DOLV_KEY_FORM_BYTES);
      Cipher single(type, DOLV_CIPHER_ENCRYPT, kTextKey, DOLV_KEY_FORM_BYTES);
      Bytes one_by_one(plain.size());
      for (size_t at = 0; at < plain.size(); at += block) {
        const int piece = static_cast<int>(std::min<size_t>(block, plain.size() - at));
        ASSERT_EQ(DolvCipherApply(single.c, &plain[at], &one_by_one[at], piece, block), piece);
      }
      EXPECT_EQ(run.Apply(plain, block), one_by_one) << "block " << block << " type " << type;
    }
  }
}

TEST(Encryption, CipherCreateRefusesBadInput) {
  DolvCipher *c = reinterpret_cast<DolvCipher *>(0x1);
  EXPECT_EQ(DolvCipherCreate(nullptr, 1, DOLV_CIPHER_ENCRYPT, kTextKey.data(), nullptr, 0),
            DOLV_ERR_INVALID_ARG);
  for (int type : {-1, 6, 1000}) {
    EXPECT_EQ(DolvCipherCreate(&c, type, DOLV_CIPHER_ENCRYPT, kTextKey.data(), nullptr, 0),
              DOLV_ERR_UNSUPPORTED);
    EXPECT_EQ(c, nullptr);
  }
  for (int type = 1; type <= 5; ++type)
    EXPECT_EQ(DolvCipherCreate(&c, type, DOLV_CIPHER_ENCRYPT, nullptr, nullptr, 0),
              DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(DolvCipherCreate(&c, 3, DOLV_CIPHER_ENCRYPT, kTextKey.data(), nullptr, 2),
            DOLV_ERR_INVALID_ARG);
  // Type 0 needs no key.
  ASSERT_EQ(DolvCipherCreate(&c, 0, DOLV_CIPHER_ENCRYPT, nullptr, nullptr, 0), 0);
  EXPECT_EQ(DolvCipherType(c), 0);
  DolvCipherDestroy(c);
  DolvCipherDestroy(nullptr);
  EXPECT_EQ(DolvCipherType(nullptr), DOLV_ERR_INVALID_ARG);
}

TEST(Encryption, CipherApplyRefusesBadInput) {
  Cipher enc(5, DOLV_CIPHER_ENCRYPT, kTextKey, DOLV_KEY_FORM_TEXT);
  unsigned char buf[64] = {};
  EXPECT_EQ(DolvCipherApply(nullptr, buf, buf, 16, 992), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(DolvCipherApply(enc.c, buf, buf, -1, 992), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(DolvCipherApply(enc.c, nullptr, buf, 16, 992), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(DolvCipherApply(enc.c, buf, nullptr, 16, 992), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(DolvCipherApply(enc.c, buf, buf, 16, 0), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(DolvCipherApply(enc.c, buf, buf, 16, -992), DOLV_ERR_INVALID_ARG);
  EXPECT_EQ(DolvCipherApply(enc.c, nullptr, nullptr, 0, 992), 0);
}

// The bare context: the update covers the whole units, the rest is copied;
// misuse answers -1 and leaves the caller's memory alone.
TEST(Encryption, EvpContextContract) {
  EVPOSSL_Init();
  EVPOSSL *enc = EVPOSSL_Create(EVPOSSL_AES_256_ECB, DOLV_CIPHER_ENCRYPT);
  EVPOSSL *dec = EVPOSSL_Create(EVPOSSL_AES_256_ECB, DOLV_CIPHER_DECRYPT);
  ASSERT_NE(enc, nullptr);
  ASSERT_NE(dec, nullptr);
  const Bytes plain = Pattern(980);
  Bytes out(plain.size(), 0xEE);

  EXPECT_EQ(EVPOSSL_Encrypt(enc, plain.data(), 980, out.data()), -1) << "not keyed yet";
  EXPECT_EQ(EVPOSSL_SetKey(nullptr, kTextKey.data(), 32, kIv.data(), 16), -1);
  EXPECT_EQ(EVPOSSL_SetKey(enc, nullptr, 32, kIv.data(), 16), -1);
  EXPECT_EQ(EVPOSSL_SetKey(enc, kTextKey.data(), -1, kIv.data(), 16), -1);
  EXPECT_EQ(EVPOSSL_SetKey(enc, kTextKey.data(), 65, kIv.data(), 16), -1);
  EXPECT_EQ(EVPOSSL_SetKey(enc, kTextKey.data(), 32, kIv.data(), 65), -1);
  ASSERT_EQ(EVPOSSL_SetKey(enc, kTextKey.data(), 32, kIv.data(), 16), 0);
  ASSERT_EQ(EVPOSSL_SetKey(dec, kTextKey.data(), 32, nullptr, 0), 0);

  EXPECT_EQ(EVPOSSL_Encrypt(nullptr, plain.data(), 980, out.data()), -1);
  EXPECT_EQ(EVPOSSL_Encrypt(enc, nullptr, 980, out.data()), -1);
  EXPECT_EQ(EVPOSSL_Encrypt(enc, plain.data(), 980, nullptr), -1);
  EXPECT_EQ(EVPOSSL_Encrypt(enc, plain.data(), -16, out.data()), -1);
  EXPECT_EQ(EVPOSSL_Decrypt(enc, plain.data(), 980, out.data()), -1) << "wrong direction";
  EXPECT_EQ(EVPOSSL_Encrypt(dec, plain.data(), 980, out.data()), -1) << "wrong direction";
  EXPECT_EQ(out, Bytes(plain.size(), 0xEE));
  EXPECT_EQ(EVPOSSL_Encrypt(enc, plain.data(), 0, out.data()), 0);

  EXPECT_EQ(EVPOSSL_Encrypt(enc, plain.data(), 10, out.data()), 10);
  EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 10, out.begin())) << "short piece";

  ASSERT_EQ(EVPOSSL_Encrypt(enc, plain.data(), 980, out.data()), 980);
  EXPECT_EQ(Hex(out.data(), 32), "8d789a8a7dc95b4090b219df6c9a62faa6ef7ac6e7d019e7353dca7a76db8170");
  ASSERT_EQ(EVPOSSL_Decrypt(dec, out.data(), 980, out.data()), 980);
  EXPECT_EQ(out, plain);
  EVPOSSL_Destroy(enc);
  EVPOSSL_Destroy(dec);
  EVPOSSL_Destroy(nullptr);

  EVPOSSL *bad = EVPOSSL_Create(7, DOLV_CIPHER_ENCRYPT);
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(EVPOSSL_SetKey(bad, kTextKey.data(), 32, nullptr, 0), -1) << "unknown cipher";
  EVPOSSL_Destroy(bad);
}

// The chained ciphers the context also offers round-trip under the same IV.
TEST(Encryption, EvpChainedCiphersRoundTrip) {
  for (int cipher : {EVPOSSL_AES_256_CBC, EVPOSSL_AES_128_CBC, EVPOSSL_AES_128_ECB}) {
    EVPOSSL *enc = EVPOSSL_Create(cipher, DOLV_CIPHER_ENCRYPT);
    EVPOSSL *dec = EVPOSSL_Create(cipher, DOLV_CIPHER_DECRYPT);
    ASSERT_EQ(EVPOSSL_SetKey(enc, kTextKey.data(), 32, kIv.data(), 16), 0);
    ASSERT_EQ(EVPOSSL_SetKey(dec, kTextKey.data(), 32, kIv.data(), 16), 0);
    const Bytes plain = Pattern(1316);
    Bytes wire(plain.size());
    ASSERT_EQ(EVPOSSL_Encrypt(enc, plain.data(), 1316, wire.data()), 1316);
    EXPECT_NE(wire, plain);
    ASSERT_EQ(EVPOSSL_Decrypt(dec, wire.data(), 1316, wire.data()), 1316);
    EXPECT_EQ(wire, plain) << "cipher " << cipher;
    EVPOSSL_Destroy(enc);
    EVPOSSL_Destroy(dec);
  }
}

}  // namespace
