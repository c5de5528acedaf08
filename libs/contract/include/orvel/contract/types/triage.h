// Triage records: the classification model's answer (`LlmVerdict` and its parts), sender and
// query rules with their journaled edit, and the inputs of the review, rule and Home
// operations. The verdict records are lenient (model output); the operation inputs are strict.
//
//   auto verdict = contract::from_value<types::triage::LlmVerdict>(tool_input);
//   auto input = contract::from_value<types::triage::RuleInput>(op_input);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvel/contract/codec.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/types/common.h"

namespace orvel::contract::types::triage {

// What a rule's matcher holds.
enum class RuleKind : std::uint8_t { kSender, kDomain, kListId, kQuery };
// Who is to do a to-do: the mailbox owner or the other party.
enum class TodoOwner : std::uint8_t { kMe, kThem };
// The one action the model suggests for a message.
enum class SuggestedActionKind : std::uint8_t {
  kNone,
  kReply,
  kArchive,
  kSnooze,
  kTrash,
  kSpam,
  kSpamBlock,
  kUnsubscribe,
  kAcceptInvite,
};
// Where an order's parcel stands, as a shipping or delivery notice states it.
enum class DeliveryStatus : std::uint8_t {
  kOrdered,
  kShipped,
  kInTransit,
  kOutForDelivery,
  kReadyForPickup,
  kDelivered,
  kPickedUp,
  kProblem,
};
// The groups of the review queue.
enum class ReviewGroupKind : std::uint8_t {
  kSuggestions,
  kRecategorize,
  kSenderRules,
  kContacts,
  kKnowledge,
  kWorkflowApprovals,
  kMcpSends,
};

ORVEL_CONTRACT_TYPE(RuleKind);
ORVEL_CONTRACT_TYPE(TodoOwner);
ORVEL_CONTRACT_TYPE(SuggestedActionKind);
ORVEL_CONTRACT_TYPE(DeliveryStatus);
ORVEL_CONTRACT_TYPE(ReviewGroupKind);

// ---- the classification verdict -----------------------------------------------------------

// The verdict on one category. The default (no, confidence 0, no reason) stands for a
// category that an older answer does not carry.
struct VerdictCategory {
  bool yes = false;
  float confidence = 0.0F;
  std::string why;
  friend bool operator==(const VerdictCategory&, const VerdictCategory&) = default;
};

struct VerdictCategories {
  VerdictCategory primary;
  VerdictCategory notifications;
  VerdictCategory paper_trail;
  VerdictCategory bullshit;
  VerdictCategory spam;
  VerdictCategory deliveries;  // absent in answers recorded before it existed
  VerdictCategory other;       // likewise
  friend bool operator==(const VerdictCategories&, const VerdictCategories&) = default;
};

struct VerdictFlag {
  bool yes = false;
  std::string why;
  friend bool operator==(const VerdictFlag&, const VerdictFlag&) = default;
};

struct VerdictCustomView {
  std::string key;
  bool yes = false;
  float confidence = 0.0F;
  friend bool operator==(const VerdictCustomView&, const VerdictCustomView&) = default;
};

struct VerdictSuggestedAction {
  SuggestedActionKind kind = SuggestedActionKind::kNone;
  std::optional<std::string> preset_id;
  std::string why;
  friend bool operator==(const VerdictSuggestedAction&, const VerdictSuggestedAction&) = default;
};

struct VerdictTodo {
  std::string text;
  std::optional<std::string> due;  // as the model wrote it; the triage pipeline validates it
  TodoOwner owner = TodoOwner::kMe;
  std::optional<bool> due_explicit;  // true: the mail states the deadline
  friend bool operator==(const VerdictTodo&, const VerdictTodo&) = default;
};

struct VerdictPaper {
  std::optional<std::string> vendor;
  std::optional<std::int64_t> amount_minor;
  std::optional<std::string> currency;
  std::optional<std::int64_t> vat_minor;
  std::optional<std::string> number;
  std::optional<std::string> issued;
  std::optional<std::string> due;
  friend bool operator==(const VerdictPaper&, const VerdictPaper&) = default;
};

struct VerdictMeeting {
  std::optional<std::string> when;
  std::optional<std::string> what;
  friend bool operator==(const VerdictMeeting&, const VerdictMeeting&) = default;
};

// The classification of one message: the output of one classification call.
struct LlmVerdict {
  VerdictCategories categories;
  VerdictFlag urgent;
  std::vector<VerdictCustomView> custom_views;
  VerdictSuggestedAction suggested_action;
  std::vector<VerdictTodo> todos;
  std::optional<VerdictPaper> paper;
  std::optional<VerdictMeeting> meeting;
  std::optional<std::string> one_liner;
  VerdictFlag needs_reply;
  std::vector<std::string> commitments_requested;
  std::optional<DeliveryStatus> delivery_status;
  friend bool operator==(const LlmVerdict&, const LlmVerdict&) = default;
};

ORVEL_CONTRACT_TYPE(VerdictCategory);
ORVEL_CONTRACT_TYPE(VerdictCategories);
ORVEL_CONTRACT_TYPE(VerdictFlag);
ORVEL_CONTRACT_TYPE(VerdictCustomView);
ORVEL_CONTRACT_TYPE(VerdictSuggestedAction);
ORVEL_CONTRACT_TYPE(VerdictTodo);
ORVEL_CONTRACT_TYPE(VerdictPaper);
ORVEL_CONTRACT_TYPE(VerdictMeeting);
ORVEL_CONTRACT_TYPE(LlmVerdict);

// ---- rules --------------------------------------------------------------------------------

// A sender or query rule as the owner or a learning step gives it.
struct RuleInput {
  std::optional<ids::RuleId> rule_id;  // absent for a new rule
  RuleKind kind = RuleKind::kSender;
  std::string matcher;
  enums::ViewKey route;
  std::optional<bool> archive;
  std::optional<std::vector<ids::AccountId>> account_ids;  // absent: not narrowed
  // Three-state: absent means yes (learned rules and older callers leave it out).
  std::optional<bool> apply_to_past;
  // Three-state: absent keeps the rule's flag (on for a new rule).
  std::optional<bool> ai_may_lift;
  friend bool operator==(const RuleInput&, const RuleInput&) = default;
};

struct RuleEditUpsert {
  RuleInput rule;
  friend bool operator==(const RuleEditUpsert&, const RuleEditUpsert&) = default;
};
struct RuleEditDelete {
  ids::RuleId rule_id;
  std::optional<RuleInput> rule;  // the removed rule, for History only
  friend bool operator==(const RuleEditDelete&, const RuleEditDelete&) = default;
};
// The payload of the ruleEdit action kind.
using RuleEdit = std::variant<RuleEditUpsert, RuleEditDelete>;

ORVEL_CONTRACT_TYPE(RuleInput);
ORVEL_CONTRACT_TYPE(RuleEdit);

// ---- operation inputs ---------------------------------------------------------------------

struct ReviewListInput {
  std::optional<std::vector<ids::AccountId>> account_ids;
  std::optional<std::vector<ReviewGroupKind>> groups;
  friend bool operator==(const ReviewListInput&, const ReviewListInput&) = default;
};
struct SuggestionIdsInput {
  std::vector<ids::SuggestionId> suggestion_ids;
  friend bool operator==(const SuggestionIdsInput&, const SuggestionIdsInput&) = default;
};
struct RejectManyInput {
  std::vector<ids::SuggestionId> suggestion_ids;
  std::optional<std::string> reason;
  friend bool operator==(const RejectManyInput&, const RejectManyInput&) = default;
};
struct AcceptAlwaysInput {
  ids::SuggestionId suggestion_id;
  friend bool operator==(const AcceptAlwaysInput&, const AcceptAlwaysInput&) = default;
};
struct RuleIdInput {
  ids::RuleId rule_id;
  friend bool operator==(const RuleIdInput&, const RuleIdInput&) = default;
};
struct RuleAddManyInput {
  std::string route;
  std::vector<std::string> entries;
  std::optional<std::vector<ids::AccountId>> account_ids;
  std::optional<bool> apply_to_past;
  friend bool operator==(const RuleAddManyInput&, const RuleAddManyInput&) = default;
};
struct RuleCandidatesInput {
  std::optional<std::vector<ids::AccountId>> account_ids;
  friend bool operator==(const RuleCandidatesInput&, const RuleCandidatesInput&) = default;
};
struct HomeBriefInput {
  std::optional<common::AccountScope> scope;  // absent: every account the caller may see
  std::optional<bool> show_upcoming_todos;
  friend bool operator==(const HomeBriefInput&, const HomeBriefInput&) = default;
};

ORVEL_CONTRACT_TYPE(ReviewListInput);
ORVEL_CONTRACT_TYPE(SuggestionIdsInput);
ORVEL_CONTRACT_TYPE(RejectManyInput);
ORVEL_CONTRACT_TYPE(AcceptAlwaysInput);
ORVEL_CONTRACT_TYPE(RuleIdInput);
ORVEL_CONTRACT_TYPE(RuleAddManyInput);
ORVEL_CONTRACT_TYPE(RuleCandidatesInput);
ORVEL_CONTRACT_TYPE(HomeBriefInput);

}  // namespace orvel::contract::types::triage
