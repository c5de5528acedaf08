/*
 * Carries out the local side of an action plan inside the caller's transaction: label changes,
 * conversation states, timers and queued remote jobs. run_plan picks the routine by the plan's
 * type, and each routine adds its field effects to in.log. Label and state changes also collect
 * the conversations concerned in in.record.touched. Later steps read that set and the label values
 * just written, so apply_label_ops has to run before after_leaving_inbox and stars_to_pins. An
 * error ends the plan at once and nothing is rolled back here, so earlier writes remain in the
 * transaction for the caller to deal with.
 */
#include "apply/local_effects.h"

#include <algorithm>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvel/actions/intents.h"
#include "orvel/actions/remote_jobs.h"
#include "orvel/actions/states.h"
#include "orvel/base/saturating.h"
#include "orvel/core/effective.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/settings.h"
#include "stmt.h"

namespace orvel::actions::effects {
namespace {

using contract::error::ErrorCode;
using states::Col;
using Json = nlohmann::json;
using Tag = contract::actions::ActionKindTag;

// Timers and logged effects name a conversation by this decimal text. schedule and cancel must
// build it the same way, or a cancel would not find its timer.
std::string key_of(std::int64_t id) { return std::to_string(id); }

// Looks only at labels given by system name; an operation on a user label holds a LabelRef and
// never matches, whatever that label is called. The same holds for adds.
bool removes(const std::vector<plan::LabelOp>& ops, std::string_view label) {
  for (const auto& op : ops) {
    const auto* name = std::get_if<std::string>(&op.label);
    if (name && *name == label && !op.add) return true;
  }
  return false;
}
bool adds(const std::vector<plan::LabelOp>& ops, std::string_view label) {
  for (const auto& op : ops) {
    const auto* name = std::get_if<std::string>(&op.label);
    if (name && *name == label && op.add) return true;
  }
  return false;
}

Result<void> set_state(const PlanInput& in, std::int64_t conversation, Col col, const Json& value) {
  ORVEL_TRY(auto effect, states::set(in.tx.conn(), conversation, col, value, in.record.device_id,
                                     in.record.now));
  // Without an effect nothing is logged and the conversation is not marked as touched, so callers
  // can set a value without first checking whether it differs.
  if (effect) {
    in.log.push(std::move(*effect));
    in.record.touched.insert(conversation);
  }
  return {};
}

// Clears the column when it holds a value.
Result<void> clear_state(const PlanInput& in, std::int64_t conversation, Col col) {
  return set_state(in, conversation, col, Json(nullptr));
}

// Whether the account can write; a missing account row counts as writable.
Result<bool> can_write(const store::Connection& conn, std::int64_t account) {
  ORVEL_TRY(auto value,
            sqlx::one_int(conn, "SELECT can_write FROM v_account WHERE id=?1", account));
  return !value || *value != 0;
}

// Newest first, with the higher id winning when two messages share a time. pin_stars relies on
// this order when it takes the front one.
Result<std::vector<std::int64_t>> live_messages(const store::Connection& conn,
                                                std::int64_t conversation) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT id FROM v_message WHERE conversation_id = ?1 AND "
                                 "deleted_at IS NULL ORDER BY sent_at DESC, id DESC",
                                 conversation));
  return sqlx::ints(st);
}

Result<void> schedule(const PlanInput& in, kernel::DueKind kind, std::int64_t conversation,
                      std::int64_t at) {
  auto r = in.timers.schedule(in.tx, kind, key_of(conversation), at);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}
Result<void> cancel(const PlanInput& in, kernel::DueKind kind, std::int64_t conversation) {
  return in.timers.cancel(in.tx, kind, key_of(conversation));
}

// ---- leaving the inbox -------------------------------------------------------------------

