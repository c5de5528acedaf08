// Thread listing: the scope's accounts and condition, one keyset page, its rows.
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "db.h"
#include "orvel/base/expected.h"
#include "orvel/contract/codec.h"
#include "orvel/query/rows.h"
#include "orvel/query/threads.h"
#include "orvel/query/views.h"
#include "orvel/store/api_error.h"
#include "orvel/store/rev.h"
#include "text.h"

namespace orvel::query::threads {

namespace {

namespace common = contract::types::common;
using contract::error::ErrorCode;
using contract::ids::AccountId;
using core::view::CompiledSql;
using db::StoreResult;

constexpr std::uint32_t kMaxPage = 200;

std::set<std::int64_t> id_set(const std::vector<AccountId>& ids) {
  std::set<std::int64_t> out;
  for (const auto& id : ids) out.insert(id.value());
  return out;
}

// The accounts a scope names itself; none for contacts and when it names none.
std::optional<std::vector<AccountId>> scope_accounts(const ThreadListScope& scope) {
  return std::visit(
      [](const auto& s) -> std::optional<std::vector<AccountId>> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, common::ScopeFolder>) {
          return std::vector<AccountId>{s.account_id};
        } else if constexpr (std::is_same_v<S, common::ScopeContact>) {
          return std::nullopt;
        } else {
          return s.account_ids;
        }
      },
      scope);
}

// The id of a "v:<signed decimal>" key.
std::optional<std::int64_t> custom_view_id(const ThreadListScope& scope) {
  const auto* view = std::get_if<common::ScopeView>(&scope);
  if (view == nullptr) return std::nullopt;
  std::string_view key = view->view.value();
  if (!key.starts_with("v:")) return std::nullopt;
  key.remove_prefix(2);
  return text::parse_i64(key);
}

ApiResult<store::AccountFilter> list_filter(const store::Connection& conn,
                                            const std::optional<std::vector<AccountId>>& caller,
                                            const ThreadListScope& scope) {
  const auto named = scope_accounts(scope);
  store::AccountFilter filter = store::AccountFilter::all();
  if (caller) filter = store::AccountFilter::only(id_set(*caller));
  if (named) filter = filter.intersect(store::AccountFilter::only(id_set(*named)));
  if (auto id = custom_view_id(scope)) {
    ORVEL_TRY(auto row, views::get(conn, contract::ids::ViewId(*id)));
    if (row) {
      if (auto ids = row->account_ids()) {
        filter = filter.intersect(store::AccountFilter::only(id_set(*ids)));
      }
    }
  }
  return filter;
}

std::optional<CompiledSql> section_condition(const ThreadListScope& scope) {
  const auto* section = std::get_if<common::ScopeSection>(&scope);
  if (section == nullptr) return std::nullopt;
  std::string own;
  if (section->section == common::ListSection::kDrafts) {
    own = "ci.has_draft = 1";
  } else if (section->section == common::ListSection::kOutbox) {
    own =
        "EXISTS (SELECT 1 FROM draft d JOIN outbox o ON o.draft_id = d.id WHERE "
        "d.conversation_id = ci.conversation_id AND o.state IN "
        "('holding','queued','sending','unknown','failed','needs_review'))";
  } else {
    return std::nullopt;
  }
  auto accounts = core::view::compile(
      core::view::restrict_accounts(core::view::Pred::True{}, section->account_ids), "ci");
  return CompiledSql{"(" + own + " AND " + accounts.sql + ")", std::move(accounts.params)};
}

// The representative copy of a cluster: addressed to its own account, then the earliest
// first message, then the lower id.
constexpr const char* kClusterRank =
    "ROW_NUMBER() OVER (PARTITION BY ci.cluster_id ORDER BY "
    "EXISTS (SELECT 1 FROM message rm JOIN message_recipient rr ON rr.message_id = rm.id "
    "JOIN participant rp ON rp.id = rr.participant_id JOIN account ra ON ra.id = ci.account_id "
    "WHERE rm.conversation_id = ci.conversation_id AND rm.deleted_at IS NULL AND rr.role = 'to' "
    "AND rp.value_norm = lower(ra.address)) DESC, "
    "(SELECT MIN(fm.sent_at) FROM message fm WHERE fm.conversation_id = ci.conversation_id AND "
    "fm.deleted_at IS NULL) ASC, ci.conversation_id ASC)";

struct PageIds {
  std::vector<std::int64_t> ids;
  std::optional<std::pair<std::int64_t, std::int64_t>> last;  // set when more rows follow
};

