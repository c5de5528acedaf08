/*
 * Hands each sync event to the hooks inside a write transaction the caller passes in.
 * HookHost::run walks the events and hooks, and deliver picks the hook method from the alternative
 * held by event.value. Nothing here commits or rolls back.
 */
#include "orvel/sync/hook_host.h"

namespace orvel::sync {

namespace {

template <class... F>
struct HookCases : F... {
  using F::operator()...;
};

std::expected<void, kernel::ApiError> deliver(kernel::IngestHooks& hook, store::WriteTx& tx,
                                              const HookEvent& event) {
  // There is no catch-all case, so an alternative added to the variant without a matching lambda
  // fails to compile.
  return std::visit(
      HookCases{
          [&](const HookEvent::Message& e) { return hook.on_message(tx, e.payload); },
          [&](const HookEvent::Draft& e) { return hook.on_draft(tx, e.payload); },
          [&](const HookEvent::Participant& e) { return hook.on_participant(tx, e.payload); },
          [&](const HookEvent::ReplyDetected& e) { return hook.on_reply_detected(tx, e.payload); },
          [&](const HookEvent::CalendarChange& e) {
            return hook.on_calendar_change(tx, e.event_ids);
          },
          [&](const HookEvent::CalendarChangeFrom& e) {
            return hook.on_calendar_change_from(tx, e.event_ids, e.priors);
          },
          [&](const HookEvent::LabelsObserved& e) {
            return hook.on_labels_observed(tx, e.payload);
          },
      },
      event.value);
}

}  // namespace

std::expected<void, kernel::ApiError> HookHost::run(
    std::span<const std::shared_ptr<kernel::IngestHooks>> hooks, store::WriteTx& tx,
    std::span<const HookEvent> events) {
  // Every hook sees an event before any hook sees the next one.
  for (const auto& event : events) {
    for (const auto& hook : hooks) {
      if (!hook) continue;
      // The first error ends the run. With hooks A and B, if B fails on event 1, no hook gets
      // event 2, while A has already handled event 1 through the same tx.
      if (auto r = deliver(*hook, tx, event); !r) return r;
    }
  }
  return {};
}

}  // namespace orvel::sync
