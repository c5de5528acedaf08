/*
 * Stores notices that propose something to the user in the system_notice table and moves them
 * through their states. A notice is posted as pending, replacing a pending one with the same key,
 * and is later decided, dismissed or expired. Reads go through one row reader that hides rows it
 * cannot interpret. Access follows accounts: a notice names its accounts, or else concerns the
 * live ones, and a filter must allow them all. Writers take the caller's transaction or connection
 * and do not commit here.
 */
#include "orvel/triage/notices.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "orvel/contract/codec.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/json_int.h"
#include "orvel/contract/types/triage_ops.h"
#include "orvel/store/sql_value.h"
#include "orvel/store/write_tx.h"
#include "stmt.h"

namespace orvel::triage::notices {

namespace {

// The position of a name is its enumerator's value, because the lookups and name functions cast
// between the two. Reordering or inserting in just one place would change the meaning of stored
// text.
constexpr std::string_view kKinds[] = {"views_proposal", "todos_proposal"};
constexpr std::string_view kStatuses[] = {"pending", "accepted", "dismissed", "superseded",
                                          "expired"};
// notice_row reads these columns by index, so the order here and the indexes there must change
// together. The trailing space lets callers append their WHERE clause.
constexpr std::string_view kColumns =
    "SELECT id, kind, dedup_key, account_ids_json, payload_json, status, created_at, expires_at "
    "FROM system_notice ";

std::optional<NoticeKind> notice_kind_of(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    if (kKinds[i] == text) return static_cast<NoticeKind>(i);
  }
  return std::nullopt;
}

NoticeStatus notice_status_of(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kStatuses); ++i) {
    if (kStatuses[i] == text) return static_cast<NoticeStatus>(i);
  }
  // Unlike an unknown kind, an unknown status does not drop the row.
  return NoticeStatus::kPending;
}

// Reads a JSON array of integers. NULL, broken JSON, another JSON type or a single element that is
// no integer gives nothing for the whole value, whereas "[]" gives an empty list. Visibility
// checks treat both outcomes as a notice not tied to named accounts.
std::optional<std::vector<std::int64_t>> notice_ids_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto j = contract::parse_json(*text).value_or(nlohmann::json());
  if (!j.is_array()) return std::nullopt;
  std::vector<std::int64_t> out;
  for (const auto& v : j) {
    const auto id = contract::json_i64(v);
    if (!id) return std::nullopt;
    out.push_back(*id);
  }
  return out;
}

// A payload reads when the whole proposal reads as its record, so that a row the front end
// could not show can neither be listed nor decided.
bool payload_reads(std::string_view text) {
  return contract::from_text<contract::types::triage::NoticePayload>(text).has_value();
}

// Turns the current row into a notice, or nothing when its kind or payload does not read. The
// statement must already stand on a row.
std::optional<StoredNotice> notice_row(const store::Statement& st) {
  auto kind = notice_kind_of(st.column_text(1));
  if (!kind) return std::nullopt;
  std::string payload = st.column_text(4);
  if (!payload_reads(payload)) return std::nullopt;
  StoredNotice out;
  out.notice.notice_id = st.column_int64(0);
  out.notice.kind = *kind;
  out.dedup_key = st.column_text(2);
  out.account_ids = notice_ids_of(sqlx::opt_text(st, 3));
  out.notice.payload_json = std::move(payload);
  out.notice.status = notice_status_of(st.column_text(5));
  out.notice.created_at = st.column_int64(6);
  out.notice.expires_at = sqlx::opt_int(st, 7);
  return out;
}

// True for an empty list, so callers replace an empty account list with the live accounts before
// asking.
bool every_allowed(const store::AccountFilter& filter, const std::vector<std::int64_t>& ids) {
  return std::all_of(ids.begin(), ids.end(), [&](std::int64_t a) { return filter.allows(a); });
}

}  // namespace

std::string_view kind_name(NoticeKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }
std::string_view status_name(NoticeStatus status) {
  return kStatuses[static_cast<std::size_t>(status)];
}

std::string group_key(NoticeKind kind, std::int64_t group) {
  return std::string(kind_name(kind)) + ":g" + std::to_string(group);
}

Result<std::int64_t> post(store::WriteTx& tx, const NewNotice& notice, std::int64_t now) {
  const auto& conn = tx.conn();
  // Must run before the insert: the new row has the same key and is pending, so the update would
  // otherwise supersede it as well.
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "UPDATE system_notice SET status='superseded', decided_at=?2 "
                           "WHERE dedup_key=?1 AND status='pending'",
                           notice.dedup_key, now));
  if (nlohmann::json::parse(notice.payload_json, nullptr, false).is_discarded()) {
    return std::unexpected(ApiError{ErrorCode::kInternal, "notice encode"});
  }
  std::optional<std::string> ids;
  std::optional<std::int64_t> single;
  if (notice.account_ids) {
    ids = store::id_array(*notice.account_ids);
    // The single-account column is filled for exactly one account and stays NULL for none, several
    // or an absent list; the JSON column holds the full list.
    if (notice.account_ids->size() == 1) single = notice.account_ids->front();
  }
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "INSERT INTO system_notice(kind, dedup_key, account_id, "
                           "account_ids_json, payload_json, status, created_at, expires_at) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, 'pending', ?6, ?7)",
                           kind_name(notice.kind), notice.dedup_key, single, ids,
                           notice.payload_json, now, notice.expires_at));
  const std::int64_t id = conn.last_insert_rowid();
  tx.changed_id(contract::enums::Topic::kSuggestion, std::to_string(id));
  return id;
}

