// Removing an account's action data inside the erase coordinator's transaction. Runs while
// the account's messages, conversations and outbox rows still exist: they name its keys.
#include "orvel/actions/hooks.h"
#include "orvel/store/blob.h"
#include "orvel/store/field_version.h"
#include "orvel/store/sql_value.h"
#include "stmt.h"

namespace orvel::actions::erase {
namespace {

// The field versions of the account's entities, by the rows their keys name.
struct FieldVersionStep {
  std::string_view entity;
  store::field_version::KeyForm form;
  std::string_view keys;  // the JSON array of the account's (?1) keys
};

constexpr std::string_view kMessageIds =
    "SELECT json_group_array(id) FROM v_message WHERE account_id=?1";
constexpr std::string_view kConversationIds =
    "SELECT json_group_array(id) FROM v_conversation WHERE account_id=?1";

constexpr FieldVersionStep kEraseSteps[] = {
    {"message_label", store::field_version::KeyForm::kIdBeforeColon, kMessageIds},
    {"conversation_state", store::field_version::KeyForm::kId, kConversationIds},
    {"otp_auto_archive", store::field_version::KeyForm::kId, kConversationIds},
    {"rsvp", store::field_version::KeyForm::kId, kMessageIds},
    {"outbox", store::field_version::KeyForm::kText,
     "SELECT json_group_array(id) FROM outbox WHERE account_id=?1"},
    {"remote_job", store::field_version::KeyForm::kId,
     "SELECT json_group_array(id) FROM remote_job WHERE account_id=?1"},
};

constexpr std::string_view kEffectSteps[] = {
    "DELETE FROM action_effect WHERE entity='message_label' AND CAST(substr(entity_key, 1, "
    "instr(entity_key, ':') - 1) AS INTEGER) IN (SELECT id FROM v_message WHERE account_id=?1)",
    "DELETE FROM action_effect WHERE entity IN ('conversation_state','otp_auto_archive') AND "
    "CAST(entity_key AS INTEGER) IN (SELECT id FROM v_conversation WHERE account_id=?1)",
    "DELETE FROM action_effect WHERE entity='rsvp' AND CAST(entity_key AS INTEGER) IN (SELECT id "
    "FROM v_message WHERE account_id=?1)",
};

}  // namespace

Result<void> erase_account(store::WriteTx& tx, std::int64_t account) {
  const auto& conn = tx.conn();
  for (const auto& step : kEraseSteps) {
    ORVEL_TRY(auto keys, sqlx::one_text(conn, step.keys, account));
    ORVEL_TRY_VOID_MAP(
        store::field_version::drop_keys(conn, step.entity, step.form, keys.value_or("[]")),
        db::sql);
  }
  ORVEL_TRY(auto blobs, sqlx::ints(conn,
                                   "SELECT mime_blob_id FROM outbox WHERE account_id=?1 AND "
                                   "mime_blob_id IS NOT NULL",
                                   account));
  ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM outbox WHERE account_id=?1", account));
  // A failed release ends the erase: reported as done, it would leave the account's outgoing
  // mail in a blob nobody names and nothing sweeps.
  for (auto blob : blobs) ORVEL_TRY_VOID_MAP(store::blob::release(tx, blob), db::sql);
  ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM remote_job WHERE account_id=?1", account));
  const std::string only_this = store::id_array(std::span(&account, 1));
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "DELETE FROM action_effect WHERE action_id IN (SELECT id FROM action "
                           "WHERE account_ids_json=?1)",
                           only_this));
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "UPDATE action SET undo_of=NULL WHERE undo_of IN (SELECT id FROM "
                           "action WHERE account_ids_json=?1)",
                           only_this));
  ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM action WHERE account_ids_json=?1", only_this));
  for (auto step : kEffectSteps) ORVEL_TRY_VOID(sqlx::run(conn, step, account));
  return {};
}

}  // namespace orvel::actions::erase
