/*
 * Runs sorting over conversations: queue offers those still to be decided, decide_with records a
 * choice and moves the conversation if its view changes, and undo takes a decision back. They are
 * linked by the view_decision row: queue hides conversations with a recent one from a sort
 * session, and a comment in feedback is tied to it by the text "decision:" and its id. Moves and
 * their undoing go through callbacks given by the caller, while comments are written directly in
 * the caller's transaction.
 */
#include "orvel/triage/sort.h"

#include "orvel/actions/journal.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/store/sql_value.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/rules.h"
#include "stmt.h"

namespace orvel::triage::sort {

namespace {

// How long a sort decision keeps its conversation out of queue, in milliseconds: 30 * 24 * 60 * 60
// * 1000.
constexpr std::int64_t kHiddenMs = 2'592'000'000;  // 30 days
constexpr std::size_t kNoteLimit = 280;

struct Inbound {
  std::int64_t message = 0;
  std::int64_t account = 0;
  std::optional<std::int64_t> participant;
};

// The id breaks ties between messages sent at the same time, so the choice does not depend on row
// order. Decisions and comments are attached to this message.
Result<std::optional<Inbound>> latest_inbound(const store::Connection& conn,
                                              std::int64_t conversation) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT id, account_id, from_participant FROM v_message WHERE "
                                 "conversation_id = ?1 AND is_outgoing = 0 AND deleted_at IS "
                                 "NULL ORDER BY sent_at DESC, id DESC LIMIT 1",
                                 conversation));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<Inbound>{};
  return std::optional(Inbound{st.column_int64(0), st.column_int64(1), sqlx::opt_int(st, 2)});
}

}  // namespace

// A stored override wins over the placement in the index, and the placement "ai_spam" is reported
// as "spam". A placement outside the list gives an empty result, which queue skips and decide_with
// refuses.
Result<std::optional<std::string>> current_view(const store::Connection& conn,
                                                std::int64_t conversation) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT cs.category_override, ci.placement, ci.urgent FROM "
                                 "v_conv_index ci LEFT JOIN v_conversation_state cs ON "
                                 "cs.conversation_id = ci.conversation_id WHERE "
                                 "ci.conversation_id = ?1",
                                 conversation));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<std::string>{};
  std::optional<std::string> view = sqlx::opt_text(st, 0);
  if (!view) {
    const std::string placement = st.column_text(1);
    for (const char* same :
         {"primary", "other", "notifications", "deliveries", "paper_trail", "bullshit"}) {
      if (placement == same) view = placement;
    }
    if (placement == "ai_spam") view = "spam";
  }
  // The urgent flag counts only on top of primary, whether that came from the override or the
  // placement: an override of "other" with urgent 1 stays "other".
  if (view && *view == "primary" && st.column_int64(2) != 0) view = "urgent";
  return view;
}

