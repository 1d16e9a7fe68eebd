// Peer token and per-file key derivation; both ends compute the same values
// from the file name and the shared secrets (secrets.h).
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "dolv.h"
#include "engine/engine_log.h"
#include "engine/secrets.h"

namespace {

// Forty digits; together with the zero they fill the 41-byte buffers that Sha1Hex writes into.
constexpr int kHexLen = 40;  // SHA-1 as hexadecimal digits

// SHA-1 of len bytes as 40 lower-case hex digits and a zero; false on failure.
bool Sha1Hex(const void *data, size_t len, char out[kHexLen + 1]) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_Digest(data, len, md, &md_len, EVP_sha1(), nullptr) != 1 || md_len != 20) return false;
  // Each snprintf writes two digits and a zero, and the next byte's digits overwrite that zero, so
  // only the last one, at out[40], remains; a byte 0x0f gives "0f".
  for (unsigned int i = 0; i < md_len; ++i) snprintf(out + 2 * i, 3, "%02x", md[i]);
  return true;
}

}  // namespace

// The token is the SHA-1 hex of the name's SHA-1 hex, a colon and the salt, and out needs 41
// bytes; returns 0, or -1 for null arguments or a failed digest.
extern "C" int dolv_gen_auth(const char *name, char *out) {
  if (name == nullptr || out == nullptr) return -1;
  char inner[kHexLen + 1];
  if (!Sha1Hex(name, strlen(name), inner)) return -1;

  char salt[DOLV_SECRET_SALT_LEN + 1];
  dolv_secret_salt(salt);
  char text[kHexLen + 1 + DOLV_SECRET_SALT_LEN + 1];
  int n = snprintf(text, sizeof text, "%s:%s", inner, salt);
  // A truncated text would hash to a token the peer does not compute, so truncation counts as
  // failure.
  bool ok = n > 0 && static_cast<size_t>(n) < sizeof text &&
            Sha1Hex(text, static_cast<size_t>(n), out);
  // Cleared on success and failure alike.
  OPENSSL_cleanse(salt, sizeof salt);
  OPENSSL_cleanse(text, sizeof text);
  return ok ? 0 : -1;
}

extern "C" int dolv_generate_encrypt_key(int type, const char *name, unsigned char *key,
                                         unsigned char *iv) {
  if (name == nullptr || name[0] == '\0') return DOLV_ERR_INVALID_ARG;
  DOLV_LOG(DOLV_LOG_INFO, "dolv", "generate encrypt key, type:%d, fn:%s\n", type, name);
  // Types 0 and 3 return before key and iv are checked, so callers may pass null for them.
  switch (type) {
    case 0:
    case 3:
      return 0;  // no cipher, or the default key: nothing to derive
    case 1:
    case 2:
    case 5:
      break;
    default:
      return DOLV_ERR_INVALID_ARG;
  }
  if (key == nullptr || iv == nullptr) return DOLV_ERR_INVALID_ARG;

  char derivation[DOLV_SECRET_DERIVATION_LEN + 1];
  dolv_secret_derivation_text(derivation);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  bool ok = false;
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  if (ctx != nullptr) {
    // The key is the MD5 of the name followed by exactly DOLV_SECRET_DERIVATION_LEN bytes of
    // derivation text, not its strlen.
    ok = EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx, name, strlen(name)) == 1 &&
         EVP_DigestUpdate(ctx, derivation, DOLV_SECRET_DERIVATION_LEN) == 1 &&
         EVP_DigestFinal_ex(ctx, md, &md_len) == 1 && md_len == 16;
    EVP_MD_CTX_free(ctx);
  }
  OPENSSL_cleanse(derivation, sizeof derivation);
  if (!ok) {
    DOLV_LOG(DOLV_LOG_ERROR, "dolv", "md5 digest failed\n");
    return DOLV_ERR_INVALID_ARG;
  }

  char iv_text[DOLV_SECRET_IV_LEN + 1];
  dolv_secret_iv_text(iv_text);
  memcpy(key, md, 16);
  memset(iv, 0, 63);
  memcpy(iv, iv_text, DOLV_SECRET_IV_LEN);
  OPENSSL_cleanse(md, sizeof md);
  return 0;
}

extern "C" void dolv_getVersion(int *major, int *minor, int *patch) {
  if (major) *major = 3;
  if (minor) *minor = 0;
  if (patch) *patch = 8;
}
