// Thread listing: the scope's accounts and condition, one keyset page, its rows.
#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "db.h"
#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/contract/codec.h"
#include "orvel/query/rows.h"
#include "orvel/query/search.h"
#include "orvel/query/threads.h"
#include "orvel/query/views.h"
#include "orvel/store/api_error.h"
#include "orvel/store/rev.h"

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

// The id of a "v:<signed decimal>" key.
std::optional<std::int64_t> custom_view_id(const ThreadListScope& scope) {
  const auto* view = std::get_if<common::ScopeView>(&scope);
  if (view == nullptr) return std::nullopt;
  std::string_view key = view->view.value();
  if (!key.starts_with("v:")) return std::nullopt;
  key.remove_prefix(2);
  return base::parse_decimal_i64(key);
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

std::optional<CompiledSql> section_condition(const ThreadListScope& scope, std::string_view alias) {
  const auto* section = std::get_if<common::ScopeSection>(&scope);
  if (section == nullptr) return std::nullopt;
  auto accounts = core::view::compile(
      core::view::restrict_accounts(core::view::Pred::True{}, section->account_ids), alias);
  // The alias as the compiler checked it, read back from its message link
  // ("ov_m.conversation_id = <alias>.conversation_id AND ...").
  constexpr std::string_view kHead = "ov_m.conversation_id = ";
  const std::string link = core::view::message_link(alias);
  const std::string a = link.substr(kHead.size(), link.find('.', kHead.size()) - kHead.size());
  std::string own;
  if (section->section == common::ListSection::kDrafts) {
    own = a + ".has_draft = 1";
  } else if (section->section == common::ListSection::kOutbox) {
    // Read from the few waiting outbox rows, not tested on every conversation.
    own = a +
          ".conversation_id IN (SELECT d.conversation_id FROM v_draft d JOIN v_outbox o ON "
          "o.draft_id = d.id WHERE o.state IN "
          "('holding','queued','sending','unknown','failed','needs_review'))";
  } else {
    return std::nullopt;
  }
  return CompiledSql{"(" + own + " AND " + accounts.sql + ")", std::move(accounts.params)};
}

// The order in which the copies of a cluster stand for it, for the copy under `alias`:
// addressed to its own account first, then the earliest first message, then the lower id
// (no first message sorts first). Recipients are stored lower-cased beyond ASCII, so the
// account's address is folded the same way, not by the engine's ASCII-only lower().
std::string cluster_rank(std::string_view alias) {
  const std::string a(alias);
  return "(-EXISTS (SELECT 1 FROM message rm JOIN v_message_recipient rr ON rr.message_id = rm.id "
         "JOIN participant rp ON rp.id = rr.participant_id JOIN account ra ON ra.id = " +
         a + ".account_id WHERE rm.conversation_id = " + a +
         ".conversation_id AND rm.deleted_at IS NULL AND rr.role = 'to' AND rp.value_norm = "
         "orvel_fold(ra.address)), COALESCE((SELECT MIN(fm.sent_at) FROM message fm WHERE "
         "fm.conversation_id = " +
         a + ".conversation_id AND fm.deleted_at IS NULL), -9223372036854775808), " + a +
         ".conversation_id)";
}

struct PageIds {
  std::vector<std::int64_t> ids;
  std::optional<std::pair<std::int64_t, std::int64_t>> last;  // set when more rows follow
};

// Rows of a page as read: (conversation, last message time), newest first, at most one
// more than the page shows.
using PageRows = std::vector<std::pair<std::int64_t, std::int64_t>>;

PageIds page_of(const PageRows& rows, std::uint32_t limit) {
  PageIds page;
  const std::size_t take = std::min<std::size_t>(rows.size(), limit);
  for (std::size_t i = 0; i < take; ++i) page.ids.push_back(rows[i].first);
  if (rows.size() > limit && take > 0)
    page.last = std::pair{rows[take - 1].second, rows[take - 1].first};
  return page;
}

// One keyset page. With `other_copy` (the condition again, over alias co) the list is
// unified: a row is listed only when no other matching copy of its cluster stands before
// it, checked per row as the page is read, so a page costs what it shows. With `from` (a
// SELECT of distinct conversation ids, a superset of the page's) only those conversations
// are read and sorted, rather than the index walked in list order: for the few there are,
// that spares the walk over every thread between them.
StoreResult<PageRows> select_rows(const store::Connection& conn, const CompiledSql& condition,
                                  const std::optional<CompiledSql>& other_copy,
                                  const store::AccountFilter& filter,
                                  const std::optional<std::pair<std::int64_t, std::int64_t>>& after,
                                  std::uint32_t limit, db::Prepare prepare,
                                  const CompiledSql* from = nullptr) {
  std::string sql = "SELECT ci.conversation_id, ci.last_message_at FROM ";
  std::vector<db::Param> params;
  if (from != nullptr) {
    // CROSS JOIN keeps the gathered ids outermost.
    sql += "(" + from->sql +
           ") lc CROSS JOIN conv_index ci ON ci.conversation_id = lc.conversation_id";
    params = from->params;
  } else {
    sql += "conv_index ci";
  }
  sql += " WHERE " + condition.sql + " AND ";
  params.insert(params.end(), condition.params.begin(), condition.params.end());
  if (other_copy) {
    // "+": several accounts must not keep the newest-first order from the index.
    sql += filter.clause("+ci.account_id") +
           " AND NOT EXISTS (SELECT 1 FROM conv_index co WHERE co.cluster_id = ci.cluster_id AND "
           "co.conversation_id <> ci.conversation_id AND " +
           filter.clause("co.account_id") + " AND " + other_copy->sql + " AND " +
           cluster_rank("co") + " < " + cluster_rank("ci") + ") ";
    params.insert(params.end(), other_copy->params.begin(), other_copy->params.end());
  } else {
    sql += filter.clause("ci.account_id") + " ";
  }
  if (after) {
    sql += "AND (ci.last_message_at < ? OR (ci.last_message_at = ? AND ci.conversation_id < ?)) ";
    params.emplace_back(after->first);
    params.emplace_back(after->first);
    params.emplace_back(after->second);
  }
  // A literal, not a parameter: a bound LIMIT makes the engine compile the statement again
  // at every binding, which costs a page as much as reading it.
  sql += "ORDER BY ci.last_message_at DESC, ci.conversation_id DESC LIMIT " +
         std::to_string(static_cast<std::int64_t>(limit) + 1);
  ORVEL_TRY(auto st, db::bound(conn, sql, params, prepare));
  PageRows rows;
  for (;;) {
    ORVEL_TRY(bool more, st.step());
    if (!more) break;
    rows.emplace_back(st.column_int64(0), st.column_int64(1));
  }
  return rows;
}

// The label's provider rows, counted up to `cap` (the bound written out, as in a page).
StoreResult<std::int64_t> labelled_messages(const store::Connection& conn, std::int64_t label,
                                            std::int64_t cap) {
  ORVEL_TRY(auto st, db::bound(conn,
                               "SELECT COUNT(*) FROM (SELECT 1 FROM message_label WHERE label_id "
                               "= ?1 LIMIT " +
                                   std::to_string(cap) + ")",
                               {label}));
  ORVEL_TRY(bool row, st.step());
  return row ? st.column_int64(0) : 0;
}

// The condition behind a test of the label (`test`, binding the label twice) that lets
// through a superset of what the condition takes: the exact test still decides.
CompiledSql behind_label_test(std::string_view test, const CompiledSql& condition,
                              std::int64_t label) {
  CompiledSql out{"(" + std::string(test) + " AND " + condition.sql + ")",
                  {db::Param(label), db::Param(label)}};
  out.params.insert(out.params.end(), condition.params.begin(), condition.params.end());
  return out;
}

// The conversations of the label's messages, from the provider or by an adding intent, the
// halves joined by `joined` (an IN dedupes on its own). A superset of the effective labels
// (removals and deletion are left to the exact test), so it reads the label's keys alone
// rather than the effective-label view. Binds the label twice.
std::string labelled_conversations(std::string_view joined) {
  return "SELECT m.conversation_id FROM message_label ml JOIN message m ON m.id = "
         "ml.message_id WHERE ml.label_id = ? " +
         std::string(joined) +
         " SELECT m.conversation_id FROM v_label_overlay li JOIN message m ON m.id = "
         "li.message_id WHERE li.label_id = ? AND li.desired = 1";
}

// The condition narrowed to the conversations of the label's messages, gathered first.
CompiledSql narrowed(const CompiledSql& condition, std::int64_t label) {
  return behind_label_test("ci.conversation_id IN (" + labelled_conversations("UNION ALL") + ")",
                           condition, label);
}

// The condition behind a cheap first test of each thread it passes: does any message of the
// conversation carry the label from the provider or by an adding intent, deleted or not.
// Read from the conversation's message keys alone, it spares most threads the exact test,
// which reads every message row.
CompiledSql prefiltered(const CompiledSql& condition, std::int64_t label) {
  return behind_label_test(
      "(EXISTS (SELECT 1 FROM message pm CROSS JOIN message_label pl WHERE pm.conversation_id "
      "= ci.conversation_id AND pl.message_id = pm.id AND pl.label_id = ?) OR "
      "ci.conversation_id IN (SELECT m.conversation_id FROM v_label_overlay li JOIN message m ON "
      "m.id = li.message_id WHERE li.label_id = ? AND li.desired = 1))",
      condition, label);
}

// The position of the `n`th thread after `after` that the filter lets through; none when
// fewer remain.
StoreResult<std::optional<std::pair<std::int64_t, std::int64_t>>> nth_thread(
    const store::Connection& conn, const store::AccountFilter& filter,
    const std::optional<std::pair<std::int64_t, std::int64_t>>& after, std::int64_t n) {
  std::string sql = "SELECT ci.last_message_at, ci.conversation_id FROM conv_index ci WHERE " +
                    filter.clause("ci.account_id") + " ";
  std::vector<db::Param> params;
  if (after) {
    sql += "AND (ci.last_message_at < ? OR (ci.last_message_at = ? AND ci.conversation_id < ?)) ";
    params = {db::Param(after->first), db::Param(after->first), db::Param(after->second)};
  }
  sql += "ORDER BY ci.last_message_at DESC, ci.conversation_id DESC LIMIT 1 OFFSET " +
         std::to_string(n - 1);
  ORVEL_TRY(auto st, db::bound(conn, sql, params));
  ORVEL_TRY(bool row, st.step());
  if (!row) return std::nullopt;
  return std::pair{st.column_int64(0), st.column_int64(1)};
}

// Whether the label's threads are common enough among the account's that the newest few
// pages' worth of threads (8 x the page) are likely to hold a page of them, read from the
// navigation tallies: a hint only, for every way of reading a folder lists the same rows.
StoreResult<bool> common_label(const store::Connection& conn, std::int64_t account,
                               std::int64_t label) {
  ORVEL_TRY(auto st,
            db::bound(conn,
                      "SELECT (SELECT total FROM v_label_count WHERE label_id = ?1) * 8 >= "
                      "(SELECT SUM(n) FROM v_conv_count WHERE account_id = ?2)",
                      {label, account}));
  ORVEL_TRY(bool row, st.step());
  return row && st.column_int64(0) == 1;
}

// A label folder is read newest first, testing each thread for the label; that costs the
// more threads it passes, the rarer the label. A label common among the threads is read so
// from the newest ones, as many as a few pages' worth first: it fills the page at once;
// otherwise the rest follows with the same test. A rarer label with fewer messages than
// about sqrt(255 x all messages), or too few to fill those threads, is cheaper to gather
// first: its conversations narrow the walk to a key lookup per thread passed, while
// gathering them costs less than testing those threads would. Below about sqrt(all
// messages) even the walk costs more than testing every one of the label's own
// conversations, since it passes most of the mailbox: those alone are read and sorted.
// Counting stops at the larger bound.
StoreResult<PageRows> folder_rows(const store::Connection& conn, std::int64_t account,
                                  std::int64_t label, const CompiledSql& condition,
                                  const store::AccountFilter& filter,
                                  const std::optional<std::pair<std::int64_t, std::int64_t>>& after,
                                  std::uint32_t limit, db::Prepare prepare) {
  const std::int64_t first = 8 * (static_cast<std::int64_t>(limit) + 1);
  ORVEL_TRY(const bool common, common_label(conn, account, label));
  if (!common) {
    ORVEL_TRY(auto newest, conn.query_int64("SELECT MAX(id) FROM message"));
    const double all = static_cast<double>(std::max<std::int64_t>(newest.value_or(0), 0));
    const std::int64_t bound = std::max(first, static_cast<std::int64_t>(std::sqrt(255.0 * all)));
    ORVEL_TRY(auto count, labelled_messages(conn, label, bound));
    if (count < static_cast<std::int64_t>(std::sqrt(all))) {
      const CompiledSql own{labelled_conversations("UNION"), {db::Param(label), db::Param(label)}};
      return select_rows(conn, condition, std::nullopt, filter, after, limit, prepare, &own);
    }
    if (count < bound) {
      return select_rows(conn, narrowed(condition, label), std::nullopt, filter, after, limit,
                         prepare);
    }
  }
  const CompiledSql scanned = prefiltered(condition, label);
  ORVEL_TRY(auto end, nth_thread(conn, filter, after, first));
  if (!end) return select_rows(conn, scanned, std::nullopt, filter, after, limit, prepare);
  CompiledSql within = scanned;
  within.sql = "(" + scanned.sql +
               " AND (ci.last_message_at > ? OR (ci.last_message_at = ? AND ci.conversation_id "
               ">= ?)))";
  within.params.insert(within.params.end(),
                       {db::Param(end->first), db::Param(end->first), db::Param(end->second)});
  ORVEL_TRY(auto rows, select_rows(conn, within, std::nullopt, filter, after, limit, prepare));
  if (rows.size() > limit) return rows;
  const std::uint32_t left = limit - static_cast<std::uint32_t>(rows.size());
  ORVEL_TRY(auto rest, select_rows(conn, scanned, std::nullopt, filter, end, left, prepare));
  rows.insert(rows.end(), rest.begin(), rest.end());
  return rows;
}

}  // namespace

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

