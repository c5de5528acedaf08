/*
 * Reads and raises the version number kept for one field of one entity. Neither function opens a
 * transaction, so a bump commits or rolls back with whatever transaction the connection has open.
 */
#include "orvel/store/field_version.h"

#include "orvel/base/expected.h"

#include "orvel/store/connection.h"
#include "owner_statements.h"

namespace orvel::store::field_version {

namespace {

// Parameters 1 to 3 are the key in both statements; bump adds its action id as 4.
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
  // No row is a normal answer, distinct from a row whose last_action_id is NULL.
  if (!row) return std::optional<FieldVersion>{};
  FieldVersion out;
  if (!st.is_null(0)) out.last_action_id = st.column_text(0);
  out.version = st.column_int64(1);
  return std::optional<FieldVersion>(std::move(out));
}

std::expected<std::int64_t, StoreError> bump(const Connection& conn, const FieldKey& key,
                                             std::optional<std::string_view> last_action_id) {
  // The rows are the journal's (actions); the bump is the statement it registers.
  ORVEL_TRY(auto sql, owner_statement("field_version", "bump"));
  auto st = conn.prepare_cached(sql);
  ORVEL_TRY_VOID(st);
  ORVEL_TRY_VOID(bind_key(*st, key));
  ORVEL_TRY_VOID(last_action_id ? st->bind(4, *last_action_id) : st->bind_null(4));
  ORVEL_TRY(auto row, st->step());
  // Unlike in get, a missing row is an error here, as there would be no version to return.
  if (!row) return std::unexpected(StoreError::query("bump returned no row"));
  // Read before the statement moves on, because column values belong to the current row only.
  std::int64_t version = st->column_int64(0);
  ORVEL_TRY_VOID(st->run());
  return version;
}

}  // namespace orvel::store::field_version
