// Three-way undo: every field the action changed is compared with the field's current
// version and restored only where the action is still its effective writer; the others are
// reported as skipped. The undo is journaled as an action of its own, so that its writes
// take part in later three-way decisions.
#include <algorithm>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "orvel/actions/actions.h"
#include "orvel/actions/calendar_jobs.h"
#include "orvel/actions/calendar_screen.h"
#include "orvel/actions/gmail_filters.h"
#include "orvel/actions/intents.h"
#include "orvel/actions/journal.h"
#include "orvel/actions/outbox.h"
#include "orvel/actions/remote_jobs.h"
#include "orvel/actions/selection.h"
#include "orvel/actions/states.h"
#include "orvel/actions/undo_rule.h"
#include "orvel/base/ascii.h"
#include "orvel/base/saturating.h"
#include "stmt.h"

namespace orvel::actions {

namespace {

using contract::actions::UndoResult;
using contract::actions::UndoSkip;
using contract::error::ErrorCode;
using Json = nlohmann::json;

ApiError unavailable(std::string message) {
  return ApiError(ErrorCode::kUndoUnavailable, std::move(message));
}

// Text that is not a UUID gives no id, and the skip is then reported without naming who superseded
// the field.
std::optional<contract::ids::ActionId> action_id_of(const std::string& text) {
  auto uuid = contract::Uuid::parse(text);
  if (!uuid) return std::nullopt;
  return contract::ids::ActionId(*uuid);
}

// The state of one undo while it walks the action's effects from newest to oldest. A revert can
// leave a finding for an effect met later in the walk: a job effect tells the answer or calendar
// change it belongs to whether it ran. new_effects collects what the undo itself will journal, and
// changed the conversations to announce. undo_action fills the members up to self by position, so
// their order matters.
struct UndoPass {
  store::WriteTx& tx;
  const ActionsDeps& deps;
  std::string undo_id;
  std::string device_id;
  std::int64_t now = 0;
  std::vector<kernel::FieldEffect> new_effects;
  std::set<std::int64_t> changed;
  Actions* self = nullptr;  // cancels sends; none in passes that never meet one
  // What the remote effects came to, newest effect first.
  std::optional<std::int64_t> pending_job;
  bool remote_done = false;
  bool compensated = false;
  // Set by revert_job and taken by the next rsvp or calendar_write effect. Empty means no job
  // finding is waiting, which those two treat as not run.
  std::optional<bool> job_ran;
  // Carries a finding the other way, from a calendar_write to a remote_job met after it. That is
  // the order when an undo is itself undone, since the first undo handled the job before the
  // calendar change.
  std::optional<bool> calendar_reverted;

  // Journals the restore with before and after exchanged: an effect from "null" to "5" is recorded
  // as "5" to "null", so undoing this undo brings "5" back.
  void swap(const journal::EffectRow& e) {
    new_effects.push_back({e.entity, e.entity_key, e.field, e.after_json, e.before_json});
  }

