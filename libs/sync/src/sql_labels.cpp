// Labels and the label sets of messages.
#include <algorithm>
#include <limits>

#include "orvel/base/expected.h"
#include "orvel/sync/sql_tx.h"
#include "sql_common.h"

namespace orvel::sync {

namespace {

constexpr int kSqliteConstraint = 19;  // SQLITE_CONSTRAINT, the primary result code

// A foreign-key (or other constraint) refusal, told apart from real failures.
bool is_constraint(const store::StoreError& error) {
  // The kind is tested first, as the SQLite code is consulted just for errors of that kind.
  // Comparing the primary code catches every sort of constraint, not foreign keys alone.
  return error.kind() == store::StoreErrorKind::kSqlite &&
         error.sqlite_error().primary == kSqliteConstraint;
}

}  // namespace

// Keeps the rows of the last account asked for in labels_seen_ and answers a repeated call from
// there. Asking for another account replaces them, so switching between two accounts reads the
// table each time. Any new code that writes to the label table must reset labels_seen_, as
// put_label and delete_label do.
Result<std::vector<LabelRow>> SqlTx::labels(AccountId account) {
  if (labels_seen_ && labels_seen_->first == account) return labels_seen_->second;
  ORVEL_TRY(auto st, prepare_cached(conn(),
                                    "SELECT id, account_id, remote_id, name, role, color, hidden "
                                    "FROM label WHERE account_id = ?1 ORDER BY id"));
  ORVEL_TRY_VOID(bind_all(st, account));
  ORVEL_TRY(auto rows, collect_rows<LabelRow>(st, [](const store::Statement& row) -> LabelRow {
              // The column numbers follow the SELECT list above, so both must change together.
              // Color is the one column read as nullable.
              return {LabelId(row.column_int64(0)), AccountId(row.column_int64(1)),
                      row.column_text(2),           row.column_text(3),
                      row.column_text(4),           opt_text(row, 5),
                      row.column_int64(6) != 0};
            }));
  labels_seen_.emplace(account, rows);
  return rows;
}

// An id of 0 means the caller knows no local id, and the row is matched by account and remote id.
// Any other id updates that row directly, which is the way to change a remote_id; account_id is
// not written then.
Result<LabelId> SqlTx::put_label(const LabelRow& row) {
  ORVEL_TRY_VOID(require_write());
  // Dropped before the write, so a statement that fails later cannot leave old rows in the cache.
  labels_seen_.reset();
  if (row.id.value() != 0) {
    ORVEL_TRY(auto st, prepare(conn(),
                               "UPDATE label SET remote_id = ?2, name = ?3, role = ?4, color = ?5, "
                               "hidden = ?6 WHERE id = ?1"));
    ORVEL_TRY_VOID(bind_all(st, row.id, row.remote_id, row.name, row.role, row.color, row.hidden));
    ORVEL_TRY_VOID(run(st));
    return row.id;
  }
  // If the account already has this remote_id as label 4, the conflict branch updates label 4 and
  // RETURNING gives 4, so a repeated put keeps the local id that message_label rows refer to.
  ORVEL_TRY(auto st,
            prepare(conn(),
                    "INSERT INTO label(account_id, remote_id, name, role, color, hidden) "
                    "VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(account_id, remote_id) DO UPDATE "
                    "SET name = excluded.name, role = excluded.role, color = excluded.color, "
                    "hidden = excluded.hidden RETURNING id"));
  ORVEL_TRY_VOID(
      bind_all(st, row.account_id, row.remote_id, row.name, row.role, row.color, row.hidden));
  // SQLite makes all changes of a RETURNING statement in its first step, so a single step both
  // writes the row and yields the id.
  ORVEL_TRY(bool returned, step(st));
  if (!returned) return std::unexpected(sql_error(store::StoreError::query("no label id")));
  return LabelId(st.column_int64(0));
}

Result<void> SqlTx::delete_label(LabelId id) {
  ORVEL_TRY_VOID(require_write());
  labels_seen_.reset();
  ORVEL_TRY(auto st, prepare(conn(), "DELETE FROM label WHERE id = ?1"));
  ORVEL_TRY_VOID(bind_all(st, id));
  // Called on the statement itself to keep the StoreError that is_constraint needs. A constraint
  // refusal undoes this one statement and leaves the transaction open, so the UPDATE below can
  // still run.
  auto deleted = st.run();
  if (deleted) return {};
  // A label intent still names the label: hide it instead; that refusal is no failure.
  if (!is_constraint(deleted.error())) return std::unexpected(sql_error(deleted.error()));
  ORVEL_TRY(auto hide, prepare(conn(), "UPDATE label SET hidden = 1 WHERE id = ?1"));
  ORVEL_TRY_VOID(bind_all(hide, id));
  return run(hide);
}

// Counts the live messages with `label`: first those that also carry `second`, then all of them.
// With `label` on messages 1, 2 and 3, `second` on 2 and 3, and 3 deleted, the answer is {1, 2}.
// SUM over no rows is NULL, which COALESCE turns into 0.
Result<LabelCounts> SqlTx::label_counts(LabelId label, LabelId second) {
  ORVEL_TRY(auto st,
            prepare(conn(),
                    "SELECT COALESCE(SUM(EXISTS(SELECT 1 FROM message_label u WHERE u.message_id "
                    "= ml.message_id AND u.label_id = ?2)), 0), COUNT(*) FROM message_label ml "
                    "JOIN message m ON m.id = ml.message_id WHERE ml.label_id = ?1 "
                    "AND m.deleted_at IS NULL"));
  ORVEL_TRY_VOID(bind_all(st, label, second));
  ORVEL_TRY(bool row, step(st));
  if (!row) return LabelCounts{};
  // Holds a count at the ends of the 32-bit range instead of wrapping: 4294967296 becomes
  // 4294967295, not 0.
  auto u32 = [](std::int64_t n) {
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::uint32_t>::max()));
  };
  return LabelCounts{u32(st.column_int64(0)), u32(st.column_int64(1))};
}