// Whether the conversation has left the inbox: no live message is effectively in the Inbox,
// or, for a move to trash or spam, every live message is effectively in one of them (never
// when the account has neither label). A missing conversation has left. One statement over
// the conversation's messages, after the label writes of the same apply.
Result<bool> has_left(const PlanInput& in, std::int64_t conversation, bool trash_form) {
  using store::ai_gate::effective_label_sql;
  // Both texts are built once, on the first call. A conversation without live messages satisfies
  // NOT EXISTS and so counts as having left the inbox.
  static const std::string kInInbox =
      "SELECT NOT EXISTS (SELECT 1 FROM v_message m WHERE m.conversation_id = ?1 AND "
      "m.deleted_at IS NULL AND " +
      effective_label_sql("m", "INBOX") + ")";
  // The LEFT JOIN from a one-row select yields a row even when the conversation is missing, and
  // c.id IS NULL then makes the answer 1. The label test comes first because NOT EXISTS alone
  // would also be true for a conversation without live messages in an account that has neither
  // label.
  static const std::string kInTrash =
      "SELECT c.id IS NULL OR (EXISTS (SELECT 1 FROM v_label l WHERE l.account_id = "
      "c.account_id AND l.remote_id IN ('TRASH', 'SPAM')) AND NOT EXISTS (SELECT 1 FROM "
      "v_message m WHERE m.conversation_id = c.id AND m.deleted_at IS NULL AND NOT (" +
      effective_label_sql("m", "TRASH") + " OR " + effective_label_sql("m", "SPAM") +
      "))) FROM (SELECT 1) LEFT JOIN v_conversation c ON c.id = ?1";
  ORVEL_TRY(auto left, sqlx::one_int(in.tx.conn(), trash_form ? kInTrash : kInInbox, conversation));
  return left.value_or(1) != 0;
}

// ---- state plan --------------------------------------------------------------------------

// Stars follow a pin where the mailbox can write and has a STARRED label.
Result<void> pin_stars(const PlanInput& in, std::int64_t conversation, bool on) {
  const auto& conn = in.tx.conn();
  ORVEL_TRY(auto home, pins::conversation_account(conn, conversation));
  // Not an error, unlike in apply_label_ops: the pin is a local state already written by the
  // caller and stands without a star.
  if (!home || !home->can_write) return {};
  ORVEL_TRY(auto starred, intents::system_label(conn, home->account, "STARRED"));
  if (!starred) return {};
  ORVEL_TRY(auto messages, live_messages(conn, conversation));
  std::vector<std::int64_t> starred_now;
  for (std::int64_t m : messages) {
    ORVEL_TRY(bool is, intents::effective(conn, m, *starred));
    if (is) starred_now.push_back(m);
  }
  std::vector<std::int64_t> change;
  // With messages 30 (newest), 20 and 10, and only 20 starred, a pin adds no star since one is
  // present, and an unpin removes the star from 20. With none starred, a pin stars 30.
  if (on && starred_now.empty() && !messages.empty()) change.push_back(messages.front());
  if (!on) change = starred_now;
  for (std::int64_t m : change) {
    ORVEL_TRY(auto effect,
              intents::set_desired(conn, m, *starred, on, in.record.action_id, in.record.now));
    if (effect) in.log.push(std::move(*effect));
    in.record.touched.insert(conversation);
  }
  return {};
}

Result<void> switch_presence(const PlanInput& in, std::int64_t conversation, Col col, bool on) {
  ORVEL_TRY(Json current, states::get(in.tx.conn(), conversation, col));
  // The negation binds before the comparison, so this asks whether the column already is in the
  // wanted state. Returning here keeps the first time: a conversation pinned at 1000 and pinned
  // again at 2000 stays at 1000.
  if (!current.is_null() == on) return {};
  return set_state(in, conversation, col, on ? Json(in.record.now) : Json(nullptr));
}

// Applies one state operation to one conversation; PlanRunner makes a new one for each thread.
// Operations that can be refused check their input before the first write, and timers are set or
// cancelled after the columns.
struct StateRunner {
  const PlanInput& in;
  std::int64_t conversation;

