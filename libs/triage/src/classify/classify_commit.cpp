// The classify commit: everything one pass decided about one message, written inside the
// job's one write transaction: the classification row and view memberships, suggestions or
// applied actions as the autonomy allows, to-dos, paper and meeting facts, the one-liner,
// the notification to raise afterwards, the outcome report and the outputs record.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/log.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/codec.h"
#include "orvel/core/gate.h"
#include "orvel/extract/otp.h"
#include "orvel/kernel/kstore.h"
#include "orvel/kernel/notifier.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/ai_events.h"
#include "orvel/triage/autonomy.h"
#include "orvel/triage/classify.h"
#include "orvel/triage/dates.h"
#include "orvel/triage/effects.h"
#include "orvel/triage/extraction.h"
#include "orvel/triage/group_mail.h"
#include "orvel/triage/one_liner.h"
#include "orvel/triage/suggestions.h"
#include "orvel/triage/todos.h"
#include "stmt.h"

namespace orvel::triage::classify {
namespace {

namespace act = contract::actions;
using contract::types::triage::DeliveryStatus;
using contract::types::triage::SuggestedActionKind;

// Stored as the reason when the answer alone decided the placement and its own reason is blank
// after trimming Unicode spaces; final_placement puts it in.
constexpr std::string_view kNotSure = "Not sure \u2014 kept in Primary";

// Built on demand so that both kinds of applied action, the AI's in write_proposal and the rule
// archive in commit, fail with the same error.
ApiError actions_not_wired() { return ApiError(ErrorCode::kInternal, "actions not wired"); }

// The apply port is the one port whose absence is an error. on_screen, enqueue and classified are
// tested first and skipped when empty, but an action that was decided on cannot be dropped
// quietly, so the error travels up through commit.
Result<act::ActionResult> apply_port(const CommitPorts& ports, store::WriteTx& tx,
                                     const act::ActionRequest& request,
                                     contract::enums::Origin origin) {
  if (!ports.apply) return std::unexpected(actions_not_wired());
  return ports.apply(tx, request, origin);
}

// The finite test has to come first: std::clamp hands NaN back unchanged, because each comparison
// with it is false. So 1.7 becomes 1.0 and -0.2 becomes 0.0, while NaN and both infinities become
// 0.0, meaning no confidence rather than full confidence.
float commit_clamp(float v) {
  if (!std::isfinite(v)) return 0.0F;
  return std::clamp(v, 0.0F, 1.0F);
}

// Returns a reference into the verdict, so the verdict must outlive the result. The switch has no
// default, which lets the compiler warn when a category is added; the return after it only serves
// a value outside the enum.
const contract::types::triage::VerdictCategory& verdict_category(const LlmVerdict& v, Category c) {
  switch (c) {
    case Category::kPrimary:
      return v.categories.primary;
    case Category::kNotifications:
      return v.categories.notifications;
    case Category::kPaperTrail:
      return v.categories.paper_trail;
    case Category::kBullshit:
      return v.categories.bullshit;
    case Category::kSpam:
      return v.categories.spam;
    case Category::kDeliveries:
      return v.categories.deliveries;
    case Category::kOther:
      return v.categories.other;
  }
  return v.categories.primary;
}

// Inbound mail from a no-reply address that names no person to answer. write_classification uses
// it to overrule a model that says a reply is needed.
bool impersonal_noreply(const Prep& p) {
  return !p.outgoing && !p.reply_to_person && core::gate::is_noreply_address(p.sender_address);
}

// The categories that get a one-liner. write_classification and restricted_pass share this test,
// so a message outside these three has no line written by either path.
bool glanceable(Category c) {
  return c == Category::kNotifications || c == Category::kBullshit || c == Category::kDeliveries;
}

// The committing pass: what the suggestion writers add to.
struct Pass {
  // The references point at commit's arguments, so a Pass must not outlive that call. Helpers add
  // to out as they go. acted and last_action are set only once the apply port has succeeded, in
  // write_proposal or for the rule archive, and tell_classified reports them at the end.
  store::WriteTx& tx;
  const Prep& prep;
  const CommitPorts& ports;
  std::int64_t now;
  const core::time::TimeZone& zone;
  Committed out;
  bool acted = false;
  std::optional<contract::ids::ActionId> last_action;
};

// Gives the suggestion's id and leaves the bookkeeping to the caller: a pending one goes into
// out.suggestions, a deferred one is only counted. The message id serves as source_version, which
// is what lets a later message's commit expire this proposal.
Result<std::int64_t> propose_recategorize(Pass& pass, Category category, std::string_view reason,
                                          float confidence, std::string_view status) {
  SuggestionProposal proposal{
      .action = act::kind::Recategorize{contract::enums::ViewKey(
          std::string(db::category_name(category)))},
      .why = reason.empty() ? "Looks like " + std::string(db::category_name(category))
                            : std::string(reason),
      .target = act::target::Threads{{contract::ids::ThreadId(pass.prep.conversation_id)}},
      .account_id = pass.prep.account_id,
      .source_version = pass.prep.message_id,
      .confidence = confidence,
      .kind = SuggestionKind::kRecategorize};
  return suggestions::propose_marked(pass.tx, proposal, pass.now, status, std::nullopt);
}

std::optional<Autonomy> autonomy_of(const Prep& p, AutonomyKey key) {
  return p.settings.autonomy.get(key);
}

// kPending waits for the owner, kDeferred is an action the autonomy allows but that must not pull
// away a conversation now on screen, and kApplied runs within this transaction.
enum class Decision : std::uint8_t { kPending, kDeferred, kApplied };

// The order of the tests matters. Autonomy is first lowered to kSuggest where automatic action is
// ruled out, then VIP and kSuggest give kPending, and only then does the screen count. With
// archive set above kSuggest, a VIP's mail gives kPending, other mail gives kDeferred while on
// screen and kApplied otherwise. A suggestion for an open conversation is therefore pending, not
// deferred.
Decision decide_action(const Prep& p, AutonomyKey key, const act::ActionKind& kind,
                       bool on_screen) {
  const auto tag = act::tag_of(kind);
  const auto& meta = act::meta(tag);
  Autonomy a = autonomy_of(p, key).value_or(Autonomy::kSuggest);
  // An allow list: a key not named here can only suggest, whatever its setting. A new AutonomyKey
  // stays at suggestions until it is added.
  const bool appliable_key = key == AutonomyKey::kCategory || key == AutonomyKey::kArchive ||
                             key == AutonomyKey::kSnooze || key == AutonomyKey::kSpam ||
                             key == AutonomyKey::kReply || key == AutonomyKey::kArchiveDelivered;
  // The range test depends on the declaration order of ActionKindTag. A kind declared between kVip
  // and kRsvp is capped to a suggestion as well, and moving either end changes which kinds may run
  // on their own.
  const bool never = tag == act::ActionKindTag::kTrash || tag == act::ActionKindTag::kSpamBlock ||
                     (tag >= act::ActionKindTag::kVip && tag <= act::ActionKindTag::kRsvp);
  if (meta.outbound || !appliable_key || never) a = Autonomy::kSuggest;
  // Archive, snooze, trash, spam, block and unsubscribe take the conversation out of its list.
  const bool leaves_list = tag != act::ActionKindTag::kRsvp;
  if ((leaves_list && p.vip) || a == Autonomy::kSuggest) return Decision::kPending;
  if (leaves_list && on_screen) return Decision::kDeferred;
  return Decision::kApplied;
}

// Carries out what decide_action chose. Each outcome leaves a suggestion row, and its status tells
// them apart: pending, deferred or auto_applied. The marker is passed through to that row's
// writer.
Result<void> write_proposal(Pass& pass, const act::ActionKind& kind, std::string_view reason,
                            Decision decision, const std::optional<std::string>& marker) {
  SuggestionProposal proposal{
      .action = kind,
      .why = db::short_text(reason, 140),
      .target = act::target::Threads{{contract::ids::ThreadId(pass.prep.conversation_id)}},
      .account_id = pass.prep.account_id,
      .source_version = pass.prep.message_id,
      .confidence = 0.8F,
      .kind = SuggestionKind::kAction};
  switch (decision) {
    case Decision::kPending: {
      ORVEL_TRY(auto id,
                suggestions::propose_marked(pass.tx, proposal, pass.now, "pending", marker));
      pass.out.suggestions.push_back(id);
      return {};
    }
    case Decision::kDeferred: {
      // The id is dropped on purpose: out.suggestions lists only what waits for the owner, and
      // deferred work is reported as a count.
      ORVEL_TRY_VOID(suggestions::propose_marked(pass.tx, proposal, pass.now, "deferred", marker));
      ++pass.out.deferred;
      return {};
    }
    case Decision::kApplied:
      break;
  }
  // The action runs before its suggestion is written, so an error from the port returns early and
  // no row claims auto_applied for something that did not happen.
  ORVEL_TRY(auto applied, apply_port(pass.ports, pass.tx, action_request(pass.prep, kind, reason),
                                     contract::enums::Origin::kAi));
  ORVEL_TRY(auto id,
            suggestions::propose_marked(pass.tx, proposal, pass.now, "auto_applied", marker));
  const std::string action_id = applied.action_id.to_string();
  // The proposal has no field for the action's id, so the row is linked in a second statement.
  // decided_at is set to the pass time because no owner decision will follow.
  ORVEL_TRY_VOID(sqlx::run(pass.tx.conn(),
                           "UPDATE suggestion SET action_id=?2, decided_at=?3 WHERE id=?1", id,
                           action_id, pass.now));
  pass.out.actions.push_back(action_id);
  pass.acted = true;
  pass.last_action = applied.action_id;
  return {};
}

// These strings must match the entries of settings.suggestion_kinds. Two differ from the enum's
// wording: kSpamBlock is looked up as "block" and kAcceptInvite as "rsvp". A kind without a name
// yields nothing, and suggested_actions then drops it.
std::optional<std::string_view> enabled_kind_name(SuggestedActionKind kind) {
  switch (kind) {
    case SuggestedActionKind::kArchive:
      return "archive";
    case SuggestedActionKind::kSnooze:
      return "snooze";
    case SuggestedActionKind::kTrash:
      return "trash";
    case SuggestedActionKind::kSpam:
      return "spam";
    case SuggestedActionKind::kSpamBlock:
      return "block";
    case SuggestedActionKind::kUnsubscribe:
      return "unsubscribe";
    case SuggestedActionKind::kAcceptInvite:
      return "rsvp";
    default:
      return std::nullopt;
  }
}

// The default also catches kinds that are not listed. kRsvp is not among the keys decide_action
// lets act on their own, so an unlisted kind ends as a suggestion.
AutonomyKey key_of(const act::ActionKind& kind) {
  switch (act::tag_of(kind)) {
    case act::ActionKindTag::kArchive:
      return AutonomyKey::kArchive;
    case act::ActionKindTag::kSnooze:
      return AutonomyKey::kSnooze;
    case act::ActionKindTag::kTrash:
      return AutonomyKey::kTrash;
    case act::ActionKindTag::kSpam:
      return AutonomyKey::kSpam;
    case act::ActionKindTag::kSpamBlock:
      return AutonomyKey::kBlock;
    case act::ActionKindTag::kUnsubscribe:
      return AutonomyKey::kUnsubscribe;
    default:
      return AutonomyKey::kRsvp;
  }
}

// Two categories come in because a held move splits them. Say the model chose Deliveries while the
// conversation is on screen: the stored category is Primary for now, but effective is still
// Deliveries, so a delivered parcel can still have its archive deferred. Reply drafts look at
// final_category instead. At most one action results from a call.
Result<void> suggested_actions(Pass& pass, const LlmVerdict& v, Category final_category,
                               Category effective, bool on_screen) {
  const Prep& p = pass.prep;
  const auto& s = p.settings;
  // Comes first and returns, so for a delivered or picked-up parcel the archive takes the place of
  // whatever the model suggested. It has its own autonomy key and does not pass the
  // suggestion_kinds or dismissal checks below.
  if (effective == Category::kDeliveries && s.archive_delivered && p.in_inbox &&
      (v.delivery_status == DeliveryStatus::kDelivered ||
       v.delivery_status == DeliveryStatus::kPickedUp)) {
    const act::ActionKind archive = act::kind::Archive{};
    return write_proposal(pass, archive, "Delivered \u2014 nothing left to wait for",
                          decide_action(p, AutonomyKey::kArchiveDelivered, archive, on_screen),
                          std::string("delivered"));
  }
  const auto kind = v.suggested_action.kind;
  if (kind == SuggestedActionKind::kNone) return {};
  // A reply is not turned into a suggestion row; it becomes a draft job. It needs Primary, the
  // drafts setting, mail addressed directly and a body that is not blank. In the other cases
  // nothing is proposed.
  if (kind == SuggestedActionKind::kReply) {
    const bool indirect = p.addressing && p.addressing->indirect;
    if (final_category == Category::kPrimary && s.prepare_drafts && !indirect && !p.body_blank) {
      if (pass.ports.enqueue) {
        // The job is queued through the same transaction as the classification. Its key is built
        // from the message id, so message 42 gives "msg:42" on each pass.
        ORVEL_TRY_VOID(pass.ports.enqueue(pass.tx, kernel::JobKind::kDraftReply,
                                          "msg:" + std::to_string(p.message_id), 2, p.message_id));
      }
      pass.out.reply_queued = true;
    }
    return {};
  }
  const auto name = enabled_kind_name(kind);
  // The owner's enabled kinds are checked before the action is made concrete, so a switched-off
  // kind costs no further lookups.
  if (!name || !s.suggestion_kinds.contains(std::string(*name))) return {};
  const auto opt_view = [](const std::optional<std::string>& t) {
    return t ? std::optional<std::string_view>(*t) : std::nullopt;
  };
  // The verdict names only a kind of action. This step gets the mail's unsubscribe headers, invite
  // flag, time and zone to build something that can run, and an empty result means there is
  // nothing to propose.
  auto concrete =
      autonomy::concrete(pass.tx.conn(), v.suggested_action, opt_view(p.list_unsubscribe),
                         opt_view(p.list_unsubscribe_post), p.has_invite, pass.now, pass.zone);
  if (!concrete) return {};
  act::ActionKind action = *concrete;
  AutonomyKey key = key_of(action);
  // For mail that came through a group, the unsubscribe is swapped for an archive. The check above
  // only proved that "unsubscribe" is enabled, so "archive" is tested here on its own. The key
  // changes too: an archive may run automatically where an unsubscribe may not.
  if (act::tag_of(action) == act::ActionKindTag::kUnsubscribe) {
    ORVEL_TRY(const bool via_group,
              group_mail::message_via_group(pass.tx.conn(), p.account_id, p.message_id));
    if (via_group) {
      if (!s.suggestion_kinds.contains("archive") || !p.in_inbox) return {};
      action = act::kind::Archive{};
      key = AutonomyKey::kArchive;
    }
  }
  // Asked after the swap above, so an unsubscribe turned into an archive is looked up as an
  // archive. A hit ends the step without writing a row.
  ORVEL_TRY(const bool dismissed,
            group_mail::dismissed_with_note(pass.tx.conn(), p.account_id,
                                            act::json_kind(act::tag_of(action)), p.sender,
                                            opt_view(p.list_id)));
  if (dismissed) return {};
  return write_proposal(pass, action, v.suggested_action.why,
                        decide_action(p, key, action, on_screen), std::nullopt);
}

// An empty result is a normal outcome, not an error: the model gave no line, or cleaning left
// nothing. The first cut to 400 bounds the input; the cut to 120 comes last because absolute_days
// returns a new text whose length may differ.
Result<std::optional<std::string>> one_liner_of(Pass& pass, const LlmVerdict& v) {
  if (!v.one_liner) return std::optional<std::string>{};
  std::string line = one_liner::glanceable(db::short_text(*v.one_liner, 400));
  if (line.empty()) return std::optional<std::string>{};
  ORVEL_TRY(auto sent, sqlx::one_int(pass.tx.conn(), "SELECT sent_at FROM v_message WHERE id = ?1",
                                     pass.prep.message_id));
  // Days in the line are resolved against the local day the mail was sent, not the day of this
  // pass, so classifying an old mail late does not shift them. The pass time stands in when there
  // is no sent time, and without a valid local day the line stays as it is.
  if (const auto day = local_day(sent.value_or(pass.now), pass.zone)) {
    line = one_liner::absolute_days(line, *day);
  }
  return std::optional<std::string>(db::short_text(line, 120));
}

// Copies the fields the to-do rules need out of Prep, so those rules do not depend on the whole
// preparation. commit_todos is called for an empty to-do list too. The to-dos first go through
// dated_todos together with the verdict's meeting.
Result<void> write_todos(Pass& pass, const LlmVerdict& v, bool urgent) {
  const Prep& p = pass.prep;
  TodoMail mail;
  mail.message = p.message_id;
  mail.account = p.account_id;
  mail.subject = p.subject;
  mail.body_text = p.body;
  mail.snippet = p.snippet;
  mail.sender_address = p.sender_address;
  mail.outgoing = p.outgoing;
  mail.automated = p.automated;
  if (p.addressing && p.addressing->indirect_label) mail.addressing = p.addressing->indirect_label;
  mail.github = is_github_notification(p);
  if (p.moderation) mail.review_task = p.moderation->review_task();
  const auto dated = dated_todos(p, v.todos, v.meeting, pass.now, pass.zone);
  return commit_todos(pass.tx, mail, dated, urgent, pass.now, pass.zone);
}

// Guards actions on the conversation: when an older mail is classified again, its verdict must not
// archive or snooze a thread that has moved on. Outgoing and deleted messages are left out, so an
// outgoing message is never the newest here, and a thread with no inbound mail left gives false.
Result<bool> newest_inbound(Pass& pass) {
  ORVEL_TRY(auto id, sqlx::one_int(pass.tx.conn(),
                                   "SELECT id FROM v_message WHERE conversation_id=?1 AND "
                                   "is_outgoing=0 AND deleted_at IS NULL ORDER BY sent_at DESC "
                                   "LIMIT 1",
                                   pass.prep.conversation_id));
  return id && *id == pass.prep.message_id;
}

// Raises at most one notification, in the order code, urgent, VIP. An urgent mail from a VIP is
// announced as urgent only. A trusted code does not have to be in the inbox; the other two do.
void select_notification(Pass& pass, bool urgent) {
  const Prep& p = pass.prep;
  std::optional<NotificationKind> kind;
  if (p.has_code && p.code_trusted) {
    kind = NotificationKind::kOtp;
  } else if (urgent && p.in_inbox) {
    kind = NotificationKind::kUrgent;
  } else if (p.vip && p.in_inbox) {
    kind = NotificationKind::kVip;
  }
  if (!kind) return;
  // A name of invisible characters only cleans to nothing: show the address instead.
  std::string sender = p.from_name ? db::short_text(*p.from_name, 80) : std::string();
  if (sender.empty()) sender = db::short_text(p.sender_address, 80);
  PendingNotification n;
  n.sender = std::move(sender);
  // Wider than the kOtp test so that a code in the subject is not put on display. A VIP's mail
  // that has a code but is not trusted still goes out as kVip, with "One-time code" in place of
  // its subject.
  const bool code =
      *kind == NotificationKind::kOtp || p.has_code || extract::otp::has_trigger(p.subject, "");
  n.subject = code ? "One-time code" : db::short_text(p.subject, 120);
  n.account_id = p.account_id;
  n.message_id = p.message_id;
  n.conversation_id = p.conversation_id;
  n.kind = *kind;
  pass.out.notifications.push_back(std::move(n));
}

// The pass for a message whose placement is already settled and only lacks other outputs. It reads
// the stored category and urgency instead of deciding them, refreshes the one-liner, to-dos and
// suggestions, and returns before commit expires old suggestions, writes the row or calls the
// classified port. Without an answer it writes nothing.
Result<Committed> restricted_pass(Pass& pass, const std::optional<VerdictAnswer>& answer,
                                  bool budget) {
  const Prep& p = pass.prep;
  if (!answer) {
    Committed empty;
    empty.budget_hit = budget;
    return empty;
  }
  const LlmVerdict& v = answer->verdict;
  Category stored = Category::kPrimary;
  bool urgent = false;
  {
    // The braces end the read statement before the UPDATE of the same table below. With no row,
    // the message counts as Primary and not urgent.
    ORVEL_TRY(auto st,
              sqlx::query(pass.tx.conn(),
                          "SELECT category, urgent FROM classification WHERE message_id = ?1",
                          p.message_id));
    ORVEL_TRY(const bool row, sqlx::step(st));
    if (row) {
      stored = db::parse_category(st.column_text(0)).value_or(Category::kPrimary);
      urgent = st.column_int64(1) != 0;
    }
  }
  // Touches only the one_liner column. A line that cleans to nothing is written as NULL and clears
  // the old one, while a verdict without any line leaves the old one in place.
  if (p.settings.one_liners && glanceable(stored) && v.one_liner) {
    ORVEL_TRY(auto line, one_liner_of(pass, v));
    ORVEL_TRY_VOID(sqlx::run(pass.tx.conn(),
                             "UPDATE classification SET one_liner = ?2 WHERE message_id = ?1",
                             p.message_id, line));
    pass.tx.touch_conversation(p.conversation_id);
    pass.tx.changed_id(contract::enums::Topic::kThread, std::to_string(p.conversation_id));
  }
  if (p.settings.todos && !p.body_blank) ORVEL_TRY_VOID(write_todos(pass, v, urgent));
  ORVEL_TRY(const bool newest, newest_inbound(pass));
  if (newest) {
    const bool on_screen = pass.ports.on_screen && pass.ports.on_screen(p.conversation_id);
    // The stored category is passed twice because no move can be held here, so the category in
    // force and the intended one are the same.
    ORVEL_TRY_VOID(suggested_actions(pass, v, stored, stored, on_screen));
  }
  ORVEL_TRY_VOID(record_outputs(pass.tx, p.account_id, p.message_id, p.pass_outputs));
  // The owner is not notified again for a refresh, and the emptied category and decided_by tell
  // the caller that this pass placed nothing.
  Committed out = std::move(pass.out);
  out.notifications.clear();
  out.urgent = false;
  out.category.reset();
  out.decided_by.reset();
  return out;
}

}  // namespace

// The activation time acts as the view's version: write_memberships stores it with each judgement,
// so a membership can be matched to the activation it was made for. The outer Result carries a
// database error, the inner optional an absent value.
Result<std::optional<std::int64_t>> view_generation(const store::Connection& conn,
                                                    std::int64_t view) {
  return sqlx::one_int(conn, "SELECT activated_at FROM v_view_def WHERE id=?1", view);
}

// A "no" is stored as a row with yes=0, which keeps "judged and not a member" apart from "not
// judged". A repeat for the same view and message overwrites the earlier judgement, and a
// confidence that is not finite is stored as 0.
Result<void> write_membership(store::WriteTx& tx, std::int64_t view, std::int64_t message, bool yes,
                              std::string_view why, std::int64_t source_version,
                              double confidence) {
  const double c = std::isfinite(confidence) ? std::clamp(confidence, 0.0, 1.0) : 0.0;
  ORVEL_TRY_VOID(sqlx::run(
      tx.conn(),
      "INSERT INTO view_membership(view_id, message_id, yes, confidence, why, source_version) "
      "VALUES(?1,?2,?3,?4,?5,?6)\n"
      "ON CONFLICT(view_id, message_id) DO UPDATE SET yes=excluded.yes, "
      "confidence=excluded.confidence, why=excluded.why,\n"
      "source_version=excluded.source_version",
      view, message, yes ? 1 : 0, c, db::short_text(why, 140), source_version));
  tx.changed_id(contract::enums::Topic::kView, std::to_string(view));
  return {};
}

act::ActionRequest action_request(const Prep& prep, act::ActionKind kind, std::string_view reason) {
  // The tag has to be read before kind is moved into the request below. It ends the idempotency
  // key with its first letter in upper case: for message 42 and a kind written "archive" the key
  // is "triage:42:Archive". Neither time nor reason is part of it, so a second pass asking for the
  // same action repeats the key.
  std::string tag(act::json_kind(act::tag_of(kind)));
  if (!tag.empty()) tag[0] = base::ascii_upper(tag[0]);
  act::ActionRequest r{
      .kind = std::move(kind),
      .target = act::target::Threads{{contract::ids::ThreadId(prep.conversation_id)}},
      .why = db::short_text(reason, 140),
      .idempotency_key = "triage:" + std::to_string(prep.message_id) + ":" + tag,
      .fan_out = std::nullopt,
      .account_ids =
          std::vector<contract::ids::AccountId>{contract::ids::AccountId(prep.account_id)}};
  return r;
}

namespace {

// The placement when no usable answer came: by rule, with why the AI did not decide.
Placement fallback_placement(const Prep& p, const std::optional<Interpretation>& answer,
                             bool budget) {
  // Reached only when there is neither an answer nor a preset. Budget is tested first, then an
  // invalid answer; the rest, including no answer at all, reads as AI unavailable. Only automated
  // mail with an unusable answer is moved, to Notifications; the other cases keep Placement's
  // default category.
  Placement fb;
  fb.decided_by = DecidedBy::kFallback;
  if (budget) {
    fb.why = "AI budget reached";
  } else if (answer && std::holds_alternative<Invalid>(*answer)) {
    if (p.automated) {
      fb.category = Category::kNotifications;
      fb.why = "AI answer unusable twice: automated mail, sorted to Notifications by rule";
    } else {
      fb.why = "AI answer unusable twice: kept in Primary by rule";
    }
  } else {
    fb.why = "AI unavailable";
  }
  return fb;
}

// Where the message goes: the preset placement (lifted by the answer where it may be), else
// the answer resolved on its own.
struct FinalPlacement {
  Category category = Category::kPrimary;
  DecidedBy decided = DecidedBy::kFallback;
  std::string why;
  bool archive = false;
  std::optional<std::int64_t> route_view;
  float confidence = 1.0F;
  // Set only when the answer decided without a preset. commit reads its guess for an extra
  // proposal, and write_findings reads its category after a move has been held.
  std::optional<Resolution> resolution;
};

// Needs a placement or an answer: the else branch dereferences va without a test. commit
// guarantees this by filling in the fallback placement when both are missing.
FinalPlacement final_placement(const Prep& p, const std::optional<Placement>& placement,
                               const std::optional<VerdictAnswer>& va) {
  FinalPlacement out;
  if (placement) {
    Placement final = *placement;
    if (va) {
      if (auto lift = lifted(p, final, va->verdict)) final = std::move(*lift);
    }
    out.category = final.category;
    out.decided = final.decided_by;
    out.why = final.why;
    out.archive = final.archive;
    out.route_view = final.view;
    // A preset decided by rule or fallback keeps confidence 1.0. When the model had a part in it,
    // the stored figure is its confidence in Primary, so 0.9 for Primary is stored as 0.9.
    if (out.decided == DecidedBy::kLlm) {
      out.confidence = va ? commit_clamp(va->verdict.categories.primary.confidence) : 1.0F;
    }
  } else {
    out.resolution = resolve_verdict(p, va->verdict);
    out.category = out.resolution->category;
    out.decided = out.resolution->decided_by;
    out.confidence = out.resolution->confidence;
    out.why = placement_why(va->verdict, out.category);
    if (base::trim_unicode_space(out.why).empty()) out.why = kNotSure;
  }
  return out;
}

// Writes the message's classification row; gives whether the message is urgent.
Result<bool> write_classification(Pass& pass, const std::optional<VerdictAnswer>& va,
                                  Category category, DecidedBy decided, float confidence,
                                  const std::string& why) {
  // Receives the category left after hold_ai_move, not the one the model wanted. Columns without a
  // value are written as NULL, so a new pass also clears an old one-liner, model or score set that
  // no longer applies.
  store::WriteTx& tx = pass.tx;
  const Prep& p = pass.prep;
  const std::int64_t now = pass.now;
  const LlmVerdict* v = va ? &va->verdict : nullptr;
  // Urgency counts only in Primary. A mail the model calls urgent but moves to Notifications is
  // not urgent, unless that move is being held, since the category is then Primary.
  const bool urgent = v != nullptr && v->urgent.yes && category == Category::kPrimary;
  std::optional<std::string> line;
  if (v != nullptr && p.settings.one_liners && glanceable(category)) {
    ORVEL_TRY(line, one_liner_of(pass, *v));
  }
  std::optional<std::string> scores;
  // Three states: NULL when no answer came, otherwise 0 or 1. A no-reply sender, a mailing list or
  // an automated addressing label forces 0 even when the model asks for a reply.
  std::optional<std::int64_t> needs_reply;
  if (v != nullptr) {
    if (auto text = contract::to_text(v->categories)) scores = std::move(*text);
    bool nr = v->needs_reply.yes;
    if (impersonal_noreply(p)) nr = false;
    if (p.addressing && p.addressing->indirect_label &&
        (*p.addressing->indirect_label == "mailing list" ||
         *p.addressing->indirect_label == "automated")) {
      nr = false;
    }
    needs_reply = nr ? 1 : 0;
  }
  ORVEL_TRY_VOID(sqlx::run(
      tx.conn(),
      "INSERT INTO classification(message_id, category, urgent, confidence, scores_json, why, "
      "needs_reply, decided_by,\n"
      "model, prompt_version, one_liner, created_at)\n"
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)\n"
      "ON CONFLICT(message_id) DO UPDATE SET category=excluded.category, "
      "urgent=excluded.urgent,\n"
      "confidence=excluded.confidence, scores_json=excluded.scores_json, why=excluded.why,\n"
      "needs_reply=excluded.needs_reply, decided_by=excluded.decided_by, model=excluded.model,\n"
      "prompt_version=excluded.prompt_version, one_liner=excluded.one_liner, "
      "created_at=excluded.created_at",
      p.message_id, db::category_name(category), urgent ? 1 : 0, static_cast<double>(confidence),
      scores, db::short_text(why, 140), needs_reply, decided_by_name(decided),
      va ? std::optional<std::string>(va->model) : std::nullopt,
      static_cast<std::int64_t>(kPromptVersion), line, now));
  ORVEL_TRY_VOID(effects::relinquish_route(tx, p.message_id));
  tx.touch_conversation(p.conversation_id);
  tx.changed_id(contract::enums::Topic::kThread, std::to_string(p.conversation_id));
  return urgent;
}

// The view memberships: the routed view, and the prompt views the answer judged while each
// is still the one asked about; gives the views the message is in.
Result<std::vector<std::string>> write_memberships(Pass& pass,
                                                   const std::optional<VerdictAnswer>& va,
                                                   std::optional<std::int64_t> route_view,
                                                   const std::string& why) {
  store::WriteTx& tx = pass.tx;
  const Prep& p = pass.prep;
  std::vector<std::string> views;
  if (route_view) {
    // The routed view is certain, so it gets confidence 1.0 and the placement's reason. A view
    // without an activation time is stored with version 0.
    ORVEL_TRY(auto generation, view_generation(tx.conn(), *route_view));
    ORVEL_TRY_VOID(
        write_membership(tx, *route_view, p.message_id, true, why, generation.value_or(0), 1.0));
    views.push_back("v:" + std::to_string(*route_view));
  }
  if (va && p.settings.categorize) {
    for (const auto& entry : va->verdict.custom_views) {
      const auto id = rules::route_view(entry.key);
      if (!id) continue;
      // The answer is matched with the views that were put to the model, so a key it made up or a
      // view that was not asked about is ignored.
      const auto listed =
          std::ranges::find_if(p.prompt_views, [&](const PromptView& pv) { return pv.id == *id; });
      if (listed == p.prompt_views.end()) continue;
      ORVEL_TRY(auto current, prompt_views::current_for(tx.conn(), *id, p.account_id));
      // The owner may have edited the view while the model was working. If the activation time or
      // the prompt differs from what was asked, the judgement answers an old question and is
      // dropped.
      if (!current || current->activated_at != listed->activated_at ||
          current->prompt != listed->prompt) {
        continue;
      }
      ORVEL_TRY_VOID(write_membership(tx, *id, p.message_id, entry.yes, "", current->activated_at,
                                      entry.confidence));
      if (entry.yes) views.push_back(entry.key);
    }
  }
  return views;
}

// AI moves wait for the owner or for the screen as the category autonomy says; a move that
// waits leaves the message in Primary for now, decided by fallback.
Result<void> hold_ai_move(Pass& pass, const std::optional<std::int64_t>& route_view,
                          const std::string& why, float confidence, bool on_screen,
                          Category& category, DecidedBy& decided, Category& effective) {
  // Changes its three reference arguments together. Under kSuggest the move waits for the owner
  // and effective becomes Primary too. On screen it is deferred, and effective keeps the intended
  // category for suggested_actions. Otherwise the move stands unchanged. Routed views and rule
  // decisions pass straight through.
  const Prep& p = pass.prep;
  if (decided == DecidedBy::kLlm && category != Category::kPrimary && !route_view) {
    const Autonomy a = p.settings.autonomy.get(AutonomyKey::kCategory);
    const float conf = commit_clamp(confidence);
    if (a == Autonomy::kSuggest) {
      // The proposal must be written before category is overwritten, or it would suggest Primary.
      ORVEL_TRY(auto id, propose_recategorize(pass, category, why, conf, "pending"));
      pass.out.suggestions.push_back(id);
      effective = Category::kPrimary;
      category = Category::kPrimary;
      decided = DecidedBy::kFallback;
    } else if (on_screen) {
      ORVEL_TRY_VOID(propose_recategorize(pass, category, why, conf, "deferred"));
      ++pass.out.deferred;
      category = Category::kPrimary;
      decided = DecidedBy::kFallback;
    }
  }
  return {};
}

// What the answer found besides the placement: to-dos, a paper-trail record and a meeting.
Result<void> write_findings(Pass& pass, const LlmVerdict& v, bool urgent, Category category,
                            const std::optional<Placement>& placement,
                            const std::optional<Resolution>& resolution) {
  store::WriteTx& tx = pass.tx;
  const Prep& p = pass.prep;
  const std::int64_t now = pass.now;
  const core::time::TimeZone& zone = pass.zone;
  if (p.settings.todos && !p.body_blank) ORVEL_TRY_VOID(write_todos(pass, v, urgent));
  // A held move has already turned category into Primary, so the preset and the resolution are
  // checked as well. This way a receipt still gets its paper record while its move waits.
  if (v.paper && (category == Category::kPaperTrail ||
                  (placement && placement->category == Category::kPaperTrail) ||
                  (resolution && resolution->category == Category::kPaperTrail))) {
    ORVEL_TRY_VOID(extraction::write_paper(tx, p.message_id, *v.paper, p.auth_ok.value_or(false)));
  }
  if (auto meeting = checked_meeting(p, v.meeting, now, zone)) {
    // The meeting is written first, because absorb is handed only the message id and not the
    // meeting itself.
    ORVEL_TRY_VOID(extraction::write_meeting(tx, p.message_id, *meeting, zone));
    ORVEL_TRY_VOID(ai_events::absorb(tx, p.message_id, zone));
  }
  return {};
}

// Tells the classified port where the message went and what was done with it.
Result<void> tell_classified(Pass& pass, const std::vector<std::string>& views, bool urgent,
                             Category category) {
  store::WriteTx& tx = pass.tx;
  const Prep& p = pass.prep;
  const CommitPorts& ports = pass.ports;
  // The port is optional, but an error from it fails the commit. Must run after the actions,
  // because acted and last_action_id are copied here.
  if (ports.classified) {
    kernel::ClassificationOutcome outcome;
    outcome.views = views;
    outcome.account_id = kernel::AccountId(p.account_id);
    outcome.conversation_id = kernel::ThreadId(p.conversation_id);
    outcome.urgent = urgent;
    outcome.acted = pass.acted;
    outcome.last_action_id = pass.last_action;
    outcome.category = category;
    ORVEL_TRY_VOID(ports.classified(tx, p.message_id, outcome));
  }
  return {};
}

// A message placed by fallback keeps the classification it already has; gives whether one
// was kept, with its category, decider and urgency.
Result<bool> keep_stored_classification(const store::Connection& conn, const Prep& p,
                                        Category& category, DecidedBy& decided, bool& urgent) {
  // Covers held AI moves too, since hold_ai_move marks them as fallback. A mail stored as
  // Deliveries stays there when the AI is unavailable, instead of falling back to Primary. The
  // reference arguments change only when true is returned, and stored text that does not parse
  // leaves the passed value standing.
  if (decided != DecidedBy::kFallback || !p.has_classification) return false;
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT category, decided_by, urgent FROM classification "
                                 "WHERE message_id = ?1",
                                 p.message_id));
  ORVEL_TRY(const bool row, sqlx::step(st));
  if (!row) return false;
  category = db::parse_category(st.column_text(0)).value_or(category);
  decided = parse_decided_by(st.column_text(1)).value_or(decided);
  urgent = st.column_int64(2) != 0;
  return true;
}

}  // namespace

