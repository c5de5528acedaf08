// Who a restricted caller may learn about.
#include "orvel/people/visibility.h"

#include "orvel/base/expected.h"
#include "sqlx.h"

namespace orvel::people::gate {

// Asks one query of six EXISTS tests joined by OR, so a single trace of the participant in mail,
// archives or contact addresses is enough. Each test carries its own account clause; one left out
// would reveal people known only to other accounts. The single bound id serves every ?1.
Result<bool> visible(const store::Connection& conn, const store::AccountFilter& accounts,
                     std::int64_t participant) {
  // An unrestricted caller gets true without a query, even for an id that matches no participant.
  if (accounts.is_all()) return true;
  // Deleted messages count: the sender was known to these accounts.
  const std::string sql =
      "SELECT EXISTS(SELECT 1 FROM v_message WHERE from_participant=?1 AND " +
      accounts.clause("account_id") +
      ") OR EXISTS(SELECT 1 FROM v_sent_recipient WHERE participant_id=?1 AND " +
      accounts.clause("account_id") +
      ") OR EXISTS(SELECT 1 FROM received_archive WHERE participant_id=?1 AND " +
      accounts.clause("account_id") +
      ") OR EXISTS(SELECT 1 FROM sent_archive WHERE participant_id=?1 AND " +
      accounts.clause("account_id") +
      ") OR EXISTS(SELECT 1 FROM v_message_recipient mr JOIN v_message m ON m.id=mr.message_id "
      "WHERE mr.participant_id=?1 AND " +
      accounts.clause("m.account_id") +
      ") OR EXISTS(SELECT 1 FROM contact_address WHERE participant_id=?1 AND " +
      accounts.clause("source_account_id") + ")";
  // A failed query returns its error rather than false; a missing value counts as not visible.
  ORVEL_TRY(auto seen, sqlx::one_int(conn, sql, participant));
  return seen.value_or(0) != 0;
}

}  // namespace orvel::people::gate
