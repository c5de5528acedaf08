// The apply pipeline: one pass inside the caller's write transaction. The journal row is
// written before the plan runs, so every row the plan queues carries the action id; any
// failure returns at once and the caller's rollback leaves nothing behind.
#include <date/tz.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "apply/local_effects.h"
#include "orvel/actions/actions.h"
#include "orvel/actions/authorize.h"
#include "orvel/actions/calendar_jobs.h"
#include "orvel/actions/delete_forever.h"
#include "orvel/actions/gmail_filters.h"
#include "orvel/actions/journal.h"
#include "orvel/actions/outbox.h"
#include "orvel/actions/plan.h"
#include "orvel/actions/selection.h"
#include "orvel/base/saturating.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/types/settings_values.h"
#include "orvel/store/settings.h"
#include "orvel/store/sql_value.h"
#include "stmt.h"

namespace orvel::actions {
namespace {

namespace k = contract::actions::kind;
using contract::actions::ActionKind;
using contract::actions::ActionKindTag;
using contract::actions::ActionRequest;
using contract::actions::ActionResult;
using contract::actions::UndoClass;
using contract::enums::Origin;
using contract::error::ErrorCode;
using Tag = ActionKindTag;

constexpr std::size_t kMaxWhy = 140;

ApiError fail(ErrorCode code, std::string message) { return ApiError(code, std::move(message)); }

core::time::TimeZone zone_of(const kernel::Clock& clock) {
  const date::time_zone* tz = clock.tz();
  if (tz == nullptr) return core::time::TimeZone::utc();
  auto named = core::time::TimeZone::named(tz->name());
  return named ? *named : core::time::TimeZone::utc();
}

// A stored action matches a repeated request when kind, payload and target are the same; a
// snooze that named a preset compares only the preset.
bool same_kind(const ActionKind& stored, const ActionKind& requested) {
  const auto* a = std::get_if<k::Snooze>(&stored);
  const auto* b = std::get_if<k::Snooze>(&requested);
  if (a && b && a->preset && b->preset) return *a->preset == *b->preset;
  return stored == requested;
}

Result<std::optional<ActionResult>> replay(const store::Connection& conn,
                                           const kernel::Caller& caller,
                                           const ActionRequest& request, std::int64_t now) {
  if (!request.idempotency_key) return std::optional<ActionResult>{};
  ORVEL_TRY(auto row, journal::by_idempotency_key(conn, *request.idempotency_key));
  if (!row) return std::optional<ActionResult>{};
  bool match = same_kind(row->kind, request.kind);
  // The stored target is the one acted on: the same key with another target did nothing to
  // that target and must not answer as if it had.
  const bool target_from_suggestion =
      std::holds_alternative<k::AcceptSuggestion>(request.kind) &&
      std::holds_alternative<contract::actions::target::None>(request.target);
  if (!target_from_suggestion && !(row->target == request.target)) match = false;
  if (caller.accounts) {
    for (const auto& account : row->account_ids) {
      if (std::find(caller.accounts->begin(), caller.accounts->end(), account) ==
          caller.accounts->end()) {
        match = false;
      }
    }
  }
  if (!match) {
    return std::unexpected(
        fail(ErrorCode::kConflict, "idempotency key already used for a different request"));
  }
  ActionResult out;
  out.action_id = row->id;
  out.summary_key = journal::summary_key(row->kind);
  if (row->undo_deadline && now < *row->undo_deadline) {
    out.undo =
        contract::actions::UndoOffer{contract::wire::Ts(*row->undo_deadline), out.summary_key};
  }
  return std::optional<ActionResult>(std::move(out));
}

// A snooze naming a preset gets the preset's moment from the user's list, else the built-in
// one; an unknown preset or a rule that does not resolve keeps the request's time.
void resolve_preset(const store::Connection& conn, const kernel::Clock& clock, std::int64_t now,
                    k::Snooze& snooze) {
  if (!snooze.preset) return;
  for (const auto& preset : store::settings::snooze_presets(conn)) {
    if (preset.id != *snooze.preset) continue;
    auto until = core::time::resolve(preset.rule, now, zone_of(clock));
    if (until) snooze.until = contract::wire::Ts(*until);
    return;
  }
}

bool label_clash(const k::Label& label) {
  for (const auto& a : label.add) {
    for (const auto& r : label.remove) {
      if (a == r) return true;
    }
  }
  return false;
}

std::optional<std::int64_t> suggestion_of(const ActionKind& kind) {
  if (const auto* a = std::get_if<k::AcceptSuggestion>(&kind)) return a->id.value();
  if (const auto* r = std::get_if<k::RejectSuggestion>(&kind)) return r->id.value();
  return std::nullopt;
}

std::optional<std::int64_t> deadline_for(UndoClass undo_class, std::int64_t now,
                                         const std::optional<std::int64_t>& window) {
  switch (undo_class) {
    case UndoClass::kReversible:
    case UndoClass::kLocalReversible:
    case UndoClass::kCompensatable:
      return base::sat_add(now, journal::kUndoWindowMs);
    case UndoClass::kWindow:
      return window;
    case UndoClass::kNone:
      return std::nullopt;
  }
  return std::nullopt;
}

std::uint32_t saturate(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

std::uint32_t affected_count(const std::optional<plan::CorePlan>& plan,
                             const ResolvedTarget& target, const kernel::EffectLog& log) {
  std::size_t count = target.threads.size();
  const bool state_like = plan && (std::holds_alternative<plan::State>(*plan) ||
                                   std::holds_alternative<plan::Recategorize>(*plan));
  if (state_like) {
    std::set<std::string> changed;
    for (const auto& e : log.effects()) {
      if (e.entity == "conversation_state") changed.insert(e.entity_key);
    }
    count = 0;
    for (auto thread : target.threads) count += changed.contains(thread.to_string()) ? 1 : 0;
  }
  if (!log.empty() && count == 0) count = 1;
  return saturate(count);
}

Result<void> delete_row(const store::Connection& conn, const contract::ids::ActionId& id) {
  return sqlx::run(conn, "DELETE FROM action WHERE id=?1", id.to_string());
}

}  // namespace

Origin origin_of(const kernel::Caller& caller, const kernel::ApplyOptions& options) {
  if (caller.kind == kernel::CallerKind::kSystem && options.origin &&
      (*options.origin == Origin::kAi || *options.origin == Origin::kRule)) {
    return *options.origin;
  }
  switch (caller.kind) {
    case kernel::CallerKind::kUi:
      return Origin::kUser;
    case kernel::CallerKind::kMcp:
      return Origin::kMcp;
    case kernel::CallerKind::kWorkflow:
      return Origin::kWorkflow;
    case kernel::CallerKind::kSystem:
      return Origin::kSystem;
  }
  return Origin::kSystem;
}

std::string caller_text(const kernel::Caller& caller) {
  switch (caller.kind) {
    case kernel::CallerKind::kUi:
      return "ui:" + caller.window.value_or("?");
    case kernel::CallerKind::kMcp:
      return "mcp:" + std::to_string(caller.client.value_or(0));
    case kernel::CallerKind::kWorkflow:
      return "workflow:" + std::to_string(caller.run.value_or(0));
    case kernel::CallerKind::kSystem:
      return "system";
  }
  return "system";
}

contract::actions::FanOut default_fan_out(ActionKindTag kind) {
  switch (kind) {
    case Tag::kArchive:
    case Tag::kMoveToInbox:
    case Tag::kMarkRead:
    case Tag::kMarkUnread:
    case Tag::kStar:
    case Tag::kUnstar:
    case Tag::kPin:
    case Tag::kUnpin:
    case Tag::kAside:
    case Tag::kUnaside:
    case Tag::kSnooze:
    case Tag::kUnsnooze:
    case Tag::kTrack:
    case Tag::kUntrack:
    case Tag::kRecategorize:
      return contract::actions::FanOut::kScope;
    default:
      return contract::actions::FanOut::kThis;
  }
}

// The journal's class of a kind. An unsubscribe can be taken back while its request has not
// gone out (undo refuses once it has), so it is journaled local_reversible rather than with
// the "cannot be undone" of its listed class.
UndoClass undo_class_of(ActionKindTag kind) {
  if (kind == Tag::kUnsubscribe) return UndoClass::kLocalReversible;
  return contract::actions::meta(kind).undo_class;
}

bool needs_registered_effect(ActionKindTag kind) {
  switch (kind) {
    case Tag::kVip:
    case Tag::kBlock:
    case Tag::kNeverAi:
    case Tag::kImagePolicy:
    case Tag::kGateApprove:
    case Tag::kGateBlock:
    case Tag::kContactMerge:
    case Tag::kRejectSuggestion:
    case Tag::kDiscardDraft:
    case Tag::kViewEdit:
    case Tag::kRuleEdit:
    case Tag::kKnowledgeUpsert:
    case Tag::kSettingsPatch:
    case Tag::kNotarize:
    case Tag::kSavedSearchEdit:
    case Tag::kFlowEdit:
    case Tag::kSignatureEdit:
    case Tag::kAccountDisconnect:
    case Tag::kTodoEdit:
      return true;
    default:
      return false;
  }
}

Actions::Actions(ActionsDeps deps) : deps_(std::move(deps)) {}

Result<ActionResult> Actions::apply(store::WriteTx& tx, const kernel::Caller& caller,
                                    const ActionRequest& request) {
  return apply_with(tx, caller, request, kernel::ApplyOptions{});
}

namespace {

// The kind an action applies and the one its journal row keeps: a suggestion's own action
// when one is accepted, a snooze with its preset resolved.
struct EffectiveKind {
  ActionKind kind;
  contract::actions::Target target;
  bool accepting = false;
  ActionKind journaled;
};

Result<EffectiveKind> effective_kind(store::WriteTx& tx, const ActionsDeps& deps,
                                     const ActionRequest& request, std::int64_t now) {
  const auto& conn = tx.conn();
  ActionKind effective = request.kind;
  contract::actions::Target target = request.target;
  const bool accepting = std::holds_alternative<k::AcceptSuggestion>(request.kind);
  if (accepting) {
    if (!deps.suggestions) {
      return std::unexpected(fail(ErrorCode::kInternal, "suggestions not wired"));
    }
    ORVEL_TRY(auto suggested,
              deps.suggestions->resolve(tx, std::get<k::AcceptSuggestion>(request.kind).id));
    if (std::holds_alternative<k::AcceptSuggestion>(suggested.kind)) {
      return std::unexpected(
          fail(ErrorCode::kValidationFailed, "suggestion cannot accept a suggestion"));
    }
    effective = std::move(suggested.kind);
    if (std::holds_alternative<contract::actions::target::None>(target)) {
      target = std::move(suggested.target);
    }
  }
  ActionKind journaled = request.kind;
  if (auto* snooze = std::get_if<k::Snooze>(&effective)) {
    resolve_preset(conn, *deps.clock, now, *snooze);
    if (!accepting) journaled = *snooze;
  }
  if (const auto* label = std::get_if<k::Label>(&effective); label && label_clash(*label)) {
    return std::unexpected(fail(ErrorCode::kValidationFailed,
                                "a label cannot be added and removed by the same action"));
  }
  return EffectiveKind{std::move(effective), std::move(target), accepting, std::move(journaled)};
}

// Plans the kind's own changes into `log`; gives a calendar planner's moment (a deletion's
// due time), which becomes the undo deadline.
Result<std::optional<std::int64_t>> plan_kind(
    Actions& actions, store::WriteTx& tx, const kernel::Caller& caller, const ActionKind& effective,
    const contract::actions::Target& target, const std::optional<plan::CorePlan>& plan, Tag tag,
    const kernel::ApplyOptions& options, const contract::ids::ActionId& id, std::int64_t now,
    ResolvedTarget& resolved, effects::ApplyRecord& record, kernel::EffectLog& log) {
  const auto& deps = actions.deps();
  std::optional<std::int64_t> planned_deadline;
  if (const auto* send = std::get_if<k::Send>(&effective)) {
    ORVEL_TRY(auto created,
              outbox::create(outbox::clone_services(actions), tx, caller, send->draft_id, send->rev,
                             id, options.approval, now, log));
    const contract::ids::AccountId account(created.account_id);
    if (caller.accounts && std::find(caller.accounts->begin(), caller.accounts->end(), account) ==
                               caller.accounts->end()) {
      return std::unexpected(
          fail(ErrorCode::kPermissionDenied, "draft outside the caller's accounts"));
    }
    record.window_deadline = created.send_at;
    if (std::find(resolved.accounts.begin(), resolved.accounts.end(), account) ==
        resolved.accounts.end()) {
      resolved.accounts.push_back(account);
    }
  } else if (std::holds_alternative<k::DeleteForever>(effective)) {
    ORVEL_TRY_VOID(delete_forever::plan(
        tx, resolved, std::holds_alternative<contract::actions::target::Selection>(target),
        record.action_id, now, log));
  } else if (plan && std::holds_alternative<plan::Calendar>(*plan)) {
    const date::time_zone* tz = deps.clock->tz();
    std::optional<std::string> zone_name;
    if (tz != nullptr && !tz->name().empty()) zone_name = tz->name();
    ORVEL_TRY(planned_deadline, calendar_jobs::plan(tx, caller, effective, resolved.accounts,
                                                    record.action_id, zone_name, log));
  } else if (plan) {
    ORVEL_TRY_VOID(
        effects::run_plan(effects::PlanInput{tx, *deps.timers, tag, resolved, record, log}, *plan));
  }
  return planned_deadline;
}

journal::NewAction journal_row(const contract::ids::ActionId& id, const ActionKind& journaled,
                               Origin origin, const kernel::Caller& caller,
                               const ResolvedTarget& resolved,
                               const contract::actions::Target& target, UndoClass undo_class,
                               const ActionRequest& request, const effects::ApplyRecord& record,
                               std::int64_t now) {
  journal::NewAction row;
  row.id = id;
  row.kind = journaled;
  row.origin = origin;
  row.caller = caller_text(caller);
  row.account_ids = resolved.accounts;
  row.target = target;
  row.undo_class = undo_class;
  row.idempotency_key = request.idempotency_key;
  row.suggestion_id = suggestion_of(request.kind);
  row.why = request.why;
  row.device_id = record.device_id;
  row.created_at = now;
  return row;
}

// Tells the readers what the action changed.
void announce(store::WriteTx& tx, const effects::ApplyRecord& record,
              const ResolvedTarget& resolved, Tag tag, const contract::ids::ActionId& id) {
  for (std::int64_t conversation : record.touched) tx.touch_conversation(conversation);
  for (auto participant : resolved.participants) tx.touch_sender(participant.value());
  for (auto account : resolved.accounts) tx.changed_account(account.value());
  if (tag != Tag::kDeleteForever) tx.set_cause(id);
  tx.changed(contract::enums::Topic::kThread);
  // A send also changes its draft and the outbox, whatever the drafts side reports.
  if (tag == Tag::kSend) {
    tx.changed(contract::enums::Topic::kDraft);
    tx.changed(contract::enums::Topic::kOutbox);
  }
  tx.mark_changed();
}

ActionResult result_of(const contract::ids::ActionId& id, const ResolvedTarget& resolved,
                       const std::optional<plan::CorePlan>& plan, const kernel::EffectLog& log,
                       const std::string& summary, UndoClass undo_class,
                       std::optional<std::int64_t> deadline) {
  ActionResult result;
  result.action_id = id;
  result.partial = resolved.outside;
  result.affected = affected_count(plan, resolved, log);
  result.summary_key = summary;
  if (plan && std::holds_alternative<plan::Recategorize>(*plan)) {
    for (const auto& e : log.effects()) {
      if (e.entity == "message_label") result.summary_key = "toast.recategorizedToInbox";
    }
  }
  if (undo_class != UndoClass::kNone && deadline) {
    result.undo = contract::actions::UndoOffer{contract::wire::Ts(*deadline), result.summary_key};
  }
  return result;
}

// The effects other subsystems registered for the kind, and for accepting a suggestion.
Result<void> run_effect_hooks(const ActionsDeps& deps, store::WriteTx& tx, const EffectCtx& ctx,
                              Tag tag, const ActionKind& effective, bool accepting,
                              const ActionRequest& request, const ResolvedTarget& resolved,
                              kernel::EffectLog& log) {
  std::vector<std::pair<Tag, const ActionKind*>> kinds{{tag, &effective}};
  if (accepting) kinds.emplace_back(Tag::kAcceptSuggestion, &request.kind);
  for (const auto& [kind_tag, kind] : kinds) {
    for (const auto& hook : deps.effects->hooks(kind_tag)) {
      ORVEL_TRY_VOID(hook.fn(tx, ctx, resolved, *kind, log));
    }
  }
  return {};
}

}  // namespace

Result<ActionResult> Actions::apply_with(store::WriteTx& tx, const kernel::Caller& caller,
                                         const ActionRequest& request,
                                         const kernel::ApplyOptions& options) {
  const auto& conn = tx.conn();
  const std::int64_t now = tx.now();

  if (request.why && base::utf8_char_count(*request.why) > kMaxWhy) {
    return std::unexpected(
        fail(ErrorCode::kValidationFailed, "why must be at most 140 characters"));
  }
  ORVEL_TRY(auto replayed, replay(conn, caller, request, now));
  if (replayed) return std::move(*replayed);

  ORVEL_TRY(EffectiveKind chosen, effective_kind(tx, deps_, request, now));
  ActionKind& effective = chosen.kind;
  const contract::actions::Target& target = chosen.target;
  const bool accepting = chosen.accepting;
  const Tag tag = contract::actions::tag_of(effective);
  const auto& facts = contract::actions::meta(tag);
  if (options.approval && facts.outbound && tag != Tag::kSend) {
    return std::unexpected(
        fail(ErrorCode::kPermissionDenied, "only the user can send this response"));
  }
  const Origin origin = origin_of(caller, options);
  ORVEL_TRY_VOID(authz::check(caller, origin, tag, options.approval && tag == Tag::kSend));
  ORVEL_TRY_VOID(authz::check_sender_wide(conn, caller, tag));

  const auto zone = zone_of(*deps_.clock);
  ORVEL_TRY(ResolvedTarget resolved,
            selection::resolve(conn, caller, target, request.fan_out.value_or(default_fan_out(tag)),
                               request.account_ids, now, zone));
  const auto plan = plan::core_plan(effective);
  const bool labels_plan = plan && std::holds_alternative<plan::Labels>(*plan);
  if (std::holds_alternative<contract::actions::target::Selection>(target) && labels_plan) {
    ORVEL_TRY_VOID(selection::drop_read_only(conn, resolved));
  }
  if (plan && plan::needs_conversations(*plan) && resolved.threads.empty()) {
    if (resolved.outside) {
      return std::unexpected(
          fail(ErrorCode::kPermissionDenied, "targets outside the caller's accounts"));
    }
    return std::unexpected(
        fail(ErrorCode::kValidationFailed, "action needs conversations or messages"));
  }

  const auto id = contract::ids::ActionId::generate();
  resolved.action_id = id;
  effects::ApplyRecord record;
  record.action_id = id.to_string();
  record.device_id = db::device_id(conn);
  record.now = now;
  record.zone = zone;
  record.in_sort_decision = options.in_sort_decision;
  const UndoClass undo_class = undo_class_of(tag);

  const bool state_like = plan && (std::holds_alternative<plan::State>(*plan) ||
                                   std::holds_alternative<plan::Recategorize>(*plan));
  // A state change with nothing to change leaves no journal row. Its row goes in once the
  // plan changed something (nothing the plan writes refers to it), so that such a no-op
  // dirties no page and its commit writes and syncs nothing.
  const bool row_after_plan = state_like && !accepting;
  journal::NewAction row = journal_row(id, chosen.journaled, origin, caller, resolved, target,
                                       undo_class, request, record, now);
  // The row goes in with the deadline of its class; only a plan that sets its own moment (a
  // send's window, a calendar deletion) or adds an account rewrites it afterwards.
  row.undo_deadline = deadline_for(undo_class, now, std::nullopt);
  if (!row_after_plan) ORVEL_TRY_VOID(journal::insert(conn, row));

  kernel::EffectLog log;
  ORVEL_TRY(const auto planned_deadline, plan_kind(*this, tx, caller, effective, target, plan, tag,
                                                   options, id, now, resolved, record, log));
  const auto summary = journal::summary_key(effective);
  if (row_after_plan) {
    if (log.empty()) return ActionResult{id, std::nullopt, resolved.outside, summary, 0};
    ORVEL_TRY_VOID(journal::insert(conn, row));
  }

  EffectCtx ctx{caller, id, now, origin, options.in_sort_decision, options.decision_source};
  ORVEL_TRY_VOID(
      run_effect_hooks(deps_, tx, ctx, tag, effective, accepting, request, resolved, log));
  // A sender blocked or unblocked by the effects above also changes its Gmail filters.
  ORVEL_TRY_VOID(gmail_filters::plan_from_effects(conn, log, id.to_string(), now));
  if (needs_registered_effect(tag) && deps_.effects->hooks(tag).empty()) {
    return std::unexpected(fail(ErrorCode::kInternal, "no effect registered for this action kind"));
  }
  if (tag == Tag::kKnowledgeUpsert && !accepting && log.empty()) {
    ORVEL_TRY_VOID(delete_row(conn, id));
    return ActionResult{id, std::nullopt, resolved.outside, summary, 0};
  }

  ORVEL_TRY_VOID(journal::record_effects(conn, id, log.effects()));
  const auto deadline =
      planned_deadline ? planned_deadline : deadline_for(undo_class, now, record.window_deadline);
  if (deadline != row.undo_deadline || resolved.accounts != row.account_ids) {
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "UPDATE action SET undo_deadline=?2, account_ids_json=?3 WHERE id=?1",
                             id.to_string(), deadline, store::id_array(resolved.accounts)));
  }

  announce(tx, record, resolved, tag, id);

  if (request.idempotency_key) {
    ORVEL_TRY_VOID(outbox::settle_late_send_archive(outbox::clone_services(*this), tx,
                                                    *request.idempotency_key));
  }

  ActionResult result = result_of(id, resolved, plan, log, summary, undo_class, deadline);
  wake_->notify_all();
  return result;
}

}  // namespace orvel::actions