// Lists the latest inbound mail first. Only decisions with source 'sort' hide a conversation; a
// review decision does not. archived switches from conversations in the Inbox to those outside it.
Result<std::vector<SortItem>> queue(const store::Connection& conn,
                                    const store::AccountFilter& filter,
                                    std::optional<std::uint32_t> limit, std::int64_t now,
                                    const std::vector<std::int64_t>& exclude, bool archived) {
  if (exclude.size() > kMaxExcluded) {
    return std::unexpected(
        ApiError{ErrorCode::kValidationFailed, "too many excluded conversations"});
  }
  const std::string excluded = store::id_array(exclude);
  // No limit gives 100 rows, 10 is raised to 50 and 500 is lowered to 200. The SQL limit applies
  // before the loop below drops rows, so fewer items may come back even when more conversations
  // qualify.
  const std::int64_t rows = std::clamp<std::int64_t>(limit.value_or(100), 50, 200);
  // The 30 days before a clock near its start end at the start instead of wrapping.
  ORVEL_TRY(auto ids,
            sqlx::ints(conn,
                       "SELECT ci.conversation_id FROM v_conv_index ci WHERE ci.in_inbox = ?1 AND "
                       "ci.placement IN ('primary', 'other', 'notifications', 'deliveries', "
                       "'paper_trail', 'bullshit', 'ai_spam') AND ci.last_inbound_at IS NOT "
                       "NULL AND " +
                           filter.clause("ci.account_id") +
                           " AND NOT EXISTS(SELECT 1 FROM view_decision d WHERE "
                           "d.conversation_id = ci.conversation_id AND d.source = 'sort' AND "
                           "d.created_at > ?2) AND ci.conversation_id NOT IN (SELECT value FROM "
                           "json_each(?3)) ORDER BY ci.last_inbound_at DESC, ci.conversation_id "
                           "DESC LIMIT ?4",
                       static_cast<std::int64_t>(archived ? 0 : 1), base::sat_sub(now, kHiddenMs),
                       excluded, rows));
  ORVEL_TRY(auto threads, db::thread_rows(conn, ids));
  std::vector<SortItem> out;
  for (auto& row : threads) {
    const std::int64_t conversation = row.thread_id.value();
    ORVEL_TRY(auto inbound, latest_inbound(conn, conversation));
    if (!inbound) continue;
    ORVEL_TRY(auto current, current_view(conn, conversation));
    if (!current) continue;
    ORVEL_TRY(auto ai, decisions::ai_view_of(conn, inbound->message));
    out.push_back({std::move(row), inbound->message, std::move(*current), std::move(ai)});
  }
  return out;
}

