// Re-attachment after a clean resync: sync ingest hands every message it writes to
// ReattachHook inside its own transaction. One meta lookup per message when nothing was
// parked for it; the reference columns are updated only when a link was.
#include <string>
#include <vector>

#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/runtime/resync.h"
#include "orvel/runtime/retention.h"
#include "orvel/store/api_error.h"
#include "orvel/store/connection.h"
#include "orvel/store/message_refs.h"
#include "orvel/store/meta.h"
#include "orvel/store/sqlx.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/sorting.h"

namespace orvel::runtime::resync {
namespace {

using ReattachSql = store::Sqlx<&store::to_api_error>;

std::string parking_key(std::string_view prefix, std::int64_t account, std::string_view remote) {
  std::string key(prefix);
  key += std::to_string(account);
  key += ':';
  key += remote;
  return key;
}

ApiResult<std::optional<std::string>> parked(const store::Connection& conn,
                                             const std::string& key) {
  auto value = store::meta::get(conn, key);
  if (!value) return std::unexpected(store::to_api_error(value.error()));
  return std::move(*value);
}

ApiResult<std::int64_t> unpark(const store::Connection& conn, const std::string& key) {
  auto gone = store::meta::erase(conn, key);
  if (!gone) return std::unexpected(store::to_api_error(gone.error()));
  return *gone;
}

// Sets every "messageId" member equal to `from` to `to`, at its own path, in the documents
// of `table` (drafts and revisions in any state); `row_key` names a row, with the table's
// columns under the alias x (json_tree has an "id" column of its own). A document that does
// not read points at nothing and is left as it is.
ApiResult<void> repoint_documents(const store::Connection& conn, std::string_view table,
                                  std::string_view row_key, std::int64_t from, std::int64_t to) {
  const std::string t(table);
  const std::string k(row_key);
  std::vector<std::pair<std::string, std::string>> hits;
  {
    ORVEL_TRY(auto st, ReattachSql::query(conn,
                                          "SELECT " + k + ", j.fullkey FROM " + t +
                                              " x, json_tree(CASE WHEN json_valid(x.doc_json) THEN "
                                              "x.doc_json END) j WHERE j.key = "
                                              "'messageId' AND j.type = 'integer' AND j.value = ?1",
                                          from));
    for (;;) {
      ORVEL_TRY(bool row, ReattachSql::step(st));
      if (!row) break;
      hits.emplace_back(st.column_text(0), st.column_text(1));
    }
  }
  for (const auto& [row, path] : hits) {
    ORVEL_TRY_VOID(ReattachSql::run(conn,
                                    "UPDATE " + t +
                                        " AS x SET doc_json = json_set(doc_json, ?2, "
                                        "?3) WHERE " +
                                        k + " = ?1",
                                    row, path, to));
  }
  return {};
}

ApiResult<void> repoint(const store::Connection& conn, std::int64_t from, std::int64_t to) {
  for (const auto& ref : store::kMessageRefs) {
    if (!ref.follows_resync) continue;
    ORVEL_TRY(bool exists, retention::table_exists(conn, ref.table));
    if (!exists) continue;
    const std::string column(ref.column);
    ORVEL_TRY_VOID(ReattachSql::run(conn,
                                    "UPDATE OR IGNORE " + std::string(ref.table) + " SET " +
                                        column + " = ?1 WHERE " + column + " = ?2",
                                    to, from));
  }
  ORVEL_TRY_VOID(repoint_documents(conn, "draft", "x.id", from, to));
  return repoint_documents(conn, "draft_revision", "x.draft_id || ':' || x.rev", from, to);
}

}  // namespace

ApiResult<bool> reattach(store::WriteTx& tx, std::int64_t account, std::string_view remote_id,
                         std::int64_t message) {
  const auto& conn = tx.conn();
  const std::string key = parking_key(kReattachPrefix, account, remote_id);
  ORVEL_TRY(auto value, parked(conn, key));
  if (!value) return false;
  const auto old_id = base::parse_decimal_i64(*value);
  if (!old_id) return false;
  if (*old_id != message) ORVEL_TRY_VOID(repoint(conn, *old_id, message));
  ORVEL_TRY_VOID(unpark(conn, key));
  return true;
}

ApiResult<bool> restore_sorting(store::WriteTx& tx, std::int64_t account,
                                std::string_view remote_id, std::int64_t message) {
  const auto& conn = tx.conn();
  const std::string category_key = parking_key(kCategoryPrefix, account, remote_id);
  const std::string views_key = parking_key(kViewsPrefix, account, remote_id);
  std::int64_t changed = 0;
  ORVEL_TRY(auto category, parked(conn, category_key));
  if (category) {
    // Sorting that sync or triage wrote first stays; a value that does not parse is dropped.
    ORVEL_TRY(auto added, triage::sorting::restore_classification(tx, message, *category));
    changed += added;
  }
  ORVEL_TRY(auto views, parked(conn, views_key));
  if (views) {
    ORVEL_TRY(auto added, triage::sorting::restore_views(tx, message, *views));
    changed += added;
  }
  if (category) {
    ORVEL_TRY(auto gone, unpark(conn, category_key));
    changed += gone;
  }
  if (views) {
    ORVEL_TRY(auto gone, unpark(conn, views_key));
    changed += gone;
  }
  return changed > 0;
}

ApiResult<std::uint64_t> forget_account(store::WriteTx& tx, std::int64_t account) {
  std::uint64_t total = 0;
  for (std::string_view prefix : {kReattachPrefix, kCategoryPrefix, kViewsPrefix}) {
    ORVEL_TRY_MAP(
        auto gone,
        store::meta::erase_prefix(tx.conn(), std::string(prefix) + std::to_string(account) + ":"),
        store::to_api_error);
    total += static_cast<std::uint64_t>(gone);
  }
  return total;
}

std::expected<void, ApiError> ReattachHook::on_message(store::WriteTx& tx,
                                                       const kernel::IngestedMessage& message) {
  const std::int64_t account = message.account.value();
  const std::int64_t id = message.message.value();
  // The common case, a message nothing was parked for, costs this one lookup.
  ORVEL_TRY(bool any,
            ReattachSql::exists(tx.conn(), "SELECT 1 FROM v_meta WHERE key IN (?1, ?2, ?3)",
                                parking_key(kReattachPrefix, account, message.remote_id),
                                parking_key(kCategoryPrefix, account, message.remote_id),
                                parking_key(kViewsPrefix, account, message.remote_id)));
  if (!any) return {};
  ORVEL_TRY(bool linked, reattach(tx, account, message.remote_id, id));
  ORVEL_TRY(bool sorted, restore_sorting(tx, account, message.remote_id, id));
  if (linked || sorted) tx.touch_conversation(message.conversation.value());
  return {};
}

}  // namespace orvel::runtime::resync
