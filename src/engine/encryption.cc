// EVP cipher wrapper and the per-transfer application of the encryption types.
// Every type runs through an EVP AES-ECB context: the raw types differ from the
// EVP types only in how the key is taken from the key field, and ECB over whole
// 16-byte units gives the same bytes as the single-block AES function.
#include "engine/encryption.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <new>

#include "dolv.h"

struct EVPOSSL {
  int decrypt = 0;
  int cipher = 0;
  EVP_CIPHER_CTX *ctx = nullptr;
  bool keyed = false;
  unsigned char key[EVPOSSL_MATERIAL_LEN] = {};
  unsigned char iv[EVPOSSL_MATERIAL_LEN] = {};
};

struct DolvCipher {
  int type = 0;
  EVPOSSL *evp = nullptr;  // null for type 0
};

namespace {

const EVP_CIPHER *CipherOf(int cipher) {
  switch (cipher) {
    case EVPOSSL_AES_256_ECB: return EVP_aes_256_ecb();
    case EVPOSSL_AES_256_CBC: return EVP_aes_256_cbc();
    case EVPOSSL_AES_128_ECB: return EVP_aes_128_ecb();
    case EVPOSSL_AES_128_CBC: return EVP_aes_128_cbc();
    default: return nullptr;
  }
}

// Runs the whole 16-byte units of one piece through the context and copies the
// tail. The context is keyed with padding off, so the update never holds back
// bytes between calls.
int Transform(EVP_CIPHER_CTX *ctx, const unsigned char *src, int len, unsigned char *dst) {
  const int whole = len & ~15;
  if (whole > 0) {
    int out = 0;
    if (EVP_CipherUpdate(ctx, dst, &out, src, whole) != 1 || out != whole) return -1;
  }
  if (whole < len && src != dst) std::memcpy(dst + whole, src + whole, len - whole);
  return len;
}

int Run(EVPOSSL *ctx, const unsigned char *src, int len, unsigned char *dst, int want_decrypt) {
  if (ctx == nullptr || (len > 0 && (src == nullptr || dst == nullptr)) || len < 0) return -1;
  if (!ctx->keyed || ctx->decrypt != want_decrypt) return -1;
  return Transform(ctx->ctx, src, len, dst);
}

}  // namespace

extern "C" {

void EVPOSSL_Init(void) {
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_LOAD_CONFIG,
                      nullptr);
}

EVPOSSL *EVPOSSL_Create(int cipher, DolvCipherDirection direction) {
  auto *ctx = new (std::nothrow) EVPOSSL;
  if (ctx == nullptr) return nullptr;
  ctx->ctx = EVP_CIPHER_CTX_new();
  if (ctx->ctx == nullptr) {
    delete ctx;
    return nullptr;
  }
  ctx->cipher = cipher;
  ctx->decrypt = direction == DOLV_CIPHER_DECRYPT ? 1 : 0;
  return ctx;
}

void EVPOSSL_Destroy(EVPOSSL *ctx) {
  if (ctx == nullptr) return;
  EVP_CIPHER_CTX_free(ctx->ctx);
  OPENSSL_cleanse(ctx->key, sizeof ctx->key);
  OPENSSL_cleanse(ctx->iv, sizeof ctx->iv);
  delete ctx;
}

int EVPOSSL_SetKey(EVPOSSL *ctx, const unsigned char *key, int key_len, const unsigned char *iv,
                   int iv_len) {
  if (ctx == nullptr || key == nullptr) return -1;
  if (key_len < 0 || key_len > EVPOSSL_MATERIAL_LEN) return -1;
  if (iv != nullptr && (iv_len < 0 || iv_len > EVPOSSL_MATERIAL_LEN)) return -1;
  const EVP_CIPHER *cipher = CipherOf(ctx->cipher);
  if (cipher == nullptr) return -1;
  ctx->keyed = false;
  std::memset(ctx->key, 0, sizeof ctx->key);
  std::memcpy(ctx->key, key, key_len);
  if (iv != nullptr) {
    std::memset(ctx->iv, 0, sizeof ctx->iv);
    std::memcpy(ctx->iv, iv, iv_len);
  }
  if (EVP_CipherInit_ex(ctx->ctx, cipher, nullptr, ctx->key, ctx->iv, ctx->decrypt ? 0 : 1) != 1)
    return -1;
  if (EVP_CIPHER_CTX_set_padding(ctx->ctx, 0) != 1) return -1;
  ctx->keyed = true;
  return 0;
}