// The current view and the ai view are read before apply, since a move changes what current_view
// returns and d has to describe the state in which the choice was made. Each path that reaches the
// comment has set decision_id, which the comment relies on.
Result<SortDecision> decide_with(store::WriteTx& tx, const store::AccountFilter& filter,
                                 std::int64_t conversation, std::string_view view, std::int64_t now,
                                 DecisionSource source, const std::optional<std::string>& note,
                                 const SortApply& apply) {
  const auto& conn = tx.conn();
  if (source != DecisionSource::kSort && source != DecisionSource::kReview) {
    return std::unexpected(
        ApiError{ErrorCode::kValidationFailed, "a decision comes from a sort session or a review"});
  }
  std::optional<std::string> comment;
  // The limit applies to the trimmed text: 280 characters pass, 281 are refused. A comment of
  // white space only counts as none.
  if (note) {
    std::string text(base::trim_unicode_space(*note));
    if (base::utf8_char_count(text) > kNoteLimit) {
      return std::unexpected(
          ApiError{ErrorCode::kValidationFailed, "comment is longer than 280 characters"});
    }
    if (!text.empty()) comment = std::move(text);
  }
  // "urgent" is a name that current_view makes from primary and a flag, so it is accepted without
  // the route check.
  if (view != "urgent") ORVEL_TRY_VOID(rules::validate_route(conn, view));
  ORVEL_TRY(auto inbound, latest_inbound(conn, conversation));
  if (!inbound || !filter.allows(inbound->account)) {
    return std::unexpected(ApiError{ErrorCode::kNotFound, "conversation not found"});
  }
  ORVEL_TRY(auto current, current_view(conn, conversation));
  if (!current) return std::unexpected(ApiError{ErrorCode::kValidationFailed, "not in the Inbox"});
  ORVEL_TRY(auto ai, decisions::ai_view_of(conn, inbound->message));
  SortDecision out;
  // agreed stays as constructed when there is no ai view to compare with, so that case is not set
  // to a disagreement here.
  if (ai) out.agreed = *ai == view;
  ViewDecision d;
  d.account_id = inbound->account;
  d.message_id = inbound->message;
  d.conversation_id = conversation;
  d.participant_id = inbound->participant;
  d.source = source;
  d.before_view = *current;
  d.ai_view = ai;
  d.user_view = std::string(view);
  // Choosing the view already shown moves nothing, so the decision is recorded without an action
  // and undo has only rows to delete.
  if (*current == view) {
    ORVEL_TRY(out.decision_id, decisions::record(tx, d, now, nullptr));
  } else {
    contract::actions::ActionRequest request;
    request.kind =
        contract::actions::kind::Recategorize{contract::enums::ViewKey(std::string(view))};
    request.target = contract::actions::target::Threads{{contract::ids::ThreadId(conversation)}};
    // The session's flag and source travel with this one apply, so nothing is left raised
    // when it fails.
    kernel::ApplyOptions options;
    options.in_sort_decision = true;
    options.decision_source = source;
    ORVEL_TRY(auto applied, apply(request, options));
    // The journal keeps no row of a move that found nothing to change (a stored override
    // that newer mail set aside still names the old view): nothing moved, and a decision
    // naming that action could never be undone.
    ORVEL_TRY(auto kept, actions::journal::get(conn, applied.action_id));
    if (!kept) {
      ORVEL_TRY(out.decision_id, decisions::record(tx, d, now, nullptr));
    } else {
      const std::string action = applied.action_id.to_string();
      out.action_id = action;
      // The applied move may have stored a decision under this action already; that row is reused
      // so one choice is not recorded twice.
      ORVEL_TRY(auto recorded, sqlx::one_int(conn,
                                             "SELECT id FROM view_decision WHERE action_id = ?1 "
                                             "ORDER BY id DESC LIMIT 1",
                                             action));
      if (recorded) {
        out.decision_id = *recorded;
      } else {
        d.action_id = action;
        ORVEL_TRY(out.decision_id, decisions::record(tx, d, now, nullptr));
      }
    }
  }
  // The comment's from_value carries decision_id, so this must run after the decision is stored.
  // undo finds the comment by that same text, for example "decision:42".
  if (comment) {
    ORVEL_TRY(auto again, latest_inbound(conn, conversation));
    if (!again) return std::unexpected(ApiError{ErrorCode::kNotFound, "conversation not found"});
    // Written here rather than through the feedback record, whose cleaning would fold the
    // comment's line breaks and spacing: the owner reads it back as typed.
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "INSERT INTO feedback(account_id, message_id, participant_id, kind, "
                             "from_value, to_value, note, created_at) VALUES (?1, ?2, ?3, "
                             "'teach_note', ?4, ?5, ?6, ?7)",
                             again->account, again->message, again->participant,
                             "decision:" + std::to_string(out.decision_id), std::string(view),
                             *comment, now));
  }
  return out;
}

// The decision is read first, because its action id is needed for the undo, and its row is deleted
// last. If undo_action fails, the error is returned before that deletion, while the comment is
// already deleted in tx, so the outcome then rests on how the caller ends the transaction.
Result<void> undo(store::WriteTx& tx, const store::AccountFilter& filter, std::int64_t decision,
                  const SortUndo& undo_action) {
  ORVEL_TRY(auto d, decisions::get(tx.conn(), decision));
  if (!d || !filter.allows(d->account_id) ||
      (d->source != DecisionSource::kSort && d->source != DecisionSource::kReview)) {
    return std::unexpected(ApiError{ErrorCode::kNotFound, "decision not found"});
  }
  ORVEL_TRY_VOID(sqlx::run(tx.conn(),
                           "DELETE FROM feedback WHERE kind = 'teach_note' AND from_value = ?1",
                           "decision:" + std::to_string(decision)));
  // A decision without an action, or with an action id that does not parse as a UUID, leaves this
  // empty; then undo_action is not called and only rows are deleted.
  std::optional<contract::ids::ActionId> action;
  if (d->action_id) {
    if (auto parsed = contract::Uuid::parse(*d->action_id))
      action = contract::ids::ActionId(*parsed);
  }
  if (action) ORVEL_TRY_VOID(undo_action(*action));
  return decisions::delete_decision(tx, decision);
}

}  // namespace orvel::triage::sort
