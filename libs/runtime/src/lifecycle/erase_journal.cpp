/*
 * Keeps the progress of account erases in the erase_job table, so that unfinished ones can be
 * listed later. Starting a job marks the account as removing and inserts a row at the first step,
 * both in the caller's write transaction; later calls change the step or delete the row. Lookups
 * turn rows back into JobRow values through one shared converter, which relies on both SELECTs
 * naming their columns in the same order. Steps are stored as text, and a single table translates
 * them in both directions.
 */
#include "orvel/runtime/erase_journal.h"

#include <array>

#include "orvel/base/expected.h"
#include "orvel/store/connection.h"
#include "orvel/store/mailbox.h"
#include "orvel/store/write_tx.h"

namespace orvel::runtime::erase {

using store::Connection;
using store::Statement;
using store::StoreError;
using store::Topic;
using store::WriteTx;

namespace {

// The position of each text is the numeric value of its Step, so the order here must match the
// enum. The texts are also what rows hold, so changing one makes rows already written with it
// unreadable.
constexpr std::array<std::string_view, 5> kStepTexts = {"stopping", "rows_deleted",
                                                        "secrets_deleted", "files_deleted", "done"};

// Columns id, account_id, address, step, inventory_json; none for an unknown step.
std::optional<JobRow> job_from(const Statement& st) {
  auto step = parse_step(st.column_text(3));
  if (!step) return std::nullopt;
  return JobRow{.id = st.column_int64(0),
                .account_id = st.column_int64(1),
                .address = st.column_text(2),
                .step = *step,
                .inventory_json = st.column_text(4)};
}

std::expected<void, StoreError> run_with(const Connection& conn, const char* sql, std::int64_t a) {
  ORVEL_TRY(auto st, conn.prepare(sql));
  ORVEL_TRY_VOID(st.bind(1, a));
  return st.run();
}

}  // namespace

// The index is not range-checked: a Step value above 4 would read past the table.
std::string_view step_text(Step step) { return kStepTexts[static_cast<std::size_t>(step)]; }

std::optional<Step> parse_step(std::string_view text) {
  for (std::size_t i = 0; i < kStepTexts.size(); ++i)
    if (kStepTexts[i] == text) return static_cast<Step>(i);
  return std::nullopt;
}

std::expected<std::optional<JobRow>, StoreError> job_for(const Connection& conn,
                                                         std::int64_t account_id) {
  ORVEL_TRY(auto st, conn.prepare("SELECT id, account_id, address, step, inventory_json FROM "
                                  "erase_job WHERE account_id = ?1 ORDER BY id DESC LIMIT 1"));
  ORVEL_TRY_VOID(st.bind(1, account_id));
  ORVEL_TRY(auto row, st.step());
  // An empty result means either that the account has no job or that the newest job's step text is
  // unknown.
  if (!row) return std::nullopt;
  return job_from(st);
}

std::expected<std::optional<JobRow>, StoreError> start_job(WriteTx& tx, std::int64_t account_id,
                                                           std::string_view inventory_json) {
  const Connection& conn = tx.conn();
  ORVEL_TRY(auto address_st, conn.prepare("SELECT address FROM v_account WHERE id = ?1"));
  ORVEL_TRY_VOID(address_st.bind(1, account_id));
  ORVEL_TRY(auto has_account, address_st.step());
  if (!has_account) return std::nullopt;
  std::string address = address_st.column_text(0);
  // A second start of the same erase gets the first one back unchanged.
  ORVEL_TRY(auto existing, job_for(conn, account_id));
  // Returning before any write keeps the recorded step and inventory; the inventory passed to this
  // call is then ignored.
  if (existing) return existing;
  // The status mark and the job row belong in one transaction: pending_jobs reports an account
  // marked as removing without a job separately.
  ORVEL_TRY_VOID(store::mailbox::mark_account_removing(conn, account_id));
  ORVEL_TRY(auto insert, conn.prepare("INSERT INTO erase_job(account_id, address, token_ref, "
                                      "inventory_json, step, created_at, updated_at)\n"
                                      "                     VALUES(?1, ?2, ?3, ?4, 'stopping', "
                                      "?5, ?5)"));
  ORVEL_TRY_VOID(insert.bind(1, account_id));
  ORVEL_TRY_VOID(insert.bind(2, address));
  ORVEL_TRY_VOID(insert.bind(3, "account:" + std::to_string(account_id)));
  ORVEL_TRY_VOID(insert.bind(4, inventory_json));
  ORVEL_TRY_VOID(insert.bind(5, tx.now()));
  ORVEL_TRY_VOID(insert.run());
  tx.changed_id(Topic::kAccount, std::to_string(account_id));
  tx.changed_account(account_id);
  // The id is the one of the INSERT above only while no other insert runs on this connection in
  // between.
  return JobRow{.id = conn.last_insert_rowid(),
                .account_id = account_id,
                .address = std::move(address),
                .step = Step::kStopping,
                .inventory_json = std::string(inventory_json)};
}

// An id that matches no row updates nothing and still counts as success.
std::expected<void, StoreError> set_step(WriteTx& tx, std::int64_t job_id, Step step) {
  ORVEL_TRY(auto st,
            tx.conn().prepare("UPDATE erase_job SET step = ?2, updated_at = ?3 WHERE id = ?1"));
  ORVEL_TRY_VOID(st.bind(1, job_id));
  ORVEL_TRY_VOID(st.bind(2, step_text(step)));
  ORVEL_TRY_VOID(st.bind(3, tx.now()));
  return st.run();
}

std::expected<void, StoreError> delete_job(WriteTx& tx, std::int64_t job_id) {
  return run_with(tx.conn(), "DELETE FROM erase_job WHERE id = ?1", job_id);
}

std::expected<PendingErasures, StoreError> pending_jobs(const Connection& conn) {
  PendingErasures out;
  ORVEL_TRY(auto jobs, conn.prepare("SELECT id, account_id, address, step, inventory_json FROM "
                                    "erase_job ORDER BY id"));
  for (;;) {
    ORVEL_TRY(auto row, jobs.step());
    if (!row) break;
    // A row with an unknown step is left out here, and since the row exists, the query below does
    // not list its account either.
    if (auto job = job_from(jobs)) out.jobs.push_back(std::move(*job));
  }
  ORVEL_TRY(auto accounts,
            conn.prepare("SELECT id FROM v_account AS account WHERE status = 'removing'\n"
                         "                     AND NOT EXISTS (SELECT 1 FROM erase_job j WHERE "
                         "j.account_id = account.id)"));
  for (;;) {
    ORVEL_TRY(auto row, accounts.step());
    if (!row) break;
    out.accounts_without_job.push_back(accounts.column_int64(0));
  }
  return out;
}

}  // namespace orvel::runtime::erase
