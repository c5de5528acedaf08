// Statement helpers of the actions library: prepare, bind in order and step, with every
// store failure turned into the one database error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/actions/db.h"
#include "orvel/base/expected.h"
#include "orvel/store/connection.h"

namespace orvel::actions::sqlx {

using contract::error::ApiError;
template <class T>
using Result = std::expected<T, ApiError>;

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

enum class Cache : std::uint8_t { kCached, kFresh };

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

template <class... A>
Result<store::Statement> query(const store::Connection& conn, std::string_view sql,
                               const A&... args) {
  return bound(conn, sql, Cache::kCached, args...);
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

// Every value of the first column.
inline Result<std::vector<std::int64_t>> ints(store::Statement& st) {
  std::vector<std::int64_t> out;
  for (;;) {
    auto row = step(st);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    out.push_back(st.column_int64(0));
  }
}

// Decimal ids joined by ",", for statements that carry their id list in their text.
inline std::string id_list(std::span<const std::int64_t> ids) {
  std::string out;
  for (std::int64_t id : ids) {
    if (!out.empty()) out.push_back(',');
    out += std::to_string(id);
  }
  return out;
}

}  // namespace orvel::actions::sqlx
