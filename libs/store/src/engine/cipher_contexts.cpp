// The cipher layer encrypts every page it writes under a fresh random IV and signs it with
// an HMAC. Its own OpenSSL glue builds a cipher context, fetches the HMAC and sets up both
// keys again for every page, and draws each page's random bytes from the shared generator
// under a process-wide lock: about a third of a page's cryptographic cost, paid on every
// page of every commit. This glue keeps those per connection instead: a cipher context per
// direction and an HMAC context, keyed once and re-keyed only when the key changes (a
// rekey), and the random bytes drawn a page's worth at a time. The algorithms, keys and
// bytes on disk are the cipher layer's own; everything else is the engine's glue.
#include "engine/cipher_contexts.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>

// The cipher layer's provider interface, as the amalgamation of the version below declares
// it. Another version may lay it out otherwise: the glue is then left as it is.
extern "C" {
struct sqlcipher_provider {
  int (*init)(void);
  void (*shutdown)(void);
  const char* (*get_provider_name)(void* ctx);
  int (*add_random)(void* ctx, const void* buffer, int length);
  int (*random)(void* ctx, void* buffer, int length);
  int (*hmac)(void* ctx, int algorithm, const unsigned char* hmac_key, int key_sz,
              const unsigned char* in, int in_sz, const unsigned char* in2, int in2_sz,
              unsigned char* out);
  int (*kdf)(void* ctx, int algorithm, const unsigned char* pass, int pass_sz,
             const unsigned char* salt, int salt_sz, int workfactor, int key_sz,
             unsigned char* key);
  int (*cipher)(void* ctx, int mode, const unsigned char* key, int key_sz, const unsigned char* iv,
                const unsigned char* in, int in_sz, unsigned char* out);
  const char* (*get_cipher)(void* ctx);
  int (*get_key_sz)(void* ctx);
  int (*get_iv_sz)(void* ctx);
  int (*get_block_sz)(void* ctx);
  int (*get_hmac_sz)(void* ctx, int algorithm);
  int (*ctx_init)(void** ctx);
  int (*ctx_free)(void** ctx);
  int (*fips_status)(void* ctx);
  const char* (*get_provider_version)(void* ctx);
  sqlcipher_provider* next;
};
sqlcipher_provider* sqlcipher_get_provider(void);
int sqlcipher_register_provider(sqlcipher_provider* p);
void* sqlcipher_malloc(sqlite3_uint64 size);
}

namespace orvel::store::detail {

namespace cipher_contexts_impl {
namespace {

constexpr std::string_view kLayoutVersion = "4.14.";
constexpr int kMaxKey = 64;
constexpr std::size_t kRandomPool = 4096;

// The engine's glue as registered, and this one over it.
sqlcipher_provider* g_engine = nullptr;
sqlcipher_provider* g_kept = nullptr;

// Counts the forks this process came out of, so that a child never hands out bytes its
// parent's pools still hold; read on every page, where asking for the process id would be a
// system call each time.
std::atomic<unsigned> g_forks{0};
void forked() { g_forks.fetch_add(1, std::memory_order_relaxed); }

struct Key {
  std::array<unsigned char, kMaxKey> bytes{};
  int size = -1;  // -1: not keyed

  bool same(const unsigned char* key, int n) const {
    return size == n && CRYPTO_memcmp(bytes.data(), key, static_cast<std::size_t>(n)) == 0;
  }
  void keep(const unsigned char* key, int n) {
    std::memcpy(bytes.data(), key, static_cast<std::size_t>(n));
    size = n;
  }
  void forget() {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    size = -1;
  }
};

// One connection's contexts; the engine uses a connection from one thread at a time.
struct Contexts {
  void* engine = nullptr;                   // the engine glue's own context
  std::array<EVP_CIPHER_CTX*, 2> cipher{};  // by mode: 0 decrypt, 1 encrypt
  std::array<Key, 2> cipher_key;
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* hmac = nullptr;
  Key hmac_key;
  int hmac_algorithm = -1;
  std::array<unsigned char, kRandomPool> pool{};
  std::size_t pool_left = 0;
  unsigned pool_forks = 0;  // g_forks when the pool was drawn