  Result<void> operator()(const plan::PinOp& op) const {
    // pin_stars runs even if the pin was already set, so pinning again can still add a missing
    // star.
    ORVEL_TRY_VOID(switch_presence(in, conversation, Col::kPinnedAt, op.on));
    return pin_stars(in, conversation, op.on);
  }
  Result<void> operator()(const plan::AsideOp& op) const {
    return switch_presence(in, conversation, Col::kAsideAt, op.on);
  }
  Result<void> operator()(const plan::SnoozeOp& op) const {
    // The end must lie strictly after now: with now at 1000, an end of 1000 is refused and 1001 is
    // accepted.
    if (in.record.now >= op.until) {
      return std::unexpected(
          ApiError(ErrorCode::kValidationFailed, "snooze time must be in the future"));
    }
    ORVEL_TRY_VOID(set_state(in, conversation, Col::kSnoozedUntil, Json(op.until)));
    // A return mark from an earlier snooze must not stay on a conversation that is snoozed again.
    ORVEL_TRY_VOID(clear_state(in, conversation, Col::kSnoozeReturnedAt));
    return schedule(in, kernel::DueKind::kSnoozeEnd, conversation, op.until);
  }
  Result<void> operator()(const plan::UnsnoozeOp&) const {
    ORVEL_TRY_VOID(clear_state(in, conversation, Col::kSnoozedUntil));
    ORVEL_TRY_VOID(clear_state(in, conversation, Col::kSnoozeReturnedAt));
    return cancel(in, kernel::DueKind::kSnoozeEnd, conversation);
  }
  Result<void> operator()(const plan::TrackOp& op) const {
    if (op.days == 0) {
      return std::unexpected(
          ApiError(ErrorCode::kValidationFailed, "track needs at least one day"));
    }
    auto end = core::time::track_until(op.days, in.record.now, in.record.zone);
    if (!end) {
      return std::unexpected(ApiError(ErrorCode::kValidationFailed, "track days out of range"));
    }
    // Looked up before the columns are written. Without an outgoing message the tracking still
    // starts, with a null message id.
    ORVEL_TRY(auto sent,
              selection::latest_outgoing(in.tx.conn(), contract::ids::ThreadId(conversation)));
    ORVEL_TRY_VOID(set_state(in, conversation, Col::kTrackUntil, Json(*end)));
    ORVEL_TRY_VOID(set_state(in, conversation, Col::kTrackMessageId,
                             sent ? Json(sent->value()) : Json(nullptr)));
    ORVEL_TRY_VOID(set_state(in, conversation, Col::kTrackStatus, Json("waiting")));
    ORVEL_TRY_VOID(clear_state(in, conversation, Col::kTrackReturnedAt));
    return schedule(in, kernel::DueKind::kTrackExpire, conversation, *end);
  }
  // Tracking is spread over four columns and a timer that belong together. after_leaving_inbox
  // ends it with the same steps, so a column added to tracking must be cleared in both places.
  Result<void> operator()(const plan::UntrackOp&) const {
    ORVEL_TRY_VOID(clear_state(in, conversation, Col::kTrackUntil));
    ORVEL_TRY_VOID(clear_state(in, conversation, Col::kTrackStatus));
    ORVEL_TRY_VOID(clear_state(in, conversation, Col::kTrackReturnedAt));
    ORVEL_TRY_VOID(clear_state(in, conversation, Col::kTrackMessageId));
    return cancel(in, kernel::DueKind::kTrackExpire, conversation);
  }
};

// ---- mail-labels plan --------------------------------------------------------------------

// The messages a label plan changes: a star of whole conversations stars only each one's
// newest live message.
Result<std::vector<std::int64_t>> label_messages(const PlanInput& in) {
  std::vector<std::int64_t> out;
  // Fewer threads than messages is taken as a sign that whole conversations were chosen. One
  // thread with five messages stars only its newest, while three messages from three threads are
  // starred one by one.
  if (in.kind == Tag::kStar && in.target.threads.size() < in.target.messages.size()) {
    for (auto thread : in.target.threads) {
      ORVEL_TRY(auto latest, selection::latest_message(in.tx.conn(), thread, false));
      if (latest) out.push_back(latest->id.value());
    }
    return out;
  }
  for (auto m : in.target.messages) out.push_back(m.value());
  return out;
}