// There is no position to continue from: a repeated call returns the same lowest ids until their
// labels_stale is cleared or they are deleted.
Result<std::vector<MessageRow>> SqlTx::stale_label_messages(AccountId account,
                                                            std::uint64_t limit) {
  // "+?2": with a bare bound LIMIT the engine compiles the statement again at every bind.
  ORVEL_TRY(auto st, prepare_messages(conn(),
                                      "account_id = ?1 AND labels_stale = 1 AND deleted_at IS "
                                      "NULL ORDER BY id LIMIT +?2"));
  // SQLite takes a negative LIMIT as no limit. Capping before the cast keeps a huge unsigned limit
  // positive; the largest one would otherwise turn into -1.
  auto bounded = static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
  ORVEL_TRY_VOID(bind_all(st, account, bounded));
  return message_rows(st);
}

Result<std::vector<LabelId>> SqlTx::message_labels(MessageId id) {
  ORVEL_TRY(auto st, prepare_cached(conn(),
                                    "SELECT label_id FROM message_label WHERE message_id = ?1 "
                                    "ORDER BY label_id"));
  ORVEL_TRY_VOID(bind_all(st, id));
  ORVEL_TRY(auto ids, collect_ids(st));
  return std::vector<LabelId>(ids.begin(), ids.end());
}

// Makes the stored set equal to `labels` by writing just the difference. With {1, 2} stored and
// {2, 3} wanted, 1 is removed, 3 is added and the row of 2 stays untouched. An empty span removes
// all labels. Neither labels_stale nor the conversation is touched here, so that stays with the
// caller.
Result<void> SqlTx::set_message_labels(MessageId id, std::span<const LabelId> labels) {
  ORVEL_TRY(auto current, message_labels(id));
  // Ordered sets, because set_difference needs sorted input; they also fold repeated labels into
  // one.
  std::set<std::int64_t> have;
  for (auto label : current) have.insert(label.value());
  std::set<std::int64_t> want;
  for (auto label : labels) want.insert(label.value());
  std::vector<std::int64_t> removed;
  std::vector<std::int64_t> added;
  std::ranges::set_difference(have, want, std::back_inserter(removed));
  std::ranges::set_difference(want, have, std::back_inserter(added));
  // An unchanged set ends here, before require_write and without any writing statement.
  if (removed.empty() && added.empty()) return {};
  ORVEL_TRY_VOID(require_write());
  for (auto label : removed) {
    ORVEL_TRY(auto st, prepare_cached(conn(),
                                      "DELETE FROM message_label WHERE message_id = ?1 AND "
                                      "label_id = ?2"));
    ORVEL_TRY_VOID(bind_all(st, id, label));
    ORVEL_TRY_VOID(run(st));
  }
  for (auto label : added) {
    // OR IGNORE passes over a pair that a unique key already holds, but in SQLite it does not
    // cover a foreign-key failure, which still comes back as an error.
    ORVEL_TRY(auto st, prepare_cached(conn(),
                                      "INSERT OR IGNORE INTO message_label(message_id, label_id) "
                                      "VALUES(?1, ?2)"));
    ORVEL_TRY_VOID(bind_all(st, id, label));
    ORVEL_TRY_VOID(run(st));
  }
  return {};
}

}  // namespace orvel::sync
