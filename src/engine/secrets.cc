// Compiled defaults of the shared secrets and the one setter that replaces
// them. The defaults were drawn once from a CSPRNG; deployments replace them
// through dolv_set_secrets so that their values stay out of the program text.
#include "engine/secrets.h"

#include <cctype>
#include <cstring>
#include <mutex>

#include "dolv.h"

namespace {

struct Secrets {
  char salt[DOLV_SECRET_SALT_LEN + 1] =
      "He21+o9O+MWqGMFUhpTc0jkQEcR3korinf5InKC+Y9fvovueuXJPTAZxuRhVphnicBv+FEdP6tgyw7WcQqWJEWDP";
  char derivation[DOLV_SECRET_DERIVATION_LEN + 1] = "tGJi0RSF6SHPEuqLVkXCUMB3hmfYmP1ZqmGG4DKRgKvFmqQe";
  char iv[DOLV_SECRET_IV_LEN + 1] = "DqFeuMbz90LDwzA0";
  char initial_iv[DOLV_SECRET_IV_LEN + 1] = "9C3I8zS0e3st4O19";
  unsigned char key[DOLV_SECRET_DEFAULT_KEY_MAX] = {'t', '3', 'z', 'O', 'h', '1', 'Q', 'n',
                                                    '9', 'r', '8', 'd', 'R', '8', 'G', 'N'};
  int key_len = DOLV_SECRET_DEFAULT_KEY_MAX;
};

std::mutex g_mu;
Secrets g_secrets;

bool IsBase64Char(unsigned char c) {
  return std::isalnum(c) || c == '+' || c == '/' || c == '=';
}

// Exactly want characters, each accepted by ok.
template <typename Pred>
bool TextOk(const char *s, size_t want, Pred ok) {
  if (strnlen(s, want + 1) != want) return false;
  for (size_t i = 0; i < want; ++i)
    if (!ok(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

}  // namespace

extern "C" int dolv_set_secrets(const char *secret_salt, const char *derivation_text,
                                const char *iv_text, const unsigned char *default_key,
                                int default_key_len) {
  auto alnum = [](unsigned char c) { return std::isalnum(c) != 0; };
  auto graph = [](unsigned char c) { return c > 0x20 && c < 0x7f; };
  if (secret_salt && !TextOk(secret_salt, DOLV_SECRET_SALT_LEN, IsBase64Char))
    return DOLV_ERR_INVALID_ARG;
  if (derivation_text && !TextOk(derivation_text, DOLV_SECRET_DERIVATION_LEN, alnum))
    return DOLV_ERR_INVALID_ARG;
  if (iv_text && !TextOk(iv_text, DOLV_SECRET_IV_LEN, graph)) return DOLV_ERR_INVALID_ARG;
  if (default_key) {
    // The datagram backend keys AES from the key field as a zero-terminated
    // text, so a zero byte inside the key would silently shorten it.
    if (default_key_len < 1 || default_key_len > DOLV_SECRET_DEFAULT_KEY_MAX ||
        memchr(default_key, 0, static_cast<size_t>(default_key_len)) != nullptr)
      return DOLV_ERR_INVALID_ARG;
  }

  std::lock_guard lock(g_mu);
  if (secret_salt) memcpy(g_secrets.salt, secret_salt, DOLV_SECRET_SALT_LEN + 1);
  if (derivation_text)
    memcpy(g_secrets.derivation, derivation_text, DOLV_SECRET_DERIVATION_LEN + 1);
  if (iv_text) memcpy(g_secrets.iv, iv_text, DOLV_SECRET_IV_LEN + 1);
  if (default_key) {
    memset(g_secrets.key, 0, sizeof g_secrets.key);
    memcpy(g_secrets.key, default_key, static_cast<size_t>(default_key_len));
    g_secrets.key_len = default_key_len;
  }
  return 0;
}

namespace {

// Copies one text field, zero included, under the lock.
template <size_t N>
void CopyOut(char *out, const char (&field)[N]) {
  std::lock_guard lock(g_mu);
  memcpy(out, field, N);
}

}  // namespace

extern "C" void dolv_secret_salt(char out[DOLV_SECRET_SALT_LEN + 1]) {
  CopyOut(out, g_secrets.salt);
}

extern "C" void dolv_secret_derivation_text(char out[DOLV_SECRET_DERIVATION_LEN + 1]) {
  CopyOut(out, g_secrets.derivation);
}

extern "C" void dolv_secret_iv_text(char out[DOLV_SECRET_IV_LEN + 1]) {
  CopyOut(out, g_secrets.iv);
}

extern "C" void dolv_secret_initial_iv_text(char out[DOLV_SECRET_IV_LEN + 1]) {
  CopyOut(out, g_secrets.initial_iv);
}

extern "C" int dolv_secret_default_key(unsigned char out[DOLV_SECRET_DEFAULT_KEY_MAX]) {
  std::lock_guard lock(g_mu);
  memcpy(out, g_secrets.key, sizeof g_secrets.key);
  return g_secrets.key_len;
}

extern "C" void dolv_init_key_material(unsigned char key[DOLV_KEY_FIELD_LEN],
                                       unsigned char iv[DOLV_KEY_FIELD_LEN]) {
  std::lock_guard lock(g_mu);
  if (key) {
    memset(key, 0, DOLV_KEY_FIELD_LEN);
    memcpy(key, g_secrets.key, static_cast<size_t>(g_secrets.key_len));
  }
  if (iv) {
    memset(iv, 0, DOLV_KEY_FIELD_LEN);
    memcpy(iv, g_secrets.initial_iv, DOLV_SECRET_IV_LEN);
  }
}
