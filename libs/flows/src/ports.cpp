/*
 * Gives the workflows one interface to the kernel's approvals, actions, jobs, timers, suggestions
 * and drafts. KernelPorts looks the needed service up in its context on each call and passes the
 * caller's write transaction along. LateFlowPorts can be handed out before a working port exists:
 * bind fills it once, and its calls then forward to the bound port. Until that happens they return
 * an error.
 */
#include "orvel/flows/ports.h"

#include "orvel/base/expected.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/due.h"
#include "orvel/kernel/jobs.h"

namespace orvel::flows::ports {

// The lookup comes first, so an unavailable service returns its error before the transaction is
// used. The other KernelPorts methods follow the same order.
Result<contract::ids::ApprovalId> KernelPorts::request_approval(
    ::orvel::store::WriteTx& tx, const kernel::ApprovalRequest& ask) {
  ORVEL_TRY(auto gate, ctx_.service<kernel::ApprovalGate>());
  return gate->request(tx, ask);
}

// Makes no comparison itself: caller, id and digest go to the gate unchanged, and its verdict is
// returned as it is.
Result<void> KernelPorts::consume_approval(::orvel::store::WriteTx& tx,
                                           const kernel::Caller& caller,
                                           const contract::ids::ApprovalId& id,
                                           const kernel::Digest& digest) {
  ORVEL_TRY(auto gate, ctx_.service<kernel::ApprovalGate>());
  return gate->consume(tx, caller, id, digest);
}

// notarize_with_trust journals its action through this call, inside its own write transaction.
Result<contract::actions::ActionResult> KernelPorts::apply_action(
    ::orvel::store::WriteTx& tx, const kernel::Caller& caller,
    const contract::actions::ActionRequest& request) {
  ORVEL_TRY(auto actions, ctx_.service<kernel::ActionsApi>());
  return actions->apply(tx, caller, request);
}

Result<void> KernelPorts::enqueue_job(::orvel::store::WriteTx& tx, kernel::JobKind kind,
                                      std::string_view subject_key, std::int64_t input_version) {
  ORVEL_TRY(auto jobs, ctx_.service<kernel::Jobs>());
  // Callers cannot choose a priority: jobs queued through this port share kJobPriority.
  return jobs->enqueue(tx, kind, subject_key, kJobPriority, input_version);
}

Result<void> KernelPorts::schedule(::orvel::store::WriteTx& tx, kernel::DueKind kind,
                                   std::string_view target, std::int64_t due_at) {
  ORVEL_TRY(auto timers, ctx_.service<kernel::DueScheduler>());
  // Only success or failure is passed on; a value the scheduler might return is dropped.
  ORVEL_TRY_VOID(timers->schedule(tx, kind, target, due_at));
  return {};
}

Result<contract::ids::SuggestionId> KernelPorts::propose(
    ::orvel::store::WriteTx& tx, const kernel::SuggestionProposal& proposal) {
  ORVEL_TRY(auto suggestions, ctx_.service<kernel::SuggestionsApi>());
  return suggestions->propose(tx, proposal);
}

Result<contract::ids::DraftId> KernelPorts::create_ai_draft(::orvel::store::WriteTx& tx,
                                                            const kernel::NewAiDraft& draft) {
  ORVEL_TRY(auto drafts, ctx_.service<kernel::DraftsApi>());
  return drafts->create_ai_draft(tx, draft);
}

// A second call changes nothing, and the pointer it brought is released. Binding null leaves the
// object unbound, so a later call can still fill it.
void LateFlowPorts::bind(std::shared_ptr<FlowPorts> ports) {
  const std::lock_guard lock(mutex_);
  // Set once: a later binding must not move the workflows over to another context.
  if (!inner_) inner_ = std::move(ports);
}

// Returns a copy of the pointer, so the mutex is held only for the lookup and not during the
// forwarded call. A port that calls back into this object therefore does not deadlock, and the
// copy keeps the port alive until the call ends.
Result<std::shared_ptr<FlowPorts>> LateFlowPorts::bound() const {
  const std::lock_guard lock(mutex_);
  if (!inner_) return std::unexpected(ApiError(ErrorCode::kInternal, "flows not bound"));
  return inner_;
}

// Like the methods below, resolves the port anew on each call, so an object handed out early
// starts working as soon as bind has run.
Result<contract::ids::ApprovalId> LateFlowPorts::request_approval(
    ::orvel::store::WriteTx& tx, const kernel::ApprovalRequest& ask) {
  ORVEL_TRY(auto inner, bound());
  return inner->request_approval(tx, ask);
}

Result<void> LateFlowPorts::consume_approval(::orvel::store::WriteTx& tx,
                                             const kernel::Caller& caller,
                                             const contract::ids::ApprovalId& id,
                                             const kernel::Digest& digest) {
  ORVEL_TRY(auto inner, bound());
  return inner->consume_approval(tx, caller, id, digest);
}

Result<contract::actions::ActionResult> LateFlowPorts::apply_action(
    ::orvel::store::WriteTx& tx, const kernel::Caller& caller,
    const contract::actions::ActionRequest& request) {
  ORVEL_TRY(auto inner, bound());
  return inner->apply_action(tx, caller, request);
}

// Takes no priority either; with a KernelPorts bound, that class adds it.
Result<void> LateFlowPorts::enqueue_job(::orvel::store::WriteTx& tx, kernel::JobKind kind,
                                        std::string_view subject_key, std::int64_t input_version) {
  ORVEL_TRY(auto inner, bound());
  return inner->enqueue_job(tx, kind, subject_key, input_version);
}

Result<void> LateFlowPorts::schedule(::orvel::store::WriteTx& tx, kernel::DueKind kind,
                                     std::string_view target, std::int64_t due_at) {
  ORVEL_TRY(auto inner, bound());
  return inner->schedule(tx, kind, target, due_at);
}

Result<contract::ids::SuggestionId> LateFlowPorts::propose(
    ::orvel::store::WriteTx& tx, const kernel::SuggestionProposal& proposal) {
  ORVEL_TRY(auto inner, bound());
  return inner->propose(tx, proposal);
}

// Before bind this returns the "flows not bound" error and leaves the transaction untouched, as
// the other forwarding calls do.
Result<contract::ids::DraftId> LateFlowPorts::create_ai_draft(::orvel::store::WriteTx& tx,
                                                              const kernel::NewAiDraft& draft) {
  ORVEL_TRY(auto inner, bound());
  return inner->create_ai_draft(tx, draft);
}

}  // namespace orvel::flows::ports
