// ActionsApi: the actions service as other domains reach it, to apply or undo one journaled
// action inside a write transaction they already hold. A refusal writes nothing. Beside it,
// FeedbackSink: where undo leaves a learning signal when the user takes back what the AI,
// a rule, a workflow or an outside client did. SuggestionsApi: the suggestion store as the
// areas that file or settle suggestions reach it.
//
//   auto result = actions->apply(tx, Caller::system(), request);
//   auto undone = actions->undo(tx, Caller::ui("main"), result->action_id);
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "orvel/contract/action_ops.h"
#include "orvel/contract/actions.h"
#include "orvel/contract/enums.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/contract_types.h"
#include "orvel/kernel/effect_ctx.h"
#include "orvel/store/write_tx.h"

namespace orvel::kernel {

// Passed beside a request, never part of it.
struct ApplyOptions {
  // A user approval bound to the payload that the caller already obtained; only a send
  // may use it.
  std::optional<ApprovalId> approval;
  // The journal origin a system caller claims for others; honoured for ai and rule only.
  std::optional<contract::enums::Origin> origin;
  // The action is one decision of a sort session. It travels with the call: the applying
  // coroutine may resume on another thread, so no thread-local state can carry it.
  bool in_sort_decision = false;
  // The source of the view decision the action's Recategorize records; travels the same way.
  DecisionSource decision_source = DecisionSource::kMove;
};

class ActionsApi {
 public:
  virtual ~ActionsApi() = default;
  // Applies and journals the action with the default options in `tx`.
  [[nodiscard]] virtual std::expected<contract::actions::ActionResult, ApiError> apply(
      store::WriteTx& tx, const Caller& caller,
      const contract::actions::ActionRequest& request) = 0;
  [[nodiscard]] virtual std::expected<contract::actions::ActionResult, ApiError> apply_with(
      store::WriteTx& tx, const Caller& caller, const contract::actions::ActionRequest& request,
      const ApplyOptions& options) = 0;
  // Undoes a journaled action three-way: fields changed since by others stay as they are.
  [[nodiscard]] virtual std::expected<contract::actions::UndoResult, ApiError> undo(
      store::WriteTx& tx, const Caller& caller, const ActionId& action) = 0;
};

// The action a pending triage suggestion proposes.
struct SuggestedAction {
  contract::actions::ActionKind kind;
  contract::actions::Target target;
};

// A suggestion another domain files for the owner to accept or reject: a pending row of
// `kind` proposing `action` over `target`.
struct SuggestionProposal {
  AccountId account;
  std::string kind;
  contract::actions::ActionKind action;
  contract::actions::Target target;
  std::string why;
  float confidence = 0.0F;
  std::int64_t source_version = 0;
  std::optional<std::string> draft_id;  // the DraftId a reply suggestion offers
};

class SuggestionsApi {
 public:
  virtual ~SuggestionsApi() = default;
  // Stores the proposal as a pending suggestion inside `tx`; gives the stored row's id (an
  // equal pending suggestion's own when it is reused).
  [[nodiscard]] virtual std::expected<contract::ids::SuggestionId, ApiError> propose(
      store::WriteTx& tx, const SuggestionProposal& proposal) {
    (void)tx;
    (void)proposal;
    return std::unexpected(ApiError(contract::error::ErrorCode::kInternal, "service not wired"));
  }
  // NOT_FOUND, CONFLICT when the suggestion is already decided, VALIDATION_FAILED when it
  // carries no action to apply.
  [[nodiscard]] virtual std::expected<SuggestedAction, ApiError> resolve(
      store::WriteTx& tx, contract::ids::SuggestionId suggestion) = 0;
  // Expires, at the transaction's time, the pending suggestions that offer `draft`: the AI
  // draft was withdrawn.
  [[nodiscard]] virtual std::expected<void, ApiError> expire_for_draft(
      store::WriteTx& tx, const contract::ids::DraftId& draft) {
    (void)tx;
    (void)draft;
    return std::unexpected(ApiError(contract::error::ErrorCode::kInternal, "service not wired"));
  }
};

// One learning signal; undo fills the account, the message, the kind "undo_ai" and the two
// values, and leaves the rest empty.
struct FeedbackRecord {
  std::optional<AccountId> account_id;
  std::optional<MessageId> message_id;
  std::optional<ThreadId> thread_id;
  std::string kind;
  std::optional<std::string> from_value;
  std::optional<std::string> to_value;
  std::optional<std::string> detail_json;
  std::optional<contract::ids::ParticipantId> participant_id;  // the sender a decision is about
};

class FeedbackSink {
 public:
  virtual ~FeedbackSink() = default;
  [[nodiscard]] virtual std::expected<void, ApiError> record(store::WriteTx& tx,
                                                             const FeedbackRecord& record) = 0;
};

}  // namespace orvel::kernel
