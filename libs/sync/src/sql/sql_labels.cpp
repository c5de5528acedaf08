// Labels and the label sets of messages.
#include <algorithm>
#include <limits>

#include "orvel/base/expected.h"
#include "orvel/store/mailbox.h"
#include "orvel/sync/sql_tx.h"
#include "sql_common.h"

namespace orvel::sync {

// Keeps the rows of the last account asked for and answers a repeated call from that copy. There
// is one slot: asking for accounts 1, 2 and 1 again runs three queries. Whatever changes labels
// through this class has to reset labels_seen_, as put_label and delete_label do, or later calls
// return old rows.
Result<std::vector<LabelRow>> SqlTx::labels(AccountId account) {
  if (labels_seen_ && labels_seen_->first == account) return labels_seen_->second;
  ORVEL_TRY(auto st, prepare_cached(conn(),
                                    "SELECT id, account_id, remote_id, name, role, color, hidden "
                                    "FROM v_label WHERE account_id = ?1 ORDER BY id"));
  ORVEL_TRY_VOID(bind_all(st, account));
  ORVEL_TRY(auto rows, collect_rows<LabelRow>(st, [](const store::Statement& row) -> LabelRow {
              return {LabelId(row.column_int64(0)), AccountId(row.column_int64(1)),
                      row.column_text(2),           row.column_text(3),
                      row.column_text(4),           opt_text(row, 5),
                      row.column_int64(6) != 0};
            }));
  labels_seen_.emplace(account, rows);
  return rows;
}

Result<LabelId> SqlTx::put_label(const LabelRow& row) {
  ORVEL_TRY_VOID(require_write());
  // Dropped before the store is called, so even a write that fails leaves no copy to doubt; the
  // next labels() reads again. A call turned down by require_write keeps the copy, since nothing
  // was changed.
  labels_seen_.reset();
  ORVEL_TRY(auto id, stored(store::mailbox::put_label(
                         conn(), {row.id.value(), row.account_id.value(), row.remote_id, row.name,
                                  row.role, row.color, row.hidden})));
  return LabelId(id);
}

Result<void> SqlTx::delete_label(LabelId id) {
  ORVEL_TRY_VOID(require_write());
  // labels() must read again after this, because the rows it kept still show the label as it was.
  labels_seen_.reset();
  // A label intent still names the label: the store hides it instead.
  return stored(store::mailbox::delete_label(conn(), id.value()));
}

// Returns two counts over the undeleted messages that carry `label`: first those that also carry
// `second`, then all of them. With five such messages, two of them also under `second`, the result
// is {2, 5}. EXISTS yields 0 or 1, so SUM counts the matches; over no rows SUM is NULL, which
// COALESCE turns into 0.
Result<LabelCounts> SqlTx::label_counts(LabelId label, LabelId second) {
  ORVEL_TRY(auto st,
            prepare(conn(),
                    "SELECT COALESCE(SUM(EXISTS(SELECT 1 FROM v_message_label u WHERE u.message_id "
                    "= ml.message_id AND u.label_id = ?2)), 0), COUNT(*) FROM v_message_label ml "
                    "JOIN v_message m ON m.id = ml.message_id WHERE ml.label_id = ?1 "
                    "AND m.deleted_at IS NULL"));
  ORVEL_TRY_VOID(bind_all(st, label, second));
  ORVEL_TRY(bool row, step(st));
  if (!row) return LabelCounts{};
  // Clamping comes before the narrowing cast, which would otherwise wrap: 4294967296 would turn
  // into 0 instead of staying at the largest 32-bit value.
  auto u32 = [](std::int64_t n) {
    return static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::uint32_t>::max()));
  };
  return LabelCounts{u32(st.column_int64(0)), u32(st.column_int64(1))};
}

Result<std::vector<MessageRow>> SqlTx::stale_label_messages(AccountId account,
                                                            std::uint64_t limit) {
  // "+?2": with a bare bound LIMIT the engine compiles the statement again at every bind.
  ORVEL_TRY(auto st, prepare_messages(conn(),
                                      "account_id = ?1 AND labels_stale = 1 AND deleted_at IS "
                                      "NULL ORDER BY id LIMIT +?2"));
  // The bound value is signed. Without the cap, the largest unsigned limit would become -1.
  auto bounded = static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
  ORVEL_TRY_VOID(bind_all(st, account, bounded));
  return message_rows(st);
}

Result<std::vector<LabelId>> SqlTx::message_labels(MessageId id) {
  ORVEL_TRY(auto st, prepare_cached(conn(),
                                    "SELECT label_id FROM v_message_label WHERE message_id = ?1 "
                                    "ORDER BY label_id"));
  ORVEL_TRY_VOID(bind_all(st, id));
  ORVEL_TRY(auto ids, collect_ids(st));
  return std::vector<LabelId>(ids.begin(), ids.end());
}

// Writes only the difference between the stored and the wanted set. With {1, 2, 3} stored and {4,
// 3, 2} wanted, 1 is removed and 4 is added. The order and duplicates of `labels` do not matter,
// and an empty span removes every label.
Result<void> SqlTx::set_message_labels(MessageId id, std::span<const LabelId> labels) {
  ORVEL_TRY(auto current, message_labels(id));
  // set_difference needs both ranges sorted by the same order, which std::set guarantees whatever
  // order the caller used.
  std::set<std::int64_t> have;
  for (auto label : current) have.insert(label.value());
  std::set<std::int64_t> want;
  for (auto label : labels) want.insert(label.value());
  std::vector<std::int64_t> removed;
  std::vector<std::int64_t> added;
  std::ranges::set_difference(have, want, std::back_inserter(removed));
  std::ranges::set_difference(want, have, std::back_inserter(added));
  // Leaving before require_write lets a call that changes nothing succeed outside a write
  // transaction too.
  if (removed.empty() && added.empty()) return {};
  ORVEL_TRY_VOID(require_write());
  return stored(store::mailbox::change_message_labels(conn(), id.value(), removed, added));
}

}  // namespace orvel::sync
