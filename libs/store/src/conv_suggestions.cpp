// Expiring suggestions that a conversation's freshly projected state made pointless: a
// reply whose draft is gone or answered, a move whose conversation already left the inbox,
// a recategorisation already done.
#include <algorithm>
#include <array>

#include "conv_index_internal.h"
#include "orvel/base/expected.h"
#include "owner_statements.h"

namespace orvel::store::projection::detail {

namespace {

using orvel::store::detail::bound;
using orvel::store::detail::one_bool;
using orvel::store::detail::one_int;
using orvel::store::detail::opt_text;

// One pending or deferred suggestion with the values the expiry rules compare. The optional fields
// stay empty when the parameters are not valid JSON, the field is absent or there is no draft.
struct Open {
  std::int64_t id = 0;
  std::string kind;
  std::optional<std::string> action;  // P: params_json "kind"
  std::optional<std::string> view;    // V: params_json "view"
  std::optional<std::string> draft;   // D: the draft's state
  std::string status;
};

// The part of the index row the rules need. A conversation without a row is an empty optional from
// index_row, never these defaults.
struct IndexRow {
  bool in_inbox = false;
  std::string placement;
  bool unread = false;
};

// An empty optional belongs to no set, so a negated test is true for a missing value.
bool one_of(const std::optional<std::string>& text, std::initializer_list<std::string_view> set) {
  return text && std::find(set.begin(), set.end(), *text) != set.end();
}

// The placement rules of a conversation in the inbox.
bool expires_in_inbox(const IndexRow& row, const Open& s) {
  // Tested before the action, so these placements expire every suggestion that reaches this
  // function, even one without an action.
  if (one_of(row.placement, {"trash", "aside", "spam", "blocked", "snoozed", "out"})) return true;
  if (!s.action) return false;
  if (*s.action == "markRead") return !row.unread;
  // Both gate answers make sense only while the conversation is gated: with placement 'primary'
  // they expire, with 'gated' they stay.
  if (*s.action == "gateBlock" || *s.action == "gateApprove") return row.placement != "gated";
  if (*s.action == "recategorize") return s.view && *s.view == row.placement;
  return false;
}

// The json_valid guards matter: json_extract raises an error on malformed text, so one bad row
// would fail the whole query instead of giving empty fields.
std::expected<std::vector<Open>, StoreError> open_suggestions(const Connection& conn,
                                                              std::int64_t conversation_id) {
  ORVEL_TRY(auto st,
            bound(conn,
                  "SELECT s.id, s.kind, CASE WHEN json_valid(s.params_json) THEN "
                  "json_extract(s.params_json, '$.kind') END, CASE WHEN json_valid(s.params_json) "
                  "THEN json_extract(s.params_json, '$.view') END, (SELECT d.state FROM draft d "
                  "WHERE d.id = s.draft_id), s.status FROM suggestion s WHERE s.conversation_id = "
                  "?1 AND s.status IN ('pending', 'deferred') AND s.kind IN ('action', "
                  "'recategorize', 'reply')",
                  {conversation_id}));
  std::vector<Open> out;
  for (;;) {
    ORVEL_TRY(bool row, st.step());
    if (!row) break;
    out.push_back(Open{st.column_int64(0), st.column_text(1), opt_text(st, 2), opt_text(st, 3),
                       opt_text(st, 4), st.column_text(5)});
  }
  // Ends the read on the cached statement before the caller goes on to write suggestions.
  st.reset();
  return out;
}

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

}  // namespace

// Judges each open suggestion against the stored index row, so the row must be projected before
// this is called. All decisions are made first and the writes follow, so no expiry influences
// another decision. Returns the ids it expired.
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
      // A missing draft fails this test just as a state outside the list does, so both expire the
      // reply.
      if (!one_of(s.draft, {"editing", "ai_proposed", "locked", "conflict_copy"})) {
        expire = true;
      } else if (row) {
        // Several replies in one conversation share a single query; the flag is needed because an
        // empty result is also a valid answer.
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
        // With no live message outside the drafts the value is empty, counts as incoming, and the
        // reply stays.
        expire = latest_outgoing.value_or(0) != 0;
      }
    } else if (!row) {
      // Other kinds expire without an index row, while a reply with an open draft is kept. The
      // branches below rely on this check when they dereference the row.
      expire = true;
    } else if (s.kind == "action" && s.action && *s.action == "track") {
      // Expires once the conversation is already waiting or a live incoming message is newer than
      // the suggestion. The comparison is strict: for a suggestion created at 1000, a message at
      // 1000 keeps it and one at 1001 expires it. Leaving the inbox does not matter here.
      ORVEL_TRY(expire, one_bool(conn,
                                 "SELECT EXISTS(SELECT 1 FROM conversation_state WHERE "
                                 "conversation_id = ?1 AND track_status = 'waiting') OR "
                                 "EXISTS(SELECT 1 FROM message m JOIN suggestion s ON s.id = ?2 "
                                 "WHERE m.conversation_id = ?1 AND m.is_outgoing = 0 AND "
                                 "m.deleted_at IS NULL AND m.internal_at > s.created_at)",
                                 {conversation_id, s.id}));
    } else if (s.kind == "action" && one_of(s.action, {"block", "spamBlock", "unsubscribe"})) {
      // Being outside the inbox does not expire these either; only a blocked placement does, or
      // for "unsubscribe" also the job check below.
      expire = row->placement == "blocked";
      if (!expire && *s.action == "unsubscribe") {
        // Cancelled and failed jobs do not count, so the suggestion survives them. The LEFT JOIN
        // keeps actions that came from no suggestion, which can still match through their
        // threadIds.
        ORVEL_TRY(expire,
                  one_bool(conn,
                           "SELECT EXISTS(SELECT 1 FROM remote_job j JOIN action a ON a.id = "
                           "j.action_id LEFT JOIN suggestion s ON s.id = a.suggestion_id WHERE "
                           "j.kind IN ('unsubscribe_post', 'unsubscribe_mailto') AND j.state NOT "
                           "IN ('cancelled', 'failed') AND a.undo_of IS NULL AND a.status IN "
                           "('applied', 'partially_failed', 'partially_undone') AND "
                           "(s.conversation_id = ?1 OR EXISTS(SELECT 1 FROM "
                           "json_each(a.target_json, '$.threadIds') t WHERE t.value = ?1)))",
                           {conversation_id}));
      }
    } else if (s.kind == "recategorize" && s.status == "deferred") {
      // A deferred recategorisation outlives leaving the inbox and expires only when the placement
      // equals its view. A pending one falls to the general rule below.
      expire = s.view && *s.view == row->placement;
    } else {
      // Leaving the inbox is enough; the placement rules are consulted only while the conversation
      // is still there.
      expire = !row->in_inbox || expires_in_inbox(*row, s);
    }
    if (expire) expired.push_back(s.id);
  }
  // The suggestions are triage's: the expiry is the statement it registers.
  ORVEL_TRY(auto expire, owner_statement("suggestion", "expire"));
  // A failure here returns the error instead of the list, so the ids reach the caller only when
  // every statement ran.
  for (std::int64_t id : expired) {
    ORVEL_TRY(auto st, bound(conn, expire, {id, now}));
    ORVEL_TRY_VOID(st.run());
  }
  return expired;
}

}  // namespace orvel::store::projection::detail
