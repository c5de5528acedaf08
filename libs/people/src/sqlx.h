// Statement helpers of the people library: prepare, bind in order and step, with every
// store failure turned into the one database error of db::sql.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/people/db.h"
#include "orvel/store/connection.h"

namespace orvel::people::sqlx {

struct Null {};
inline constexpr Null kNull{};

inline std::expected<void, store::StoreError> bind_one(store::Statement& st, int i,
                                                       std::int64_t v) {
  return st.bind(i, v);
}
inline std::expected<void, store::StoreError> bind_one(store::Statement& st, int i, int v) {
  return st.bind(i, static_cast<std::int64_t>(v));
}
inline std::expected<void, store::StoreError> bind_one(store::Statement& st, int i,
                                                       std::string_view v) {
  return st.bind(i, v);
}
inline std::expected<void, store::StoreError> bind_one(store::Statement& st, int i,
                                                       const std::string& v) {
  return st.bind(i, std::string_view(v));
}
inline std::expected<void, store::StoreError> bind_one(store::Statement& st, int i, const char* v) {
  return st.bind(i, std::string_view(v));
}
inline std::expected<void, store::StoreError> bind_one(store::Statement& st, int i, Null) {
  return st.bind_null(i);
}
template <class T>
std::expected<void, store::StoreError> bind_one(store::Statement& st, int i,
                                                const std::optional<T>& v) {
  if (!v) return st.bind_null(i);
  return bind_one(st, i, *v);
}

// The statement from the connection's cache with its parameters bound from ?1.
template <class... A>
Result<store::Statement> query(const store::Connection& conn, std::string_view sql,
                               const A&... args) {
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(db::sql(st.error()));
  int i = 0;
  std::expected<void, store::StoreError> ok;
  ((ok = ok ? bind_one(*st, ++i, args) : ok), ...);
  if (!ok) return std::unexpected(db::sql(ok.error()));
  return std::move(*st);
}

inline Result<bool> step(store::Statement& st) {
  auto row = st.step();
  if (!row) return std::unexpected(db::sql(row.error()));
  return *row;
}

template <class... A>
Result<void> run(const store::Connection& conn, std::string_view sql, const A&... args) {
  auto st = query(conn, sql, args...);
  if (!st) return std::unexpected(std::move(st.error()));
  auto done = st->run();
  if (!done) return std::unexpected(db::sql(done.error()));
  return {};
}

// As run, answering the number of rows changed.
template <class... A>
Result<std::int64_t> change(const store::Connection& conn, std::string_view sql, const A&... args) {
  auto done = run(conn, sql, args...);
  if (!done) return std::unexpected(std::move(done.error()));
  return conn.changes();
}

inline std::optional<std::int64_t> opt_int(const store::Statement& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  return st.column_int64(col);
}
inline std::optional<std::string> opt_text(const store::Statement& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  return st.column_text(col);
}

// The first column of the first row; none when there is no row or it is NULL.
template <class... A>
Result<std::optional<std::int64_t>> one_int(const store::Connection& conn, std::string_view sql,
                                            const A&... args) {
  auto st = query(conn, sql, args...);
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = step(*st);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::int64_t>{};
  return opt_int(*st, 0);
}

template <class... A>
Result<std::optional<std::string>> one_text(const store::Connection& conn, std::string_view sql,
                                            const A&... args) {
  auto st = query(conn, sql, args...);
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = step(*st);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>{};
  return opt_text(*st, 0);
}

// Every value of the first column.
template <class... A>
Result<std::vector<std::int64_t>> ints(const store::Connection& conn, std::string_view sql,
                                       const A&... args) {
  auto st = query(conn, sql, args...);
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<std::int64_t> out;
  for (;;) {
    auto row = step(*st);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    out.push_back(st->column_int64(0));
  }
}

}  // namespace orvel::people::sqlx
