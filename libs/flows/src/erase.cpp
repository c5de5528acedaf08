#include "orvel/flows/erase.h"

#include <algorithm>

#include "orvel/base/expected.h"
#include "orvel/flows/knowledge.h"
#include "orvel/store/connection.h"
#include "orvel/store/sql_value.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::flows {
namespace {

Result<void> shrink_scopes(const ::orvel::store::Connection& conn, AccountId account) {
  ORVEL_TRY(auto rows, store::flows(conn));
  for (auto& row : rows) {
    if (std::ranges::find(row.account_ids, account) == row.account_ids.end()) continue;
    std::erase(row.account_ids, account);
    if (row.account_ids.empty()) {
      ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM flow WHERE id = ?1", row.id.value()));
    } else {
      // The scope alone: the row was read tolerantly, so writing it whole would put "{}" over
      // stored parameters that did not read.
      ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE flow SET scope_json = ?2 WHERE id = ?1",
                               row.id.value(), ::orvel::store::id_array(row.account_ids)));
    }
  }
  return {};
}

// Runs of the account's messages, and runs whose scope was the account alone. The erase runs
// before the account's messages are deleted, so its runs are still found by their message; a
// run whose message is already gone is not known to be the account's and stays.
Result<void> drop_runs(const ::orvel::store::Connection& conn, AccountId account) {
  return sqlx::run(conn,
                   "DELETE FROM flow_run WHERE message_id IN (SELECT id FROM v_message WHERE "
                   "account_id = ?1) OR account_ids_json = ?2",
                   account.value(), ::orvel::store::id_array(std::span(&account, 1)));
}

}  // namespace

Result<void> erase_store(::orvel::store::WriteTx& tx, AccountId account) {
  const auto& conn = tx.conn();
  ORVEL_TRY_VOID(shrink_scopes(conn, account));
  ORVEL_TRY_VOID(drop_runs(conn, account));
  ORVEL_TRY_VOID(knowledge::erase_account(tx, account.value()));
  tx.changed(contract::enums::Topic::kFlow);
  return {};
}

}  // namespace orvel::flows
