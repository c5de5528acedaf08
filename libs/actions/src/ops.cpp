// The actions library's operations: each decodes its input, runs one store job (two for a
// failed send decided again) and encodes its output record; a write that commits then wakes
// the actions worker and the timer loop, a write that fails wakes nothing.
#include "orvel/actions/ops.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "orvel/actions/actions.h"
#include "orvel/actions/audit.h"
#include "orvel/actions/calendar_jobs.h"
#include "orvel/actions/history.h"
#include "orvel/actions/outbox.h"
#include "orvel/actions/outbox_jobs.h"
#include "orvel/contract/action_outputs.h"
#include "orvel/contract/types/settings_values.h"
#include "orvel/contract/types/sync.h"
#include "orvel/core/time.h"
#include "orvel/kernel/catalogue.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/store/db.h"
#include "orvel/store/settings.h"
#include "orvel/store/write_tx.h"

namespace orvel::actions::ops {
namespace {

namespace ca = contract::actions;
namespace cs = contract::types::sync;
using kernel::ApiResult;
using kernel::Topic;
using Call = kernel::frame::Call<Actions>;

// ---- specs ------------------------------------------------------------------------------------

constexpr Topic kThread = Topic::kThread, kMessage = Topic::kMessage, kLabel = Topic::kLabel,
                kAccount = Topic::kAccount, kDraft = Topic::kDraft, kOutbox = Topic::kOutbox,
                kSuggestion = Topic::kSuggestion, kView = Topic::kView, kContact = Topic::kContact,
                kSetting = Topic::kSetting, kLlm = Topic::kLlm, kMcp = Topic::kMcp,
                kKnowledge = Topic::kKnowledge;

// Descriptions are stored with one leading blank.
constexpr auto kOps = std::to_array<kernel::catalogue::OwnRow>({
    {"calendar.eventCreate",
     {},
     0,
     {kAccount},
     1,
     " R19-02: create an event (journaled `ActionKind::EventCreate`; Undo deletes "
     "it). User only (invariant 6)."},
    {"calendar.eventUpdate",
     {},
     0,
     {kAccount},
     1,
     " R19-02: change an event or a recurring series (`ActionKind::EventUpdate`; "
     "Undo puts the old values back)."},
    {"calendar.eventDelete",
     {},
     0,
     {kAccount},
     1,
     " R19-02: delete an event or occurrences of a series "
     "(`ActionKind::EventDelete`; runs after the undo window)."},
    {"calendar.rsvp",
     {},
     0,
     {kAccount},
     1,
     " R19-02: answer an event I am a guest of (`ActionKind::EventRsvp`, the "
     "organizer is notified)."},
    {"calendar.eventRetry",
     {},
     0,
     {kAccount},
     1,
     " R20-02.10: send a failed create again (the owner's click on the failed "
     "event; same action and job). Refused for a create whose outcome is "
     "unknown (invariant 4) or one that is not failed."},
    {"action.apply",
     {},
     0,
     {kThread, kMessage, kLabel, kContact, kView, kSetting, kSuggestion, kKnowledge, kDraft,
      kOutbox},
     10,
     " Apply one journaled, undoable action (MCP: archive, mark read/unread, "
     "label, snooze, pin only)."},
    {"action.undo",
     {},
     0,
     {kThread, kMessage, kLabel, kContact, kView, kSetting, kSuggestion, kKnowledge, kDraft,
      kOutbox},
     10,
     " Undo an action (three-way, last-writer; skipped fields are reported)."},
    {"action.get", {kThread}, 1, {}, 0, " One journal entry."},
    {"action.journal",
     {kThread},
     1,
     {},
     0,
     " Action journal (History, AI activity log = origin \u2208 "
     "ai/rule/workflow/mcp)."},
    {"audit.list",
     {kThread, kDraft, kSuggestion, kKnowledge, kLlm, kMcp},
     6,
     {},
     0,
     " AI audit (B-27): everything AI, rules, workflows and MCP clients did or "
     "proposed \u2014 journal actions, classifications, Gated holds, AI drafts, "
     "suggestions, MCP read calls, other LLM calls \u2014 newest first, with model "
     "and cost when an LLM call is behind the row. Account scope applies before "
     "paging (invariant 7)."},
    {"audit.get",
     {kThread, kDraft, kSuggestion, kKnowledge, kLlm, kMcp},
     6,
     {},
     0,
     " One audit row with its LLM call (tokens, cost, the local prompt/response "
     "log when stored) and the action's field effects."},
    {"outbox.list", {kOutbox}, 1, {}, 0, " Queued/unknown/failed sends."},
    {"outbox.cancel",
     {},
     0,
     {kOutbox, kDraft},
     2,
     " Cancel a holding/queued send (draft back to editing)."},
    {"outbox.resend",
     {},
     0,
     {kOutbox},
     1,
     " Explicit resend of an ambiguous (`unknown`) send only."},
    {"outbox.sendNow",
     {},
     0,
     {kOutbox},
     1,
     " EG-02, the Send now button of the undo-send toast: a send still held in "
     "its undo window goes out at once (the same frozen MIME and ids, one "
     "dispatch; CONFLICT once the dispatcher claimed it)."},
    {"outbox.reviewExpired",
     {},
     0,
     {kOutbox, kDraft},
     2,
     " Decide a send whose time passed while the app was closed "
     "(`needs_review`)."},
    {"outbox.resolveFailed",
     {},
     0,
     {kOutbox, kDraft},
     2,
     " R8-31: decide a `failed` (definitely not sent) send: Send again / Edit "
     "(back to Drafts) / Discard. The failed row is closed either way, so orvel "
     "never sends it later; `unknown` sends are never resolved here (invariant "
     "4)."},
    {"snooze.presets.resolve",
     {kSetting},
     1,
     {},
     0,
     " Resolves snooze presets to concrete times; the core decides, the front "
     "end only displays."},
});

// ---- the frame's shared steps ----------------------------------------------------------------

// After a commit, and only then: the worker's pass starts at once, the timer loop looks again.
void wake(const Actions& actions) {
  actions.wake().notify_all();
  if (actions.deps().timers) actions.deps().timers->wake();
}

template <class T>
asio::awaitable<ApiResult<T>> write_then_wake(Call call, kernel::frame::WriteFn<T> job) {
  ORVEL_CO_TRY(auto db, call.ctx.service<store::Db>());
  auto writing = kernel::frame::write<T>(*db, std::move(job));
  auto out = co_await std::move(writing);
  if (out) wake(*call.service);
  co_return out;
}

outbox::Accounts accounts_of(const kernel::Caller& caller) {
  if (!caller.accounts) return std::nullopt;
  std::vector<std::int64_t> ids;
  for (const auto& a : *caller.accounts) ids.push_back(a.value());
  return ids;
}

// ---- actions ------------------------------------------------------------------------------------

asio::awaitable<ApiResult<ca::ActionResult>> apply_request(Call call, ca::ActionRequest request) {
  auto actions = call.service;
  auto caller = call.caller;
  kernel::frame::WriteFn<ca::ActionResult> job =
      [actions, caller, request = std::move(request)](store::WriteTx& tx) {
        return actions->apply_with(tx, caller, request, kernel::ApplyOptions{});
      };
  auto applying = write_then_wake<ca::ActionResult>(std::move(call), std::move(job));
  co_return co_await std::move(applying);
}

asio::awaitable<ApiResult<ca::UndoResult>> undo(Call call, ca::ActionIdInput in) {
  auto actions = call.service;
  auto caller = call.caller;
  kernel::frame::WriteFn<ca::UndoResult> job = [actions, caller,
                                                id = in.action_id](store::WriteTx& tx) {
    return actions->undo_action(tx, caller, id);
  };
  auto undoing = write_then_wake<ca::UndoResult>(std::move(call), std::move(job));
  co_return co_await std::move(undoing);
}

ApiResult<ca::ActionInfo> get(const store::Connection& conn, const Call& call,
                              const ca::ActionIdInput& in) {
  return history::journal_entry(conn, in.action_id, call.accounts, call.now);
}

ApiResult<contract::wire::Page<ca::ActionInfo>> journal_page(const store::Connection& conn,
                                                             const Call& call,
                                                             const ca::ActionJournalInput& in) {
  return history::journal_page(conn, in, call.accounts, call.now);
}

ApiResult<contract::wire::Page<ca::AuditEntry>> audit_list(const store::Connection& conn,
                                                           const Call& call,
                                                           const ca::AuditListInput& in) {
  return audit::list(conn, call.accounts, in, call.now);
}

ApiResult<ca::AuditDetail> audit_get(const store::Connection& conn, const Call& call,
                                     const ca::AuditGetInput& in) {
  return audit::get(conn, call.accounts, in.entry_id, call.now);
}

// ---- snooze presets
// ------------------------------------------------------------------------------

core::time::TimeZone zone_of_call(const Call& call) {
  if (call.zone == nullptr) return core::time::TimeZone::utc();
  auto named = core::time::TimeZone::named(call.zone->name());
  return named ? *named : core::time::TimeZone::utc();
}

ApiResult<ca::SnoozePresetsOutput> resolve_presets(
    const store::Connection& conn, const Call& call,
    const contract::settings::SnoozePresetsInput& in) {
  // The user's list when it reads as one, an empty list too.
  auto presets = store::settings::snooze_presets(conn, /*keep_empty=*/true);
  if (in.preset_ids) {
    std::erase_if(presets, [&](const auto& p) {
      return std::ranges::find(*in.preset_ids, p.id) == in.preset_ids->end();
    });
  }
  ca::SnoozePresetsOutput out;
  out.now = contract::wire::Ts(call.now);
  for (auto& offered : core::time::offered_presets(presets, call.now, zone_of_call(call),
                                                   in.preset_ids.has_value())) {
    out.presets.push_back({std::move(offered.id),
                           {std::move(offered.label), std::move(offered.label_key)},
                           contract::wire::Ts(offered.until)});
  }
  return out;
}

// ---- outbox
// ----------------------------------------------------------------------------------------

ca::OutboxItem item_of(const outbox::OutboxItem& from) {
  ca::OutboxItem out;
  out.outbox_id = from.outbox_id;
  out.draft_id = from.draft_id;
  out.account_id = contract::ids::AccountId(from.account_id);
  out.state = from.state;
  out.send_at = contract::wire::Ts(from.send_at);
  out.attempts = from.attempts;
  out.subject = from.subject.value_or("");
  for (const auto& a : from.to) {
    contract::types::common::AddressRef ref;
    ref.name = a.name;
    ref.address = a.address;
    if (a.participant_id) ref.participant_id = contract::ids::ParticipantId(*a.participant_id);
    out.to.push_back(std::move(ref));
  }
  if (from.last_error) out.last_error = contract::error::wire_name(*from.last_error);
  out.created_at = contract::wire::Ts(from.created_at);
  out.action_id = from.action_id;
  out.failure = from.failure;
  out.resolutions = from.resolutions;
  return out;
}

ApiResult<ca::OutboxListOutput> outbox_list(const store::Connection& conn, const Call& call,
                                            const contract::wire::Empty&) {
  ORVEL_TRY(auto items, outbox::list(conn, [&call](std::int64_t account) {
              return call.accounts.allows(account);
            }));
  ca::OutboxListOutput out;
  for (const auto& item : items) out.items.push_back(item_of(item));
  return out;
}

ApiResult<ca::OutboxItem> outbox_cancel(store::WriteTx& tx, const Call& call,
                                        const ca::OutboxIdInput& in) {
  ORVEL_TRY(auto item, outbox::cancel_in(tx, outbox::clone_services(*call.service),
                                         accounts_of(call.caller), in.outbox_id));
  return item_of(item);
}

// A steering write whose commit wakes the dispatcher.
template <class F>
asio::awaitable<ApiResult<ca::OutboxItem>> steer(Call call, F body) {
  auto services = outbox::clone_services(*call.service);
  auto accounts = accounts_of(call.caller);
  kernel::frame::WriteFn<ca::OutboxItem> job =
      [services, accounts,
       body = std::move(body)](store::WriteTx& tx) -> ApiResult<ca::OutboxItem> {
    ORVEL_TRY(auto item, body(tx, services, accounts));
    return item_of(item);
  };
  auto writing = write_then_wake<ca::OutboxItem>(std::move(call), std::move(job));
  co_return co_await std::move(writing);
}

asio::awaitable<ApiResult<ca::OutboxItem>> outbox_resend(Call call, ca::OutboxResendInput in) {
  auto steering = steer(std::move(call), [in](store::WriteTx& tx, const outbox::Services& s,
                                              const outbox::Accounts& a) {
    return outbox::resend_in(tx, s, a, in.outbox_id, in.confirm_duplicate_risk);
  });
  co_return co_await std::move(steering);
}

asio::awaitable<ApiResult<ca::OutboxItem>> outbox_send_now(Call call, ca::OutboxIdInput in) {
  auto steering = steer(std::move(call), [in](store::WriteTx& tx, const outbox::Services& s,
                                              const outbox::Accounts& a) {
    return outbox::send_now_in(tx, s, a, in.outbox_id);
  });
  co_return co_await std::move(steering);
}

asio::awaitable<ApiResult<ca::OutboxItem>> outbox_review(Call call, ca::OutboxReviewInput in) {
  auto steering = steer(std::move(call), [in](store::WriteTx& tx, const outbox::Services& s,
                                              const outbox::Accounts& a) {
    return outbox::review_in(tx, s, a, in.outbox_id, in.decision);
  });
  co_return co_await std::move(steering);
}

asio::awaitable<ApiResult<ca::OutboxResolveOutput>> outbox_resolve(Call call,
                                                                   ca::OutboxResolveInput in) {
  ORVEL_CO_TRY(auto db, call.ctx.service<store::Db>());
  const auto accounts = accounts_of(call.caller);
  using Checked = std::pair<contract::ids::DraftId, std::uint32_t>;
  kernel::frame::ReadFn<Checked> check =
      [in, accounts](const store::Connection& conn) -> ApiResult<Checked> {
    ORVEL_TRY(auto rev, outbox::check_resolvable_in(conn, in.outbox_id, accounts, in.resolution));
    ORVEL_TRY(auto row, outbox::get(conn, in.outbox_id));
    if (!row)
      return std::unexpected(
          ApiError(contract::error::ErrorCode::kNotFound, "outbox item not found"));
    return Checked{row->draft_id, rev};
  };
  auto checking = kernel::frame::read<Checked>(*db, std::move(check));
  ORVEL_CO_TRY(auto checked, co_await std::move(checking));
  auto services = outbox::clone_services(*call.service);
  // Rendering a large message is kept off the writer: the send's lock then finds it ready.
  if (in.resolution == ca::OutboxResolution::kSendAgain && services.drafts) {
    auto preparing = services.drafts->prepare_send(checked.first, checked.second);
    ORVEL_CO_TRY_VOID(co_await std::move(preparing));
  }
  auto caller = call.caller;
  kernel::frame::WriteFn<ca::OutboxResolveOutput> job =
      [services, accounts, caller, in,
       rev = checked.second](store::WriteTx& tx) -> ApiResult<ca::OutboxResolveOutput> {
    ORVEL_TRY_VOID(outbox::check_resolvable_in(tx.conn(), in.outbox_id, accounts, in.resolution));
    ORVEL_TRY(auto done,
              outbox::resolve_failed(services, tx, caller, in.outbox_id, in.resolution, rev));
    return ca::OutboxResolveOutput{item_of(done.item), done.draft_id, std::move(done.action)};
  };
  auto writing = write_then_wake<ca::OutboxResolveOutput>(std::move(call), std::move(job));
  co_return co_await std::move(writing);
}

// ---- calendar
// --------------------------------------------------------------------------------------

// The four calendar actions go through the same apply as action.apply; the calendar
// planners of the actions service check and queue them.
asio::awaitable<ApiResult<ca::ActionResult>> apply_calendar(Call call, ca::ActionKind kind) {
  ca::ActionRequest request;
  request.kind = std::move(kind);
  request.target = ca::target::None{};
  auto applying = apply_request(std::move(call), std::move(request));
  co_return co_await std::move(applying);
}

asio::awaitable<ApiResult<ca::ActionResult>> event_create(Call call, cs::CalendarEventDraft in) {
  auto applying = apply_calendar(std::move(call), ca::kind::EventCreate{std::move(in)});
  co_return co_await std::move(applying);
}

asio::awaitable<ApiResult<ca::ActionResult>> event_update(Call call,
                                                          cs::CalendarEventUpdateInput in) {
  auto applying = apply_calendar(
      std::move(call),
      ca::kind::EventUpdate{in.event_id, in.scope.value_or(cs::RecurrenceScope::kThis),
                            std::move(in.patch), in.send_updates.value_or(cs::SendUpdates::kNone)});
  co_return co_await std::move(applying);
}

asio::awaitable<ApiResult<ca::ActionResult>> event_delete(Call call,
                                                          cs::CalendarEventDeleteInput in) {
  auto applying = apply_calendar(
      std::move(call),
      ca::kind::EventDelete{in.event_id, in.scope.value_or(cs::RecurrenceScope::kThis),
                            in.send_updates.value_or(cs::SendUpdates::kNone)});
  co_return co_await std::move(applying);
}

asio::awaitable<ApiResult<ca::ActionResult>> event_rsvp(Call call, cs::CalendarRsvpInput in) {
  auto applying = apply_calendar(std::move(call), ca::kind::EventRsvp{in.event_id, in.partstat});
  co_return co_await std::move(applying);
}

// A failed create of the Calendar screen sent again under its own action and job.
asio::awaitable<ApiResult<contract::wire::Empty>> event_retry(Call call,
                                                              cs::CalendarEventRetryInput in) {
  auto caller = call.caller;
  kernel::frame::WriteFn<contract::wire::Empty> job =
      [caller, id = in.job_id](store::WriteTx& tx) -> ApiResult<contract::wire::Empty> {
    ORVEL_TRY_VOID(calendar_jobs::retry_create(tx, caller, id));
    return contract::wire::Empty{};
  };
  auto retrying = write_then_wake<contract::wire::Empty>(std::move(call), std::move(job));
  co_return co_await std::move(retrying);
}

}  // namespace

void register_operations(kernel::Registry& registry) {
  namespace frame = kernel::frame;
  using kernel::catalogue::spec_of;
  frame::add(registry, spec_of(kOps, "calendar.eventCreate"), &event_create);
  frame::add(registry, spec_of(kOps, "calendar.eventUpdate"), &event_update);
  frame::add(registry, spec_of(kOps, "calendar.eventDelete"), &event_delete);
  frame::add(registry, spec_of(kOps, "calendar.rsvp"), &event_rsvp);
  frame::add(registry, spec_of(kOps, "calendar.eventRetry"), &event_retry);
  frame::add(registry, spec_of(kOps, "action.apply"), &apply_request);
  frame::add(registry, spec_of(kOps, "action.undo"), &undo);
  frame::add(registry, spec_of(kOps, "action.get"), &get);
  frame::add(registry, spec_of(kOps, "action.journal"), &journal_page);
  frame::add(registry, spec_of(kOps, "audit.list"), &audit_list);
  frame::add(registry, spec_of(kOps, "audit.get"), &audit_get);
  frame::add(registry, spec_of(kOps, "outbox.list"), &outbox_list);
  frame::add(registry, spec_of(kOps, "outbox.cancel"), &outbox_cancel);
  frame::add(registry, spec_of(kOps, "outbox.resend"), &outbox_resend);
  frame::add(registry, spec_of(kOps, "outbox.sendNow"), &outbox_send_now);
  frame::add(registry, spec_of(kOps, "outbox.reviewExpired"), &outbox_review);
  frame::add(registry, spec_of(kOps, "outbox.resolveFailed"), &outbox_resolve);
  frame::add(registry, spec_of(kOps, "snooze.presets.resolve"), &resolve_presets);
}

}  // namespace orvel::actions::ops
