/*
 * Keeps prepared statements for reuse and runs small queries through them. The query helpers go
 * through bound, which takes a statement from get and fills its parameters in order. The returned
 * pointer belongs to the cache, and the next get for the same text resets that statement under
 * whoever still steps it.
 */
#include "statement_cache.h"

#include <sqlite3.h>

#include "orvel/base/expected.h"

namespace orvel::store::detail {

std::expected<Statement*, StoreError> StatementCache::get(std::string_view sql) {
  auto it = statements_.find(sql.data());
  // One address can hold different text over time, or a shorter view of the same buffer, so a hit
  // also needs equal text.
  if (it != statements_.end() && it->second.sql == sql) {
    it->second.statement.reset();
    // A reset alone keeps old bindings in SQLite; once cleared, a parameter left unbound reads as
    // NULL.
    sqlite3_clear_bindings(it->second.statement.handle());
    return &it->second.statement;
  }
  ORVEL_TRY(auto st, conn_.prepare(sql));
  // The old entry goes only after the new text has prepared, so a failed prepare leaves the map as
  // it was.
  if (it != statements_.end()) statements_.erase(it);
  it = statements_.emplace(sql.data(), Entry{std::string(sql), std::move(st)}).first;
  return &it->second.statement;
}

void StatementCache::reset_all() {
  for (auto& [key, entry] : statements_) entry.statement.reset();
}

std::expected<Statement*, StoreError> bound(StatementCache& cache, std::string_view sql,
                                            std::initializer_list<Param> params) {
  ORVEL_TRY(Statement * st, cache.get(sql));
  // SQLite numbers parameters from 1: {7, "x"} binds 7 to ?1 and "x" to ?2.
  int index = 1;
  for (const Param& p : params) {
    switch (p.kind) {
      case Param::Kind::kNull:
        ORVEL_TRY_VOID(st->bind_null(index));
        break;
      case Param::Kind::kInt:
        ORVEL_TRY_VOID(st->bind(index, p.number));
        break;
      case Param::Kind::kText:
        ORVEL_TRY_VOID(st->bind(index, p.text));
        break;
    }
    ++index;
  }
  return st;
}

std::expected<std::optional<std::int64_t>, StoreError> one_int(
    StatementCache& cache, std::string_view sql, std::initializer_list<Param> params) {
  ORVEL_TRY(Statement * st, bound(cache, sql, params));
  ORVEL_TRY(bool row, st->step());
  std::optional<std::int64_t> out;
  if (row && !st->is_null(0)) out = st->column_int64(0);
  st->reset();
  return out;
}

std::expected<bool, StoreError> one_bool(StatementCache& cache, std::string_view sql,
                                         std::initializer_list<Param> params) {
  ORVEL_TRY(auto value, one_int(cache, sql, params));
  // No row and NULL both count as false.
  return value.value_or(0) != 0;
}

std::expected<std::vector<std::int64_t>, StoreError> all_ints(StatementCache& cache,
                                                              std::string_view sql,
                                                              std::initializer_list<Param> params) {
  ORVEL_TRY(Statement * st, bound(cache, sql, params));
  std::vector<std::int64_t> out;
  for (;;) {
    ORVEL_TRY(bool row, st->step());
    if (!row) break;
    out.push_back(st->column_int64(0));
  }
  st->reset();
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
