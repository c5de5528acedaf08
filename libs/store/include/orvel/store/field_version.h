// Field versions: a counter per (entity, key, field) and the journaled action that wrote
// the field last, so that an undo restores a field only while its action is still the
// last writer. Writers that are not journaled actions bump with no action id.
//
//   auto v = field_version::bump(tx.conn(), {"conversation_state", "42", "snoozed_until"},
//   std::nullopt);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/store/error.h"

namespace orvel::store {

class Connection;

struct FieldKey {
  std::string entity;
  std::string entity_key;
  std::string field;
};

struct FieldVersion {
  std::optional<std::string> last_action_id;
  std::int64_t version = 0;
  friend bool operator==(const FieldVersion&, const FieldVersion&) = default;
};

namespace field_version {

// None when the field has no row yet.
[[nodiscard]] std::expected<std::optional<FieldVersion>, StoreError> get(const Connection& conn,
                                                                         const FieldKey& key);
// Creates the row at 1 or adds one, replacing the last action id (also by none).
[[nodiscard]] std::expected<std::int64_t, StoreError> bump(
    const Connection& conn, const FieldKey& key, std::optional<std::string_view> last_action_id);
// A write outside the journal took the field over: one more version and no last action, when
// an action was the last writer.
[[nodiscard]] std::expected<void, StoreError> release(const Connection& conn, const FieldKey& key);
// As release, for every field of the entity's key.
[[nodiscard]] std::expected<void, StoreError> release_all(const Connection& conn,
                                                          std::string_view entity,
                                                          std::string_view entity_key);
// Removes every field of `entity` whose key begins with `prefix`.
[[nodiscard]] std::expected<void, StoreError> forget_prefix(const Connection& conn,
                                                            std::string_view entity,
                                                            std::string_view prefix);

// How the keys of an entity name their rows.
enum class KeyForm : std::uint8_t {
  kId,             // a row id ("42")
  kText,           // a text id
  kIdBeforeColon,  // a row id and a second part ("42:7")
};
// Removes every field of `entity` whose key names one of `keys_json` (a JSON array of ids
// or texts, as `form` says).
[[nodiscard]] std::expected<void, StoreError> drop_keys(const Connection& conn,
                                                        std::string_view entity, KeyForm form,
                                                        std::string_view keys_json);

}  // namespace field_version

}  // namespace orvel::store
