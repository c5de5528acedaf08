/*
 * Erases the assist data held for one account, inside the caller's write transaction. One fixed
 * list of DELETE statements runs in order, each bound to the same account id, and the first
 * failure ends the run and is returned to the caller.
 */
#include "orvel/assist/erase.h"

#include <string_view>

#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::assist {

std::expected<void, ApiError> AssistErase::erase_account(store::WriteTx& tx,
                                                         contract::ids::AccountId account) {
  // Translations are matched through v_message, so this must run while that view still lists the
  // account's messages.
  static constexpr std::string_view kStatements[] = {
      "DELETE FROM translation WHERE message_id IN (SELECT id FROM v_message WHERE account_id = "
      "?1)",
      "DELETE FROM style_profile WHERE account_id = ?1",
      "DELETE FROM research_note WHERE account_id = ?1",
      "DELETE FROM assist_draft WHERE account_id = ?1",
      "DELETE FROM assist_draft_attempt WHERE account_id = ?1",
      "DELETE FROM assist_auto_draft WHERE account_id = ?1",
      "DELETE FROM language_feedback WHERE account_id = ?1",
  };
  for (auto statement : kStatements) {
    ORVEL_TRY_VOID(sqlx::run(tx.conn(), statement, account.value()));
  }
  return {};
}

}  // namespace orvel::assist
