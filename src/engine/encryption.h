/*
 * Encryption of a transfer's file bytes on the wire.
 *
 * Every encryption type is AES in codebook fashion on 16-byte units, one
 * transfer block at a time; the bytes after the last whole unit of a block
 * travel as they are. Two layers:
 *
 *  - EVPOSSL: one libcrypto EVP cipher context with padding off. Encrypt and
 *    Decrypt run the largest multiple of 16 bytes through the cipher and copy
 *    the rest unchanged.
 *  - DolvCipher: one direction of one transfer under one encryption type
 *    (DOLV_CRYPT_*). It prepares the key from the transfer's 64-byte key field
 *    the way the backend does, keeps its cipher context for the whole
 *    transfer and applies the type to runs of whole blocks.
 *
 * Types and key bytes:
 *   0 none; 1 AES-128 with the derived key; 2 AES-256 with the derived key;
 *   3 AES-256 with the default key through an EVP context; 4 AES-256 with the
 *   default key through the raw block function; 5 AES-256 with the derived key
 *   through an EVP context. The key field holds the default key or the
 *   derived key; which one is the caller's business.
 *   The raw types (1, 2, 4) read the key field in one of two forms: the
 *   datagram backend takes it as a zero-terminated text (a zero byte ends the
 *   key, the rest is zero), the websocket backend takes its bytes as they are.
 *   The EVP types (3, 5) always take 16 key bytes followed by 16 zero bytes.
 *
 * Thread-safety: EVPOSSL_Init runs once before any transfer. A context or a
 * cipher belongs to one thread at a time; different ones may be used
 * concurrently.
 */
#ifndef DOLV_ENGINE_ENCRYPTION_H
#define DOLV_ENGINE_ENCRYPTION_H

