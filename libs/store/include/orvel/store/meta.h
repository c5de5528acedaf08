// The meta table's rows: small values and one-time marks that every area keeps under its own
// keys. Each function runs on the connection it is given, so a write stays inside the
// caller's transaction.
//
//   ORVEL_TRY(bool done, store::meta::has(tx.conn(), "people.sender_names_repaired"));
//   if (!done) { repair(tx); ORVEL_TRY_VOID(store::meta::mark(tx.conn(), key)); }
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/store/error.h"
#include "orvel/store/sql_value.h"

namespace orvel::store {

class Connection;

namespace meta {

// The value under `key`; none without a row.
[[nodiscard]] std::expected<std::optional<std::string>, StoreError> get(const Connection& conn,
                                                                        std::string_view key);
// Whether `key` has a row, whatever its value.
[[nodiscard]] std::expected<bool, StoreError> has(const Connection& conn, std::string_view key);
// Sets `key` to `value`, replacing what was there.
[[nodiscard]] std::expected<void, StoreError> put(const Connection& conn, std::string_view key,
                                                  std::string_view value);
// A one-time mark: `key` with the value "1".
[[nodiscard]] std::expected<void, StoreError> mark(const Connection& conn, std::string_view key);
// A high-water mark: `key` keeps the larger of its integer value and `value`.
[[nodiscard]] std::expected<void, StoreError> raise(const Connection& conn, std::string_view key,
                                                    std::int64_t value);
// Removes `key`; answers the rows removed (0 or 1).
[[nodiscard]] std::expected<std::int64_t, StoreError> erase(const Connection& conn,
                                                            std::string_view key);
// Removes every key that starts with `prefix`, taken literally (no wildcards, case kept);
// answers the rows removed.
[[nodiscard]] std::expected<std::int64_t, StoreError> erase_prefix(const Connection& conn,
                                                                   std::string_view prefix);
// Removes the keys that `keys` (a SELECT of one text column, its one parameter ?1 bound to
// `bound`) gives; answers the rows removed.
[[nodiscard]] std::expected<std::int64_t, StoreError> erase_selected(const Connection& conn,
                                                                     std::string_view keys,
                                                                     const SqlValue& bound);
// Sets every (key, value) row that `rows` (a SELECT of two columns, its one parameter ?1
// bound to `bound`) gives, replacing what was there; answers the rows written.
[[nodiscard]] std::expected<std::int64_t, StoreError> put_selected(const Connection& conn,
                                                                   std::string_view rows,
                                                                   const SqlValue& bound);

}  // namespace meta
}  // namespace orvel::store
