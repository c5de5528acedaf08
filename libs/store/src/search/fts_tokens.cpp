#include "search/fts_tokens.h"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "engine/cipher_contexts.h"
#include "engine/engine_log.h"
#include "engine/wal_batch.h"
#include "orvel/store/fts_tokens.h"

namespace orvel::store {

namespace {

// The tokenizer the message index names, and the arguments it gives it: tokens are made
// ahead only with exactly these, and handed over only to an instance made with them.
constexpr const char* kTokenizer = "unicode61";
constexpr std::array<const char*, 2> kArguments{"remove_diacritics", "2"};

thread_local const fts::TokenSet* t_scope = nullptr;
std::atomic<std::uint64_t> g_replayed{0};

fts5_api* api_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return nullptr;
  }
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  return api;
}

struct Builtin {
  fts5_tokenizer methods{};
  void* user = nullptr;
};

bool same_arguments(const char** args, int count) {
  if (count != static_cast<int>(kArguments.size())) return false;
  for (int i = 0; i < count; ++i) {
    if (args[i] == nullptr || std::strcmp(args[i], kArguments[static_cast<std::size_t>(i)]) != 0)
      return false;
  }
  return true;
}

// The engine's own tokenizer for preparing on any thread, taken from a private in-memory
// connection that stays open: the tokenizer's module lives in it. None if the engine lacks it.
const Builtin* prepared_builtin() {
  static const Builtin* const builtin = []() -> const Builtin* {
    // The engine must not start before the store's own set-up of it.
    detail::install_engine_log();
    detail::install_cipher_contexts();
    detail::install_wal_batching();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
      sqlite3_close(db);
      return nullptr;
    }
    fts5_api* api = api_of(db);
    auto out = std::make_unique<Builtin>();
    if (api == nullptr ||
        api->xFindTokenizer(api, kTokenizer, &out->user, &out->methods) != SQLITE_OK) {
      sqlite3_close(db);
      return nullptr;
    }
    return out.release();
  }();
  return builtin;
}

// One tokenizer instance per thread: an instance keeps scratch space between calls.
struct ThreadTokenizer {
  Fts5Tokenizer* tokenizer = nullptr;
  bool failed = false;
  ~ThreadTokenizer() {
    if (tokenizer) prepared_builtin()->methods.xDelete(tokenizer);
  }
  Fts5Tokenizer* get() {
    if (tokenizer || failed) return tokenizer;
    const Builtin* builtin = prepared_builtin();
    std::array<const char*, kArguments.size()> args = kArguments;
    if (!builtin ||
        builtin->methods.xCreate(builtin->user, args.data(), static_cast<int>(args.size()),
                                 &tokenizer) != SQLITE_OK) {
      tokenizer = nullptr;
      failed = true;
    }
    return tokenizer;
  }
};

thread_local ThreadTokenizer t_tokenizer;

int collect(void* out, int flags, const char* token, int size, int start, int end) {
  auto& tokens = *static_cast<fts::TokenSet::Tokens*>(out);
  if (size < 0 || tokens.bytes.size() + static_cast<std::size_t>(size) >
                      std::numeric_limits<std::uint32_t>::max())
    return SQLITE_TOOBIG;
  tokens.tokens.push_back({.offset = static_cast<std::uint32_t>(tokens.bytes.size()),
                           .size = static_cast<std::uint32_t>(size),
                           .start = start,
                           .end = end,
                           .flags = flags});
  tokens.bytes.append(token, static_cast<std::size_t>(size));
  return SQLITE_OK;
}

// The writer's tokenizer: the engine's own, made with the table's arguments, and beside it
// whether those are the ones tokens are prepared with.
struct ReplayModule {
  fts5_tokenizer real{};
  void* real_user = nullptr;
};

struct ReplayTokenizer {
  const ReplayModule* module = nullptr;
  Fts5Tokenizer* real = nullptr;
  bool prepared_arguments = false;
};

int replay_create(void* user, const char** args, int count, Fts5Tokenizer** out) {
  const auto* module = static_cast<const ReplayModule*>(user);
  auto made = std::make_unique<ReplayTokenizer>();
  made->module = module;
  made->prepared_arguments = same_arguments(args, count);
  const int rc = module->real.xCreate(module->real_user, args, count, &made->real);
  if (rc != SQLITE_OK) return rc;
  *out = reinterpret_cast<Fts5Tokenizer*>(made.release());
  return SQLITE_OK;
}