#ifdef __cplusplus
extern "C" {
#endif

/* Cipher numbers of EVPOSSL_Create. The engine uses AES-256-ECB only. */
#define EVPOSSL_AES_256_ECB 0
#define EVPOSSL_AES_256_CBC 1
#define EVPOSSL_AES_128_ECB 2
#define EVPOSSL_AES_128_CBC 3

/* Size of the key and IV copies an EVPOSSL context keeps. */
#define EVPOSSL_MATERIAL_LEN 64

typedef struct EVPOSSL EVPOSSL;

/* What a cipher context does to the bytes it is given. */
typedef enum DolvCipherDirection {
  DOLV_CIPHER_ENCRYPT = 0,
  DOLV_CIPHER_DECRYPT = 1,
} DolvCipherDirection;

/* Initialises libcrypto: error strings, every algorithm, the default
 * configuration. Safe to call more than once; dolv_global_init calls it. */
void EVPOSSL_Init(void);

/* A new context for cipher (EVPOSSL_AES_*) that encrypts or decrypts, as
 * direction says. The cipher number is checked by EVPOSSL_SetKey. Returns
 * null when an allocation fails. Release with EVPOSSL_Destroy. */
EVPOSSL *EVPOSSL_Create(int cipher, DolvCipherDirection direction);

/* Releases the context and wipes its key copies; null is ignored. */
void EVPOSSL_Destroy(EVPOSSL *ctx);

/* Copies key (key_len bytes) and iv (iv_len bytes, skipped when iv is null)
 * into zeroed 64-byte fields, keys the cipher from them (AES-256 reads 32 key
 * bytes, AES-128 16: a shorter key is zero-padded) and switches padding off.
 * Returns 0, or -1 for a null context or key, a length below 0 or above 64,
 * a cipher number that is none of the four, or a failing initialisation. */
int EVPOSSL_SetKey(EVPOSSL *ctx, const unsigned char *key, int key_len, const unsigned char *iv,
                   int iv_len);

/* Encrypts len bytes of src into dst: the largest multiple of 16 bytes at the
 * start goes through the cipher, the remaining len mod 16 bytes are copied
 * unchanged. src and dst may be the same buffer (not partly overlapping).
 * Returns len (0 for len 0), or -1 for a null argument, a negative length, a
 * context made for decryption or not keyed, or a failing cipher call. */
int EVPOSSL_Encrypt(EVPOSSL *ctx, const unsigned char *src, int len, unsigned char *dst);

/* The reverse of EVPOSSL_Encrypt on a context made for decryption; same
 * results (-1 for a context made for encryption). */
int EVPOSSL_Decrypt(EVPOSSL *ctx, const unsigned char *src, int len, unsigned char *dst);

/* Encryption types (DOLV_OPT_ENCRYPT_TYPE). */
#define DOLV_CRYPT_NONE 0
#define DOLV_CRYPT_RAW_AES128_DERIVED 1
#define DOLV_CRYPT_RAW_AES256_DERIVED 2
#define DOLV_CRYPT_EVP_AES256_DEFAULT 3
#define DOLV_CRYPT_RAW_AES256_DEFAULT 4
#define DOLV_CRYPT_EVP_AES256_DERIVED 5
#define DOLV_CRYPT_TYPE_MAX 5

/* How the raw types read the key field. */
#define DOLV_KEY_FORM_TEXT 0  /* datagram backend: up to the first zero byte */
#define DOLV_KEY_FORM_BYTES 1 /* websocket backend: the bytes as they are */

/* Length of the key field a DolvCipher is made from. */
#define DOLV_CIPHER_KEY_FIELD_LEN 64

typedef struct DolvCipher DolvCipher;

/* The AES ECB context of encryption type 1 to 5, keyed from the 64-byte key
 * field and IV field as both ends of a transfer key it (EVP types: the 16 key
 * bytes and zeros; raw types: the key field read in key_form, AES-128 for
 * type 1). Null when it cannot be made. Release with EVPOSSL_Destroy. */
EVPOSSL *DolvKeyedContext(int type, DolvCipherDirection direction, const unsigned char *key,
                          const unsigned char *iv, int key_form);

/* Makes the cipher of one direction of a transfer: type 0 to 5, the
 * direction, the transfer's 64-byte key field and IV field (iv may be null),
 * key form DOLV_KEY_FORM_TEXT or DOLV_KEY_FORM_BYTES. Type 0 needs no key
 * (key may be null) and makes a cipher that copies.
 * Returns 0 with *out set, or:
 *   DOLV_ERR_INVALID_ARG (-500): null out, null key for types 1 to 5, key
 *     form none of the two;
 *   DOLV_ERR_UNSUPPORTED (-477): type outside 0..5;
 *   DOLV_ERR_NO_MEMORY (-498): an allocation failed or the cipher could not
 *     be keyed.
 * Release with DolvCipherDestroy. */
int DolvCipherCreate(DolvCipher **out, int type, DolvCipherDirection direction,
                     const unsigned char *key, const unsigned char *iv, int key_form);

/* Releases the cipher and wipes its key; null is ignored. */
void DolvCipherDestroy(DolvCipher *cipher);

/* The encryption type the cipher was made for, or DOLV_ERR_INVALID_ARG. */
int DolvCipherType(const DolvCipher *cipher);

/* Applies the cipher to a run of len bytes cut into blocks of block_size
 * bytes from its start (the last piece may be shorter): every whole 16-byte
 * unit of each block and of the last piece is transformed, the bytes after
 * the last whole unit of each are copied unchanged. src and dst may be the
 * same buffer. Does not allocate.
 * Returns len, or:
 *   DOLV_ERR_INVALID_ARG (-500): null cipher, null src or dst with len above
 *     0, negative len, block_size below 1;
 *   -1: the cipher call failed (dst then holds undefined bytes). */
int DolvCipherApply(DolvCipher *cipher, const unsigned char *src, unsigned char *dst, int len,
                    int block_size);

#ifdef __cplusplus
}
#endif

#endif
