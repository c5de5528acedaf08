// Navigation and view counts over conv_index, folded over clusters across accounts.
#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "db.h"
#include "orvel/base/expected.h"
#include "orvel/contract/enums.h"
#include "orvel/core/view_lists.h"
#include "orvel/query/counts.h"
#include "orvel/query/threads.h"
#include "orvel/query/view_sql.h"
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

// Reads the per-account rows (account, total, unread) into `out`; with `totals` the view's
// totals become their sums. Returns the uncapped sums (total, unread).
StoreResult<std::pair<std::int64_t, std::int64_t>> read_shares(store::Statement& st, ViewCount& out,
                                                               bool totals) {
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
  if (totals) {
    out.total = capped(total);
    out.unread = capped(unread);
  }
  return std::pair{total, unread};
}

// The view's totals and its per-account shares for one list condition. With one visible
// account or none the totals are the sums of the shares, so one statement serves both. The
// grouping is written so that no index is taken for its order: sorting the few accounts is
// cheap, and the condition's own index (or the narrow count index) then reads the rows.
StoreResult<ViewCount> count_condition(const store::Connection& conn, const CompiledSql& condition,
                                       const store::AccountFilter& filter, bool unified) {
  const std::string accounts = filter.clause("ci.account_id");
  const std::string where = " FROM v_conv_index ci WHERE " + condition.sql + " AND " + accounts;
  ViewCount out;
  if (unified) {
    const std::string totals =
        "SELECT COUNT(DISTINCT ci.cluster_id), COUNT(DISTINCT CASE WHEN EXISTS (SELECT 1 FROM "
        "v_conv_index cu WHERE cu.cluster_id = ci.cluster_id AND cu.unread = 1 AND " +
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
  ORVEL_TRY_VOID(read_shares(st, out, !unified));
  return out;
}

// The same from the maintained tallies: `tally` is the condition over conv_count, and
// `condition` the same one over conv_index. Across accounts the copies of one message count
// once; only clusters with more than one copy can hold such copies, so the tallies' sums
// are corrected by counting exactly over the rows of those clusters alone.
StoreResult<ViewCount> count_tally(const store::Connection& conn, const CompiledSql& tally,
                                   const CompiledSql& condition, const store::AccountFilter& filter,
                                   bool unified) {
  ViewCount out;
  ORVEL_TRY(auto st, db::bound(conn,
                               "SELECT ci.account_id, SUM(ci.n), SUM(ci.n * ci.unread) FROM "
                               "v_conv_count ci WHERE " +
                                   tally.sql + " AND " + filter.clause("ci.account_id") +
                                   " GROUP BY ci.account_id HAVING SUM(ci.n) > 0 ORDER BY "
                                   "ci.account_id",
                               tally.params));
  ORVEL_TRY(auto sums, read_shares(st, out, true));
  if (!unified) return out;
  ORVEL_TRY(auto shared,
            db::bound(conn,
                      "SELECT COUNT(*), COALESCE(SUM(ci.unread), 0), COUNT(DISTINCT "
                      "ci.cluster_id), COUNT(DISTINCT CASE WHEN EXISTS (SELECT 1 FROM v_conv_index "
                      "cu WHERE cu.cluster_id = ci.cluster_id AND cu.unread = 1 AND " +
                          filter.clause("cu.account_id") +
                          ") THEN ci.cluster_id END) FROM v_conv_index ci WHERE ci.cluster_id IN "
                          "(SELECT s.cluster_id FROM v_conv_index s WHERE s.cluster_id <> "
                          "s.conversation_id) AND " +
                          condition.sql + " AND " + filter.clause("ci.account_id"),
                      condition.params, db::Prepare::kFresh));
  ORVEL_TRY(bool row, shared.step());
  if (row) {
    out.total = capped(sums.first - shared.column_int64(0) + shared.column_int64(2));
    out.unread = capped(sums.second - shared.column_int64(1) + shared.column_int64(3));
  }
  return out;
}

// Messages from the senders waiting at the gate, per account. "+m.account_id": the sender
// index finds those senders' mail, where the account index would walk all of an account's.
StoreResult<ViewCount> count_gated(const store::Connection& conn,
                                   const store::AccountFilter& filter) {
  ORVEL_TRY(auto st,
            conn.prepare_cached(
                "SELECT m.account_id, COUNT(*), SUM(CASE WHEN EXISTS (SELECT 1 FROM "
                "v_conv_index cu WHERE cu.conversation_id = m.conversation_id AND "
                "cu.unread = 1) THEN 1 ELSE 0 END) FROM v_message m WHERE m.deleted_at IS "
                "NULL AND " +
                filter.clause("+m.account_id") +
                " AND m.from_participant IN (SELECT ci.from_participant FROM v_conv_index "
                "ci WHERE ci.placement = 'gated' AND ci.from_participant IS NOT NULL "
                "AND " +
                filter.clause("ci.account_id") + ") GROUP BY m.account_id ORDER BY m.account_id"));
  ViewCount out{"gated", 0, 0, {}};
  ORVEL_TRY_VOID(read_shares(st, out, true));
  return out;
}

StoreResult<std::uint32_t> count_drafts(const store::Connection& conn,
                                        const store::AccountFilter& filter) {
  ORVEL_TRY(
      auto st,
      conn.prepare_cached(
          "SELECT COUNT(*) FROM v_draft d WHERE d.state IN ('editing','ai_proposed','locked') "
          "AND " +
          filter.clause("d.account_id") +
          " AND NOT (d.origin = 'user' AND d.untouched_by_user = 1 AND d.remote_draft_id IS "
          "NULL) AND NOT (d.origin = 'ai' AND d.untouched_by_user = 1 AND d.active_job_id "
          "IS NOT NULL AND (CASE WHEN json_valid(d.ai_meta_json) THEN "
          "json_extract(d.ai_meta_json, '$.aiText') END) IS NULL) AND NOT EXISTS (SELECT 1 "
          "FROM v_outbox o WHERE o.draft_id = d.id AND o.state IN "
          "('holding','queued','sending','unknown','needs_review'))"));
  ORVEL_TRY(bool row, st.step());
  return row ? capped(st.column_int64(0)) : 0;
}

// Every visible label with the conversations that have a live message effectively
// carrying it, and how many of those are unread, as the projection keeps them counted.
StoreResult<std::vector<FolderCount>> count_folders(const store::Connection& conn,
                                                    const store::AccountFilter& filter) {
  ORVEL_TRY(
      auto labels,
      conn.prepare_cached("SELECT l.account_id, l.id, COALESCE(c.total, 0), COALESCE(c.unread, 0) "
                          "FROM v_label l LEFT JOIN v_label_count c ON c.label_id = l.id WHERE "
                          "l.hidden = 0 AND " +
                          filter.clause("l.account_id") + " ORDER BY l.account_id, l.id"));
  std::vector<FolderCount> out;
  for (;;) {
    ORVEL_TRY(bool row, labels.step());
    if (!row) break;
    out.push_back(
        FolderCount{contract::ids::AccountId(labels.column_int64(0)),
                    contract::ids::LabelId(labels.column_int64(1)),
                    CountPair{capped(labels.column_int64(3)), capped(labels.column_int64(2))}});
  }
  return out;
}

ThreadListScope view_scope(const std::string& key) {
  return common::ScopeView{contract::enums::ViewKey(key), std::nullopt};
}

// One view's or section's count: from the tallies when its predicate reads only what they
// keep, otherwise by counting its condition over conv_index. The Spam pill counts only what
// the classifier put there.
ApiResult<ViewCount> count_scope(const store::Connection& conn, const ThreadListScope& scope,
                                 const core::view::CustomViews& custom,
                                 const core::search::TimeContext& time,
                                 const std::vector<std::string>& languages,
                                 const store::AccountFilter& filter, bool unified, bool spam) {
  ORVEL_TRY(auto condition, threads::scope_condition(scope, custom, time, languages));
  std::optional<CompiledSql> tally;
  if (auto pred = core::view::scope_predicate(scope, time, custom, /*strict=*/false)) {
    if (const auto& predicate = *pred; predicate.has_value()) {
      tally = core::view::compile_tally(*predicate);
    }
  }
  if (spam) {
    constexpr std::string_view kClassified = ") AND ci.placement = 'ai_spam'";
    condition.sql = "(" + condition.sql + std::string(kClassified);
    if (tally) tally->sql = "(" + tally->sql + std::string(kClassified);
  }
  if (tally) return db::mapped(count_tally(conn, *tally, condition, filter, unified));
  return db::mapped(count_condition(conn, condition, filter, unified));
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
    auto count =
        count_scope(conn, view_scope(key), custom, time, languages, filter, unified, key == "spam");
    if (!count && count.error().code == ErrorCode::kNotFound) {
      out.push_back(ViewCount{key, 0, 0, {}});
      continue;
    }
    if (!count) return std::unexpected(std::move(count.error()));
    count->view = key;
    out.push_back(std::move(*count));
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
    if (section == common::ListSection::kDrafts) {
      ORVEL_TRY(auto drafts, db::mapped(count_drafts(conn, filter)));
      out.sections.push_back(SectionCount{section, CountPair{0, drafts}});
      continue;
    }
    ORVEL_TRY(auto count,
              count_scope(conn, scope, custom, time, languages, filter, unified, false));
    out.sections.push_back(SectionCount{section, CountPair{count.unread, count.total}});
  }
  ORVEL_TRY(out.folders, db::mapped(count_folders(conn, filter)));
  return out;
}

}  // namespace orvel::query::counts
