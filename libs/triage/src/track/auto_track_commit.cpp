// The commit of one auto-track decision: exactly one check row per sent message, with the
// journaled Track action or the pending suggestion it produced. The level and the tracked
// state are read again here, so a change made while the model answered is respected.
#include <optional>
#include <string>
#include <variant>

#include "orvel/contract/action_ops.h"
#include "orvel/contract/actions.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/auto_track.h"
#include "orvel/triage/suggestions.h"
#include "stmt.h"

namespace orvel::triage::auto_track {
namespace {

namespace act = contract::actions;

// Takes the model's answer, or a plain outcome word in its place, down a fixed ladder: message
// already checked, conversation already tracked, outcome word, decision not to track, and last the
// account's level. Each rung past the first ends in one write_row call. Where an action or a
// suggestion is made, the row comes after it because it stores the new id. All writes share the
// caller's transaction, and OR IGNORE drops a row that breaks a uniqueness constraint without an
// error, so the checked test in commit has to come before any side effect.
Result<void> write_row(store::WriteTx& tx, const Prepared& p, std::int64_t now,
                       std::string_view outcome, std::optional<std::int64_t> days,
                       std::optional<std::string> why, std::int64_t attachments,
                       std::optional<std::int64_t> suggestion, std::optional<std::string> action) {
  return sqlx::run(tx.conn(),
                   "INSERT OR IGNORE INTO ai_track_check(message_id, account_id, checked_at, "
                   "outcome, days, why, attachments, suggestion_id, action_id) VALUES (?1, ?2, "
                   "?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                   p.message, p.account, now, outcome, days, why, attachments, suggestion, action);
}

}  // namespace

Result<Committed> commit(store::WriteTx& tx, const Prepared& p,
                         const std::variant<Decision, std::string>& answer,
                         std::int64_t attachments, std::int64_t now, const ApplyTrack& apply) {
  Committed out;
  ORVEL_TRY(const bool done, checked(tx.conn(), p.message));
  if (done) return out;
  ORVEL_TRY(const bool waiting, tracked(tx.conn(), p.conversation));
  if (waiting) {
    // The answer is discarded here, so the row records 0 attachments instead of the count passed
    // in.
    ORVEL_TRY_VOID(write_row(tx, p, now, "skipped", std::nullopt, std::string("tracked"), 0,
                             std::nullopt, std::nullopt));
    out.result = CommitResult::kSkipped;
    return out;
  }
  out.result = CommitResult::kWritten;
  if (const auto* outcome = std::get_if<std::string>(&answer)) {
    ORVEL_TRY_VOID(write_row(tx, p, now, *outcome, std::nullopt, std::nullopt, attachments,
                             std::nullopt, std::nullopt));
    return out;
  }
  const Decision& d = std::get<Decision>(answer);
  // The row keeps the decision's reason as given, also when it is empty.
  const std::optional<std::string> why(d.why);
  if (!d.track) {
    ORVEL_TRY_VOID(write_row(tx, p, now, "no_track", std::nullopt, why, attachments, std::nullopt,
                             std::nullopt));
    return out;
  }
  const Level now_level = level(tx.conn(), p.account);
  const act::ActionKind track = act::kind::Track{d.days};
  const act::Target target = act::target::Threads{{contract::ids::ThreadId(p.conversation)}};
  // An empty apply callback at kApply does not lose the decision: the kOff test below does not
  // match either, and it ends as a pending suggestion.
  if (now_level == Level::kApply && apply) {
    // The key depends only on the message, so message 42 gives "auto-track:42" on each attempt. An
    // empty reason is sent as no reason, although the check row stores the empty text.
    const act::ActionRequest request{
        .kind = track,
        .target = target,
        .why = d.why.empty() ? std::nullopt : std::optional<std::string>(d.why),
        .idempotency_key = "auto-track:" + std::to_string(p.message),
        .fan_out = std::nullopt,
        .account_ids = std::nullopt};
    ORVEL_TRY(auto applied, apply(tx, request));
    ORVEL_TRY_VOID(write_row(tx, p, now, "track", d.days, why, attachments, std::nullopt,
                             applied.action_id.to_string()));
    out.result = CommitResult::kRecorded;
    out.from_outbox = p.from_outbox;
    out.action = applied.action_id;
    out.days = d.days;
    return out;
  }
  // The days the model chose are still stored in the row, but the caller sees plain kWritten and
  // no days.
  if (now_level == Level::kOff) {
    ORVEL_TRY_VOID(
        write_row(tx, p, now, "off", d.days, why, attachments, std::nullopt, std::nullopt));
    return out;
  }
  SuggestionProposal proposal;
  proposal.action = track;
  proposal.why = d.why;
  proposal.target = target;
  proposal.account_id = p.account;
  proposal.confidence = 0.8F;
  proposal.kind = SuggestionKind::kAction;
  ORVEL_TRY(const std::int64_t id,
            suggestions::propose_marked(tx, proposal, now, "pending", std::string("autoTrack")));
  // This row has the same outcome word as an applied one; the two differ in that suggestion_id is
  // filled here and action_id there.
  ORVEL_TRY_VOID(write_row(tx, p, now, "track", d.days, why, attachments, id, std::nullopt));
  out.result = CommitResult::kSuggested;
  out.days = d.days;
  return out;
}

}  // namespace orvel::triage::auto_track
