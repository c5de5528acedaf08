// Thread detail: one conversation with every live message as the reading pane shows it,
// and the cheap re-read of several thread rows.
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "db.h"
#include "message_view.h"
#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/base/unicode_space.h"
#include "orvel/extract/subject.h"
#include "orvel/query/rows.h"
#include "orvel/query/threads.h"
#include "orvel/store/api_error.h"
#include "orvel/store/rev.h"
#include "suggestion.h"

namespace orvel::query::threads {

namespace {

using contract::error::ErrorCode;
using db::StoreResult;
namespace ids = contract::ids;

// Cap for get_many: ids past the first 500 are dropped without an error, so a request for 600 is
// answered from its first 500.
constexpr std::size_t kMaxRows = 500;

// Reads the live messages oldest first, with the id settling equal times. That order is a contract
// with get, which takes the last incoming row as its anchor and searches from the back for the
// newest subject.
StoreResult<std::vector<message_view::MessageRow>> messages_of(const store::Connection& conn,
                                                               std::int64_t thread) {
  ORVEL_TRY(auto st, db::bound(conn,
                               "SELECT id, account_id, from_participant, from_name, sent_at, "
                               "subject, snippet, is_outgoing, list_id, list_unsubscribe, "
                               "list_unsubscribe_post, auth_json, lang, body_state, "
                               "rfc_message_id, in_reply_to, has_attachments FROM v_message WHERE "
                               "conversation_id = ?1 AND deleted_at IS NULL ORDER BY sent_at, id",
                               {thread}));
  std::vector<message_view::MessageRow> out;
  for (;;) {
    ORVEL_TRY(bool more, st.step());
    if (!more) break;
    message_view::MessageRow m;
    // Column numbers follow the SELECT list by position, so a column added in the middle shifts
    // every index after it.
    m.id = st.column_int64(0);
    m.account_id = st.column_int64(1);
    m.from_participant = db::opt_int(st, 2);
    m.from_name = db::opt_text(st, 3);
    m.sent_at = st.column_int64(4);
    m.subject = db::opt_text(st, 5);
    m.snippet = db::opt_text(st, 6);
    m.is_outgoing = st.column_int64(7) != 0;
    m.list_id = db::opt_text(st, 8);
    m.list_unsubscribe = db::opt_text(st, 9);
    m.list_unsubscribe_post = db::opt_text(st, 10);
    m.auth_json = db::opt_text(st, 11);
    m.lang = db::opt_text(st, 12);
    m.body_state = st.column_text(13);
    m.rfc_message_id = db::opt_text(st, 14);
    m.in_reply_to = db::opt_text(st, 15);
    m.has_attachments = st.column_int64(16) != 0;
    out.push_back(std::move(m));
  }
  return out;
}

// Brings ids to one form so that a reply's reference and its parent's own id compare equal: "
// <Ab1@Host> " becomes "ab1@host".
std::string normalised_message_id(std::string_view id) {
  std::string_view s = base::trim_unicode_space(id);
  while (!s.empty() && s.front() == '<') s.remove_prefix(1);
  while (!s.empty() && s.back() == '>') s.remove_suffix(1);
  return base::ascii_lower(s);
}

// True as soon as one message replies to an id that no live message carries. A message without
// in_reply_to proves nothing and is passed over, so an empty thread counts as complete. As
// messages_of leaves deleted rows out, a reply to a deleted message also makes the history
// incomplete.
bool history_incomplete(const std::vector<message_view::MessageRow>& messages) {
  std::set<std::string> known;
  // All ids are gathered before any reply is tested, since a parent may sort after its reply when
  // their times disagree.
  for (const auto& m : messages) {
    if (m.rfc_message_id) known.insert(normalised_message_id(*m.rfc_message_id));
  }
  return std::any_of(messages.begin(), messages.end(), [&](const auto& m) {
    return m.in_reply_to && !known.contains(normalised_message_id(*m.in_reply_to));
  });
}

StoreResult<std::vector<ids::DraftId>> draft_ids(const store::Connection& conn,
                                                 std::int64_t thread) {
  ORVEL_TRY(auto st, db::bound(conn,
                               "SELECT id FROM v_draft WHERE conversation_id = ?1 AND state IN "
                               "('editing','ai_proposed','locked','conflict_copy') ORDER BY "
                               "updated_at DESC",
                               {thread}));
  std::vector<ids::DraftId> out;
  for (;;) {
    ORVEL_TRY(bool more, st.step());
    if (!more) break;
    // A row whose id yields no DraftId is skipped; it does not fail the whole read.
    if (auto id = suggestion::draft_id(db::opt_text(st, 0))) out.push_back(*id);
  }
  return out;
}

}  // namespace

ApiResult<ThreadDetail> get(const store::Connection& conn, const store::AccountFilter& filter,
                            ids::ThreadId thread, const core::time::TimeZone& tz,
                            std::int64_t now) {
  const std::int64_t one[] = {thread.value()};
  ORVEL_TRY(auto rows, rows::rows_for(conn, one, filter, /*unified=*/false, tz, now));
  // No row for the thread is answered as not found, before any message is read.
  if (rows.empty()) return std::unexpected(ApiError(ErrorCode::kNotFound, "thread not found"));
  ThreadDetail out;
  out.thread = std::move(rows.front());
  // Needs a row that names at least one account; the first one stands for the thread.
  out.account_id = out.thread.account_ids.front();
  ORVEL_TRY(auto messages, db::mapped(messages_of(conn, thread.value())));
  out.history_incomplete = history_incomplete(messages);
  // Points into messages, so that vector must not grow or be reordered until the views are built.
  const message_view::MessageRow* anchor = nullptr;
  // Each incoming message overwrites the last, so the newest one wins: for in, out, in, out the
  // anchor is the third. A thread with outgoing messages only falls back to its last message.
  for (const auto& m : messages) {
    if (!m.is_outgoing) anchor = &m;
  }
  if (anchor == nullptr && !messages.empty()) anchor = &messages.back();
  out.messages.reserve(messages.size());
  const message_view::Context context{out.thread, tz, now};
  for (const auto& m : messages) {
    // The anchor is recognised by address, which works only while m is a reference into messages,
    // not a copy.
    ORVEL_TRY(auto view, db::mapped(message_view::build(conn, m, &m == anchor, context)));
    out.messages.push_back(std::move(view));
  }
  ORVEL_TRY(out.draft_ids, db::mapped(draft_ids(conn, thread.value())));
  // The row's subject is only the fallback. Walking back from the newest view, the first subject
  // that isn't empty replaces it: "Plan", "Re: Plan", "" gives "Re: Plan".
  out.subject = out.thread.subject;
  for (auto it = out.messages.rbegin(); it != out.messages.rend(); ++it) {
    if (!it->subject.empty()) {
      out.subject = it->subject;
      break;
    }
  }
  ORVEL_TRY(out.unsubscribed_at, newest_unsubscribe(conn, thread));
  // Derived from the subject just chosen, so it has to stay below that loop.
  out.base_subject = extract::subject::base_subject(out.subject);
  ORVEL_TRY_MAP(out.rev, store::rev::current(conn), store::to_api_error);
  return out;
}

ApiResult<RowsAtRev> get_many(const store::Connection& conn, const store::AccountFilter& filter,
                              const std::vector<ids::ThreadId>& threads,
                              const core::time::TimeZone& tz, std::int64_t now) {
  // Counted only to tell rows_for whether the list is unified, which holds when the filter leaves
  // more than one account visible.
  ORVEL_TRY(auto visible, sql::visible_accounts(conn, filter));
  RowsAtRev out;
  ORVEL_TRY_MAP(out.rev, store::rev::current(conn), store::to_api_error);
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < threads.size() && i < kMaxRows; ++i)
    ids.push_back(threads[i].value());
  ORVEL_TRY(out.rows, rows::rows_for(conn, ids, filter, visible.size() > 1, tz, now));
  return out;
}

}  // namespace orvel::query::threads
