// Statement helpers of the triage library: prepare, bind in order and step, with every store
// failure turned into the one database error. Values always travel as bound parameters.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/store/connection.h"
#include "orvel/triage/db.h"

namespace orvel::triage::sqlx {

struct Null {};
inline constexpr Null kNull{};

inline std::expected<void, store::StoreError> bind_one(store::Statement& st, int i,
                                                       std::int64_t v) {
  return st.bind(i, v);
}
inline std::expected<void, store::StoreError> bind_one(store::Statement& st, int i, int v) {
  return st.bind(i, static_cast<std::int64_t>(v));
}
inline std::expected<void, store::StoreError> bind_one(store::Statement& st, int i, double v) {
  return st.bind(i, v);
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

enum class Cache : std::uint8_t { kFresh, kCached };

// The statement with its parameters bound from ?1.
template <class... A>
Result<store::Statement> bound(const store::Connection& conn, std::string_view sql, Cache cache,
                               const A&... args) {
  auto st = cache == Cache::kCached ? conn.prepare_cached(sql) : conn.prepare(sql);
  if (!st) return std::unexpected(db::sql(st.error()));
  int i = 0;
  std::expected<void, store::StoreError> ok;
  ((ok = ok ? bind_one(*st, ++i, args) : ok), ...);
  if (!ok) return std::unexpected(db::sql(ok.error()));
  return std::move(*st);
}

// Prepared afresh on each call.
template <class... A>
Result<store::Statement> query(const store::Connection& conn, std::string_view sql,
                               const A&... args) {
  return bound(conn, sql, Cache::kFresh, args...);
}

inline Result<bool> step(store::Statement& st) {
  auto row = st.step();
  if (!row) return std::unexpected(db::sql(row.error()));
  return *row;
}

// Runs a statement to completion.
template <class... A>
Result<void> exec(const store::Connection& conn, std::string_view sql, const A&... args) {
  auto st = query(conn, sql, args...);
  if (!st) return std::unexpected(st.error());
  if (auto r = st->run(); !r) return std::unexpected(db::sql(r.error()));
  return {};
}

// The first column of the first row as an integer; none without a row or for NULL.
template <class... A>
Result<std::optional<std::int64_t>> one_i64(const store::Connection& conn, std::string_view sql,
                                            const A&... args) {
  auto st = query(conn, sql, args...);
  if (!st) return std::unexpected(st.error());
  auto row = step(*st);
  if (!row) return std::unexpected(row.error());
  if (!*row || st->is_null(0)) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(st->column_int64(0));
}

inline std::optional<std::int64_t> opt_i64(const store::Statement& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  return st.column_int64(col);
}
inline std::optional<std::string> opt_text(const store::Statement& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  return st.column_text(col);
}

}  // namespace orvel::triage::sqlx
