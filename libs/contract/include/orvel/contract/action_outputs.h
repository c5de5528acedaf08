// The outputs of the action journal, the AI audit, the outbox and the snooze presets: every
// record has one declaration here, so it reads the same wherever it is nested. Written into a
// JSON value, each object's keys reach the caller sorted.
//
//   auto json = contract::encode_output(actions::ActionInfo{...});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel/contract/action_ops.h"
#include "orvel/contract/actions.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/type_info.h"
#include "orvel/contract/types/common.h"
#include "orvel/contract/types/settings_patch.h"
#include "orvel/contract/wire.h"

namespace orvel::contract::actions {

// ---- journal, audit and outbox outputs ----------------------------------------------------
// Every record is written into a JSON value, so its keys reach the caller sorted; optional
// members are null when empty unless the declaration leaves them out.

enum class ActionStatus : std::uint8_t {
  kApplied,
  kUndone,
  kPartiallyUndone,
  kPartiallyFailed,
  kFailed
};
enum class AuditSource : std::uint8_t {
  kAction,
  kClassification,
  kDraft,
  kSuggestion,
  kMcpCall,
  kLlmCall
};
enum class OutboxState : std::uint8_t {
  kHolding,
  kQueued,
  kSending,
  kSent,
  kFailed,
  kUnknown,
  kCancelled,
  kNeedsReview
};
enum class OutboxFailure : std::uint8_t {
  kInvalidRecipient,
  kInvalidMessage,
  kTooLarge,
  kNotAllowed,
  kThreadNotFound,
  kReauth,
  kScope,
  kReadOnly,
  kRefused
};
ORVEL_CONTRACT_TYPE(ActionStatus);
ORVEL_CONTRACT_TYPE(AuditSource);
ORVEL_CONTRACT_TYPE(OutboxState);
ORVEL_CONTRACT_TYPE(OutboxFailure);

struct ActedOnConversation {
  std::int64_t thread_id = 0;
  std::int64_t account_id = 0;
  std::optional<std::string> subject;
  std::optional<std::string> sender;
  friend bool operator==(const ActedOnConversation&, const ActedOnConversation&) = default;
};

// What one action acted on, as the History screen shows it.
struct ActedOn {
  std::vector<ActedOnConversation> conversations;  // at most 20
  std::vector<std::string> people;                 // at most 20
  std::optional<std::string> draft_subject;        // left out when none
  std::uint32_t conversation_count = 0;
  std::uint32_t people_count = 0;
  friend bool operator==(const ActedOn&, const ActedOn&) = default;
};

// A setting's value before a settings patch (null when it had none): the settings patch's
// own change record.
using types::runtime::SettingChange;

// One journal entry.
struct ActionInfo {
  ids::ActionId action_id;
  ActionKind kind;
  enums::Origin origin = enums::Origin::kUser;
  ActionStatus status = ActionStatus::kApplied;
  wire::Ts created_at;
  std::optional<std::string> why;
  std::string summary_key;
  bool undoable = false;
  std::optional<wire::Ts> undo_deadline;
  std::vector<ids::AccountId> account_ids;
  std::uint32_t target_count = 0;
  std::optional<ids::ActionId> reverts;
  std::optional<std::string> error_code;                      // left out when none
  std::optional<ActedOn> acted_on;                            // left out when none
  std::optional<std::vector<SettingChange>> settings_before;  // left out when none
  friend bool operator==(const ActionInfo&, const ActionInfo&) = default;
};

struct AuditTarget {
  std::optional<std::int64_t> thread_id;
  std::optional<std::string> label;
  std::uint32_t more = 0;
  std::optional<std::string> sender;  // left out when none
  friend bool operator==(const AuditTarget&, const AuditTarget&) = default;
};

// One row of the AI audit.
struct AuditEntry {
  std::string entry_id;
  AuditKind kind = AuditKind::kAutonomy;
  AuditSource source = AuditSource::kAction;
  wire::Ts created_at;
  std::optional<ids::AccountId> account_id;
  enums::Origin origin = enums::Origin::kAi;
  std::string what;
  AuditTarget target;
  std::optional<std::string> why;
  std::string status;
  std::optional<std::string> model;
  std::optional<std::uint64_t> cost_micro_usd;
  std::optional<ActionInfo> action;
  bool has_log = false;
  std::optional<std::int64_t> suggestion_id;  // left out when none
  friend bool operator==(const AuditEntry&, const AuditEntry&) = default;
};

// The model call behind an audit entry.
struct AuditCall {
  std::int64_t call_id = 0;
  std::string task;
  std::string provider;
  std::string model;
  std::string status;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t cost_micro_usd = 0;
  wire::Ts created_at;
  std::optional<std::string> prompt;
  std::optional<std::string> response;
  std::optional<wire::Ts> log_expires_at;
  friend bool operator==(const AuditCall&, const AuditCall&) = default;
};

// One field effect of an audited action; before and after are the stored JSON texts.
struct AuditField {
  std::string entity;
  std::string entity_key;
  std::string field;
  std::optional<std::string> before;
  std::optional<std::string> after;
  bool reverted = false;
  friend bool operator==(const AuditField&, const AuditField&) = default;
};

struct AuditDetail {
  AuditEntry entry;
  std::optional<AuditCall> call;
  std::vector<AuditField> fields;
  std::optional<double> confidence;  // null also when not finite
  friend bool operator==(const AuditDetail&, const AuditDetail&) = default;
};

// One send as the front end shows it.
struct OutboxItem {
  ids::OutboxId outbox_id;
  ids::DraftId draft_id;
  ids::AccountId account_id;
  OutboxState state = OutboxState::kHolding;
  wire::Ts send_at;
  std::uint32_t attempts = 0;
  std::string subject;
  std::vector<types::common::AddressRef> to;
  std::optional<std::string> last_error;  // an ErrorCode wire text
  wire::Ts created_at;
  ids::ActionId action_id;
  std::optional<OutboxFailure> failure;  // left out when none
  std::vector<OutboxResolution> resolutions;
  friend bool operator==(const OutboxItem&, const OutboxItem&) = default;
};

struct OutboxListOutput {
  std::vector<OutboxItem> items;
  friend bool operator==(const OutboxListOutput&, const OutboxListOutput&) = default;
};

struct OutboxResolveOutput {
  OutboxItem item;
  ids::DraftId draft_id;
  std::optional<ActionResult> action;  // null for "edit"
  friend bool operator==(const OutboxResolveOutput&, const OutboxResolveOutput&) = default;
};

// The label of a resolved snooze preset, as an object of its own.
struct SnoozePresetLabel {
  std::optional<std::string> label;
  std::optional<std::string> label_key;
  friend bool operator==(const SnoozePresetLabel&, const SnoozePresetLabel&) = default;
};

struct ResolvedSnoozePreset {
  std::string id;
  SnoozePresetLabel label;
  wire::Ts until;
  friend bool operator==(const ResolvedSnoozePreset&, const ResolvedSnoozePreset&) = default;
};

struct SnoozePresetsOutput {
  std::vector<ResolvedSnoozePreset> presets;
  wire::Ts now;
  friend bool operator==(const SnoozePresetsOutput&, const SnoozePresetsOutput&) = default;
};

ORVEL_CONTRACT_TYPE(ActedOnConversation);
ORVEL_CONTRACT_TYPE(ActedOn);
ORVEL_CONTRACT_TYPE(ActionInfo);
ORVEL_CONTRACT_TYPE(AuditTarget);
ORVEL_CONTRACT_TYPE(AuditEntry);
ORVEL_CONTRACT_TYPE(AuditCall);
ORVEL_CONTRACT_TYPE(AuditField);
ORVEL_CONTRACT_TYPE(AuditDetail);
ORVEL_CONTRACT_TYPE(OutboxItem);
ORVEL_CONTRACT_TYPE(OutboxListOutput);
ORVEL_CONTRACT_TYPE(OutboxResolveOutput);
ORVEL_CONTRACT_TYPE(SnoozePresetLabel);
ORVEL_CONTRACT_TYPE(ResolvedSnoozePreset);
ORVEL_CONTRACT_TYPE(SnoozePresetsOutput);

}  // namespace orvel::contract::actions