// An unreadable row gives the same empty result as a missing one, so callers report both as not
// found.
Result<std::optional<StoredNotice>> get(const store::Connection& conn, std::int64_t id) {
  ORVEL_TRY(auto st, sqlx::query(conn, std::string(kColumns) + "WHERE id=?1", id));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<StoredNotice>{};
  return notice_row(st);
}

Result<bool> visible(const store::Connection& conn, const store::AccountFilter& filter,
                     const StoredNotice& notice) {
  if (filter.is_all()) return true;
  // A filter allowing accounts 1 and 2 sees a notice for 1 but not one for 1 and 3, since one
  // disallowed account hides it.
  if (notice.account_ids && !notice.account_ids->empty()) {
    return every_allowed(filter, *notice.account_ids);
  }
  ORVEL_TRY(auto live, db::all_accounts(conn));
  return every_allowed(filter, live);
}

// Returns pending, unexpired notices, newest first, with the id breaking ties. The row limit
// applies in SQL before the account checks, so the result may be shorter than the limit.
Result<std::vector<Notice>> list(const store::Connection& conn, const store::AccountFilter& filter,
                                 const std::optional<std::vector<std::int64_t>>& requested,
                                 std::int64_t now) {
  ORVEL_TRY(auto live, db::all_accounts(conn));
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 std::string(kColumns) +
                                     "WHERE status='pending' AND (expires_at IS NULL OR "
                                     "expires_at > ?1) ORDER BY created_at DESC, id DESC LIMIT ?2",
                                 now, static_cast<std::int64_t>(kListLimit)));
  std::vector<Notice> out;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    auto n = notice_row(st);
    if (!n) continue;
    const bool listed = n->account_ids && !n->account_ids->empty();
    if (!filter.is_all() && !every_allowed(filter, listed ? *n->account_ids : live)) continue;
    if (requested) {
      // One shared account is enough here, unlike the filter above: a request for 2 and 3 matches
      // a notice for 1 and 2. A notice without named accounts matches a request that is not empty.
      const bool overlap =
          listed ? std::any_of(requested->begin(), requested->end(),
                               [&](std::int64_t a) {
                                 return std::find(n->account_ids->begin(), n->account_ids->end(),
                                                  a) != n->account_ids->end();
                               })
                 : !requested->empty();
      if (!overlap) continue;
    }
    out.push_back(std::move(n->notice));
  }
  return out;
}

// Closes a pending notice with the given status. It does no account check, so a caller acting
// under a filter must test visibility first, as dismiss does.
Result<void> decide(store::WriteTx& tx, std::int64_t id, NoticeStatus status, std::int64_t now) {
  ORVEL_TRY(auto n, get(tx.conn(), id));
  if (!n) return std::unexpected(ApiError{ErrorCode::kNotFound, "notice not found"});
  if (n->notice.status != NoticeStatus::kPending) {
    return std::unexpected(ApiError{ErrorCode::kConflict, "notice already decided"});
  }
  // The same boundary as in list and expire: a notice expiring at 100 is already expired when now
  // is 100, even if expire has not yet marked it.
  if (n->notice.expires_at && now >= *n->notice.expires_at) {
    return std::unexpected(ApiError{ErrorCode::kConflict, "notice expired"});
  }
  ORVEL_TRY_VOID(sqlx::run(tx.conn(),
                           "UPDATE system_notice SET status=?2, decided_at=?3 WHERE id=?1", id,
                           status_name(status), now));
  tx.changed_id(contract::enums::Topic::kSuggestion, std::to_string(id));
  return {};
}

Result<void> expire(store::WriteTx& tx, std::int64_t now) {
  return sqlx::run(tx.conn(),
                   "UPDATE system_notice SET status='expired', decided_at=?1 WHERE "
                   "status='pending' AND expires_at IS NOT NULL AND expires_at <= ?1",
                   now);
}

Result<void> dismiss(store::WriteTx& tx, const store::AccountFilter& filter, std::int64_t id,
                     std::int64_t now) {
  ORVEL_TRY(auto n, get(tx.conn(), id));
  if (!n) return std::unexpected(ApiError{ErrorCode::kNotFound, "notice not found"});
  ORVEL_TRY(bool ok, visible(tx.conn(), filter, *n));
  // Gives the same answer as for a missing id, so the caller does not learn that a hidden notice
  // exists.
  if (!ok) return std::unexpected(ApiError{ErrorCode::kNotFound, "notice not found"});
  return decide(tx, id, NoticeStatus::kDismissed, now);
}

// Removes one account from stored notices, whatever their status. Erasing 7 turns [3,7] into [3]
// with the single-account column set to 3, and deletes a notice for [7]. Rows whose list does not
// read are left as they are.
Result<void> erase_account(const store::Connection& conn, std::int64_t account) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT id, account_ids_json FROM system_notice WHERE "
                                 "account_ids_json IS NOT NULL"));
  // Changes are gathered first and written after the scan, so the rows are not altered while the
  // query is still stepping through them.
  std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> changes;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    auto ids = notice_ids_of(sqlx::opt_text(st, 1));
    if (!ids || std::find(ids->begin(), ids->end(), account) == ids->end()) continue;
    std::erase(*ids, account);
    changes.emplace_back(st.column_int64(0), std::move(*ids));
  }
  for (const auto& [id, rest] : changes) {
    // The row has to go, because an empty list would be read as concerning the live accounts and
    // so widen the notice.
    if (rest.empty()) {
      ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM system_notice WHERE id=?1", id));
      continue;
    }
    std::optional<std::int64_t> single;
    if (rest.size() == 1) single = rest.front();
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "UPDATE system_notice SET account_ids_json=?2, account_id=?3 "
                             "WHERE id=?1",
                             id, store::id_array(rest), single));
  }
  return {};
}

}  // namespace orvel::triage::notices
