// Statement helpers for the libraries above the store: prepare, bind in order from ?1 and
// step, with every store failure turned into the library's own operation error by `Map`
// (each library passes its db::sql, which logs under its own target). Values always travel
// as bound parameters; a list built at run time (an IN list, optional conditions) travels as
// a std::vector<SqlValue> and binds its values in turn.
//
//   using sqlx = store::Sqlx<&db::sql>;
//   ORVEL_TRY(auto n, sqlx::one_int(conn, "SELECT count(*) FROM t WHERE a=?1", a));
//   std::vector<store::SqlValue> ids = {std::int64_t{4}, std::int64_t{9}};
//   ORVEL_TRY(auto gone, sqlx::change(conn, "DELETE FROM t WHERE a=?1 AND b IN (?2,?3)", a, ids));
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/contract/error.h"
#include "orvel/store/connection.h"
#include "orvel/store/sql_value.h"

namespace orvel::store {

// Column 0 of every row, in row order. A value that is not an integer (NULL, a real, a text
// or a blob) fails the whole collection with a query error naming its type: a list with a
// guessed 0 in it would pass for a real id.
[[nodiscard]] std::expected<std::vector<std::int64_t>, StoreError> collect_i64s(Statement& st);
// Steps one row and reads its column 0 the same way; none once the rows are done.
[[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError> next_i64(Statement& st);

using SqlErrorMap = contract::error::ApiError (*)(const StoreError&);

template <SqlErrorMap Map>
struct Sqlx {
  using ApiError = contract::error::ApiError;
  template <class T>
  using Result = std::expected<T, ApiError>;

  struct Null {};
  static constexpr Null kNull{};

  enum class Cache : std::uint8_t { kCached, kFresh };

  static std::expected<void, StoreError> bind_one(Statement& st, int i, std::int64_t v) {
    return st.bind(i, v);
  }
  static std::expected<void, StoreError> bind_one(Statement& st, int i, int v) {
    return st.bind(i, static_cast<std::int64_t>(v));
  }
  static std::expected<void, StoreError> bind_one(Statement& st, int i, double v) {
    return st.bind(i, v);
  }
  static std::expected<void, StoreError> bind_one(Statement& st, int i, std::string_view v) {
    return st.bind(i, v);
  }
  static std::expected<void, StoreError> bind_one(Statement& st, int i, const std::string& v) {
    return st.bind(i, std::string_view(v));
  }
  static std::expected<void, StoreError> bind_one(Statement& st, int i, const char* v) {
    return st.bind(i, std::string_view(v));
  }
  static std::expected<void, StoreError> bind_one(Statement& st, int i, Null /*unused*/) {
    return st.bind_null(i);
  }
  template <class T>
  static std::expected<void, StoreError> bind_one(Statement& st, int i, const std::optional<T>& v) {
    if (!v) return st.bind_null(i);
    return bind_one(st, i, *v);
  }
  static std::expected<void, StoreError> bind_one(Statement& st, int i, const SqlValue& v) {
    return st.bind(i, v);
  }

  // Binds one argument after ?i (advancing i); a list binds each of its values in turn.
  template <class T>
  static std::expected<void, StoreError> bind_next(Statement& st, int& i, const T& v) {
    return bind_one(st, ++i, v);
  }
  static std::expected<void, StoreError> bind_next(Statement& st, int& i,
                                                   const std::vector<SqlValue>& list) {
    for (const auto& v : list) {
      auto ok = bind_one(st, ++i, v);
      if (!ok) return ok;
    }
    return {};
  }

  // Binds the arguments in order from ?1 to a statement prepared by the caller.
  template <class... A>
  static std::expected<void, StoreError> bind_all(Statement& st, const A&... args) {
    [[maybe_unused]] int i = 0;  // unused for a statement without parameters
    std::expected<void, StoreError> ok;
    ((ok = ok ? bind_next(st, i, args) : ok), ...);
    return ok;
  }

  // The statement with its parameters bound from ?1.
  template <class... A>
  static Result<Statement> bound(const Connection& conn, std::string_view sql, Cache cache,
                                 const A&... args) {
    auto st = cache == Cache::kCached ? conn.prepare_cached(sql) : conn.prepare(sql);
    if (!st) return std::unexpected(Map(st.error()));
    auto ok = bind_all(*st, args...);
    if (!ok) return std::unexpected(Map(ok.error()));
    return std::move(*st);
  }

  // From the connection's statement cache (a statement still in use is compiled afresh).
  template <class... A>
  static Result<Statement> query(const Connection& conn, std::string_view sql, const A&... args) {
    return bound(conn, sql, Cache::kCached, args...);
  }

  static Result<bool> step(Statement& st) {
    auto row = st.step();
    if (!row) return std::unexpected(Map(row.error()));
    return *row;
  }

  // Runs a statement to completion.
  template <class... A>
  static Result<void> run(const Connection& conn, std::string_view sql, const A&... args) {
    auto st = query(conn, sql, args...);
    if (!st) return std::unexpected(std::move(st.error()));
    auto done = st->run();
    if (!done) return std::unexpected(Map(done.error()));
    return {};
  }

  // As run, answering the number of rows changed.
  template <class... A>
  static Result<std::int64_t> change(const Connection& conn, std::string_view sql,
                                     const A&... args) {
    auto done = run(conn, sql, args...);
    if (!done) return std::unexpected(std::move(done.error()));
    return conn.changes();
  }

  // Whether the statement gives a row.
  template <class... A>
  static Result<bool> exists(const Connection& conn, std::string_view sql, const A&... args) {
    auto st = query(conn, sql, args...);
    if (!st) return std::unexpected(std::move(st.error()));
    return step(*st);
  }

  static std::optional<std::int64_t> opt_int(const Statement& st, int col) {
    if (st.is_null(col)) return std::nullopt;
    return st.column_int64(col);
  }
  static std::optional<std::string> opt_text(const Statement& st, int col) {
    if (st.is_null(col)) return std::nullopt;
    return st.column_text(col);
  }

  // The first column of the first row; none when there is no row or it is NULL.
  template <class... A>
  static Result<std::optional<std::int64_t>> one_int(const Connection& conn, std::string_view sql,
                                                     const A&... args) {
    auto st = query(conn, sql, args...);
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = step(*st);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::int64_t>{};
    return opt_int(*st, 0);
  }
  template <class... A>
  static Result<std::optional<std::string>> one_text(const Connection& conn, std::string_view sql,
                                                     const A&... args) {
    auto st = query(conn, sql, args...);
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = step(*st);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<std::string>{};
    return opt_text(*st, 0);
  }

  // Every value of the first column (collect_i64s: a value that is not an integer fails).
  static Result<std::vector<std::int64_t>> ints(Statement& st) {
    auto out = collect_i64s(st);
    if (!out) return std::unexpected(Map(out.error()));
    return std::move(*out);
  }
  template <class... A>
  static Result<std::vector<std::int64_t>> ints(const Connection& conn, std::string_view sql,
                                                const A&... args) {
    auto st = query(conn, sql, args...);
    if (!st) return std::unexpected(std::move(st.error()));
    return ints(*st);
  }
};

}  // namespace orvel::store
