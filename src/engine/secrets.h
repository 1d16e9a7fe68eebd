// Shared secrets of the engine: the token salt, the key-derivation text, the
// IV texts and the default key. Both ends of a transfer must hold the same
// values; compiled defaults apply until dolv_set_secrets replaces them (before
// transfers start). The getters copy under a lock so a late setter cannot tear
// a value. Never log what they return.
#ifndef DOLV_ENGINE_SECRETS_H
#define DOLV_ENGINE_SECRETS_H

#ifdef __cplusplus
extern "C" {
#endif

#define DOLV_SECRET_SALT_LEN 88
#define DOLV_SECRET_DERIVATION_LEN 48
#define DOLV_SECRET_IV_LEN 16
#define DOLV_SECRET_DEFAULT_KEY_MAX 16
#define DOLV_KEY_FIELD_LEN 64 /* key and IV fields of a transfer object */

/* out receives the 88-character salt and a zero (89 bytes). */
void dolv_secret_salt(char out[DOLV_SECRET_SALT_LEN + 1]);
/* out receives the 48-character derivation text and a zero (49 bytes). */
void dolv_secret_derivation_text(char out[DOLV_SECRET_DERIVATION_LEN + 1]);
/* out receives the 16-character IV text that the key derivation writes. */
void dolv_secret_iv_text(char out[DOLV_SECRET_IV_LEN + 1]);
/* out receives the 16-character IV text written when a transfer is created. */
void dolv_secret_initial_iv_text(char out[DOLV_SECRET_IV_LEN + 1]);
/* out receives the default key (16 bytes, zero-padded); returns its length. */
int dolv_secret_default_key(unsigned char out[DOLV_SECRET_DEFAULT_KEY_MAX]);

/* Initial key material of a new transfer object: both 64-byte fields zeroed,
 * the default key at the start of key, the initial IV text at the start of
 * iv. Null fields are skipped. */
void dolv_init_key_material(unsigned char key[DOLV_KEY_FIELD_LEN],
                            unsigned char iv[DOLV_KEY_FIELD_LEN]);

#ifdef __cplusplus
}
#endif

#endif
