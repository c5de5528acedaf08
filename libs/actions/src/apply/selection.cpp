// Target resolution. Id lists reach a statement whole, never one parameter per id: as one
// JSON array read with json_each, so the statement stays cached, or, in the select-all
// statement, as decimal integers in its text (our own row ids, never outside text). No
// statement is therefore bounded by the number of parameters; each step that carries a list
// is skipped when the list is empty.
#include "orvel/actions/selection.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "orvel/actions/db.h"
#include "orvel/base/expected.h"
#include "orvel/core/search.h"
#include "orvel/core/view.h"
#include "orvel/core/view_lists.h"
#include "orvel/query/search.h"
#include "orvel/query/threads.h"
#include "orvel/query/view_sql.h"
#include "orvel/query/views.h"
#include "orvel/store/sql_value.h"

namespace orvel::actions::selection {

namespace {

using contract::actions::FanOut;
using contract::actions::Target;
using contract::actions::ViewSelection;
using contract::error::ErrorCode;
using contract::ids::AccountId;
using contract::ids::MessageId;
using contract::ids::ThreadId;
namespace target = contract::actions::target;
namespace common = contract::types::common;

using IdSet = std::set<std::int64_t>;

// std::unexpected converts to a Result of whatever value type, so one helper serves functions that
// return different things.
std::unexpected<ApiError> refuse(ErrorCode code, const char* message) {
  return std::unexpected(ApiError(code, message));
}

std::unexpected<ApiError> too_large() {
  return refuse(ErrorCode::kValidationFailed, "selection too large: narrow the selection");
}

// Joins ids with commas for use in statement text: 4, 7 and 9 give "4,7,9". Plain integers are
// written as they are, typed ids through value(). An empty range gives an empty string.
template <class Range>
std::string id_list(const Range& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ',';
    if constexpr (std::is_integral_v<std::remove_cvref_t<decltype(id)>>) {
      out += std::to_string(id);
    } else {
      out += std::to_string(id.value());
    }
  }
  return out;
}

// Every integer of the first column of the cached statement `sql`, with `lists` bound to
// ?1, ?2, ... in order.
Result<std::vector<std::int64_t>> column_ints(const store::Connection& conn, const char* sql,
                                              std::initializer_list<std::string> lists = {}) {
  // The cache goes by statement text, so `sql` should be a constant with its ids passed through
  // `lists`, not spliced in.
  ORVEL_TRY_MAP(auto st, conn.prepare_cached(sql), db::sql);
  int index = 0;
  // The index is raised before use, so the first list lands on ?1. A failed bind or step returns
  // at once and the rows read so far are dropped.
  for (const auto& list : lists) ORVEL_TRY_VOID_MAP(st.bind(++index, list), db::sql);
  std::vector<std::int64_t> out;
  while (true) {
    ORVEL_TRY_MAP(bool row, st.step(), db::sql);
    if (!row) break;
    out.push_back(st.column_int64(0));
  }
  return out;
}

// Accounts under removal are left out. Sender and contact targets start from this list, which
// resolve then narrows to the caller's accounts.
Result<std::vector<AccountId>> active_accounts(const store::Connection& conn) {
  ORVEL_TRY(auto ids,
            column_ints(conn, "SELECT id FROM v_account WHERE status <> 'removing' ORDER BY id"));
  std::vector<AccountId> out;
  out.reserve(ids.size());
  for (auto id : ids) out.emplace_back(id);
  return out;
}

bool contains(const std::vector<AccountId>& list, AccountId id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// The cast hands std::visit the plain variant, and the visitor picks the text or the integer
// overload of bind by the value held.
Result<void> bind_param(store::Statement& st, int index, const core::view::SqlParam& param) {
  auto bound = std::visit([&](const auto& value) { return st.bind(index, value); },
                          static_cast<const std::variant<std::string, std::int64_t>&>(param));
  if (!bound) return std::unexpected(db::sql(bound.error()));
  return {};
}

}  // namespace

// Finds the conversations behind a "select all": the list's scope becomes a condition over
// v_conv_index, narrowed by revision, exclusions and the caller's accounts. Ids come back newest
// first, and a result over kMaxConversations is refused rather than cut short.
Result<std::vector<ThreadId>> resolve_selection_at(const store::Connection& conn,
                                                   const ViewSelection& selection,
                                                   const AccountList& caller_accounts,
                                                   std::int64_t now,
                                                   const core::time::TimeZone& zone) {
  const core::search::TimeContext time{zone, now};
  ORVEL_TRY(auto custom, query::views::custom_views(conn, time));
  auto pred =
      core::view::scope_predicate(selection.scope, time, core::view::CustomViews(std::move(custom)),
                                  /*strict=*/true);
  // Two different absences are told apart. Here the scope could not be turned into a predicate at
  // all, which is reported as a search to fix; below, the conversion worked but this list has no
  // predicate to select by.
  if (!pred) {
    return refuse(ErrorCode::kValidationFailed, "fix the search before acting on all results");
  }
  const std::optional<core::view::Pred>& list_pred = *pred;
  if (!list_pred) {
    return refuse(ErrorCode::kValidationFailed, "select-all is not available for this list");
  }
  // Search words match their stemmed forms here as in the list the user saw, so that acting
  // on all results acts on every row shown. Per-message label reads: the effective-label
  // view is rebuilt whole by every statement that names it, which a large mailbox cannot
  // afford; the rows are the same.
  const auto condition =
      core::view::compile(query::search::expand_fts(*list_pred, query::search::languages(conn)),
                          "ci", core::view::LabelReads::kPerMessage);
  // The condition's own parameters take places 1 to n, so the revision bound takes the next one:
  // with three parameters it is bound at 4.
  const auto until_index = static_cast<int>(condition.params.size()) + 1;

  // The parentheses keep an OR inside the condition from swallowing the AND terms that follow.
  // Rows with a revision above until_rev are left out, so the selection does not grow with
  // conversations changed after that revision.
  std::string sql = "SELECT ci.conversation_id FROM v_conv_index ci WHERE (" + condition.sql +
                    ") AND ci.rev <= ?" + std::to_string(until_index) + " ";
  // Excluding in the statement, before LIMIT, means excluded rows do not count towards the bound.
  if (!selection.exclude.empty()) {
    sql += " AND ci.conversation_id NOT IN (" + id_list(selection.exclude) + ")";
  }
  // No list means no restriction, while a present but empty list gives IN (), which SQLite accepts
  // and which matches no row. A caller with no accounts therefore selects nothing.
  if (caller_accounts) sql += " AND ci.account_id IN (" + id_list(*caller_accounts) + ")";
  // Asks for one row more than allowed. Exactly kMaxConversations rows pass; the extra row proves
  // the selection is too large without reading the rest.
  sql += "\nORDER BY ci.last_message_at DESC LIMIT " + std::to_string(kMaxConversations + 1);

  // Prepared without the cache, since the text carries the ids of this one selection and would
  // rarely be met again.
  ORVEL_TRY_MAP(auto st, conn.prepare(sql), db::sql);
  for (std::size_t i = 0; i < condition.params.size(); ++i) {
    ORVEL_TRY_VOID(bind_param(st, static_cast<int>(i) + 1, condition.params[i]));
  }
  ORVEL_TRY_VOID_MAP(st.bind(until_index, selection.until_rev.value()), db::sql);
  std::vector<ThreadId> out;
  while (true) {
    ORVEL_TRY_MAP(bool row, st.step(), db::sql);
    if (!row) break;
    out.emplace_back(st.column_int64(0));
  }
  if (out.size() > kMaxConversations) return too_large();
  return out;
}

namespace {

// The named conversations that lie in the view's and the caller's accounts, their accounts
// and their live messages (of those named, when messages were).
Result<void> keep_visible_threads(const store::Connection& conn, const kernel::Caller& caller,
                                  const IdSet& threads, const IdSet& messages,
                                  const AccountList& view_filter, FanOut fan_out,
                                  const ViewSelection* selection, ResolvedTarget& out) {
  // ORDER BY id matters: out.threads is filled in this order and searched by bisection below. Ids
  // without a row in v_conversation drop out without a word unless none has one.
  ORVEL_TRY_MAP(auto st,
                conn.prepare_cached("SELECT id, account_id FROM v_conversation WHERE id IN "
                                    "(SELECT value FROM json_each(?1)) ORDER BY id"),
                db::sql);
  ORVEL_TRY_VOID_MAP(st.bind(1, store::id_array(threads)), db::sql);
  std::set<AccountId> accounts;
  // Set for a row that exists, even if the filters then skip it, so that "not found" is kept for
  // ids that match nothing.
  bool seen = false;
  while (true) {
    ORVEL_TRY_MAP(bool row, st.step(), db::sql);
    if (!row) break;
    seen = true;
    const ThreadId thread{st.column_int64(0)};
    const AccountId account{st.column_int64(1)};
    // A conversation outside the view's accounts is passed over quietly, and kAllCopies lifts this
    // filter. The caller's own limit below holds for every fan-out and, when it drops something,
    // records that in `outside`.
    if (view_filter && !contains(*view_filter, account) && fan_out != FanOut::kAllCopies) {
      continue;
    }
    if (caller.accounts && !contains(*caller.accounts, account)) {
      out.outside = true;
      continue;
    }
    out.threads.push_back(thread);
    accounts.insert(account);
  }
  // A selection gets no such refusal: its ids came from a list, not from the caller naming them,
  // so an empty outcome is allowed.
  if (!seen && selection == nullptr) {
    return refuse(ErrorCode::kNotFound, "conversation not found");
  }
  // The set has already removed duplicates and sorted the accounts, so each appears once however
  // many conversations it holds.
  out.accounts.assign(accounts.begin(), accounts.end());

  // With messages named, only those are taken, and only if they are live and their conversation
  // was kept. A deleted one is dropped here though its conversation stays in out.threads.
  if (!messages.empty()) {
    ORVEL_TRY_MAP(auto ms,
                  conn.prepare_cached("SELECT id, conversation_id FROM v_message WHERE id IN "
                                      "(SELECT value FROM json_each(?1)) AND deleted_at IS NULL"),
                  db::sql);
    ORVEL_TRY_VOID_MAP(ms.bind(1, store::id_array(messages)), db::sql);
    while (true) {
      ORVEL_TRY_MAP(bool row, ms.step(), db::sql);
      if (!row) break;
      const ThreadId owner{ms.column_int64(1)};
      // Needs out.threads in ascending order, which the first statement of this function provides.
      if (std::binary_search(out.threads.begin(), out.threads.end(), owner)) {
        out.messages.emplace_back(ms.column_int64(0));
      }
    }
  } else if (!out.threads.empty()) {
    // No messages were named, so the target covers every live message of the kept conversations,
    // in id order.
    ORVEL_TRY(auto live, column_ints(conn,
                                     "SELECT id FROM v_message WHERE conversation_id IN (SELECT "
                                     "value FROM json_each(?1)) AND deleted_at IS NULL ORDER BY id",
                                     {store::id_array(out.threads)}));
    out.messages.reserve(live.size());
    for (auto id : live) out.messages.emplace_back(id);
  }
  return {};
}

}  // namespace

// Threads, messages and selections all become a set of conversation ids and end at step 6.
// Senders, contacts and drafts leave that set empty, carry accounts instead and end at step 7. A
// target that names no conversation, such as an empty selection, also reaches step 7 and comes
// back empty without an error.
Result<ResolvedTarget> resolve(const store::Connection& conn, const kernel::Caller& caller,
                               const Target& target, FanOut fan_out, const AccountList& account_ids,
                               std::int64_t now, const core::time::TimeZone& zone) {
  ResolvedTarget out;
  IdSet threads;
  IdSet messages;
  // Points into `target`, which outlives the call. Null means the target is not a selection, and
  // later steps test it for that.
  const ViewSelection* selection = nullptr;

  // 1. What the target names.
  if (const auto* t = std::get_if<target::Threads>(&target)) {
    for (auto id : t->thread_ids) threads.insert(id.value());
  } else if (const auto* m = std::get_if<target::Messages>(&target)) {
    for (auto id : m->message_ids) messages.insert(id.value());
  } else if (const auto* s = std::get_if<target::Senders>(&target)) {
    out.participants = s->participant_ids;
    ORVEL_TRY(out.accounts, active_accounts(conn));
  } else if (const auto* c = std::get_if<target::Contacts>(&target)) {
    out.contacts = c->contact_ids;
    ORVEL_TRY(out.accounts, active_accounts(conn));
  } else if (const auto* d = std::get_if<target::Draft>(&target)) {
    ORVEL_TRY_MAP(auto st, conn.prepare_cached("SELECT account_id FROM v_draft WHERE id=?1"),
                  db::sql);
    ORVEL_TRY_VOID_MAP(st.bind(1, d->draft_id.to_string()), db::sql);
    ORVEL_TRY_MAP(bool row, st.step(), db::sql);
    if (!row) return refuse(ErrorCode::kNotFound, "draft not found");
    out.draft = d->draft_id;
    out.accounts.emplace_back(st.column_int64(0));
  } else if (const auto* sel = std::get_if<target::Selection>(&target)) {
    selection = &sel->selection;
    // The caller's accounts are already applied in this statement, so only the copies added in
    // step 5 can bring in conversations outside them.
    ORVEL_TRY(auto ids, resolve_selection_at(conn, *selection, caller.accounts, now, zone));
    for (auto id : ids) threads.insert(id.value());
  }

  // 2. Named messages bring in their conversations, deleted ones included.
  if (!messages.empty()) {
    ORVEL_TRY(auto owners,
              column_ints(conn,
                          "SELECT DISTINCT conversation_id FROM v_message WHERE id IN (SELECT "
                          "value FROM json_each(?1))",
                          {store::id_array(messages)}));
    threads.insert(owners.begin(), owners.end());
  }

  // 3. The bound applies before fan-out.
  if (threads.size() > kMaxConversations) return too_large();

  // 4. The account scope of the list the action came from.
  AccountList view_filter = account_ids;
  // An explicit account list wins; the scope's own accounts are used only when none was given.
  if (!view_filter && selection != nullptr)
    view_filter = query::threads::scope_accounts(selection->scope);

  // 5. Copies of the same conversation in other mailboxes.
  if (fan_out != FanOut::kThis && !threads.empty() && messages.empty()) {
    // Only conversations in the caller's own accounts seed copies: a row of another
    // account must never bring an action onto any row, the caller's own copies included.
    // The named row itself stays in the set, so that step 6 sees it and marks it outside.
    std::vector<std::int64_t> copies;
    // Copies share a cluster_id. Say conversations 5 in account 1 and 8 in account 2 share one:
    // naming 5 yields both 5 and 8. If the caller is limited to account 1 and the fan-out is
    // kAllCopies, step 6 then drops 8 and sets `outside`.
    if (caller.accounts) {
      ORVEL_TRY(copies, column_ints(conn,
                                    "SELECT conversation_id FROM v_conv_index WHERE cluster_id IN "
                                    "(SELECT cluster_id FROM v_conv_index WHERE conversation_id IN "
                                    "(SELECT id FROM v_conversation WHERE id IN (SELECT value FROM "
                                    "json_each(?1)) AND account_id IN (SELECT value FROM "
                                    "json_each(?2))))",
                                    {store::id_array(threads), store::id_array(*caller.accounts)}));
    } else {
      ORVEL_TRY(copies, column_ints(conn,
                                    "SELECT conversation_id FROM v_conv_index WHERE cluster_id IN "
                                    "(SELECT cluster_id FROM v_conv_index WHERE conversation_id IN "
                                    "(SELECT value FROM json_each(?1)))",
                                    {store::id_array(threads)}));
    }
    // Only adds to the set, so a named conversation without a row in v_conv_index is still there
    // for step 6.
    threads.insert(copies.begin(), copies.end());
  }
  // The exclusions must be applied again after fan-out: if 5 was selected and its copy 8 was
  // excluded, step 5 has just brought 8 back.
  if (selection != nullptr) {
    for (auto id : selection->exclude) threads.erase(id.value());
  }

  // 6. Keep what lies in the view's and the caller's accounts.
  if (!threads.empty()) {
    ORVEL_TRY_VOID(keep_visible_threads(conn, caller, threads, messages, view_filter, fan_out,
                                        selection, out));
    return out;
  }

  // 7. Senders, contacts and drafts: only the caller's own accounts.
  if (!out.accounts.empty() && caller.accounts) {
    // Comparing sizes shows whether the caller's limit removed an account, which is what `outside`
    // reports.
    const auto before = out.accounts.size();
    std::erase_if(out.accounts,
                  [&](AccountId account) { return !contains(*caller.accounts, account); });
    if (out.accounts.size() != before) out.outside = true;
    // A draft has a single account, so losing it leaves nothing to act on and the call is refused.
    // Senders and contacts instead return with no accounts and `outside` set.
    if (out.accounts.empty() && out.draft) {
      return refuse(ErrorCode::kPermissionDenied, "draft outside the caller's accounts");
    }
  }
  return out;
}

// Takes read-only mailboxes out of a resolved target, in place: their conversations, the messages
// of those and then the accounts. It starts from target.accounts, so it has to run after resolve
// has filled them. The edits are already made when the final refusal is returned.
Result<void> drop_read_only(const store::Connection& conn, ResolvedTarget& target) {
  if (target.accounts.empty()) return {};
  // A mailbox without an account row counts as writable.
  ORVEL_TRY(auto read_only,
            column_ints(conn,
                        "SELECT id FROM v_account WHERE can_write = 0 AND id IN (SELECT value FROM "
                        "json_each(?1))",
                        {store::id_array(target.accounts)}));
  if (read_only.empty()) return {};
  // Remembered before anything is erased, so that the last check can tell a target that lost all
  // its conversations from one that never had any, such as senders.
  const bool had_threads = !target.threads.empty();
  if (had_threads) {
    ORVEL_TRY(
        auto dropped,
        column_ints(conn,
                    "SELECT id FROM v_conversation WHERE id IN (SELECT value FROM json_each(?1)) "
                    "AND account_id IN (SELECT value FROM json_each(?2))",
                    {store::id_array(target.threads), store::id_array(read_only)}));
    if (!dropped.empty()) {
      target.outside = true;
      const IdSet gone(dropped.begin(), dropped.end());
      std::erase_if(target.threads, [&](ThreadId id) { return gone.contains(id.value()); });
      // The target's messages carry no conversation id, so the messages of the dropped
      // conversations are looked up. Deleted ones may be among them, which does no harm as the
      // list is only used to remove.
      ORVEL_TRY(auto lost_messages,
                column_ints(conn,
                            "SELECT id FROM v_message WHERE conversation_id IN (SELECT value FROM "
                            "json_each(?1))",
                            {store::id_array(gone)}));
      const IdSet lost(lost_messages.begin(), lost_messages.end());
      std::erase_if(target.messages, [&](MessageId id) { return lost.contains(id.value()); });
    }
  }
  // Runs for targets without conversations too. If every account of a sender or contact target is
  // read-only, the call succeeds with an empty account list.
  const IdSet ro(read_only.begin(), read_only.end());
  std::erase_if(target.accounts, [&](AccountId id) { return ro.contains(id.value()); });
  if (had_threads && target.threads.empty()) {
    return refuse(ErrorCode::kReadOnlyAccount,
                  "every conversation of the selection is in a read-only mailbox");
  }
  return {};
}

// Picks by sent_at, with the higher id winning a tie: of messages 10 and 12 sent at the same
// moment, 12 is returned. Deleted messages do not count, and with inbound_only neither do outgoing
// ones. No match gives nullopt, not an error.
Result<std::optional<LatestMessage>> latest_message(const store::Connection& conn,
                                                    ThreadId conversation, bool inbound_only) {
  const char* sql = inbound_only
                        ? "SELECT id, from_participant FROM v_message WHERE conversation_id=?1 AND "
                          "deleted_at IS NULL AND is_outgoing=0 ORDER BY sent_at DESC, id DESC "
                          "LIMIT 1"
                        : "SELECT id, from_participant FROM v_message WHERE conversation_id=?1 AND "
                          "deleted_at IS NULL ORDER BY sent_at DESC, id DESC LIMIT 1";
  ORVEL_TRY_MAP(auto st, conn.prepare_cached(sql), db::sql);
  ORVEL_TRY_VOID_MAP(st.bind(1, conversation.value()), db::sql);
  ORVEL_TRY_MAP(bool row, st.step(), db::sql);
  if (!row) return std::nullopt;
  LatestMessage latest{MessageId(st.column_int64(0)), std::nullopt};
  // A message may have no sender participant; `from` then stays empty instead of holding an id
  // read from a null column.
  if (!st.is_null(1)) latest.from = contract::ids::ParticipantId(st.column_int64(1));
  return latest;
}

// The outgoing counterpart of latest_message, with the same order and tie rule. A conversation
// without a live outgoing message gives nullopt.
Result<std::optional<MessageId>> latest_outgoing(const store::Connection& conn,
                                                 ThreadId conversation) {
  ORVEL_TRY_MAP(auto st,
                conn.prepare_cached("SELECT id FROM v_message WHERE conversation_id=?1 AND "
                                    "deleted_at IS NULL AND is_outgoing=1 ORDER BY sent_at DESC, "
                                    "id DESC LIMIT 1"),
                db::sql);
  ORVEL_TRY_VOID_MAP(st.bind(1, conversation.value()), db::sql);
  ORVEL_TRY_MAP(bool row, st.step(), db::sql);
  if (!row) return std::nullopt;
  return MessageId(st.column_int64(0));
}

}  // namespace orvel::actions::selection
