// The suggestion store: proposals of the AI and other subsystems that the owner confirms or
// rejects. Stored with reuse of an equal proposal and superseding of older ones, moved
// through their statuses with a journal entry (entity "triage.suggestion"), reverted when the
// deciding action is undone, and resolved to the action and target they propose.
//
//   auto id = suggestions::propose_marked(tx, proposal, now, "pending", std::nullopt);
//   auto old = suggestions::set_status(tx, id, "accepted", action_id, now, log);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/contract/actions.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/triage/db.h"

namespace orvel::kernel {
class EffectLog;
}

namespace orvel::triage {

enum class SuggestionKind : std::uint8_t {
  kAction,
  kRecategorize,
  kCreateSenderRule,
  kContactMerge,
  kKnowledge,
  kReply,
  kWorkflowApproval,
  kMcpSend,
};

struct SuggestionProposal {
  contract::actions::ActionKind action;
  std::string why;
  contract::actions::Target target;
  std::int64_t account_id = 0;
  std::int64_t source_version = 0;
  float confidence = 0.0F;
  std::optional<std::string> draft_id;  // a DraftId
  SuggestionKind kind = SuggestionKind::kAction;
};

struct StoredSuggestion {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::optional<std::int64_t> conversation_id;
  std::optional<std::int64_t> message_id;
  SuggestionKind kind = SuggestionKind::kAction;
  std::optional<contract::actions::ActionKind> params;
  std::string why;
  float confidence = 0.0F;
  std::optional<std::string> draft_id;
  std::string status;
  // "target:" + the target's JSON, or the id of the action that carried it out: read the
  // target only through target(), and join nothing to action.id on it.
  std::optional<std::string> action_id;
  std::int64_t created_at = 0;

  // The stored target, else the conversation, else the message; none without any.
  [[nodiscard]] std::optional<contract::actions::Target> target() const;
};

namespace suggestions {

[[nodiscard]] SuggestionKind parse_kind(std::string_view text);
[[nodiscard]] std::string_view kind_name(SuggestionKind kind);
// The origin marker ("orvelOrigin") inside stored params.
[[nodiscard]] std::optional<std::string> mark_of(const std::optional<std::string>& params_json);

[[nodiscard]] Result<std::int64_t> propose_marked(store::WriteTx& tx,
                                                  const SuggestionProposal& proposal,
                                                  std::int64_t now, std::string_view status,
                                                  const std::optional<std::string>& marker);
// The row as it was before the change.
[[nodiscard]] Result<StoredSuggestion> set_status(store::WriteTx& tx, std::int64_t id,
                                                  std::string_view status,
                                                  const std::optional<std::string>& action_id,
                                                  std::int64_t decided_at, kernel::EffectLog& log);
[[nodiscard]] Result<std::optional<StoredSuggestion>> get(const store::Connection& conn,
                                                          std::int64_t id);
// The revert writer of "triage.suggestion".
[[nodiscard]] Result<void> revert(store::WriteTx& tx, std::string_view key, std::string_view field,
                                  std::optional<std::string_view> before);
[[nodiscard]] Result<kernel::SuggestedAction> resolve(const store::Connection& conn,
                                                      std::int64_t id);
[[nodiscard]] Result<void> resolve_for_draft(store::WriteTx& tx, std::string_view draft_id,
                                             std::string_view status, std::int64_t decided_at,
                                             kernel::EffectLog& log);
// Expires the account's pending and deferred knowledge suggestions (knowledge went off).
// Store failures come back as they are, for the caller's own error.
[[nodiscard]] std::expected<void, store::StoreError> expire_knowledge(const store::Connection& conn,
                                                                      std::int64_t account,
                                                                      std::int64_t now);

// The suggestions that a clean resync expires: every pending or deferred one but a reply
// suggestion whose AI draft the user has edited and that is still open.
inline constexpr std::string_view kExpiredByResync =
    "status IN ('pending','deferred') AND NOT (kind = 'reply' AND draft_id IS NOT NULL AND "
    "EXISTS(SELECT 1 FROM v_draft d WHERE d.id = suggestion.draft_id AND d.origin = 'ai' AND "
    "d.state IN ('ai_proposed','editing') AND d.untouched_by_user = 0))";

// Expires those suggestions, decided at `now`; answers how many. Store failures come back
// mapped as the store maps them.
[[nodiscard]] Result<std::int64_t> expire_for_resync(const store::Connection& conn,
                                                     std::int64_t now);

}  // namespace suggestions

// The suggestion store as other libraries reach it.
class TriageSuggestions final : public kernel::SuggestionsApi {
 public:
  [[nodiscard]] std::expected<kernel::SuggestedAction, ApiError> resolve(
      store::WriteTx& tx, contract::ids::SuggestionId suggestion) override;
  // Stores a pending proposal at the transaction's time.
  [[nodiscard]] Result<std::int64_t> propose(store::WriteTx& tx,
                                             const SuggestionProposal& proposal);
  [[nodiscard]] std::expected<contract::ids::SuggestionId, ApiError> propose(
      store::WriteTx& tx, const kernel::SuggestionProposal& proposal) override;
  [[nodiscard]] std::expected<void, ApiError> expire_for_draft(
      store::WriteTx& tx, const contract::ids::DraftId& draft) override;
};

}  // namespace orvel::triage
