// Edit leases over the draft_lease table, each change one statement of the caller's write
// transaction, so two windows acquiring at once are served one after the other.
#include "orvel/compose/leases.h"

#include "orvel/base/expected.h"
#include "orvel/base/saturating.h"
#include "orvel/compose/drafts.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::compose {

namespace leases {

namespace {

// Windows showing the draft learn about the new holder.
void record_change(store::WriteTx& tx, const ids::DraftId& draft) {
  tx.changed_id(store::Topic::kDraft, draft.to_string());
}

}  // namespace

ApiResult<std::optional<Holder>> holder(const store::Connection& conn, const ids::DraftId& draft) {
  auto read = [&]() -> std::expected<std::optional<Holder>, store::StoreError> {
    ORVEL_TRY(auto st, conn.prepare_cached(
                           "SELECT window_label, lease_until FROM draft_lease WHERE draft_id=?1"));
    ORVEL_TRY_VOID(st.bind(1, draft.to_string()));
    ORVEL_TRY(bool found, st.step());
    if (!found) return std::nullopt;
    return Holder{st.column_text(0), st.column_int64(1)};
  }();
  if (!read) return std::unexpected(db::sql(read.error()));
  return std::move(*read);
}

bool stale(const Holder& holder, std::int64_t now) {
  return base::sat_add(holder.lease_until, kStaleAfterMs) <= now;
}

ApiResult<LeaseInfo> info(const store::Connection& conn, const ids::DraftId& draft,
                          const std::optional<std::string>& window, std::int64_t now) {
  ORVEL_TRY(auto row, holder(conn, draft));
  LeaseInfo out{draft, std::nullopt, std::nullopt, false};
  if (!row || stale(*row, now)) return out;
  out.holder = row->window;
  out.expires_at = row->lease_until;
  out.acquired = window.has_value() && *window == row->window;
  return out;
}

ApiResult<LeaseInfo> acquire(store::WriteTx& tx, const ids::DraftId& draft,
                             const std::string& window, bool take_over) {
  ORVEL_TRY(auto row, holder(tx.conn(), draft));
  if (row && !stale(*row, tx.now()) && row->window != window && !take_over) {
    return info(tx.conn(), draft, window, tx.now());
  }
  ORVEL_TRY_VOID(sqlx::change(tx.conn(),
                              "INSERT INTO draft_lease(draft_id, window_label, generation, "
                              "lease_until) VALUES(?1, ?2, 1, ?3)\nON CONFLICT(draft_id) DO UPDATE "
                              "SET window_label=excluded.window_label, generation=generation+1,\n"
                              "lease_until=excluded.lease_until",
                              draft.to_string(), window, base::sat_add(tx.now(), kLeaseMs)));
  record_change(tx, draft);
  return info(tx.conn(), draft, window, tx.now());
}

ApiResult<LeaseInfo> renew(store::WriteTx& tx, const ids::DraftId& draft,
                           const std::string& window) {
  ORVEL_TRY(auto row, holder(tx.conn(), draft));
  if (!row) return acquire(tx, draft, window, false);
  if (row->window != window) {
    if (!stale(*row, tx.now())) return info(tx.conn(), draft, window, tx.now());
    return acquire(tx, draft, window, false);
  }
  // The own row is extended even when it had lapsed; the holder is unchanged.
  ORVEL_TRY_VOID(sqlx::change(tx.conn(), "UPDATE draft_lease SET lease_until=?2 WHERE draft_id=?1",
                              draft.to_string(), base::sat_add(tx.now(), kLeaseMs)));
  return info(tx.conn(), draft, window, tx.now());
}

ApiResult<void> release(store::WriteTx& tx, const ids::DraftId& draft, const std::string& window) {
  ORVEL_TRY(auto deleted,
            sqlx::change(tx.conn(), "DELETE FROM draft_lease WHERE draft_id=?1 AND window_label=?2",
                         draft.to_string(), window));
  if (deleted > 0) record_change(tx, draft);
  return {};
}

}  // namespace leases

namespace drafts {

ApiResult<void> check_lease(const store::Connection& conn, const DraftRow& row,
                            const std::optional<std::string>& window, std::int64_t now) {
  ORVEL_TRY(auto lease, leases::holder(conn, row.id));
  if (lease && lease->lease_until > now && (!window || *window != lease->window)) {
    return std::unexpected(
        ApiError(ErrorCode::kConflict, "draft is being edited in another window"));
  }
  return {};
}

}  // namespace drafts
}  // namespace orvel::compose