  // Whether the effect was put back.
  Result<bool> revert(const journal::EffectRow& e) {
    // Picks the way back by the effect's entity. False means nothing was restored and the field is
    // reported as skipped; an error ends the whole undo.
    const auto& conn = tx.conn();
    if (e.entity == intents::kEntity) {
      auto key = intents::parse_key(e.entity_key);
      if (!key) return false;
      // An absent before value compares unequal to "true", so it asks for the label to be off.
      ORVEL_TRY(auto effect, intents::set_desired(conn, key->first, key->second,
                                                  e.before_json == "true", undo_id, now));
      if (effect) {
        // set_desired may return no effect. The swapped one is then journaled, so a restored label
        // has an entry in either case.
        new_effects.push_back(std::move(*effect));
      } else {
        swap(e);
      }
      ORVEL_TRY(auto home, intents::message_home(conn, key->first));
      if (home) changed.insert(home->conversation);
      return true;
    }
    // What the action left behind is a timer, so taking it back means cancelling it.
    if (e.entity == "otp_auto_archive") {
      auto conversation = base::parse_decimal_i64(e.entity_key);
      if (!conversation) return false;
      // Timers are keyed by the id's decimal text, which the journal key need not be.
      ORVEL_TRY_VOID(
          deps.timers->cancel(tx, kernel::DueKind::kOtpAutoArchive, std::to_string(*conversation)));
      swap(e);
      changed.insert(*conversation);
      return true;
    }
    if (e.entity == states::kEntity) return revert_state(e);
    if (e.entity == "outbox" && self != nullptr) {
      ORVEL_TRY(auto row,
                outbox::get(tx.conn(), contract::ids::OutboxId(outbox::uuid(e.entity_key))));
      if (!row) return false;
      ORVEL_TRY(bool cancelled, outbox::cancel_in_tx(outbox::clone_services(*self), tx, *row));
      if (!cancelled) {
        // An error and not false: a send that has started fails the undo instead of counting as
        // one skipped field. Writes already made stay in the caller's transaction, which decides
        // what becomes of them.
        return std::unexpected(ApiError(ErrorCode::kUndoUnavailable,
                                        "send already started; it can no longer be undone"));
      }
      // The after value is the state the send is in now, not the earlier value that a swap would
      // record.
      new_effects.push_back({e.entity, e.entity_key, e.field, e.after_json, "\"cancelled\""});
      return true;
    }
    if (e.entity == "rsvp") return revert_rsvp(e);
    if (e.entity == "remote_job") return revert_job(e);
    if (e.entity == gmail_filters::kEntity) {
      ORVEL_TRY(auto effect,
                gmail_filters::revert(conn, e.entity_key, e.before_json, undo_id, now));
      (void)effect;
      swap(e);
      return true;
    }
    if (e.entity == "calendar_write") return revert_calendar(e);
    // Reached only when self is null, since the outbox branch above returns on every path.
    if (e.entity == "outbox") return std::unexpected(ApiError(ErrorCode::kInternal, "not wired"));
    // Other entities are restored by the writer registered for them; without one the field is
    // skipped.
    const auto* writer = deps.effects->revert_writer(e.entity);
    if (writer == nullptr) return false;
    // Stays empty when the journal holds no earlier value, which is different from a stored
    // "null". The view points into the effect and is valid only as long as that is.
    std::optional<std::string_view> before;
    if (e.before_json) before = *e.before_json;
    ORVEL_TRY_VOID((*writer)(tx, e.entity_key, e.field, before));
    swap(e);
    return true;
  }

  // An answer already sent is answered again with the earlier one.
  Result<bool> revert_rsvp(const journal::EffectRow& e) {
    // The job id is of no use here, but left in place it would be taken by the next calendar_write
    // effect.
    pending_job.reset();
    const std::optional<bool> ran = std::exchange(job_ran, std::nullopt);
    const auto message = base::parse_decimal_i64(e.entity_key);
    if (!message) return false;
    // If the job did not run, there is nothing to answer again and the swap below is enough. If it
    // did, an earlier answer must be known: with none, or one that does not parse, the effect is
    // skipped and nothing is queued.
    if (ran.value_or(false)) {
      const Json before = db::parse_json(e.before_json);
      std::optional<remote_jobs::PartStat> previous;
      if (before.is_string()) previous = remote_jobs::parse_partstat(before.get<std::string>());
      if (!previous) return false;
      ORVEL_TRY(bool queued,
                remote_jobs::compensate_rsvp(tx.conn(), *message, previous, undo_id, now));
      // Only ever turns true, so an effect that queues nothing does not hide an earlier
      // compensation.
      compensated = compensated || queued;
    }
    swap(e);
    return true;
  }

  // The calendar's answer for its change: undone here, compensated at Google, or neither.
  Result<bool> revert_calendar(const journal::EffectRow& e) {
    // Both findings are taken and emptied, so that an older calendar change cannot use the result
    // of this one's job.
    const std::optional<std::int64_t> job = std::exchange(pending_job, std::nullopt);
    const bool ran = std::exchange(job_ran, std::nullopt).value_or(false);
    ORVEL_TRY(auto outcome,
              calendar_jobs::revert(tx.conn(), {e.entity_key, e.field, e.before_json, e.after_json},
                                    job, ran, undo_id, now, new_effects));
    using calendar_jobs::RevertOutcome;
    // Tells a cancelled job met later whether its calendar change came back; only then is the job
    // queued again.
    calendar_reverted = outcome != RevertOutcome::kNothingToDo;
    if (outcome == RevertOutcome::kCompensated) compensated = true;
    return outcome != RevertOutcome::kNothingToDo;
  }