  ~Contexts() {
    for (auto* c : cipher) EVP_CIPHER_CTX_free(c);
    EVP_MAC_CTX_free(hmac);
    EVP_MAC_free(mac);
    for (auto& k : cipher_key) k.forget();
    hmac_key.forget();
    OPENSSL_cleanse(pool.data(), pool.size());
  }
};

// The cipher layer's version, asked of a connection without a key.
bool layout_known() {
  sqlite3* db = nullptr;
  bool known = false;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA cipher_version", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      known = text != nullptr && std::string_view(text).starts_with(kLayoutVersion);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return known;
}

void* engine_ctx(void* ctx) { return ctx ? static_cast<Contexts*>(ctx)->engine : nullptr; }

int page_cipher(void* ctx, int mode, const unsigned char* key, int key_sz, const unsigned char* iv,
                const unsigned char* in, int in_sz, unsigned char* out) {
  auto* c = static_cast<Contexts*>(ctx);
  if (c == nullptr || key_sz > kMaxKey || key_sz < 0 || (mode != 0 && mode != 1))
    return g_engine->cipher(engine_ctx(ctx), mode, key, key_sz, iv, in, in_sz, out);
  EVP_CIPHER_CTX*& e = c->cipher[static_cast<std::size_t>(mode)];
  Key& kept = c->cipher_key[static_cast<std::size_t>(mode)];
  if (e == nullptr && (e = EVP_CIPHER_CTX_new()) == nullptr) return SQLITE_ERROR;
  bool ok = true;
  if (kept.same(key, key_sz)) {
    // The same key: only the IV is set again, the key schedule stays.
    ok = EVP_CipherInit_ex(e, nullptr, nullptr, nullptr, iv, mode) == 1;
  } else {
    ok = EVP_CipherInit_ex(e, EVP_aes_256_cbc(), nullptr, nullptr, nullptr, mode) == 1 &&
         EVP_CIPHER_CTX_set_padding(e, 0) == 1 &&
         EVP_CipherInit_ex(e, nullptr, nullptr, key, iv, mode) == 1;
    if (ok) kept.keep(key, key_sz);
  }
  int written = 0;
  int tail = 0;
  ok = ok && EVP_CipherUpdate(e, out, &written, in, in_sz) == 1 &&
       EVP_CipherFinal_ex(e, out + written, &tail) == 1 && written + tail == in_sz;
  if (ok) return SQLITE_OK;
  kept.forget();
  return SQLITE_ERROR;
}

const char* digest_of(int algorithm) {
  switch (algorithm) {
    case 0:
      return "sha1";
    case 1:
      return "sha256";
    case 2:
      return "sha512";
    default:
      return nullptr;
  }
}

int page_hmac(void* ctx, int algorithm, const unsigned char* key, int key_sz,
              const unsigned char* in, int in_sz, const unsigned char* in2, int in2_sz,
              unsigned char* out) {
  auto* c = static_cast<Contexts*>(ctx);
  const char* digest = digest_of(algorithm);
  if (c == nullptr || digest == nullptr || key_sz > kMaxKey || key_sz < 0)
    return g_engine->hmac(engine_ctx(ctx), algorithm, key, key_sz, in, in_sz, in2, in2_sz, out);
  if (in == nullptr) return SQLITE_ERROR;
  if (c->mac == nullptr && (c->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr)) == nullptr)
    return SQLITE_ERROR;
  if (c->hmac == nullptr && (c->hmac = EVP_MAC_CTX_new(c->mac)) == nullptr) return SQLITE_ERROR;
  bool ok = true;
  if (c->hmac_algorithm == algorithm && c->hmac_key.same(key, key_sz)) {
    // Without a key the context starts again from the key it was given.
    ok = EVP_MAC_init(c->hmac, nullptr, 0, nullptr) == 1;
  } else {
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    ok = EVP_MAC_init(c->hmac, key, static_cast<std::size_t>(key_sz), params) == 1;
    if (ok) {
      c->hmac_key.keep(key, key_sz);
      c->hmac_algorithm = algorithm;
    }
  }
  ok = ok && EVP_MAC_update(c->hmac, in, static_cast<std::size_t>(in_sz)) == 1;
  if (ok && in2 != nullptr)
    ok = EVP_MAC_update(c->hmac, in2, static_cast<std::size_t>(in2_sz)) == 1;
  std::size_t written = 0;
  const std::size_t size = ok ? EVP_MAC_CTX_get_mac_size(c->hmac) : 0;
  ok = ok && EVP_MAC_final(c->hmac, out, &written, size) == 1 && written == size;
  if (ok) return SQLITE_OK;
  c->hmac_key.forget();
  c->hmac_algorithm = -1;
  return SQLITE_ERROR;
}

int page_random(void* ctx, void* buffer, int length) {
  auto* c = static_cast<Contexts*>(ctx);
  if (c == nullptr || length < 0 || static_cast<std::size_t>(length) > kRandomPool)
    return g_engine->random(engine_ctx(ctx), buffer, length);
  const auto n = static_cast<std::size_t>(length);
  const unsigned forks = g_forks.load(std::memory_order_relaxed);
  if (c->pool_left < n || c->pool_forks != forks) {
    if (RAND_bytes(c->pool.data(), static_cast<int>(kRandomPool)) != 1) return SQLITE_ERROR;
    c->pool_left = kRandomPool;
    c->pool_forks = forks;
  }
  unsigned char* from = c->pool.data() + (kRandomPool - c->pool_left);
  std::memcpy(buffer, from, n);
  // Each byte is handed out once.
  OPENSSL_cleanse(from, n);
  c->pool_left -= n;
  return SQLITE_OK;
}

int contexts_init(void** ctx) {
  auto* c = new (std::nothrow) Contexts();
  if (c == nullptr) return SQLITE_NOMEM;
  if (int rc = g_engine->ctx_init(&c->engine); rc != SQLITE_OK) {
    delete c;
    return rc;
  }
  *ctx = c;
  return SQLITE_OK;
}

int contexts_free(void** ctx) {
  auto* c = static_cast<Contexts*>(*ctx);
  if (c == nullptr) return g_engine->ctx_free(ctx);
  const int rc = g_engine->ctx_free(&c->engine);
  delete c;
  *ctx = nullptr;
  return rc;
}

// ---- the rest: the engine's glue, with its own context ----
const char* provider_name(void* ctx) { return g_engine->get_provider_name(engine_ctx(ctx)); }
int engine_add_random(void* ctx, const void* buffer, int length) {
  return g_engine->add_random(engine_ctx(ctx), buffer, length);
}
int engine_kdf(void* ctx, int algorithm, const unsigned char* pass, int pass_sz,
               const unsigned char* salt, int salt_sz, int workfactor, int key_sz,
               unsigned char* key) {
  return g_engine->kdf(engine_ctx(ctx), algorithm, pass, pass_sz, salt, salt_sz, workfactor, key_sz,
                       key);
}
const char* cipher_name(void* ctx) { return g_engine->get_cipher(engine_ctx(ctx)); }
int key_sz(void* ctx) { return g_engine->get_key_sz(engine_ctx(ctx)); }
int iv_sz(void* ctx) { return g_engine->get_iv_sz(engine_ctx(ctx)); }
int block_sz(void* ctx) { return g_engine->get_block_sz(engine_ctx(ctx)); }
int hmac_sz(void* ctx, int algorithm) { return g_engine->get_hmac_sz(engine_ctx(ctx), algorithm); }
int fips_status(void* ctx) { return g_engine->fips_status(engine_ctx(ctx)); }
const char* provider_version(void* ctx) { return g_engine->get_provider_version(engine_ctx(ctx)); }

}  // namespace
}  // namespace cipher_contexts_impl