std::uint32_t page_limit(const ThreadListScope& scope, std::optional<std::uint32_t> requested) {
  std::uint32_t limit = 50;
  if (requested) {
    limit = *requested;
  } else {
    const auto* section = std::get_if<common::ScopeSection>(&scope);
    if (std::holds_alternative<common::ScopeSearch>(scope) ||
        (section != nullptr && section->section == common::ListSection::kAll)) {
      limit = 100;
    }
  }
  return std::clamp<std::uint32_t>(limit, 1, kMaxPage);
}

ApiResult<CompiledSql> scope_condition(const ThreadListScope& scope,
                                       const core::view::CustomViews& custom,
                                       const core::search::TimeContext& time,
                                       const std::vector<std::string>& languages,
                                       std::string_view alias) {
  auto pred = core::view::scope_predicate(scope, time, custom, /*strict=*/false);
  if (pred) {
    if (const std::optional<core::view::Pred>& found = *pred) {
      // Search words find their stemmed forms in a list as they do in search itself.
      return core::view::compile(search::expand_fts(*found, languages), alias,
                                 core::view::LabelReads::kPerMessage);
    }
  }
  if (auto section = section_condition(scope, alias)) return std::move(*section);
  return std::unexpected(ApiError(ErrorCode::kNotFound, "view not found"));
}

