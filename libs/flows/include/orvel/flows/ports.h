// The kernel services the workflow library uses inside an open write transaction: approvals,
// journaled actions, the job queue, timers, review-queue suggestions and AI drafts.
// KernelPorts looks each service up in the kernel context on every call (a service provided
// later is found); LateFlowPorts stands in until the context exists and answers INTERNAL
// "flows not bound" until then.
//
//   ORVEL_TRY_VOID(ports->enqueue_job(tx, kernel::JobKind::kWorkflow, "run:7", 1));
//   late->bind(std::make_shared<ports::KernelPorts>(ctx));
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "orvel/contract/action_ops.h"
#include "orvel/contract/actions.h"
#include "orvel/flows/db.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/approvals.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/drafts_api.h"
#include "orvel/kernel/kstore.h"

namespace orvel::store {
class WriteTx;
}

namespace orvel::flows::ports {

class FlowPorts {
 public:
  virtual ~FlowPorts() = default;
  [[nodiscard]] virtual Result<contract::ids::ApprovalId> request_approval(
      ::orvel::store::WriteTx& tx, const kernel::ApprovalRequest& ask) = 0;
  [[nodiscard]] virtual Result<void> consume_approval(::orvel::store::WriteTx& tx,
                                                      const kernel::Caller& caller,
                                                      const contract::ids::ApprovalId& id,
                                                      const kernel::Digest& digest) = 0;
  [[nodiscard]] virtual Result<contract::actions::ActionResult> apply_action(
      ::orvel::store::WriteTx& tx, const kernel::Caller& caller,
      const contract::actions::ActionRequest& request) = 0;
  // Queues (or merges into) the job; the queue re-runs a running job only when the input
  // version rises.
  [[nodiscard]] virtual Result<void> enqueue_job(::orvel::store::WriteTx& tx, kernel::JobKind kind,
                                                 std::string_view subject_key,
                                                 std::int64_t input_version) = 0;
  [[nodiscard]] virtual Result<void> schedule(::orvel::store::WriteTx& tx, kernel::DueKind kind,
                                              std::string_view target, std::int64_t due_at) = 0;
  // A review-queue suggestion for the owner.
  [[nodiscard]] virtual Result<contract::ids::SuggestionId> propose(
      ::orvel::store::WriteTx& tx, const kernel::SuggestionProposal& proposal) = 0;
  // An AI reply draft, committed or rolled back with the transaction.
  [[nodiscard]] virtual Result<contract::ids::DraftId> create_ai_draft(
      ::orvel::store::WriteTx& tx, const kernel::NewAiDraft& draft) = 0;
};

// Forwards to the services of the kernel context; every job is queued with priority 2.
class KernelPorts final : public FlowPorts {
 public:
  static constexpr std::uint8_t kJobPriority = 2;

  explicit KernelPorts(kernel::Ctx ctx) : ctx_(std::move(ctx)) {}

  Result<contract::ids::ApprovalId> request_approval(::orvel::store::WriteTx& tx,
                                                     const kernel::ApprovalRequest& ask) override;
  Result<void> consume_approval(::orvel::store::WriteTx& tx, const kernel::Caller& caller,
                                const contract::ids::ApprovalId& id,
                                const kernel::Digest& digest) override;
  Result<contract::actions::ActionResult> apply_action(
      ::orvel::store::WriteTx& tx, const kernel::Caller& caller,
      const contract::actions::ActionRequest& request) override;
  Result<void> enqueue_job(::orvel::store::WriteTx& tx, kernel::JobKind kind,
                           std::string_view subject_key, std::int64_t input_version) override;
  Result<void> schedule(::orvel::store::WriteTx& tx, kernel::DueKind kind, std::string_view target,
                        std::int64_t due_at) override;
  Result<contract::ids::SuggestionId> propose(::orvel::store::WriteTx& tx,
                                              const kernel::SuggestionProposal& proposal) override;
  Result<contract::ids::DraftId> create_ai_draft(::orvel::store::WriteTx& tx,
                                                 const kernel::NewAiDraft& draft) override;

 private:
  kernel::Ctx ctx_;
};

// Handed out before the kernel context is complete; forwards once bound. The first binding
// holds; a later one is ignored.
class LateFlowPorts final : public FlowPorts {
 public:
  void bind(std::shared_ptr<FlowPorts> ports);

  Result<contract::ids::ApprovalId> request_approval(::orvel::store::WriteTx& tx,
                                                     const kernel::ApprovalRequest& ask) override;
  Result<void> consume_approval(::orvel::store::WriteTx& tx, const kernel::Caller& caller,
                                const contract::ids::ApprovalId& id,
                                const kernel::Digest& digest) override;
  Result<contract::actions::ActionResult> apply_action(
      ::orvel::store::WriteTx& tx, const kernel::Caller& caller,
      const contract::actions::ActionRequest& request) override;
  Result<void> enqueue_job(::orvel::store::WriteTx& tx, kernel::JobKind kind,
                           std::string_view subject_key, std::int64_t input_version) override;
  Result<void> schedule(::orvel::store::WriteTx& tx, kernel::DueKind kind, std::string_view target,
                        std::int64_t due_at) override;
  Result<contract::ids::SuggestionId> propose(::orvel::store::WriteTx& tx,
                                              const kernel::SuggestionProposal& proposal) override;
  Result<contract::ids::DraftId> create_ai_draft(::orvel::store::WriteTx& tx,
                                                 const kernel::NewAiDraft& draft) override;

 private:
  Result<std::shared_ptr<FlowPorts>> bound() const;

  mutable std::mutex mutex_;
  std::shared_ptr<FlowPorts> inner_;
};

}  // namespace orvel::flows::ports
