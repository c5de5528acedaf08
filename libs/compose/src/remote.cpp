/*
 * Decides whether a local draft may be pushed to the provider, and finds the provider thread it
 * belongs to. The push decision goes from cheap to costly: state, inflight flag and mirror state
 * from the row, then recipient addresses, then settings, and last the account's write permission.
 * Nothing here changes the row or the store.
 */
#include "orvel/compose/remote.h"

#include "orvel/base/expected.h"
#include "orvel/base/unicode_space.h"
#include "orvel/mail/build.h"
#include "orvel/store/connection.h"
#include "sqlx.h"

namespace orvel::compose::remote {

bool may_sync(const store::Connection& conn, const DraftRow& row) {
  // An AI draft the user has not touched follows its own setting, even when it is already mapped
  // to a provider draft; this test must therefore come before the mapping test.
  if (row.origin != Origin::kUser && row.untouched_by_user) {
    return db::setting_bool(conn, "ai.syncAiDrafts", row.account_id, false);
  }
  // Once mapped, a draft keeps syncing even if compose.syncDrafts is off.
  if (row.remote_draft_id) return true;
  return db::setting_bool(conn, "compose.syncDrafts", row.account_id, false);
}

bool recipients_valid(const DraftRow& row) {
  for (const auto* list : {&row.to, &row.cc, &row.bcc}) {
    for (const auto& recipient : *list) {
      if (!mail::build::validate_address(base::trim_unicode_space(recipient.address))) return false;
    }
  }
  return true;
}

ApiResult<bool> pushable(const store::Connection& conn, const DraftRow& row) {
  if (row.state != DraftState::kEditing && row.state != DraftState::kAiProposed) return false;
  if (row.push_inflight) return false;
  if (row.remote_state != RemoteState::kDirty && row.remote_state != RemoteState::kPushing) {
    return false;
  }
  if (!recipients_valid(row) || !may_sync(conn, row)) return false;
  ORVEL_TRY(auto can_write,
            sqlx::one_int(conn, "SELECT can_write FROM v_account WHERE id=?1", row.account_id));
  return can_write.has_value() && *can_write != 0;
}

ApiResult<std::optional<std::string>> gmail_thread(const store::Connection& conn,
                                                   const DraftRow& row) {
  // Replies and forwards alone carry a thread; a new message gets none even if a conversation is
  // set.
  if (!row.conversation_id || row.kind == ReplyMode::kNew) return std::optional<std::string>{};
  ORVEL_TRY_MAP(auto st,
                conn.prepare_cached("SELECT remote_id FROM v_conversation WHERE id=?1 AND "
                                    "account_id=?2"),
                db::sql);
  ORVEL_TRY_VOID_MAP(sqlx::bind_all(st, *row.conversation_id, row.account_id), db::sql);
  ORVEL_TRY_MAP(bool found, st.step(), db::sql);
  if (!found || st.is_null(0)) return std::optional<std::string>{};
  return std::optional<std::string>(st.column_text(0));
}

}  // namespace orvel::compose::remote
