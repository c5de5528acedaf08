/*
 * Keeps compiled statements by their SQL text and lends each to one holder at a time, with helpers
 * that bind parameters and read results. A lookup tries the address of the text first and the text
 * itself second; a miss compiles, and may push out the entry unused for longest. The helpers take
 * their statement from Connection::prepare_cached and pass the first error up to the caller.
 */
#include "engine/statement_cache.h"

#include <sqlite3.h>

#include <cstring>

#include "engine/cached_statement.h"
#include "orvel/base/expected.h"

namespace orvel::store::detail {

StatementCache::~StatementCache() {
  for (auto& [text, entry] : by_text_) {
    if (entry->lent) {
      // The Statement that holds it finalizes it when released.
      entry->orphaned = true;
      (void)entry.release();
    } else {
      sqlite3_finalize(entry->stmt);
    }
  }
}

CachedStatement* StatementCache::find(std::string_view sql) {
  auto same = [&](const CachedStatement* entry) {
    return entry->sql.size() == sql.size() &&
           std::memcmp(entry->sql.data(), sql.data(), sql.size()) == 0;
  };
  // The address is only a hint, since a buffer can be reused for other text: size and bytes must
  // match too, and a mismatch falls through to the lookup by text.
  if (auto at = by_address_.find(sql.data()); at != by_address_.end() && same(at->second))
    return at->second;
  auto it = by_text_.find(sql);
  if (it == by_text_.end()) return nullptr;
  remember_address(sql, it->second.get());
  return it->second.get();
}

void StatementCache::remember_address(std::string_view sql, CachedStatement* entry) {
  // One text can arrive from many buffers, so addresses can outnumber entries. Dropping them all
  // loses only the shortcut; by_text_ still finds every entry.
  if (by_address_.size() >= 2 * kStatementCacheCapacity) by_address_.clear();
  by_address_[sql.data()] = entry;
}

void StatementCache::evict_one() {
  // Lent entries are passed over because a Statement still uses them: with last_use 4 (lent), 7
  // and 9, the entry at 7 goes. When all are lent nothing is evicted, and the cache grows past its
  // capacity.
  auto oldest = by_text_.end();
  for (auto it = by_text_.begin(); it != by_text_.end(); ++it) {
    if (it->second->lent) continue;
    if (oldest == by_text_.end() || it->second->last_use < oldest->second->last_use) oldest = it;
  }
  if (oldest == by_text_.end()) return;
  // Several addresses may lead to the evicted entry, and find reads through those pointers, so
  // none may outlive it.
  by_address_.clear();
  sqlite3_finalize(oldest->second->stmt);
  by_text_.erase(oldest);
}

std::expected<Statement, StoreError> StatementCache::lend(std::string_view sql) {
  CachedStatement* entry = find(sql);
  // Two holders of one statement would reset and rebind it under each other. The second gets a
  // statement of its own, which never enters the cache.
  if (entry != nullptr && entry->lent) {
    ORVEL_TRY(auto own, compile(db_, sql));
    return Statement(db_, own);
  }
  if (entry == nullptr) {
    ORVEL_TRY(auto compiled, compile(db_, sql));
    // Evicting only after a successful compile means that a faulty text costs no cached entry.
    if (by_text_.size() >= kStatementCacheCapacity) evict_one();
    auto fresh = std::make_unique<CachedStatement>();
    fresh->sql = std::string(sql);
    fresh->stmt = compiled;
    entry = fresh.get();
    // The key views the entry's own copy of the text, which stays in place on the heap when the
    // pointer moves; a view of the caller's buffer could dangle.
    by_text_.emplace(std::string_view(entry->sql), std::move(fresh));
    remember_address(sql, entry);
  }
  entry->lent = true;
  entry->last_use = ++uses_;
  return Statement(db_, entry);
}

std::expected<Statement, StoreError> bound(const Connection& conn, std::string_view sql,
                                           std::initializer_list<Param> params) {
  return bound(conn, sql, std::span<const Param>(params.begin(), params.size()));
}

std::expected<Statement, StoreError> bound(const Connection& conn, std::string_view sql,
                                           std::span<const Param> params) {
  ORVEL_TRY(auto st, conn.prepare_cached(sql));
  // SQLite numbers parameters from 1, so three params fill ?1 to ?3.
  int index = 1;
  for (const Param& p : params) {
    switch (p.kind) {
      case Param::Kind::kNull:
        ORVEL_TRY_VOID(st.bind_null(index));
        break;
      case Param::Kind::kInt:
        ORVEL_TRY_VOID(st.bind(index, p.number));
        break;
      case Param::Kind::kText:
        ORVEL_TRY_VOID(st.bind(index, p.text));
        break;
    }
    ++index;
  }
  return st;
}

bool stored_equals(const Statement& st, int column, const Param& p) {
  sqlite3_stmt* stmt = st.handle();
  const int type = sqlite3_column_type(stmt, column);
  switch (p.kind) {
    case Param::Kind::kNull:
      return type == SQLITE_NULL;
    case Param::Kind::kInt:
      return type == SQLITE_INTEGER && sqlite3_column_int64(stmt, column) == p.number;
    case Param::Kind::kText: {
      if (type != SQLITE_TEXT) return false;
      const unsigned char* text = sqlite3_column_text(stmt, column);
      const auto bytes = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
      // An empty text may come with a null pointer on either side, which memcmp must not be given;
      // equal lengths of 0 already settle it.
      return bytes == p.text.size() && (bytes == 0 || std::memcmp(text, p.text.data(), bytes) == 0);
    }
  }
  return false;
}

std::expected<void, StoreError> run_cached(const Connection& conn, std::string_view sql) {
  ORVEL_TRY(auto st, conn.prepare_cached(sql));
  return st.run();
}

std::expected<std::optional<std::int64_t>, StoreError> one_int(
    const Connection& conn, std::string_view sql, std::initializer_list<Param> params) {
  ORVEL_TRY(auto st, bound(conn, sql, params));
  ORVEL_TRY(bool row, st.step());
  std::optional<std::int64_t> out;
  // No row and a NULL both leave the result empty, so one_bool answers false for either, as for a
  // stored 0.
  if (row && !st.is_null(0)) out = st.column_int64(0);
  return out;
}

std::expected<bool, StoreError> one_bool(const Connection& conn, std::string_view sql,
                                         std::initializer_list<Param> params) {
  ORVEL_TRY(auto value, one_int(conn, sql, params));
  return value.value_or(0) != 0;
}

std::expected<std::vector<std::int64_t>, StoreError> all_ints(const Connection& conn,
                                                              std::string_view sql,
                                                              std::initializer_list<Param> params) {
  return all_ints(conn, sql, std::span<const Param>(params.begin(), params.size()));
}

std::expected<std::vector<std::int64_t>, StoreError> all_ints(const Connection& conn,
                                                              std::string_view sql,
                                                              std::span<const Param> params) {
  ORVEL_TRY(auto st, bound(conn, sql, params));
  std::vector<std::int64_t> out;
  for (;;) {
    ORVEL_TRY(bool row, st.step());
    if (!row) break;
    // Unlike one_int, a NULL is not skipped here: every row adds one element.
    out.push_back(st.column_int64(0));
  }
  return out;
}

std::optional<std::int64_t> opt_int(const Statement& st, int column) {
  if (st.is_null(column)) return std::nullopt;
  return st.column_int64(column);
}

std::optional<std::string> opt_text(const Statement& st, int column) {
  if (st.is_null(column)) return std::nullopt;
  return st.column_text(column);
}

}  // namespace orvel::store::detail
