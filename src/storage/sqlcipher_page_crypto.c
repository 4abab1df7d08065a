/* The page HMAC and page cipher of SQLCipher's OpenSSL provider, made cheap
 * per page. This file is compiled at the end of the SQLCipher amalgamation
 * (cmake/sqlcipher.cmake), where the provider is set up, and replaces two of
 * its functions.
 *
 * The stock functions look up the HMAC, the digest and the cipher in
 * OpenSSL's provider store, and make and free a context, for every page read
 * or written: with OpenSSL 3 that is most of the cost of a page and takes
 * read locks that every reading thread contends for. Here the algorithms are
 * looked up once per process and each thread keeps its contexts for its next
 * page. The algorithms, keys, IVs and bytes are the stock ones, so the file
 * format is unchanged. Whatever this cannot serve goes to the stock function.
 */
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <pthread.h>

#define ZELVA_PAGE_HMAC_KINDS 3 /* SQLCIPHER_HMAC_SHA1, _SHA256, _SHA512 */

typedef struct {
  EVP_MAC_CTX *hmac[ZELVA_PAGE_HMAC_KINDS]; /* each with its digest set */
  EVP_CIPHER_CTX *cipher;
  int cipher_ready; /* the cipher context holds the cipher */
} zelva_page_contexts;

static pthread_once_t zelva_page_once = PTHREAD_ONCE_INIT;
static pthread_key_t zelva_page_key;
static int zelva_page_key_made;
static EVP_MAC *zelva_page_hmac_algorithm;
static EVP_CIPHER *zelva_page_cipher_algorithm;

static void zelva_page_contexts_free(void *p) {
  zelva_page_contexts *t = (zelva_page_contexts *)p;
  int i;
  if (t == NULL) return;
  for (i = 0; i < ZELVA_PAGE_HMAC_KINDS; i++) EVP_MAC_CTX_free(t->hmac[i]);
  EVP_CIPHER_CTX_free(t->cipher);
  OPENSSL_free(t);
}

static void zelva_page_init(void) {
  zelva_page_key_made = pthread_key_create(&zelva_page_key, zelva_page_contexts_free) == 0;
  zelva_page_hmac_algorithm = EVP_MAC_fetch(NULL, "HMAC", NULL);
  zelva_page_cipher_algorithm = EVP_CIPHER_fetch(NULL, "AES-256-CBC", NULL);
}

/* This thread's contexts; NULL when they cannot be had. */
static zelva_page_contexts *zelva_page_contexts_of_thread(void) {
  zelva_page_contexts *t;
  pthread_once(&zelva_page_once, zelva_page_init);
  if (!zelva_page_key_made || zelva_page_hmac_algorithm == NULL || zelva_page_cipher_algorithm == NULL) return NULL;
  t = (zelva_page_contexts *)pthread_getspecific(zelva_page_key);
  if (t != NULL) return t;
  t = (zelva_page_contexts *)OPENSSL_zalloc(sizeof(zelva_page_contexts));
  if (t == NULL) return NULL;
  if (pthread_setspecific(zelva_page_key, t) != 0) {
    OPENSSL_free(t);
    return NULL;
  }
  return t;
}

static const char *zelva_page_digest_name(int algorithm) {
  switch (algorithm) {
    case SQLCIPHER_HMAC_SHA1:
      return "SHA1";
    case SQLCIPHER_HMAC_SHA256:
      return "SHA256";
    case SQLCIPHER_HMAC_SHA512:
      return "SHA512";
    default:
      return NULL;
  }
}

/* The HMAC context of `algorithm` for this thread, its digest set. */
static EVP_MAC_CTX *zelva_page_hmac_context(zelva_page_contexts *t, int algorithm) {
  const char *digest = zelva_page_digest_name(algorithm);
  OSSL_PARAM params[2];
  EVP_MAC_CTX *m;
  if (t == NULL || digest == NULL) return NULL; /* a known digest is one of the three kinds */
  if (t->hmac[algorithm] != NULL) return t->hmac[algorithm];
  m = EVP_MAC_CTX_new(zelva_page_hmac_algorithm);
  if (m == NULL) return NULL;
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, (char *)digest, 0);
  params[1] = OSSL_PARAM_construct_end();
  if (!EVP_MAC_CTX_set_params(m, params)) {
    EVP_MAC_CTX_free(m);
    return NULL;
  }
  t->hmac[algorithm] = m;
  return m;
}