std::uint64_t list_hash(const ThreadListScope& scope, const store::AccountFilter& filter) {
  const std::string text = contract::to_text(scope).value_or("") + "|list|" + filter.clause("a");
  return sql::fnv1a64(text);
}

ApiResult<PageSelection> select_page(
    const store::Connection& conn, const CompiledSql& condition,
    const std::optional<CompiledSql>& other_copy, const store::AccountFilter& filter,
    const std::optional<std::pair<std::int64_t, std::int64_t>>& after, std::uint32_t limit,
    bool keep_compiled) {
  ORVEL_TRY(auto rows,
            db::mapped(select_rows(conn, condition, other_copy, filter, after, limit,
                                   keep_compiled ? db::Prepare::kCached : db::Prepare::kFresh)));
  auto page = page_of(rows, limit);
  return PageSelection{std::move(page.ids), page.last};
}

namespace {

// The first threads (at most n) after the keyset position that the filter lets through: the
// position of the n-th (none when fewer remain) and their messages.
StoreResult<std::pair<std::optional<std::pair<std::int64_t, std::int64_t>>, ThreadWindow>>
first_threads(const store::Connection& conn, const store::AccountFilter& filter,
              const std::optional<std::pair<std::int64_t, std::int64_t>>& after, std::int64_t n) {
  std::string threads = "SELECT ci.conversation_id, ci.last_message_at FROM conv_index ci WHERE " +
                        filter.clause("ci.account_id") + " ";
  std::vector<db::Param> params;
  if (after) {
    threads +=
        "AND (ci.last_message_at < ? OR (ci.last_message_at = ? AND ci.conversation_id < ?)) ";
    params = {db::Param(after->first), db::Param(after->first), db::Param(after->second)};
  }
  threads += "ORDER BY ci.last_message_at DESC, ci.conversation_id DESC LIMIT " + std::to_string(n);
  std::optional<std::pair<std::int64_t, std::int64_t>> end;
  std::int64_t seen = 0;
  ORVEL_TRY(auto window, db::bound(conn, threads, params));
  for (;;) {
    ORVEL_TRY(bool row, window.step());
    if (!row) break;
    if (++seen == n) end = std::pair{window.column_int64(1), window.column_int64(0)};
  }
  ThreadWindow out;
  ORVEL_TRY(auto messages, db::bound(conn,
                                     "SELECT m.id FROM message m WHERE m.conversation_id IN "
                                     "(SELECT conversation_id FROM (" +
                                         threads + ")) ORDER BY m.id",
                                     params));
  for (;;) {
    ORVEL_TRY(bool row, messages.step());
    if (!row) break;
    out.message_ids.push_back(messages.column_int64(0));
  }
  return std::pair{end, std::move(out)};
}

}  // namespace

