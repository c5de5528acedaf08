// Settings reads, the one reader of the `setting` table: an account's own value, else the
// global value, else the catalogue default. `value` takes an account row for any key;
// `resolve` and the AI gate take it only for keys the catalogue lets an account override
// (AccountRows). `read` and `resolve` report store errors; `stored` and `value` never fail:
// a missing, unreadable or unparsable stored value counts as absent, so a damaged row falls
// back to the next source. The row writes below are the table's only writes: the runtime's
// checked, journaled patch path ends in them, and so do the bookkeeping rows (keys outside
// the catalogue) that other areas keep in their own transactions.
//
//   nlohmann::json v = settings::value(conn, "compose.undoSendSeconds", account_id);
//   auto in_force = settings::resolve(conn, "ai.enabled", account_id);  // or StoreError
//   settings::put(tx.conn(), "global", "people.dedupVersion", "3", tx.now());
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/types/settings_values.h"
#include "orvel/store/error.h"

namespace orvel::store {

class Connection;

namespace settings {

// Which keys an account's own row may answer for.
enum class AccountRows : std::uint8_t {
  kAnyKey,          // every key, per-account in the catalogue or not
  kPerAccountKeys,  // only the keys the catalogue marks as per-account
};

// "account:<id>".
std::string account_scope(std::int64_t account_id);

// The stored JSON text of (scope, key), unparsed; none when there is no row.
std::expected<std::optional<std::string>, StoreError> stored_text(const Connection& conn,
                                                                  std::string_view scope,
                                                                  std::string_view key);

// The stored JSON value of (scope, key); none when there is no row or its text does not
// read as JSON.
std::expected<std::optional<nlohmann::json>, StoreError> read(const Connection& conn,
                                                              std::string_view scope,
                                                              std::string_view key);

// The value in force. An account row counts only for a key the catalogue marks as
// per-account; a key outside the catalogue gives its stored global value, else JSON null.
std::expected<nlohmann::json, StoreError> resolve(const Connection& conn, std::string_view key,
                                                  std::optional<std::int64_t> account_id);

// `read`, with a store error counted as absent.
std::optional<nlohmann::json> stored(const Connection& conn, std::string_view scope,
                                     std::string_view key);

// The value in force, with a store error counted as nothing stored. By default an account
// row answers for any key.
nlohmann::json value(const Connection& conn, std::string_view key,
                     std::optional<std::int64_t> account_id,
                     AccountRows rows = AccountRows::kAnyKey);

// The snooze presets in force ("snooze.presets"), else the built-in ones: for a value that
// does not read as a list of presets, and for an empty list unless `keep_empty`.
std::vector<contract::settings::SnoozePreset> snooze_presets(const Connection& conn,
                                                             bool keep_empty = false);

// Which rows `each_stored` walks.
enum class StoredRows : std::uint8_t {
  kAll,        // every scope, in no particular order
  kOverrides,  // every scope but "global", ascending by scope, then key
};

// Calls `visit` with (scope, key, value) for each stored row whose text reads as JSON, keys
// outside the catalogue included; rows that do not read are skipped.
std::expected<void, StoreError> each_stored(
    const Connection& conn, StoredRows rows,
    const std::function<void(std::string_view, std::string_view, const nlohmann::json&)>& visit);

// What `put` does to a row already stored under (scope, key).
enum class Existing : std::uint8_t {
  kReplace,  // its text and time become the new ones
  kKeep,     // it stays as it is
};

// Stores `value_json` under (scope, key) at `updated_at`, in the caller's transaction;
// answers whether a row was written. Change notices are the caller's.
std::expected<bool, StoreError> put(const Connection& conn, std::string_view scope,
                                    std::string_view key, std::string_view value_json,
                                    std::int64_t updated_at,
                                    Existing existing = Existing::kReplace);

// Stores `value_json` only when it differs from the stored text, or from `fallback` when
// nothing is stored, stamped with the database clock: one statement compares and writes.
std::expected<void, StoreError> put_changed(const Connection& conn, std::string_view scope,
                                            std::string_view key, std::string_view value_json,
                                            std::string_view fallback);

// Deletes the row of (scope, key), or every row of `scope` when no key is given.
std::expected<void, StoreError> erase(const Connection& conn, std::string_view scope,
                                      std::optional<std::string_view> key);

}  // namespace settings

}  // namespace orvel::store
