// Navigation and view counts over conv_index, folded over clusters across accounts.
#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "db.h"
#include "orvel/base/expected.h"
#include "orvel/contract/enums.h"
#include "orvel/query/counts.h"
#include "orvel/query/threads.h"
#include "orvel/query/views.h"
#include "orvel/store/api_error.h"
#include "orvel/store/rev.h"

namespace orvel::query::counts {

namespace {

namespace common = contract::types::common;
using contract::error::ErrorCode;
using core::view::CompiledSql;
using db::StoreResult;

std::uint32_t capped(std::int64_t value) {
  if (value < 0) return 0;
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// The view's totals and its per-account shares for one list condition. With one visible
// account or none the totals are the sums of the shares, so one statement serves both. The
// grouping is written so that no index is taken for its order: sorting the few accounts is
// cheap, and the condition's own index (or the narrow count index) then reads the rows.
StoreResult<ViewCount> count_condition(const store::Connection& conn, const CompiledSql& condition,
                                       const store::AccountFilter& filter, bool unified) {
  const std::string accounts = filter.clause("ci.account_id");
  const std::string where = " FROM conv_index ci WHERE " + condition.sql + " AND " + accounts;
  ViewCount out;
  if (unified) {
    const std::string totals =
        "SELECT COUNT(DISTINCT ci.cluster_id), COUNT(DISTINCT CASE WHEN EXISTS (SELECT 1 FROM "
        "conv_index cu WHERE cu.cluster_id = ci.cluster_id AND cu.unread = 1 AND " +
        filter.clause("cu.account_id") + ") THEN ci.cluster_id END)" + where;
    ORVEL_TRY(auto st, db::bound(conn, totals, condition.params, db::Prepare::kFresh));
    ORVEL_TRY(bool row, st.step());
    if (row) {
      out.total = capped(st.column_int64(0));
      out.unread = capped(st.column_int64(1));
    }
  }
  ORVEL_TRY(auto st,
            db::bound(conn,
                      "SELECT ci.account_id, COUNT(*), COALESCE(SUM(ci.unread), 0)" + where +
                          "\n         GROUP BY +ci.account_id ORDER BY +ci.account_id",
                      condition.params, db::Prepare::kFresh));
  std::int64_t total = 0;
  std::int64_t unread = 0;
  for (;;) {
    ORVEL_TRY(bool row, st.step());
    if (!row) break;
    total += st.column_int64(1);
    unread += st.column_int64(2);
    out.per_account.push_back(AccountCount{contract::ids::AccountId(st.column_int64(0)),
                                           capped(st.column_int64(2)), capped(st.column_int64(1))});
  }
  if (!unified) {
    out.total = capped(total);
    out.unread = capped(unread);
  }
  return out;
}

// Messages from the senders waiting at the gate, per account.
StoreResult<ViewCount> count_gated(const store::Connection& conn,
                                   const store::AccountFilter& filter) {
  ORVEL_TRY(auto st,
            conn.prepare("SELECT m.account_id, COUNT(*), SUM(CASE WHEN EXISTS (SELECT 1 FROM "
                         "conv_index cu WHERE cu.conversation_id = m.conversation_id AND "
                         "cu.unread = 1) THEN 1 ELSE 0 END) FROM message m WHERE m.deleted_at IS "
                         "NULL AND " +
                         filter.clause("m.account_id") +
                         " AND m.from_participant IN (SELECT ci.from_participant FROM conv_index "
                         "ci WHERE ci.placement = 'gated' AND ci.from_participant IS NOT NULL "
                         "AND " +
                         filter.clause("ci.account_id") +
                         ") GROUP BY m.account_id ORDER BY m.account_id"));
  ViewCount out{"gated", 0, 0, {}};
  std::int64_t unread = 0;
  std::int64_t total = 0;
  for (;;) {
    ORVEL_TRY(bool row, st.step());
    if (!row) break;
    total += st.column_int64(1);
    unread += st.column_int64(2);
    out.per_account.push_back(AccountCount{contract::ids::AccountId(st.column_int64(0)),
                                           capped(st.column_int64(2)), capped(st.column_int64(1))});
  }
  out.unread = capped(unread);
  out.total = capped(total);
  return out;
}

StoreResult<std::uint32_t> count_drafts(const store::Connection& conn,
                                        const store::AccountFilter& filter) {
  ORVEL_TRY(auto st,
            conn.prepare(
                "SELECT COUNT(*) FROM draft d WHERE d.state IN ('editing','ai_proposed','locked') "
                "AND " +
                filter.clause("d.account_id") +
                " AND NOT (d.origin = 'user' AND d.untouched_by_user = 1 AND d.remote_draft_id IS "
                "NULL) AND NOT (d.origin = 'ai' AND d.untouched_by_user = 1 AND d.active_job_id "
                "IS NOT NULL AND (CASE WHEN json_valid(d.ai_meta_json) THEN "
                "json_type(d.ai_meta_json, '$.aiText') END) IS NULL) AND NOT EXISTS (SELECT 1 "
                "FROM outbox o WHERE o.draft_id = d.id AND o.state IN "
                "('holding','queued','sending','unknown','needs_review'))"));
  ORVEL_TRY(bool row, st.step());
  return row ? capped(st.column_int64(0)) : 0;
}

// The conversations with a live message that effectively carries label ?1, spelled out so
// that each label reads only its own rows, with how many of them are unread. One pass over
// the label's messages gives both numbers.
constexpr const char* kFolderCountSql =
    "SELECT COUNT(*), COALESCE(SUM(ci.unread = 1), 0) FROM (SELECT m.conversation_id AS c FROM "
    "message_label ml JOIN message m INDEXED BY message_live_conversation ON m.id = "
    "ml.message_id WHERE ml.label_id = ?1 AND "
    "m.deleted_at IS NULL AND NOT EXISTS (SELECT 1 FROM label_intent li WHERE li.message_id = "
    "ml.message_id AND li.label_id = ml.label_id AND li.desired = 0 AND li.state IN "
    "('pending','in_flight','delivered')) UNION SELECT m.conversation_id FROM label_intent li "
    "JOIN message m ON m.id = li.message_id WHERE li.label_id = ?1 AND li.desired = 1 AND "
    "li.state IN ('pending','in_flight','delivered') AND m.deleted_at IS NULL) e LEFT JOIN "
    "conv_index ci ON ci.conversation_id = e.c";

// The same for a label no live intent touches, as is usual: its provider rows alone decide,
// which spares testing each of them for an intent.
constexpr const char* kFolderCountPlainSql =
    "SELECT COUNT(*), COALESCE(SUM(ci.unread = 1), 0) FROM (SELECT DISTINCT m.conversation_id AS "
    "c FROM message_label ml JOIN message m INDEXED BY message_live_conversation ON m.id = "
    "ml.message_id WHERE ml.label_id = ?1 AND m.deleted_at IS NULL) e LEFT JOIN conv_index ci ON "
    "ci.conversation_id = e.c";

StoreResult<std::vector<FolderCount>> count_folders(const store::Connection& conn,
                                                    const store::AccountFilter& filter) {
  ORVEL_TRY(auto labels,
            conn.prepare("SELECT l.account_id, l.id FROM label l WHERE l.hidden = 0 "
                         "AND " +
                         filter.clause("l.account_id") + " ORDER BY l.account_id, l.id"));
  std::vector<FolderCount> out;
  for (;;) {
    ORVEL_TRY(bool row, labels.step());
    if (!row) break;
    out.push_back(FolderCount{contract::ids::AccountId(labels.column_int64(0)),
                              contract::ids::LabelId(labels.column_int64(1)), CountPair{0, 0}});
  }
  std::set<std::int64_t> with_intents;
  ORVEL_TRY(auto live, conn.prepare_cached("SELECT DISTINCT label_id FROM label_intent WHERE state "
                                           "IN ('pending','in_flight','delivered')"));
  for (;;) {
    ORVEL_TRY(bool row, live.step());
    if (!row) break;
    with_intents.insert(live.column_int64(0));
  }
  for (auto& folder : out) {
    const char* sql =
        with_intents.contains(folder.label_id.value()) ? kFolderCountSql : kFolderCountPlainSql;
    ORVEL_TRY(auto st, db::bound(conn, sql, {folder.label_id.value()}));
    ORVEL_TRY(bool row, st.step());
    if (row) folder.count = CountPair{capped(st.column_int64(1)), capped(st.column_int64(0))};
    st.reset();
  }
  return out;
}

ThreadListScope view_scope(const std::string& key) {
  return common::ScopeView{contract::enums::ViewKey(key), std::nullopt};
}

}  // namespace

ApiResult<std::vector<ViewCount>> view_counts(const store::Connection& conn,
                                              const store::AccountFilter& filter,
                                              const std::optional<std::vector<std::string>>& keys,
                                              const core::search::TimeContext& time,
                                              const std::vector<std::string>& languages) {
  ORVEL_TRY(auto rows, views::list(conn));
  std::vector<core::view::CustomView> custom_list;
  for (const auto& row : rows) {
    if (auto custom = row.custom_view(time)) custom_list.push_back(std::move(*custom));
  }
  const core::view::CustomViews custom(std::move(custom_list));
  std::vector<std::string> wanted;
  if (keys) {
    wanted = *keys;
  } else {
    wanted.emplace_back("all");
    for (const auto& row : rows) wanted.push_back(row.view_key());
  }
  ORVEL_TRY(auto visible, sql::visible_accounts(conn, filter));
  const bool unified = visible.size() > 1;
  std::vector<ViewCount> out;
  out.reserve(wanted.size());
  for (const auto& key : wanted) {
    if (key == "gated") {
      ORVEL_TRY(auto count, db::mapped(count_gated(conn, filter)));
      out.push_back(std::move(count));
      continue;
    }
    auto condition = threads::scope_condition(view_scope(key), custom, time, languages);
    if (!condition && condition.error().code == ErrorCode::kNotFound) {
      out.push_back(ViewCount{key, 0, 0, {}});
      continue;
    }
    if (!condition) return std::unexpected(std::move(condition.error()));
    if (key == "spam") condition->sql = "(" + condition->sql + ") AND ci.placement = 'ai_spam'";
    ORVEL_TRY(auto count, db::mapped(count_condition(conn, *condition, filter, unified)));
    count.view = key;
    out.push_back(std::move(count));
  }
  return out;
}

ApiResult<NavCounts> nav_counts(const store::Connection& conn, const store::AccountFilter& filter,
                                const core::search::TimeContext& time,
                                const std::vector<std::string>& languages) {
  NavCounts out;
  ORVEL_TRY_MAP(out.rev, store::rev::current(conn), store::to_api_error);
  ORVEL_TRY(out.views, view_counts(conn, filter, std::nullopt, time, languages));
  ORVEL_TRY(auto visible, sql::visible_accounts(conn, filter));
  const bool unified = visible.size() > 1;
  static constexpr common::ListSection kSections[] = {
      common::ListSection::kPinned,  common::ListSection::kSent,   common::ListSection::kSnoozed,
      common::ListSection::kDrafts,  common::ListSection::kOutbox, common::ListSection::kStarred,
      common::ListSection::kAll,     common::ListSection::kTrash,  common::ListSection::kSpam,
      common::ListSection::kTracking};
  ORVEL_TRY(auto custom_list, views::custom_views(conn, time));
  const core::view::CustomViews custom(std::move(custom_list));
  for (auto section : kSections) {
    ThreadListScope scope = common::ScopeSection{section, std::nullopt};
    ORVEL_TRY(auto condition, threads::scope_condition(scope, custom, time, languages));
    if (section == common::ListSection::kDrafts) {
      ORVEL_TRY(auto drafts, db::mapped(count_drafts(conn, filter)));
      out.sections.push_back(SectionCount{section, CountPair{0, drafts}});
      continue;
    }
    ORVEL_TRY(auto count, db::mapped(count_condition(conn, condition, filter, unified)));
    out.sections.push_back(SectionCount{section, CountPair{count.unread, count.total}});
  }
  ORVEL_TRY(out.folders, db::mapped(count_folders(conn, filter)));
  return out;
}

}  // namespace orvel::query::counts