  // A job still waiting is cancelled; one that ran stays done and is reported. The undo of
  // an undo that cancelled a calendar job queues that job again.
  Result<bool> revert_job(const journal::EffectRow& e) {
    auto job = base::parse_decimal_i64(e.entity_key);
    if (!job) return false;
    const auto& conn = tx.conn();
    // This after value is what an undo writes when it cancels a job, so the effect being reverted
    // is a cancellation.
    if (e.after_json == "\"cancelled\"") {
      const bool calendar = std::exchange(calendar_reverted, std::nullopt).value_or(false);
      if (calendar) {
        ORVEL_TRY(auto queued, calendar_jobs::requeue(conn, *job, undo_id, now, new_effects));
        if (queued) return true;
      }
      // A calendar job that was not queued again shares the fate of its calendar change. Any other
      // cancelled job goes on to the ordinary path below.
      ORVEL_TRY(bool is_calendar, calendar_jobs::is_calendar_job(conn, *job));
      if (is_calendar) return calendar;
    }
    ORVEL_TRY(bool cancelled, remote_jobs::cancel_pending(conn, *job));
    // Kept whether or not the cancel worked, because revert_calendar passes the id on together
    // with the answer to whether the job ran.
    pending_job = *job;
    if (!cancelled) {
      ORVEL_TRY(bool ran, remote_jobs::job_ran(conn, *job));
      // The effect counts as handled although the job stays done, and no entry is journaled for
      // it. remote_done then gives the result a message, which keeps the action from being called
      // fully undone.
      if (ran) {
        job_ran = true;
        remote_done = true;
        return true;
      }
    }
    // A split that already made its new series counts as run, whatever its state.
    ORVEL_TRY(bool split, calendar_screen::split_inserted(conn, *job));
    job_ran = split;
    if (split) remote_done = true;
    // Only a job cancelled by this call gets an entry. Its "cancelled" value is what the branch at
    // the top of this method looks for if the undo is undone.
    if (cancelled) {
      new_effects.push_back({e.entity, e.entity_key, e.field, e.after_json, "\"cancelled\""});
    }
    return true;
  }

