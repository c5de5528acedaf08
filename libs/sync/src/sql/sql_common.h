// Statement helpers shared by the sync SQL: every failure goes through sql_error, so it is
// logged once and reaches the caller as Store "sqlite".
//
//   ORVEL_TRY(auto st, prepare(conn(), "SELECT name FROM v_label WHERE id = ?1"));
//   ORVEL_TRY_VOID(bind_all(st, id));
//   ORVEL_TRY(bool row, step(st));
//   auto name = row ? opt_text(st, 0) : std::nullopt;
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/store/connection.h"
#include "orvel/store/erase.h"
#include "orvel/sync/error.h"
#include "orvel/sync/repo.h"

namespace orvel::sync {

// The answer of an operation that has no SQL yet.
inline SyncError not_implemented() { return SyncError::internal("not implemented"); }

inline Result<store::Statement> prepare(const store::Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(sql_error(st.error()));
  return std::move(*st);
}

// Kept compiled on the connection; for statements run once per message or more.
inline Result<store::Statement> prepare_cached(const store::Connection& conn,
                                               std::string_view sql) {
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(sql_error(st.error()));
  return std::move(*st);
}

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
concept TypedId = requires(const T& id) {
  { id.value() } -> std::convertible_to<std::int64_t>;
};

template <class T>
std::expected<void, store::StoreError> bind_one(store::Statement& st, int index, const T& value) {
  if constexpr (std::is_same_v<T, std::nullopt_t>) {
    return st.bind_null(index);
  } else if constexpr (IsOptional<T>::value) {
    if (!value) return st.bind_null(index);
    return bind_one(st, index, *value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return st.bind(index, static_cast<std::int64_t>(value ? 1 : 0));
  } else if constexpr (std::is_integral_v<T>) {
    return st.bind(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return st.bind(index, static_cast<double>(value));
  } else if constexpr (TypedId<T>) {
    return st.bind(index, static_cast<std::int64_t>(value.value()));
  } else if constexpr (std::is_convertible_v<const T&, std::span<const std::uint8_t>>) {
    return st.bind(index, std::span<const std::uint8_t>(value));
  } else {
    return st.bind(index, std::string_view(value));
  }
}
}  // namespace detail

// Binds the values to ?1, ?2, ... in order: integers, flags (0 or 1), doubles, typed ids,
// texts, bytes, optionals (NULL when empty) and std::nullopt.
template <class... Args>
Result<void> bind_all(store::Statement& st, const Args&... args) {
  int index = 0;
  std::expected<void, store::StoreError> r;
  ((r = r ? detail::bind_one(st, ++index, args) : r), ...);
  if (!r) return std::unexpected(sql_error(r.error()));
  return {};
}

inline Result<bool> step(store::Statement& st) {
  auto r = st.step();
  if (!r) return std::unexpected(sql_error(r.error()));
  return *r;
}

inline Result<void> run(store::Statement& st) {
  auto r = st.run();
  if (!r) return std::unexpected(sql_error(r.error()));
  return {};
}

// The answer of a store::mailbox write, its failure through sql_error.
template <class T>
Result<T> stored(std::expected<T, store::StoreError> r) {
  if (!r) return std::unexpected(sql_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// The id to give a new message, conversation or attachment row (inserted with an explicit
// id): never one that a row of an erased account held.
inline Result<std::int64_t> next_row_id(const store::Connection& conn,
                                        store::erase::IdTable table) {
  auto id = store::erase::next_row_id(conn, table);
  if (!id) return std::unexpected(sql_error(id.error()));
  return *id;
}

// Gives back one blob reference; any failure is Store "store error".
Result<void> release_blob(store::WriteTx& tx, std::int64_t blob);

// A blob's bytes; none when the blob is missing.
Result<std::optional<Bytes>> read_blob(const store::Connection& conn, std::int64_t blob);

// Inline-image claims as stored in message_body.image_blobs_json: text that is no such
// array reads as no claims; written compact with the keys token, mime, blob.
std::vector<ImageClaim> claims_from(std::string_view json);
std::string claims_json(const std::vector<ImageClaim>& claims);

// Whole message rows: "SELECT <the read list> FROM v_message WHERE <condition>" through the
// statement cache, and the decoding of one such row.
Result<store::Statement> prepare_messages(const store::Connection& conn,
                                          std::string_view condition);
MessageRow message_of(const store::Statement& st);
Result<std::vector<MessageRow>> message_rows(store::Statement& st);

// Every row of a statement, each decoded by `decode(statement)` into a T.
template <class T, class Decode>
Result<std::vector<T>> collect_rows(store::Statement& st, Decode decode) {
  std::vector<T> out;
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) return out;
    out.push_back(decode(st));
  }
}

// Every row of a statement whose first column is an integer id.
Result<std::vector<std::int64_t>> collect_ids(store::Statement& st);

inline std::optional<std::string> opt_text(const store::Statement& st, int column) {
  if (st.is_null(column)) return std::nullopt;
  return st.column_text(column);
}

inline std::optional<std::int64_t> opt_int(const store::Statement& st, int column) {
  if (st.is_null(column)) return std::nullopt;
  return st.column_int64(column);
}

}  // namespace orvel::sync
