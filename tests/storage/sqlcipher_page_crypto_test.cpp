// The page HMAC and cipher that SQLCipher calls for every page give the bytes
// of OpenSSL's own one-shot functions, for each algorithm, for keys that
// change from one call to the next, in both directions, and on many threads
// at once (each keeps its own contexts).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

extern "C" {
int zelva_page_crypto_hmac(int algorithm, unsigned char* key, int key_sz, unsigned char* in, int in_sz,
                           unsigned char* in2, int in2_sz, unsigned char* out);
int zelva_page_crypto_cipher(int mode, unsigned char* key, int key_sz, unsigned char* iv, unsigned char* in, int in_sz,
                             unsigned char* out);
}

namespace {

using Bytes = std::vector<unsigned char>;
constexpr int kOk = 0;  // SQLITE_OK
constexpr int kDecrypt = 0;
constexpr int kEncrypt = 1;

Bytes pattern(std::size_t size, unsigned seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<unsigned char>((i * 131 + seed * 7919 + (i >> 3)) & 0xff);
  return out;
}

// OpenSSL's one-shot HMAC of in || in2.
Bytes reference_hmac(const EVP_MD* md, const Bytes& key, const Bytes& in, const Bytes& in2) {
  Bytes joined = in;
  joined.insert(joined.end(), in2.begin(), in2.end());
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned size = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), joined.data(), joined.size(), out.data(), &size);
  out.resize(size);
  return out;
}

// OpenSSL's AES-256-CBC without padding, on a context of its own.
Bytes reference_cipher(int mode, const Bytes& key, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 32);
  int a = 0;
  int b = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), mode);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &a, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + a, &b);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(a + b));
  return out;
}

struct HmacCase {
  const char* name;
  int algorithm;  // as SQLCipher numbers them
  const EVP_MD* (*md)();
  std::size_t size;
};
const std::array<HmacCase, 3> kHmacs = {{
    {"SHA1", 0, &EVP_sha1, 20},
    {"SHA256", 1, &EVP_sha256, 32},
    {"SHA512", 2, &EVP_sha512, 64},
}};

// One round of checks, each call with another key than the one before.
void check_round(unsigned seed) {
  for (const HmacCase& c : kHmacs) {
    SCOPED_TRACE(c.name);
    for (unsigned k = 0; k < 3; ++k) {
      Bytes key = pattern(32, seed + k);
      Bytes page = pattern(4016, seed * 3 + k);
      Bytes number = pattern(4, k);
      Bytes out(c.size);
      ASSERT_EQ(zelva_page_crypto_hmac(c.algorithm, key.data(), static_cast<int>(key.size()), page.data(),
                                       static_cast<int>(page.size()), number.data(), static_cast<int>(number.size()),
                                       out.data()),
                kOk);
      EXPECT_EQ(out, reference_hmac(c.md(), key, page, number));
      ASSERT_EQ(zelva_page_crypto_hmac(c.algorithm, key.data(), static_cast<int>(key.size()), page.data(),
                                       static_cast<int>(page.size()), nullptr, 0, out.data()),
                kOk);
      EXPECT_EQ(out, reference_hmac(c.md(), key, page, {}));
    }
  }
  for (unsigned k = 0; k < 3; ++k) {
    Bytes key = pattern(32, seed + 11 * k);
    Bytes iv = pattern(16, seed + k + 1);
    const Bytes page = pattern(4048, seed + 5 * k);
    Bytes sealed(page.size());
    Bytes in = page;
    ASSERT_EQ(zelva_page_crypto_cipher(kEncrypt, key.data(), 32, iv.data(), in.data(), static_cast<int>(in.size()),
                                       sealed.data()),
              kOk);
    EXPECT_EQ(sealed, reference_cipher(kEncrypt, key, iv, page));
    Bytes opened(page.size());
    ASSERT_EQ(zelva_page_crypto_cipher(kDecrypt, key.data(), 32, iv.data(), sealed.data(),
                                       static_cast<int>(sealed.size()), opened.data()),
              kOk);
    EXPECT_EQ(opened, page);
  }
}

TEST(SqlcipherPageCrypto, GivesTheBytesOfOpenSslsOwnFunctions) { check_round(1); }

TEST(SqlcipherPageCrypto, ThreadsAtOnceEachGetTheSameBytes) {
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 6; ++t) {
    threads.emplace_back([t] {
      for (unsigned round = 0; round < 20; ++round) check_round(100 * t + round);
    });
  }
  for (auto& thread : threads) thread.join();
}

}  // namespace
