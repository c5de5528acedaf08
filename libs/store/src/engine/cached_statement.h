// The statement cache of one connection (Connection::prepare_cached): the statements it
// keeps and lends, apart from the binding helpers over it so that the connection can hold
// it without them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "orvel/store/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvel::store {
class Statement;
}  // namespace orvel::store

namespace orvel::store::detail {

// One compiled statement; an empty text is an error of the query layer.
[[nodiscard]] std::expected<sqlite3_stmt*, StoreError> compile(sqlite3* db, std::string_view sql);

// A statement kept by the cache. While lent, the Statement that holds it resets it and
// hands it back when released; when the cache goes first, that Statement finalizes it.
struct CachedStatement {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  bool lent = false;
  bool orphaned = false;
  std::uint64_t last_use = 0;
};

// Beyond kStatementCacheCapacity statements the least recently used one not lent out goes.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache();

  // The statement for `sql`, lent until the returned Statement is released. A text lent
  // already (a nested use of one query) gets a statement of its own, not kept.
  [[nodiscard]] std::expected<Statement, StoreError> lend(std::string_view sql);
  std::size_t size() const { return by_text_.size(); }

 private:
  CachedStatement* find(std::string_view sql);
  void remember_address(std::string_view sql, CachedStatement* entry);
  void evict_one();

  sqlite3* db_;
  std::uint64_t uses_ = 0;
  std::unordered_map<std::string_view, std::unique_ptr<CachedStatement>> by_text_;
  // Where a caller's text lay when last seen: most queries are literals, so a lookup
  // compares the text once instead of hashing it. Only a hint, dropped when it grows.
  std::unordered_map<const char*, CachedStatement*> by_address_;
};

}  // namespace orvel::store::detail