// Pins follow stars: a star pins, an unstar unpins unless a message is still starred.
Result<void> stars_to_pins(const PlanInput& in, bool star) {
  const auto& conn = in.tx.conn();
  // Walks a copy, because set_state inserts into touched while the loop runs.
  for (std::int64_t conversation : std::set<std::int64_t>(in.record.touched)) {
    ORVEL_TRY(Json pinned, states::get(conn, conversation, Col::kPinnedAt));
    if (star) {
      // A conversation that is already pinned keeps its original pin time.
      if (pinned.is_null())
        ORVEL_TRY_VOID(set_state(in, conversation, Col::kPinnedAt, Json(in.record.now)));
      continue;
    }
    if (pinned.is_null()) continue;
    ORVEL_TRY(auto account, sqlx::one_int(conn, "SELECT account_id FROM v_conversation WHERE id=?1",
                                          conversation));
    // Stays false when the conversation has no account row or the account has no STARRED label, so
    // the pin is then removed.
    bool still = false;
    if (account) {
      ORVEL_TRY(auto label, intents::system_label(conn, *account, "STARRED"));
      if (label) {
        ORVEL_TRY(auto messages, live_messages(conn, conversation));
        for (std::int64_t m : messages) {
          // Reads the label values after this plan's own changes. If two messages were starred and
          // one is unstarred, the other is found here and the pin stays.
          ORVEL_TRY(still, intents::effective(conn, m, *label));
          if (still) break;
        }
      }
    }
    if (!still) ORVEL_TRY_VOID(clear_state(in, conversation, Col::kPinnedAt));
  }
  return {};
}

// The order matters: the label operations fill touched and write the values, and the two follow-up
// steps then judge each conversation by its new labels.
Result<void> run_labels(const PlanInput& in, const plan::Labels& labels) {
  ORVEL_TRY(auto messages, label_messages(in));
  ORVEL_TRY_VOID(apply_label_ops(in, labels.ops, messages));
  ORVEL_TRY_VOID(after_leaving_inbox(in, labels.ops));
  if (in.kind == Tag::kStar || in.kind == Tag::kUnstar) {
    ORVEL_TRY_VOID(stars_to_pins(in, in.kind == Tag::kStar));
  }
  return {};
}

// ---- recategorize plan -------------------------------------------------------------------

struct IndexRow {
  bool found = false;
  bool in_inbox = false;
  std::string placement;
  bool urgent = false;
};

Result<IndexRow> index_row(const store::Connection& conn, std::int64_t conversation) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT in_inbox, placement, urgent FROM v_conv_index WHERE "
                                 "conversation_id=?1",
                                 conversation));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return IndexRow{};
  return IndexRow{true, st.column_int64(0) != 0, st.column_text(1), st.column_int64(2) != 0};
}

// Tells run_recategorize that a conversation needs no change. Without an index row the answer is
// no, so the override is written.
Result<bool> already_there(const PlanInput& in, std::int64_t conversation, const std::string& view,
                           bool has_category) {
  ORVEL_TRY(IndexRow row, index_row(in.tx.conn(), conversation));
  if (!row.found) return false;
  // Primary and urgent share one placement and differ only in the flag. An urgent conversation is
  // therefore not yet there when asked to move to primary.
  if (view == "primary") return row.placement == "primary" && !row.urgent;
  if (view == "urgent") return row.placement == "primary" && row.urgent;
  if (view == "spam") return row.placement == "ai_spam";
  if (view == "aside") return row.placement == "aside";
  if (has_category) return row.placement == view;
  // A view that is no category has no placement to compare, so the stored override decides. It
  // counts only while its anchor is still the sender of the latest message; once that message
  // comes from someone else, the conversation is recategorized and anchored anew.
  ORVEL_TRY(Json stored, states::get(in.tx.conn(), conversation, Col::kCategoryOverride));
  if (!stored.is_string() || stored.get<std::string>() != view) return false;
  ORVEL_TRY(Json anchor, states::get(in.tx.conn(), conversation, Col::kOverrideAnchorParticipant));
  ORVEL_TRY(auto latest,
            selection::latest_message(in.tx.conn(), contract::ids::ThreadId(conversation), true));
  Json sender = latest && latest->from ? Json(latest->from->value()) : Json(nullptr);
  return anchor == sender;
}