Result<Committed> commit(store::WriteTx& tx, const Prep& p, const Plan& plan,
                         const std::optional<Interpretation>& answer, std::int64_t now,
                         const core::time::TimeZone& zone, const CommitPorts& ports) {
  // A skipped message writes nothing, not even an outputs record.
  if (std::holds_alternative<Skip>(plan)) return Committed{};
  Pass pass{tx, p, ports, now, zone, {}, false, std::nullopt};

  std::optional<Placement> placement;
  std::optional<VerdictAnswer> va;
  bool budget = false;
  // A Place plan does not look at the answer, so va stays empty and the steps that need a verdict
  // are passed over.
  if (const auto* place = std::get_if<Place>(&plan)) {
    placement = place->placement;
  } else {
    const auto& ask = std::get<Ask>(plan);
    if (answer) {
      if (const auto* got = std::get_if<VerdictAnswer>(&*answer)) va = *got;
      budget = std::holds_alternative<BudgetStop>(*answer);
    }
    // A preset survives a failed or missing answer; the fallback is only for having neither. From
    // here on a placement or an answer exists, which final_placement relies on.
    placement = ask.preset;
    if (!va && !placement) placement = fallback_placement(p, answer, budget);
  }
  pass.out.budget_hit = budget;
  // Replaces the verdict before anything reads it, so the restricted and the full pass both work
  // from the adjusted one.
  if (va && p.moderation) va->verdict = moderation_verdict(*p.moderation, va->verdict);

  // An absent missing_outputs means a full pass. A set without "categorize" means the placement is
  // already there and only other outputs are wanted.
  if (p.missing_outputs && !p.missing_outputs->contains("categorize")) {
    return restricted_pass(pass, va, budget);
  }

  // Final placement.
  const bool model_alone = !placement.has_value();
  FinalPlacement final_place = final_placement(p, placement, va);
  Category category = final_place.category;
  DecidedBy decided = final_place.decided;
  const std::string why = std::move(final_place.why);
  const bool archive = final_place.archive;
  const std::optional<std::int64_t> route_view = final_place.route_view;
  const float confidence = final_place.confidence;
  const std::optional<Resolution> resolution = std::move(final_place.resolution);

  // Matches the rule by its reason text. If the rule's wording changes and this literal does not,
  // the one-time code row is no longer written.
  if (decided == DecidedBy::kRule && why == "One-time code") {
    ORVEL_TRY_VOID(extraction::ensure_otp_row(tx, p.message_id, p.subject, p.body, now));
  }
  // Expires open proposals from earlier messages of the conversation. When message 57 commits, a
  // pending archive from 41 expires, while those from 57 and from a later 60 stay. Rows already
  // auto_applied are not touched.
  ORVEL_TRY_VOID(sqlx::run(tx.conn(),
                           "UPDATE suggestion SET status='expired', decided_at=?3\n"
                           "WHERE conversation_id=?1 AND status IN ('pending','deferred') AND "
                           "kind IN ('action','recategorize') AND source_version < ?2",
                           p.conversation_id, p.message_id, now));
  // Asked once, so the held move and the suggested actions work from the same answer even if the
  // owner opens or closes the conversation meanwhile. Without the port, nothing counts as on
  // screen.
  const bool on_screen = ports.on_screen && ports.on_screen(p.conversation_id);

  // AI moves wait for the owner or for the screen as the category autonomy says.
  Category effective = category;
  ORVEL_TRY_VOID(
      hold_ai_move(pass, route_view, why, confidence, on_screen, category, decided, effective));

  bool urgent = false;
  bool kept = false;
  // Must follow hold_ai_move, whose change to kFallback is what lets a held move keep the existing
  // row instead of overwriting it with Primary.
  ORVEL_TRY(kept, keep_stored_classification(tx.conn(), p, category, decided, urgent));

  if (!kept) {
    ORVEL_TRY(urgent, write_classification(pass, va, category, decided, confidence, why));
  }

  // The guess is proposed as pending whatever the category autonomy says, with the model's reason
  // and confidence for that category. va is set here, because model_alone means there was no
  // placement.
  if (model_alone && resolution && resolution->guess) {
    const Category g = *resolution->guess;
    const auto& c = verdict_category(va->verdict, g);
    ORVEL_TRY(auto id, propose_recategorize(pass, g, db::short_text(c.why, 140),
                                            commit_clamp(c.confidence), "pending"));
    pass.out.suggestions.push_back(id);
  }

  ORVEL_TRY(const std::vector<std::string> views, write_memberships(pass, va, route_view, why));

  if (va) {
    ORVEL_TRY_VOID(write_findings(pass, va->verdict, urgent, category, placement, resolution));
  }
  ORVEL_TRY(const bool newest, newest_inbound(pass));
  if (newest) {
    // The kept test matters because keep_stored_classification can bring back kRule from an
    // earlier pass, and that old decision must not trigger an archive now. A rule's archive does
    // not wait for the screen and leaves no suggestion row, only the action id.
    if (decided == DecidedBy::kRule && (placement.has_value()) && archive && p.in_inbox && !kept) {
      ORVEL_TRY(auto applied, apply_port(ports, tx, action_request(p, act::kind::Archive{}, why),
                                         contract::enums::Origin::kRule));
      const std::string id = applied.action_id.to_string();
      pass.out.actions.push_back(id);
      pass.acted = true;
      pass.last_action = applied.action_id;
    }
    if (va) ORVEL_TRY_VOID(suggested_actions(pass, va->verdict, category, effective, on_screen));
  }
  select_notification(pass, urgent);
  ORVEL_TRY_VOID(tell_classified(pass, views, urgent, category));
  // Recorded only with an answer, so a message placed by fallback is not marked as having its AI
  // outputs.
  if (va) ORVEL_TRY_VOID(record_outputs(tx, p.account_id, p.message_id, p.pass_outputs));
  pass.out.urgent = urgent;
  pass.out.decided_by = decided;
  pass.out.category = category;
  // The explicit move is needed because out is a member of pass, and a plain return would copy it.
  return std::move(pass.out);
}

}  // namespace orvel::triage::classify