StoreResult<PageIds> select_page(const store::Connection& conn, const CompiledSql& condition,
                                 const store::AccountFilter& filter, bool unified,
                                 const std::optional<std::pair<std::int64_t, std::int64_t>>& after,
                                 std::uint32_t limit) {
  std::string sql = "WITH x AS (SELECT ci.conversation_id, ci.last_message_at, ";
  sql += unified ? kClusterRank : "1";
  sql += " AS rn FROM conv_index ci WHERE " + condition.sql + " AND " +
         filter.clause("ci.account_id") +
         ") SELECT conversation_id, last_message_at FROM x WHERE rn = 1 ";
  std::vector<db::Param> params = condition.params;
  if (after) {
    sql += "AND (x.last_message_at < ? OR (x.last_message_at = ? AND x.conversation_id < ?)) ";
    params.emplace_back(after->first);
    params.emplace_back(after->first);
    params.emplace_back(after->second);
  }
  sql += "ORDER BY last_message_at DESC, conversation_id DESC LIMIT ?";
  params.emplace_back(static_cast<std::int64_t>(limit) + 1);
  ORVEL_TRY(auto st, db::bound(conn, sql, params, db::Prepare::kFresh));
  std::vector<std::pair<std::int64_t, std::int64_t>> rows;
  for (;;) {
    ORVEL_TRY(bool more, st.step());
    if (!more) break;
    rows.emplace_back(st.column_int64(0), st.column_int64(1));
  }
  PageIds page;
  const std::size_t take = std::min<std::size_t>(rows.size(), limit);
  for (std::size_t i = 0; i < take; ++i) page.ids.push_back(rows[i].first);
  if (rows.size() > limit && take > 0)
    page.last = std::pair{rows[take - 1].second, rows[take - 1].first};
  return page;
}

}  // namespace

std::uint32_t page_limit(const ThreadListScope& scope, std::optional<std::uint32_t> requested) {
  std::uint32_t limit = 50;
  if (requested) {
    limit = *requested;
  } else if (std::holds_alternative<common::ScopeSearch>(scope)) {
    limit = 100;
  } else if (const auto* s = std::get_if<common::ScopeSection>(&scope);
             s != nullptr && s->section == common::ListSection::kAll) {
    limit = 100;
  }
  return std::clamp<std::uint32_t>(limit, 1, kMaxPage);
}

ApiResult<CompiledSql> scope_condition(const ThreadListScope& scope,
                                       const core::view::CustomViews& custom,
                                       const core::search::TimeContext& time,
                                       const std::vector<std::string>& /*languages*/) {
  auto pred = core::view::scope_predicate(scope, time, custom, /*strict=*/false);
  if (pred && *pred) return core::view::compile(**pred, "ci", core::view::LabelReads::kPerMessage);
  if (auto section = section_condition(scope)) return std::move(*section);
  return std::unexpected(ApiError(ErrorCode::kNotFound, "view not found"));
}

std::uint64_t list_hash(const ThreadListScope& scope, const store::AccountFilter& filter) {
  const std::string text = contract::to_text(scope).value_or("") + "|list|" + filter.clause("a");
  return sql::fnv1a64(text);
}

ApiResult<contract::wire::Page<ThreadRow>> list(
    const store::Connection& conn, const std::optional<std::vector<AccountId>>& caller_accounts,
    const ListArgs& args) {
  ORVEL_TRY(auto filter, list_filter(conn, caller_accounts, args.scope));
  ORVEL_TRY_MAP(auto revision, store::rev::current(conn), store::to_api_error);
  const core::search::TimeContext time{args.tz, args.now};
  ORVEL_TRY(auto custom, views::custom_views(conn, time));
  ORVEL_TRY(auto condition, scope_condition(args.scope, core::view::CustomViews(std::move(custom)),
                                            time, args.languages));
  bool unified = false;
  if (!std::holds_alternative<common::ScopeFolder>(args.scope)) {
    ORVEL_TRY(auto visible, sql::visible_accounts(conn, filter));
    unified = visible.size() > 1;
  }
  const std::uint64_t hash = list_hash(args.scope, filter);
  std::optional<std::pair<std::int64_t, std::int64_t>> after;
  if (args.cursor) {
    ORVEL_TRY(after, sql::decode_cursor(*args.cursor, hash));
  }
  ORVEL_TRY(auto page,
            db::mapped(select_page(conn, condition, filter, unified, after, args.limit)));
  ORVEL_TRY(auto rows, rows::rows_for(conn, page.ids, filter, unified, args.tz, args.now));
  contract::wire::Page<ThreadRow> out;
  out.items = std::move(rows);
  if (page.last) out.next_cursor = sql::encode_cursor(page.last->first, page.last->second, hash);
  out.rev = revision;
  return out;
}

}  // namespace orvel::query::threads