// Writes the override and its companions for one conversation. stored differs from view only for
// urgent, which is kept as primary with the urgent override set to 1.
Result<void> recategorize_one(const PlanInput& in, std::int64_t conversation,
                              const std::string& view, const std::string& stored,
                              bool has_category) {
  ORVEL_TRY(auto latest,
            selection::latest_message(in.tx.conn(), contract::ids::ThreadId(conversation), true));
  ORVEL_TRY_VOID(set_state(in, conversation, Col::kCategoryOverride, Json(stored)));
  if (view == "urgent") {
    ORVEL_TRY_VOID(set_state(in, conversation, Col::kUrgentOverride, Json(1)));
  } else if (has_category) {
    // A conversation can be urgent through the stored override or through its index row, and the
    // index is asked only if the override is not 1. When neither says urgent, the override is left
    // as it is instead of being set to 0.
    ORVEL_TRY(Json override_now, states::get(in.tx.conn(), conversation, Col::kUrgentOverride));
    bool urgent = override_now == Json(1);
    if (!urgent) {
      ORVEL_TRY(IndexRow row, index_row(in.tx.conn(), conversation));
      urgent = row.urgent;
    }
    if (urgent) ORVEL_TRY_VOID(set_state(in, conversation, Col::kUrgentOverride, Json(0)));
  }
  // Every other destination takes the conversation out of the set-aside state, which would
  // otherwise remain beside the new category.
  if (view != "aside") ORVEL_TRY_VOID(clear_state(in, conversation, Col::kAsideAt));
  // Records the sender this choice was made for; already_there compares it with the latest sender
  // later on.
  ORVEL_TRY_VOID(set_state(in, conversation, Col::kOverrideAnchorParticipant,
                           latest && latest->from ? Json(latest->from->value()) : Json(nullptr)));
  in.record.touched.insert(conversation);
  return {};
}

Result<void> run_recategorize(const PlanInput& in, const plan::Recategorize& plan) {
  const std::string& view = plan.view;
  const std::string stored = view == "urgent" ? "primary" : view;
  const bool has_category = core::effective::category_from_view_key(stored).has_value();
  const bool inbox_views = view == "other" || view == "urgent" || view == "primary";
  std::vector<std::int64_t> back;
  for (auto thread : in.target.threads) {
    const std::int64_t conversation = thread.value();
    // Choosing an inbox view for an archived conversation also brings it back to the inbox, except
    // within a sort decision. Such a conversation skips the already_there test, because its
    // category may match while it is still archived.
    if (inbox_views && !in.record.in_sort_decision) {
      ORVEL_TRY(IndexRow row, index_row(in.tx.conn(), conversation));
      // An archived state that cannot be determined counts as not archived.
      if (row.found &&
          core::effective::archived_flag(row.in_inbox, row.placement).value_or(false)) {
        back.push_back(conversation);
        ORVEL_TRY_VOID(recategorize_one(in, conversation, view, stored, has_category));
        continue;
      }
    }
    ORVEL_TRY(bool there, already_there(in, conversation, view, has_category));
    if (there) continue;
    ORVEL_TRY_VOID(recategorize_one(in, conversation, view, stored, has_category));
  }
  if (back.empty()) return {};
  // apply_label_ops fails as a whole on a read-only account. Filtering first lets those
  // conversations keep their new category without the return to the inbox, while the others still
  // get the label.
  std::set<std::int64_t> writable;
  for (std::int64_t conversation : back) {
    ORVEL_TRY(auto account,
              sqlx::one_int(in.tx.conn(), "SELECT account_id FROM v_conversation WHERE id=?1",
                            conversation));
    bool ok = true;
    if (account) {
      ORVEL_TRY(ok, can_write(in.tx.conn(), *account));
    }
    if (ok) writable.insert(conversation);
  }
  std::vector<std::int64_t> messages;
  // Only messages named in the target get the INBOX label, not everything in the conversation.
  // Those of conversations that were not archived are left out by the same test.
  for (auto m : in.target.messages) {
    ORVEL_TRY(auto home, intents::message_home(in.tx.conn(), m.value()));
    if (home && writable.contains(home->conversation)) messages.push_back(m.value());
  }
  return apply_label_ops(in, {plan::LabelOp{std::string("INBOX"), true}}, messages);
}

// ---- one-time-code plan ------------------------------------------------------------------