namespace orvel::triage::notify {

// Needs no transaction and works on plain values, so it can run after the commit. A failed
// notification is logged and the loop goes on, since the mail's classification does not depend on
// it.
void emit(kernel::Notifier* notifier, const std::vector<classify::PendingNotification>& pending) {
  if (notifier == nullptr) return;
  for (const auto& n : pending) {
    kernel::Notification out;
    out.account = n.account_id;
    out.title = n.sender;
    out.body = n.subject;
    const bool otp = n.kind == classify::NotificationKind::kOtp;
    out.actions.push_back(otp ? kernel::NotificationAction{"copy_code", "notify.copyCode"}
                              : kernel::NotificationAction{"open", "notify.open"});
    const std::string id = std::to_string(n.message_id);
    // The identifier joins kind and message id: message 42 gives "otp:42", "urgent:42" or
    // "vip:42", so the same message under another kind has a different identifier.
    out.identifier =
        otp ? "otp:" + id
            : std::string(n.kind == classify::NotificationKind::kUrgent ? "urgent" : "vip") + ":" +
                  id;
    out.link = "orvel://message/" + id;
    out.interruption_level = n.kind == classify::NotificationKind::kUrgent ? 2 : 1;
    out.kind = n.kind;
    if (!notifier->notify(out)) log::warn("orvel_triage::notify", "triage notification failed");
  }
}

}  // namespace orvel::triage::notify