void replay_delete(Fts5Tokenizer* tokenizer) {
  std::unique_ptr<ReplayTokenizer> held(reinterpret_cast<ReplayTokenizer*>(tokenizer));
  if (held && held->real) held->module->real.xDelete(held->real);
}

int replay_tokenize(Fts5Tokenizer* tokenizer, void* ctx, int flags, const char* text, int size,
                    int (*token)(void*, int, const char*, int, int, int)) {
  auto* self = reinterpret_cast<ReplayTokenizer*>(tokenizer);
  if (flags == FTS5_TOKENIZE_DOCUMENT && self->prepared_arguments && t_scope && text && size > 0) {
    if (const auto* found = t_scope->find(std::string_view(text, static_cast<std::size_t>(size)))) {
      g_replayed.fetch_add(1, std::memory_order_relaxed);
      int rc = SQLITE_OK;
      for (const auto& t : found->tokens) {
        rc = token(ctx, t.flags, found->bytes.data() + t.offset, static_cast<int>(t.size), t.start,
                   t.end);
        if (rc != SQLITE_OK) break;
      }
      // As the engine's tokenizer ends: a callback's "done" is no error.
      return rc == SQLITE_DONE ? SQLITE_OK : rc;
    }
  }
  return self->module->real.xTokenize(self->real, ctx, flags, text, size, token);
}

void delete_module(void* module) { delete static_cast<ReplayModule*>(module); }

}  // namespace

namespace fts {

void TokenSet::add(std::string_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      texts_.contains(text))
    return;
  Fts5Tokenizer* tokenizer = t_tokenizer.get();
  if (!tokenizer) return;
  Tokens tokens;
  tokens.bytes.reserve(text.size());
  const int rc =
      prepared_builtin()->methods.xTokenize(tokenizer, &tokens, FTS5_TOKENIZE_DOCUMENT, text.data(),
                                            static_cast<int>(text.size()), &collect);
  // A text the tokenizer could not finish is left to the write, which meets the same failure.
  if (rc != SQLITE_OK) return;
  texts_.emplace(std::string(text), std::move(tokens));
}

void TokenSet::absorb(TokenSet&& other) {
  texts_.merge(other.texts_);
  other.texts_.clear();
}

void TokenSet::copy_from(const TokenSet& other, std::string_view text) {
  if (texts_.contains(text)) return;
  if (const auto found = other.texts_.find(text); found != other.texts_.end())
    texts_.emplace(found->first, found->second);
}

const TokenSet::Tokens* TokenSet::find(std::string_view text) const {
  const auto found = texts_.find(text);
  return found == texts_.end() ? nullptr : &found->second;
}

TokenScope::TokenScope(const TokenSet* tokens) : outer_(t_scope) { t_scope = tokens; }

TokenScope::~TokenScope() { t_scope = outer_; }

const TokenSet* scoped_tokens() { return t_scope; }

std::uint64_t replayed_texts() { return g_replayed.load(std::memory_order_relaxed); }

}  // namespace fts

std::expected<void, StoreError> detail::register_token_replay(sqlite3* db) {
  fts5_api* api = api_of(db);
  if (api == nullptr) return std::unexpected(engine_error(db, SQLITE_ERROR));
  auto module = std::make_unique<ReplayModule>();
  int rc = api->xFindTokenizer(api, kTokenizer, &module->real_user, &module->real);
  if (rc != SQLITE_OK) return std::unexpected(engine_error(db, rc));
  fts5_tokenizer methods{&replay_create, &replay_delete, &replay_tokenize};
  // Registered under the same name, it stands before the engine's own for this connection,
  // and the engine releases the module with the connection. A refusal (out of memory) keeps
  // nothing of it.
  rc = api->xCreateTokenizer(api, kTokenizer, module.get(), &methods, &delete_module);
  if (rc != SQLITE_OK) return std::unexpected(engine_error(db, rc));
  module.release();
  return {};
}

}  // namespace orvel::store