Result<void> run_otp(const PlanInput& in, const plan::OtpConsume& plan) {
  // Archiving at once takes the same two steps as a label plan, so snooze and aside states end
  // here too. Otherwise the conversation stays and only a timer is set.
  if (plan.archive) {
    const std::vector<plan::LabelOp> ops{plan::LabelOp{std::string("INBOX"), false}};
    std::vector<std::int64_t> messages;
    messages.reserve(in.target.messages.size());
    for (auto m : in.target.messages) messages.push_back(m.value());
    ORVEL_TRY_VOID(apply_label_ops(in, ops, messages));
    return after_leaving_inbox(in, ops);
  }
  // A number of minutes, whole or not (1.5 is ninety seconds).
  const Json stored = store::settings::value(in.tx.conn(), "otp.autoArchiveMinutes", std::nullopt);
  // A setting that is not a number counts as 10 minutes. Values below 1, such as 0 or 0.5, set no
  // timer at all.
  const double minutes = stored.is_number() ? stored.get<double>() : 10.0;
  if (!(minutes >= 1)) return {};
  // Far beyond any day the store can hold, the timer waits as long as a timer can.
  const double delay = std::min(minutes * 60'000.0, 9.0e15);
  for (auto thread : in.target.threads) {
    const std::int64_t at = base::sat_add(in.record.now, static_cast<std::int64_t>(delay));
    ORVEL_TRY_VOID(schedule(in, kernel::DueKind::kOtpAutoArchive, thread.value(), at));
    // Scheduling the timer yields no field effect of its own, so one is written by hand, with both
    // values as JSON text.
    in.log.push({"otp_auto_archive", key_of(thread.value()), "at", "null", std::to_string(at)});
    in.record.touched.insert(thread.value());
  }
  return {};
}

struct PlanRunner {
  const PlanInput& in;

  Result<void> operator()(const plan::Labels& p) const { return run_labels(in, p); }
  Result<void> operator()(const plan::State& p) const {
    // Threads are handled one after another, and the first error stops the loop.
    for (auto thread : in.target.threads) {
      ORVEL_TRY_VOID(std::visit(StateRunner{in, thread.value()}, p.op));
    }
    return {};
  }
  Result<void> operator()(const plan::Recategorize& p) const { return run_recategorize(in, p); }
  Result<void> operator()(const plan::OtpConsume& p) const { return run_otp(in, p); }
  Result<void> operator()(const plan::AcceptSuggestion&) const {
    // Accepting a suggestion is not a plan that can run here: the caller has to pass the plan of
    // the suggested action itself.
    return std::unexpected(ApiError(ErrorCode::kInternal, "nested suggestion"));
  }
  Result<void> operator()(const plan::Unsubscribe& p) const {
    return remote_jobs::plan_unsubscribe(in.tx.conn(), in.target.threads, p.method,
                                         in.record.action_id, in.record.now, in.log);
  }
  Result<void> operator()(const plan::Rsvp& p) const {
    return remote_jobs::plan_rsvp(in.tx.conn(), in.target.threads, p.partstat, in.record.action_id,
                                  in.record.now, in.log);
  }
  // The send plan belongs to the send kind, which apply plans in its own branch.
  Result<void> operator()(const plan::Send&) const {
    if (in.kind != Tag::kSend) {
      return std::unexpected(ApiError(ErrorCode::kInternal, "send plan without send kind"));
    }
    return std::unexpected(ApiError(ErrorCode::kInternal, "not wired"));
  }
  // Calendar and delete-forever plans are run by apply in their own kinds' branches; one
  // reaching here is a wiring fault.
  template <class Remote>
  Result<void> operator()(const Remote&) const {
    // The overloads above win over this template for their own types. A plan type newly added to
    // the variant still compiles without an overload, lands here and fails when it is run.
    return std::unexpected(ApiError(ErrorCode::kInternal, "not wired"));
  }
};

}  // namespace

Result<void> run_plan(const PlanInput& in, const plan::CorePlan& plan) {
  return std::visit(PlanRunner{in}, plan);
}

