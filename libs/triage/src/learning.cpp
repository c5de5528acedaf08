/*
 * Erasing an account deletes the learning runs of every context group that no other account
 * belongs to; runs without a group stay.
 */
#include "orvel/triage/learning.h"

#include "stmt.h"

namespace orvel::triage::learning {

Result<void> erase_account(const store::Connection& conn, std::int64_t account) {
  // A single NULL in the subquery would make NOT IN match no row, so accounts without a group are
  // filtered out there.
  return sqlx::run(conn,
                   "DELETE FROM learning_run WHERE context_group_id IS NOT NULL AND "
                   "context_group_id NOT IN (SELECT context_group_id FROM account WHERE id <> ?1 "
                   "AND context_group_id IS NOT NULL)",
                   account);
}

}  // namespace orvel::triage::learning
