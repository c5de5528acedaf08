/*
 * Keeps a version counter for a field of an entity, along with the id of the action that last set
 * it, if one is known. Writers advance the counter in SQL, clearing an action id counts as a
 * change too, and whole groups of rows can be deleted by key. Nothing here opens a transaction, so
 * the read and the write inside bump form one unit only if the caller holds one. Errors go
 * straight up to the caller.
 */
#include "orvel/store/field_version.h"

#include "orvel/base/expected.h"

#include "engine/statement_cache.h"
#include "orvel/store/connection.h"

namespace orvel::store::field_version {

namespace {

// Takes ?1 to ?3, so each statement bound through it must number entity, entity_key and field this
// way; bump puts its own value at ?4.
std::expected<void, StoreError> bind_key(Statement& st, const FieldKey& key) {
  if (auto r = st.bind(1, std::string_view(key.entity)); !r) return r;
  if (auto r = st.bind(2, std::string_view(key.entity_key)); !r) return r;
  return st.bind(3, std::string_view(key.field));
}

}  // namespace

std::expected<std::optional<FieldVersion>, StoreError> get(const Connection& conn,
                                                           const FieldKey& key) {
  ORVEL_TRY(auto st,
            conn.prepare_cached("SELECT last_action_id, version FROM field_version WHERE entity "
                                "= ?1 AND entity_key = ?2 AND "
                                "field = ?3"));
  ORVEL_TRY_VOID(bind_key(st, key));
  ORVEL_TRY(auto row, st.step());
  // A missing row is a normal answer, not an error: bump takes the empty optional as its cue to
  // insert at version 1.
  if (!row) return std::optional<FieldVersion>{};
  FieldVersion out;
  if (!st.is_null(0)) out.last_action_id = st.column_text(0);
  out.version = st.column_int64(1);
  return std::optional<FieldVersion>(std::move(out));
}

// Read, then one plain write: an upsert with RETURNING runs as a statement journal, and
// opening one makes the full-text index flush what the transaction has written to it so
// far, a segment of its own for every bump amid a slice's messages.
std::expected<std::int64_t, StoreError> bump(const Connection& conn, const FieldKey& key,
                                             std::optional<std::string_view> last_action_id) {
  ORVEL_TRY(auto current, get(conn, key));
  // The engine adds the one: past the largest version its sum is no integer and the write
  // fails, where adding here would wrap the version round to the most negative one.
  ORVEL_TRY(auto st,
            conn.prepare_cached(
                current ? "UPDATE field_version SET last_action_id = ?4, version = version + 1 "
                          "WHERE entity = ?1 AND entity_key = ?2 AND field = ?3"
                        : "INSERT INTO field_version(entity, entity_key, field, last_action_id, "
                          "version) VALUES(?1, ?2, ?3, ?4, 1)"));
  ORVEL_TRY_VOID(bind_key(st, key));
  // A missing action id is written as NULL over any earlier one, and release then finds nothing to
  // clear.
  ORVEL_TRY_VOID(last_action_id ? st.bind(4, *last_action_id) : st.bind_null(4));
  ORVEL_TRY_VOID(st.run());
  // Worked out from the earlier read, not read back: a stored 4 gives 5, no row gives 1.
  return current ? current->version + 1 : 1;
}

// Only a row that still names an action changes, so repeating the call does nothing: an id at
// version 4 becomes NULL at 5 and stays at 5. A missing row is no error.
std::expected<void, StoreError> release(const Connection& conn, const FieldKey& key) {
  ORVEL_TRY(auto st, conn.prepare_cached(
                         "UPDATE field_version SET last_action_id = NULL, version = version + 1 "
                         "WHERE entity = ?1 AND entity_key = ?2 AND field = ?3 AND "
                         "last_action_id IS NOT NULL"));
  ORVEL_TRY_VOID(bind_key(st, key));
  return st.run();
}

// Applies the rule of release to each field of one key; fields already without an action keep
// their version.
std::expected<void, StoreError> release_all(const Connection& conn, std::string_view entity,
                                            std::string_view entity_key) {
  ORVEL_TRY(auto st, detail::bound(conn,
                                   "UPDATE field_version SET last_action_id = NULL, version = "
                                   "version + 1 WHERE entity = ?1 AND entity_key = ?2 AND "
                                   "last_action_id IS NOT NULL",
                                   {entity, entity_key}));
  return st.run();
}

std::expected<void, StoreError> forget_prefix(const Connection& conn, std::string_view entity,
                                              std::string_view prefix) {
  // Comparing with substr instead of LIKE keeps % and _ in the prefix as plain characters: "12:"
  // takes "12:a" but not "112:a".
  ORVEL_TRY(auto st, detail::bound(conn,
                                   "DELETE FROM field_version WHERE entity = ?1 AND "
                                   "substr(entity_key, 1, ?3) = ?2",
                                   {entity, prefix, static_cast<std::int64_t>(prefix.size())}));
  return st.run();
}

std::expected<void, StoreError> drop_keys(const Connection& conn, std::string_view entity,
                                          KeyForm form, std::string_view keys_json) {
  std::string_view sql;
  switch (form) {
    case KeyForm::kId:
      sql =
          "DELETE FROM field_version WHERE entity = ?1 AND CAST(entity_key AS INTEGER) IN "
          "(SELECT value FROM json_each(?2))";
      break;
    case KeyForm::kText:
      sql =
          "DELETE FROM field_version WHERE entity = ?1 AND entity_key IN (SELECT value FROM "
          "json_each(?2))";
      break;
    case KeyForm::kIdBeforeColon:
      // For "42:7" instr gives 3, so substr takes two characters and the cast yields 42. Without a
      // colon the length is -1, the cut is empty and casts to 0.
      sql =
          "DELETE FROM field_version WHERE entity = ?1 AND CAST(substr(entity_key, 1, "
          "instr(entity_key, ':') - 1) AS INTEGER) IN (SELECT value FROM json_each(?2))";
      break;
  }
  ORVEL_TRY(auto st, detail::bound(conn, sql, {entity, keys_json}));
  return st.run();
}

}  // namespace orvel::store::field_version