ApiResult<PageSelection> select_page_in_window(
    const store::Connection& conn, const std::function<CompiledSql(const ThreadWindow&)>& narrowed,
    const CompiledSql& condition, const std::optional<CompiledSql>& other_copy,
    const store::AccountFilter& filter,
    const std::optional<std::pair<std::int64_t, std::int64_t>>& after, std::uint32_t limit) {
  const std::int64_t size = 8 * (static_cast<std::int64_t>(limit) + 1);
  ORVEL_TRY(auto window, db::mapped(first_threads(conn, filter, after, size)));
  CompiledSql within = narrowed(window.second);
  if (window.first) {
    // The plain lower bound on the time lets the walk end at the window's end.
    within.sql = "(" + within.sql +
                 " AND ci.last_message_at >= ? AND (ci.last_message_at > ? OR "
                 "ci.conversation_id >= ?))";
    within.params.insert(within.params.end(),
                         {db::Param(window.first->first), db::Param(window.first->first),
                          db::Param(window.first->second)});
  }
  ORVEL_TRY(auto rows, db::mapped(select_rows(conn, within, other_copy, filter, after, limit,
                                              db::Prepare::kFresh)));
  // Fewer threads than the window were left: they were all the page could take.
  if (window.first && rows.size() <= limit) {
    const auto left = limit - static_cast<std::uint32_t>(rows.size());
    ORVEL_TRY(auto rest, db::mapped(select_rows(conn, condition, other_copy, filter, window.first,
                                                left, db::Prepare::kFresh)));
    rows.insert(rows.end(), rest.begin(), rest.end());
  }
  auto page = page_of(rows, limit);
  return PageSelection{std::move(page.ids), page.last};
}

