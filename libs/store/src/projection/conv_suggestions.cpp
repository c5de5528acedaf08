// Expiring suggestions that a conversation's freshly projected state made pointless: a
// reply whose draft is gone or answered, a move whose conversation already left the inbox,
// a recategorisation already done.
#include <algorithm>
#include <array>

#include "orvel/base/expected.h"
#include "projection/conv_index_internal.h"
#include "schema/owner_statements.h"

namespace orvel::store::projection::detail {

namespace {

using orvel::store::detail::bound;
using orvel::store::detail::one_bool;
using orvel::store::detail::one_int;
using orvel::store::detail::opt_text;

// One row of the open statement. open_suggestions fills it by position, so the order of the fields
// must follow the order of the columns read there, 0 to 5.
struct Open {
  std::int64_t id = 0;
  std::string kind;
  std::optional<std::string> action;  // P: params_json "kind"
  std::optional<std::string> view;    // V: params_json "view"
  std::optional<std::string> draft;   // D: the draft's state
  std::string status;
};

struct IndexRow {
  bool in_inbox = false;
  std::string placement;
  bool unread = false;
};

bool one_of(const std::optional<std::string>& text, std::initializer_list<std::string_view> set) {
  return text && std::find(set.begin(), set.end(), *text) != set.end();
}

// The placement rules of a conversation in the inbox.
bool expires_in_inbox(const IndexRow& row, const Open& s) {
  // These placements settle the question whatever the suggestion proposes, so they are tested
  // before the action. Below this line a suggestion without an action is kept.
  if (one_of(row.placement, {"trash", "aside", "spam", "blocked", "snoozed", "out"})) return true;
  if (!s.action) return false;
  // Each test asks whether the action still has something to do: marking read needs an unread
  // conversation, a gate decision needs the gated placement, and a recategorisation needs a view
  // other than the current placement.
  if (*s.action == "markRead") return !row.unread;
  if (*s.action == "gateBlock" || *s.action == "gateApprove") return row.placement != "gated";
  if (*s.action == "recategorize") return s.view && *s.view == row.placement;
  return false;
}

std::expected<std::vector<Open>, StoreError> open_suggestions(const Connection& conn,
                                                              std::int64_t conversation_id) {
  ORVEL_TRY(auto sql, owner_statement("suggestion", "open"));
  ORVEL_TRY(auto st, bound(conn, sql, {conversation_id}));
  std::vector<Open> out;
  for (;;) {
    ORVEL_TRY(bool row, st.step());
    if (!row) break;
    out.push_back(Open{st.column_int64(0), st.column_text(1), opt_text(st, 2), opt_text(st, 3),
                       opt_text(st, 4), st.column_text(5)});
  }
  st.reset();
  return out;
}

// No row is a result of its own, not an error: expire_stale_suggestions then drops everything but
// replies, which it judges by their draft alone.
std::expected<std::optional<IndexRow>, StoreError> index_row(const Connection& conn,
                                                             std::int64_t conversation_id) {
  ORVEL_TRY(auto st, bound(conn,
                           "SELECT in_inbox, placement, unread FROM conv_index WHERE "
                           "conversation_id = ?1",
                           {conversation_id}));
  ORVEL_TRY(bool row, st.step());
  std::optional<IndexRow> out;
  if (row) out = IndexRow{st.column_int64(0) != 0, st.column_text(1), st.column_int64(2) != 0};
  st.reset();
  return out;
}

// A track suggestion is moot once the conversation is tracked or answered since it was made.
std::expected<bool, StoreError> tracked_or_answered(const Connection& conn,
                                                    std::int64_t conversation_id,
                                                    std::int64_t suggestion_id) {
  static const OwnerQuery kMoot(
      "SELECT ({}) OR ({})", {{"conversation_state", "waiting"}, {"suggestion", "answered_after"}});
  ORVEL_TRY(auto sql, kMoot.text());
  return one_bool(conn, sql, {conversation_id, suggestion_id});
}

// Whether an applied, not undone unsubscribe request targets the conversation, directly or
// through the suggestion it came from.
std::expected<bool, StoreError> unsubscribed(const Connection& conn, std::int64_t conversation_id) {
  ORVEL_TRY(auto sql, owner_statement("remote_job", "unsubscribed"));
  // Suggestion ids are gathered first and looked up after the job rows are read, since a direct
  // match in a later row ends the search without any of those lookups.
  std::vector<std::int64_t> from_suggestions;
  {
    ORVEL_TRY(auto st, bound(conn, sql, {conversation_id}));
    for (;;) {
      ORVEL_TRY(bool row, st.step());
      if (!row) break;
      if (st.column_int64(1) != 0) return true;
      if (auto suggestion = orvel::store::detail::opt_int(st, 0)) {
        from_suggestions.push_back(*suggestion);
      }
    }
  }
  ORVEL_TRY(auto about, owner_statement("suggestion", "conversation"));
  for (std::int64_t suggestion : from_suggestions) {
    ORVEL_TRY(auto conversation, one_int(conn, about, {suggestion}));
    if (conversation == conversation_id) return true;
  }
  return false;
}

}  // namespace

// Judges each open suggestion against the index row, then runs the expiry for the stale ones and
// returns their ids. The row must already hold the conversation's new state, because it is read
// here and not recomputed. An empty result means that nothing was written.
std::expected<std::vector<std::int64_t>, StoreError> expire_stale_suggestions(
    const Connection& conn, std::int64_t conversation_id, std::int64_t now) {
  ORVEL_TRY(auto open, open_suggestions(conn, conversation_id));
  if (open.empty()) return std::vector<std::int64_t>{};
  ORVEL_TRY(auto row, index_row(conn, conversation_id));
  bool latest_read = false;  // the latest message's direction is read once, when needed
  std::optional<std::int64_t> latest_outgoing;
  std::vector<std::int64_t> expired;
  for (const Open& s : open) {
    bool expire = false;
    if (s.kind == "reply") {
      // A reply lives by its draft, not by placement: no draft, or a draft in another state, ends
      // it even when the conversation has no index row.
      if (!one_of(s.draft, {"editing", "ai_proposed", "locked", "conflict_copy"})) {
        expire = true;
      } else if (row) {
        if (!latest_read) {
          latest_read = true;
          ORVEL_TRY(latest_outgoing,
                    one_int(conn,
                            "SELECT m.is_outgoing FROM message m WHERE m.conversation_id = ?1 "
                            "AND m.deleted_at IS NULL AND NOT EXISTS (SELECT 1 FROM "
                            "message_label ml JOIN label l ON l.id = ml.label_id WHERE "
                            "ml.message_id = m.id AND l.role = 'draft') ORDER BY m.internal_at "
                            "DESC, m.id DESC LIMIT 1",
                            {conversation_id}));
        }
        // The newest live message that is not a draft decides. After an incoming message at 10:00
        // and an outgoing one at 10:05 the value is 1 and the reply expires; another incoming one
        // at 10:10 makes it 0 and the reply stays. No such message counts as 0.
        expire = latest_outgoing.value_or(0) != 0;
      }
    } else if (!row) {
      expire = true;
    } else if (s.kind == "action" && s.action && *s.action == "track") {
      ORVEL_TRY(expire, tracked_or_answered(conn, conversation_id, s.id));
    } else if (s.kind == "action" && one_of(s.action, {"block", "spamBlock", "unsubscribe"})) {
      // A blocked placement moots all three actions. An unsubscribe can also have been carried out
      // already, which is looked up only when the placement has not settled the matter.
      expire = row->placement == "blocked";
      if (!expire && *s.action == "unsubscribe") {
        ORVEL_TRY(expire, unsubscribed(conn, conversation_id));
      }
    } else if (s.kind == "recategorize" && s.status == "deferred") {
      // Unlike in the branch below, leaving the inbox does not expire a deferred recategorisation;
      // only arrival in the proposed view does.
      expire = s.view && *s.view == row->placement;
    } else {
      expire = !row->in_inbox || expires_in_inbox(*row, s);
    }
    if (expire) expired.push_back(s.id);
  }
  // The suggestions are triage's: the expiry is the statement it registers.
  ORVEL_TRY(auto expire, owner_statement("suggestion", "expire"));
  // Writing starts only after every suggestion is judged, so a failed read above returns before
  // any of them is expired.
  for (std::int64_t id : expired) {
    ORVEL_TRY(auto st, bound(conn, expire, {id, now}));
    ORVEL_TRY_VOID(st.run());
  }
  return expired;
}

}  // namespace orvel::store::projection::detail