int EVPOSSL_Encrypt(EVPOSSL *ctx, const unsigned char *src, int len, unsigned char *dst) {
  return Run(ctx, src, len, dst, 0);
}

int EVPOSSL_Decrypt(EVPOSSL *ctx, const unsigned char *src, int len, unsigned char *dst) {
  return Run(ctx, src, len, dst, 1);
}

EVPOSSL *DolvKeyedContext(int type, DolvCipherDirection direction, const unsigned char *key,
                          const unsigned char *iv, int key_form) {
  // Key bytes as each backend reads them; both ends of a transfer do the same.
  unsigned char material[DOLV_CIPHER_KEY_FIELD_LEN] = {};
  int key_len = 32;
  if (type == DOLV_CRYPT_EVP_AES256_DEFAULT || type == DOLV_CRYPT_EVP_AES256_DERIVED) {
    std::memcpy(material, key, 16);  // 16 key bytes, then zeros
  } else {
    if (type == DOLV_CRYPT_RAW_AES128_DERIVED) key_len = 16;
    const size_t n = key_form == DOLV_KEY_FORM_TEXT
                         ? strnlen(reinterpret_cast<const char *>(key), key_len)
                         : static_cast<size_t>(key_len);
    std::memcpy(material, key, n);
  }
  const int cipher = key_len == 16 ? EVPOSSL_AES_128_ECB : EVPOSSL_AES_256_ECB;
  EVPOSSL *ctx = EVPOSSL_Create(cipher, direction);
  if (ctx != nullptr && EVPOSSL_SetKey(ctx, material, key_len, iv, 16) != 0) {
    EVPOSSL_Destroy(ctx);
    ctx = nullptr;
  }
  OPENSSL_cleanse(material, sizeof material);
  return ctx;
}

int DolvCipherCreate(DolvCipher **out, int type, DolvCipherDirection direction,
                     const unsigned char *key, const unsigned char *iv, int key_form) {
  if (out == nullptr) return DOLV_ERR_INVALID_ARG;
  *out = nullptr;
  if (type < DOLV_CRYPT_NONE || type > DOLV_CRYPT_TYPE_MAX) return DOLV_ERR_UNSUPPORTED;
  if (key_form != DOLV_KEY_FORM_TEXT && key_form != DOLV_KEY_FORM_BYTES) return DOLV_ERR_INVALID_ARG;
  if (type != DOLV_CRYPT_NONE && key == nullptr) return DOLV_ERR_INVALID_ARG;

  auto *c = new (std::nothrow) DolvCipher;
  if (c == nullptr) return DOLV_ERR_NO_MEMORY;
  c->type = type;
  if (type == DOLV_CRYPT_NONE) {
    *out = c;
    return 0;
  }

  c->evp = DolvKeyedContext(type, direction, key, iv, key_form);
  if (c->evp == nullptr) {
    DolvCipherDestroy(c);
    return DOLV_ERR_NO_MEMORY;
  }
  *out = c;
  return 0;
}

void DolvCipherDestroy(DolvCipher *cipher) {
  if (cipher == nullptr) return;
  EVPOSSL_Destroy(cipher->evp);
  delete cipher;
}

int DolvCipherType(const DolvCipher *cipher) {
  return cipher == nullptr ? DOLV_ERR_INVALID_ARG : cipher->type;
}

int DolvCipherApply(DolvCipher *cipher, const unsigned char *src, unsigned char *dst, int len,
                    int block_size) {
  if (cipher == nullptr || len < 0 || block_size < 1) return DOLV_ERR_INVALID_ARG;
  if (len == 0) return 0;
  if (src == nullptr || dst == nullptr) return DOLV_ERR_INVALID_ARG;
  if (cipher->evp == nullptr) {
    if (src != dst) std::memmove(dst, src, len);
    return len;
  }
  EVP_CIPHER_CTX *ctx = cipher->evp->ctx;
  // Blocks that are whole multiples of 16 leave no clear tail between them, so
  // every whole unit of the run is contiguous: one cipher call serves them all.
  if (block_size % 16 == 0) return Transform(ctx, src, len, dst);
  for (long at = 0; at < len; at += block_size) {
    const int piece = static_cast<int>(len - at < block_size ? len - at : block_size);
    if (Transform(ctx, src + at, piece, dst + at) < 0) return -1;
  }
  return len;
}

}  // extern "C"