  Result<bool> revert_state(const journal::EffectRow& e) {
    auto conversation = base::parse_decimal_i64(e.entity_key);
    auto col = states::parse(e.field);
    // Both are checked before anything is written, so an unknown column or a malformed key leaves
    // the row alone.
    if (!conversation || !col) return false;
    const Json value = db::parse_json(e.before_json);
    ORVEL_TRY_VOID(states::put(tx.conn(), *conversation, *col, value, device_id, now));
    swap(e);
    changed.insert(*conversation);
    std::optional<kernel::DueKind> timer;
    // These two columns have a timer that must follow the restored value. For the others the
    // column write is all.
    if (*col == states::Col::kSnoozedUntil) timer = kernel::DueKind::kSnoozeEnd;
    if (*col == states::Col::kTrackUntil) timer = kernel::DueKind::kTrackExpire;
    if (!timer) return true;
    const std::string target = std::to_string(*conversation);
    // A time the column cannot hold was stored as null, and its timer follows it.
    if (const auto at = db::json_i64(value)) {
      // A time already past is due at once: with 500 restored at now 900, the column holds 500 and
      // the timer is set for 900.
      auto r = deps.timers->schedule(tx, *timer, target, std::max(now, *at));
      if (!r) return std::unexpected(std::move(r.error()));
    } else {
      ORVEL_TRY_VOID(deps.timers->cancel(tx, *timer, target));
    }
    return true;
  }
};

// A label restore stands only while the mailbox still shows what the action left, unless a
// wish of ours is still pending for it.
Result<bool> provider_moved(const store::Connection& conn, const journal::EffectRow& e) {
  auto key = intents::parse_key(e.entity_key);
  // Not reported as moved; revert() rejects the same key and the field is skipped there.
  if (!key) return false;
  ORVEL_TRY(auto row, intents::intent(conn, key->first, key->second));
  if (row) return false;
  ORVEL_TRY(bool has, intents::provider_has(conn, key->first, key->second));
  // If the action added the label, after is "true"; a mailbox without the label then means that it
  // was changed since, and the restore is dropped.
  return has != (e.after_json == "true");
}

// Undoing an action of one of these origins is recorded as feedback; for other origins no record
// is made.
bool feeds_back(contract::enums::Origin origin) {
  using contract::enums::Origin;
  return origin == Origin::kAi || origin == Origin::kRule || origin == Origin::kWorkflow ||
         origin == Origin::kMcp;
}

// Refuses an undo the caller may not make, or that can no longer be made: outside its
// window, or after what it did was already told to someone.
Result<void> check_undoable(const store::Connection& conn, const kernel::Caller& caller,
                            const journal::ActionRow& row, const std::string& id_text,
                            std::int64_t now) {
  // No account list means no limit. With a list, every account of the action must be in it, so one
  // foreign account refuses the whole undo.
  if (caller.accounts) {
    for (const auto& account : row.account_ids) {
      if (std::find(caller.accounts->begin(), caller.accounts->end(), account) ==
          caller.accounts->end()) {
        return std::unexpected(
            ApiError(ErrorCode::kPermissionDenied, "action outside the caller's accounts"));
      }
    }
  }
  // A partially undone action is let through: it can be undone again, and effects already reverted
  // are passed over.
  if (row.status == journal::ActionStatus::kUndone ||
      row.status == journal::ActionStatus::kFailed) {
    return std::unexpected(unavailable("action is not undoable"));
  }
  // The deadline itself is already too late: with a deadline of 1000, an undo at 999 is allowed
  // and one at 1000 is refused. An action without a deadline cannot be undone.
  if (row.undo_class == "none" || !row.undo_deadline || now >= *row.undo_deadline) {
    return std::unexpected(unavailable("undo window has passed"));
  }
  ORVEL_TRY(bool unsubscribed, remote_jobs::unsubscribe_sent(conn, id_text));
  if (unsubscribed) {
    return std::unexpected(
        unavailable("the unsubscribe request was already sent; it cannot be undone"));
  }
  ORVEL_TRY(bool told, calendar_jobs::cancel_sent(conn, id_text));
  if (told) {
    return std::unexpected(
        unavailable("the guests were already told the event is cancelled; it cannot be undone"));
  }
  return {};
}

// The message of an undo whose remote part had already happened: what it did instead.
std::optional<std::string> remote_message_key(const journal::ActionRow& row, const UndoPass& pass) {
  // Stays empty unless a job had really run or split. A key returned here also makes the caller
  // report the undo as partial.
  std::optional<std::string> message_key;
  if (pass.remote_done) {
    using contract::actions::ActionKindTag;
    // The variant's index is used as the tag, so its alternatives must stay in the order of
    // ActionKindTag.
    const auto tag = static_cast<ActionKindTag>(row.kind.index());
    if (tag == ActionKindTag::kUnsubscribe) {
      message_key = "undo.unsubscribeAlreadySent";
    } else if ((tag == ActionKindTag::kRsvp || tag == ActionKindTag::kEventRsvp) &&
               pass.compensated) {
      message_key = "undo.rsvpCompensated";
    } else if ((tag == ActionKindTag::kEventRemove || tag == ActionKindTag::kEventDelete) &&
               pass.compensated) {
      message_key = "undo.eventRestored";
    } else if ((tag == ActionKindTag::kEventAdd || tag == ActionKindTag::kEventCreate) &&
               pass.compensated) {
      message_key = "undo.eventDeleted";
    } else if (tag == ActionKindTag::kEventUpdate && pass.compensated) {
      message_key = "undo.eventChangedBack";
    } else {
      // Also the answer for the calendar and reply kinds above when nothing was compensated.
      message_key = "undo.remoteAlreadyDone";
    }
  }
  return message_key;
}

}  // namespace

Result<UndoResult> Actions::undo(store::WriteTx& tx, const kernel::Caller& caller,
                                 const contract::ids::ActionId& action) {
  return undo_action(tx, caller, action);
}

// Checks that the action may be undone, journals the undo as a new action, then decides field by
// field whether to restore or skip. The undo's effects, the reverted marks and the final status
// are written after the walk, when all outcomes are known. Everything goes through the caller's
// transaction, and an error can come after some writes.
Result<UndoResult> Actions::undo_action(store::WriteTx& tx, const kernel::Caller& caller,
                                        const contract::ids::ActionId& action) {
  const auto& conn = tx.conn();
  const std::int64_t now = tx.now();
  ORVEL_TRY(auto found, journal::get(conn, action));
  if (!found) return std::unexpected(ApiError(ErrorCode::kNotFound, "action not found"));
  const journal::ActionRow& row = *found;
  const std::string id_text = action.to_string();
  ORVEL_TRY_VOID(check_undoable(conn, caller, row, id_text, now));

  ORVEL_TRY(auto effects, journal::effects(conn, action));
  const auto undo_id = contract::ids::ActionId::generate();
  UndoPass pass{tx, deps_, undo_id.to_string(), db::device_id(conn), now, {}, {}, this};
  journal::NewAction undo_row;
  undo_row.id = undo_id;
  undo_row.kind = row.kind;
  undo_row.origin = origin_of(caller, kernel::ApplyOptions{});
  undo_row.caller = caller_text(caller);
  undo_row.account_ids = row.account_ids;
  undo_row.target = row.target;
  // The undo can itself be undone, within its own window. The saturating add keeps the deadline
  // from wrapping around.
  undo_row.undo_class = contract::actions::UndoClass::kLocalReversible;
  undo_row.undo_deadline = base::sat_add(now, journal::kUndoWindowMs);
  undo_row.undo_of = action;
  undo_row.device_id = pass.device_id;
  undo_row.created_at = now;
  ORVEL_TRY_VOID(journal::insert(conn, undo_row));

  std::vector<UndoSkip> skipped;
  std::vector<std::int64_t> reverted;
  // Newest first is required, not just tidy: the findings in UndoPass pass from one effect to the
  // next in this order.
  for (auto e = effects.rbegin(); e != effects.rend(); ++e) {
    // The field's current version is compared with the one this effect left, so a later write by
    // someone else is noticed even if it wrote the same value.
    ORVEL_TRY(auto version, journal::field_version(conn, e->entity, e->entity_key, e->field));
    ORVEL_TRY(auto writer, journal::effective_writer(conn, e->entity, e->entity_key, e->field,
                                                     version, id_text, e->after_version));
    auto decision =
        undo_rule::decide(id_text, e->after_version, e->reverted_by.has_value(), writer);
    using Kind = undo_rule::Decision::Kind;
    // The mailbox can change without a new journal version, so a label that passed the version
    // check is also compared with what the provider shows.
    if (decision.kind == Kind::kRestore && e->entity == intents::kEntity) {
      ORVEL_TRY(bool moved, provider_moved(conn, *e));
      if (moved) decision = {Kind::kProviderChanged, {}};
    }
    // Neither restored nor skipped, so a second undo that puts back the remaining fields can still
    // end as fully undone.
    if (decision.kind == Kind::kAlreadyReverted) continue;
    const std::string field = e->entity + "." + e->field;
    if (decision.kind != Kind::kRestore) {
      // With the change itself skipped, its job's findings must not reach an older effect, and a
      // cancelled job met later must not be queued again.
      if (e->entity == "rsvp" || e->entity == "calendar_write") {
        pass.job_ran.reset();
        pass.pending_job.reset();
        pass.calendar_reverted = false;
      }
      std::optional<contract::ids::ActionId> by;
      if (decision.kind == Kind::kSuperseded) by = action_id_of(decision.by);
      skipped.push_back(UndoSkip{field, by});
      continue;
    }
    ORVEL_TRY(bool done, pass.revert(*e));
    if (done) {
      // Only noted here; the marks are written after the walk, once the undo's effects are
      // recorded.
      reverted.push_back(e->ord);
    } else {
      skipped.push_back(UndoSkip{field, std::nullopt});
    }
  }

  std::optional<std::string> message_key = remote_message_key(row, pass);
  ORVEL_TRY_VOID(journal::record_effects(conn, undo_id, pass.new_effects));
  for (std::int64_t ord : reverted)
    ORVEL_TRY_VOID(journal::mark_reverted(conn, action, ord, undo_id));
  // A message alone makes it partial: with every field restored but an answer already sent and
  // sent again, the status is still partially undone.
  const bool whole = skipped.empty() && !message_key;
  ORVEL_TRY_VOID(journal::set_status(
      conn, action,
      whole ? journal::ActionStatus::kUndone : journal::ActionStatus::kPartiallyUndone));

  if (feeds_back(row.origin) && deps_.feedback) {
    kernel::FeedbackRecord feedback;
    feedback.kind = "undo_ai";
    if (!row.account_ids.empty()) feedback.account_id = row.account_ids.front();
    // The set is ordered, so this takes the lowest conversation id. When no conversation changed,
    // the feedback carries no message.
    if (!pass.changed.empty()) {
      ORVEL_TRY(auto latest, selection::latest_message(
                                 conn, contract::ids::ThreadId(*pass.changed.begin()), true));
      if (latest) feedback.message_id = latest->id;
    }
    feedback.from_value = row.kind_text;
    feedback.to_value = "undone";
    ORVEL_TRY_VOID(deps_.feedback->record(tx, feedback));
  }

  // A conversation touched by several effects is in the set once, so it is announced once.
  for (std::int64_t conversation : pass.changed) tx.touch_conversation(conversation);
  for (const auto& account : row.account_ids) tx.changed_account(account.value());
  tx.changed(contract::enums::Topic::kThread);
  tx.set_cause(undo_id);
  tx.mark_changed();

  UndoResult result;
  result.action_id = action;
  result.undo_action_id = undo_id;
  result.status = whole ? "undone" : "partially_undone";
  result.skipped = std::move(skipped);
  result.message_key = std::move(message_key);
  wake_->notify_all();
  return result;
}

}  // namespace orvel::actions