static int zelva_page_hmac(void *ctx, int algorithm, unsigned char *hmac_key, int key_sz, unsigned char *in, int in_sz,
                           unsigned char *in2, int in2_sz, unsigned char *out) {
  EVP_MAC_CTX *m;
  size_t size;
  size_t written = 0;
  if (in == NULL || key_sz < 0 || in_sz < 0 || in2_sz < 0) return SQLITE_ERROR;
  m = zelva_page_hmac_context(zelva_page_contexts_of_thread(), algorithm);
  if (m == NULL) return sqlcipher_openssl_hmac(ctx, algorithm, hmac_key, key_sz, in, in_sz, in2, in2_sz, out);
  /* Keying again restarts the context; the digest stays as it was set. */
  if (!EVP_MAC_init(m, hmac_key, (size_t)key_sz, NULL)) goto error;
  if (!EVP_MAC_update(m, in, (size_t)in_sz)) goto error;
  if (in2 != NULL && !EVP_MAC_update(m, in2, (size_t)in2_sz)) goto error;
  size = EVP_MAC_CTX_get_mac_size(m);
  if (size == 0 || !EVP_MAC_final(m, out, &written, size) || written != size) goto error;
  return SQLITE_OK;
error:
  sqlcipher_openssl_log_errors();
  return SQLITE_ERROR;
}

static int zelva_page_cipher(void *ctx, int mode, unsigned char *key, int key_sz, unsigned char *iv, unsigned char *in,
                             int in_sz, unsigned char *out) {
  zelva_page_contexts *t = zelva_page_contexts_of_thread();
  int update_sz = 0;
  int final_sz = 0;
  (void)key_sz; /* the cipher's own key length, as the stock function reads it */
  if (t == NULL) return sqlcipher_openssl_cipher(ctx, mode, key, key_sz, iv, in, in_sz, out);
  if (t->cipher == NULL) {
    t->cipher = EVP_CIPHER_CTX_new();
    if (t->cipher == NULL) return sqlcipher_openssl_cipher(ctx, mode, key, key_sz, iv, in, in_sz, out);
  }
  /* The cipher goes in once; later pages only set the key, IV and direction. */
  if (!EVP_CipherInit_ex2(t->cipher, t->cipher_ready ? NULL : zelva_page_cipher_algorithm, key, iv, mode, NULL)) {
    t->cipher_ready = 0;
    goto error;
  }
  t->cipher_ready = 1;
  if (!EVP_CIPHER_CTX_set_padding(t->cipher, 0)) goto error;
  if (!EVP_CipherUpdate(t->cipher, out, &update_sz, in, in_sz)) goto error;
  if (!EVP_CipherFinal_ex(t->cipher, out + update_sz, &final_sz)) goto error;
  if (update_sz + final_sz != in_sz) goto error;
  return SQLITE_OK;
error:
  sqlcipher_openssl_log_errors();
  return SQLITE_ERROR;
}

/* Called where the amalgamation sets up its OpenSSL provider. */
void zelva_page_crypto_setup(sqlcipher_provider *p) {
  p->hmac = zelva_page_hmac;
  p->cipher = zelva_page_cipher;
}

/* For the tests: the two functions as SQLCipher calls them. */
int zelva_page_crypto_hmac(int algorithm, unsigned char *key, int key_sz, unsigned char *in, int in_sz,
                           unsigned char *in2, int in2_sz, unsigned char *out) {
  return zelva_page_hmac(NULL, algorithm, key, key_sz, in, in_sz, in2, in2_sz, out);
}

int zelva_page_crypto_cipher(int mode, unsigned char *key, int key_sz, unsigned char *iv, unsigned char *in, int in_sz,
                             unsigned char *out) {
  return zelva_page_cipher(NULL, mode, key, key_sz, iv, in, in_sz, out);
}