ApiResult<contract::wire::Page<ThreadRow>> list(
    const store::Connection& conn, const std::optional<std::vector<AccountId>>& caller_accounts,
    const ListArgs& args) {
  ORVEL_TRY(auto filter, list_filter(conn, caller_accounts, args.scope));
  ORVEL_TRY_MAP(auto revision, store::rev::current(conn), store::to_api_error);
  const core::search::TimeContext time{args.tz, args.now};
  // Loaded for every scope, a folder's too: views that cannot be read end the list.
  ORVEL_TRY(auto custom, views::custom_views(conn, time));
  const core::view::CustomViews views(std::move(custom));
  ORVEL_TRY(auto condition, scope_condition(args.scope, views, time, args.languages));
  bool unified = false;
  if (!std::holds_alternative<common::ScopeFolder>(args.scope)) {
    ORVEL_TRY(auto visible, sql::visible_accounts(conn, filter));
    unified = visible.size() > 1;
  }
  std::optional<CompiledSql> other_copy;
  if (unified) {
    ORVEL_TRY(other_copy, scope_condition(args.scope, views, time, args.languages, "co"));
  }
  const std::uint64_t hash = list_hash(args.scope, filter);
  std::optional<std::pair<std::int64_t, std::int64_t>> after;
  if (args.cursor) {
    ORVEL_TRY(after, sql::decode_cursor(*args.cursor, hash));
  }
  // A folder's or view's text is the same at every reading (its values are bound), so
  // it stays compiled; a search's follows its words and is compiled for the one call.
  const auto prepare = std::holds_alternative<common::ScopeSearch>(args.scope)
                           ? db::Prepare::kFresh
                           : db::Prepare::kCached;
  PageRows rows;
  if (const auto* folder = std::get_if<common::ScopeFolder>(&args.scope)) {
    ORVEL_TRY(rows,
              db::mapped(folder_rows(conn, folder->account_id.value(), folder->label_id.value(),
                                     condition, filter, after, args.limit, prepare)));
  } else {
    ORVEL_TRY(rows, db::mapped(select_rows(conn, condition, other_copy, filter, after, args.limit,
                                           prepare)));
  }
  const PageIds page = page_of(rows, args.limit);
  ORVEL_TRY(auto items, rows::rows_for(conn, page.ids, filter, unified, args.tz, args.now));
  contract::wire::Page<ThreadRow> out;
  out.items = std::move(items);
  if (page.last) out.next_cursor = sql::encode_cursor(page.last->first, page.last->second, hash);
  out.rev = revision;
  return out;
}

}  // namespace orvel::query::threads