void install_cipher_contexts() {
  using namespace cipher_contexts_impl;
  static std::once_flag once;
  std::call_once(once, [] {
    if (sqlite3_initialize() != SQLITE_OK || !layout_known()) return;
    sqlcipher_provider* engine = sqlcipher_get_provider();
    // Only over the OpenSSL glue whose cipher this one repeats.
    if (engine == nullptr || engine->get_provider_name == nullptr ||
        std::strcmp(engine->get_provider_name(nullptr), "openssl") != 0 ||
        engine->get_cipher == nullptr ||
        std::strcmp(engine->get_cipher(nullptr), "AES-256-CBC") != 0)
      return;
    if (pthread_atfork(nullptr, nullptr, forked) != 0) return;
    // Allocated as the engine allocates its providers: it frees them at its shutdown.
    auto* kept = static_cast<sqlcipher_provider*>(sqlcipher_malloc(sizeof(sqlcipher_provider)));
    if (kept == nullptr) return;
    *kept = *engine;
    kept->init = nullptr;
    kept->shutdown = nullptr;
    kept->next = nullptr;
    kept->get_provider_name = provider_name;
    kept->add_random = engine_add_random;
    kept->random = page_random;
    kept->hmac = page_hmac;
    kept->kdf = engine_kdf;
    kept->cipher = page_cipher;
    kept->get_cipher = cipher_name;
    kept->get_key_sz = key_sz;
    kept->get_iv_sz = iv_sz;
    kept->get_block_sz = block_sz;
    kept->get_hmac_sz = hmac_sz;
    kept->ctx_init = contexts_init;
    kept->ctx_free = contexts_free;
    kept->fips_status = fips_status;
    kept->get_provider_version = provider_version;
    g_engine = engine;
    g_kept = kept;
    (void)sqlcipher_register_provider(kept);
  });
}

bool use_kept_cipher_contexts(bool kept) {
  using namespace cipher_contexts_impl;
  install_cipher_contexts();
  if (g_kept == nullptr) return false;
  return sqlcipher_register_provider(kept ? g_kept : g_engine) == SQLITE_OK;
}

}  // namespace orvel::store::detail