// Applies every operation to every message. What is missing is treated in different ways: an
// unknown message or a system label the account lacks is skipped, while a read-only account or an
// unknown user label fails the whole call.
Result<void> apply_label_ops(const PlanInput& in, const std::vector<plan::LabelOp>& ops,
                             const std::vector<std::int64_t>& messages) {
  const auto& conn = in.tx.conn();
  // Results are kept per account, including the finding that an account has no such label, so
  // neither lookup is repeated for each message.
  std::map<std::pair<std::int64_t, std::string>, std::optional<std::int64_t>> system;
  std::map<std::int64_t, bool> writable;
  std::set<std::int64_t> touched;
  for (std::int64_t message : messages) {
    ORVEL_TRY(auto home, intents::message_home(conn, message));
    if (!home) continue;
    auto known = writable.find(home->account);
    if (known == writable.end()) {
      ORVEL_TRY(bool ok, can_write(conn, home->account));
      known = writable.emplace(home->account, ok).first;
    }
    if (!known->second) {
      // Found only on reaching a message of that account, so messages before it may already have
      // been changed in this transaction.
      return std::unexpected(ApiError(ErrorCode::kReadOnlyAccount, "account is read-only"));
    }
    for (const auto& op : ops) {
      std::optional<std::int64_t> label;
      if (const auto* name = std::get_if<std::string>(&op.label)) {
        auto cached = system.find({home->account, *name});
        if (cached == system.end()) {
          ORVEL_TRY(auto found, intents::system_label(conn, home->account, *name));
          cached = system.emplace(std::pair{home->account, *name}, found).first;
        }
        // Lets one plan cover several accounts even if some of them have no label of that name.
        if (!cached->second) continue;
        label = cached->second;
      } else {
        // User labels are resolved within the account of each message, so a reference must be
        // valid in every account the messages belong to.
        ORVEL_TRY(label, intents::user_label(conn, home->account,
                                             std::get<contract::actions::LabelRef>(op.label)));
        if (!label) {
          return std::unexpected(
              ApiError(ErrorCode::kValidationFailed, "label not found in this account"));
        }
      }
      ORVEL_TRY(auto effect, intents::set_desired(conn, message, *label, op.add,
                                                  in.record.action_id, in.record.now));
      if (effect) in.log.push(std::move(*effect));
    }
    // The local set holds only the conversations of this call, whereas the record's set may hold
    // others from earlier steps. Both are filled even when no label value changed.
    touched.insert(home->conversation);
    in.record.touched.insert(home->conversation);
  }
  // Return marks are cleared as soon as INBOX is taken from a message, even if other messages keep
  // the conversation in the inbox. The snooze itself ends only in after_leaving_inbox, which
  // checks the whole conversation.
  if (removes(ops, "INBOX")) {
    for (std::int64_t conversation : touched) {
      ORVEL_TRY_VOID(clear_state(in, conversation, Col::kSnoozeReturnedAt));
      ORVEL_TRY_VOID(clear_state(in, conversation, Col::kTrackReturnedAt));
    }
  }
  return {};
}

// Ends the states that make no sense once a conversation is out of the inbox. It judges by the
// labels as they now stand, so it must follow apply_label_ops in the same transaction.
Result<void> after_leaving_inbox(const PlanInput& in, const std::vector<plan::LabelOp>& ops) {
  const bool trash_form = adds(ops, "TRASH") || adds(ops, "SPAM");
  if (!trash_form && !removes(ops, "INBOX")) return {};
  // A copy, since clear_state adds to touched during the loop.
  for (std::int64_t conversation : std::set<std::int64_t>(in.record.touched)) {
    ORVEL_TRY(bool left, has_left(in, conversation, trash_form));
    // If one of two inbox messages is archived, the other keeps the conversation in place, and its
    // snooze and aside states stay.
    if (!left) continue;
    const auto& conn = in.tx.conn();
    ORVEL_TRY(Json snoozed, states::get(conn, conversation, Col::kSnoozedUntil));
    // The timer is cancelled together with the column; left running, it would fire for a snooze
    // that no longer exists.
    if (!snoozed.is_null()) {
      ORVEL_TRY_VOID(clear_state(in, conversation, Col::kSnoozedUntil));
      ORVEL_TRY_VOID(cancel(in, kernel::DueKind::kSnoozeEnd, conversation));
    }
    ORVEL_TRY_VOID(clear_state(in, conversation, Col::kAsideAt));
    // Archiving leaves tracking in force. Only a move to trash or spam goes on to end it.
    if (!trash_form) continue;
    ORVEL_TRY(Json tracked, states::get(conn, conversation, Col::kTrackUntil));
    if (tracked.is_null()) continue;
    ORVEL_TRY_VOID(clear_state(in, conversation, Col::kTrackUntil));
    ORVEL_TRY_VOID(clear_state(in, conversation, Col::kTrackStatus));
    ORVEL_TRY_VOID(clear_state(in, conversation, Col::kTrackReturnedAt));
    ORVEL_TRY_VOID(clear_state(in, conversation, Col::kTrackMessageId));
    ORVEL_TRY_VOID(cancel(in, kernel::DueKind::kTrackExpire, conversation));
  }
  return {};
}

}  // namespace orvel::actions::effects
