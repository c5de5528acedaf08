// The inputs and outputs of the action, audit and outbox operations around the journal:
// the result of applying an action, the fields an undo had to skip, the journal and audit
// filters, and the outbox choices. The inputs are strict; the outputs are only written.
//
//   auto in = contract::decode_input<actions::OutboxResolveInput>(op_input);
//   return contract::encode_output(actions::ActionResult{...});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel/contract/codec.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/wire.h"

namespace orvel::contract::actions {

// The kinds of AI audit rows.
enum class AuditKind : std::uint8_t {
  kClassification,
  kGating,
  kDraft,
  kKnowledge,
  kAutonomy,
  kMcp,
  kUnsubscribe,
  kCall,
};
// What to do with a send that definitely failed.
enum class OutboxResolution : std::uint8_t { kSendAgain, kEdit, kDiscard };
// What to do with a send whose time passed while the application was closed.
enum class OutboxReviewDecision : std::uint8_t { kSendNow, kCancel };

ORVEL_CONTRACT_TYPE(AuditKind);
ORVEL_CONTRACT_TYPE(OutboxResolution);
ORVEL_CONTRACT_TYPE(OutboxReviewDecision);

// ---- outputs ------------------------------------------------------------------------------

// How long an applied action may be undone, and the label of the undo offer.
struct UndoOffer {
  wire::Ts expires_at;
  std::string label_key;
  friend bool operator==(const UndoOffer&, const UndoOffer&) = default;
};

struct ActionResult {
  ids::ActionId action_id;
  std::optional<UndoOffer> undo;  // none: the action cannot be undone
  bool partial = false;           // applied only in part
  std::string summary_key;
  std::uint32_t affected = 0;
  friend bool operator==(const ActionResult&, const ActionResult&) = default;
};

// A field an undo did not restore, and the action that wrote it since (if known).
struct UndoSkip {
  std::string field;
  std::optional<ids::ActionId> changed_by;
  friend bool operator==(const UndoSkip&, const UndoSkip&) = default;
};

// The outcome of an undo: "undone" when every field came back, else "partially_undone";
// `message_key` names a remote side effect that could not be taken back.
struct UndoResult {
  ids::ActionId action_id;
  ids::ActionId undo_action_id;
  std::string status;
  std::vector<UndoSkip> skipped;
  std::optional<std::string> message_key;
  friend bool operator==(const UndoResult&, const UndoResult&) = default;
};

ORVEL_CONTRACT_TYPE(UndoOffer);
ORVEL_CONTRACT_TYPE(ActionResult);
ORVEL_CONTRACT_TYPE(UndoSkip);
ORVEL_CONTRACT_TYPE(UndoResult);

// ---- inputs -------------------------------------------------------------------------------

struct ActionIdInput {
  ids::ActionId action_id;
  friend bool operator==(const ActionIdInput&, const ActionIdInput&) = default;
};
struct OutboxIdInput {
  ids::OutboxId outbox_id;
  friend bool operator==(const OutboxIdInput&, const OutboxIdInput&) = default;
};
struct OutboxResendInput {
  ids::OutboxId outbox_id;
  bool confirm_duplicate_risk = false;
  friend bool operator==(const OutboxResendInput&, const OutboxResendInput&) = default;
};
struct OutboxResolveInput {
  ids::OutboxId outbox_id;
  OutboxResolution resolution = OutboxResolution::kSendAgain;
  friend bool operator==(const OutboxResolveInput&, const OutboxResolveInput&) = default;
};
struct OutboxReviewInput {
  ids::OutboxId outbox_id;
  OutboxReviewDecision decision = OutboxReviewDecision::kSendNow;
  friend bool operator==(const OutboxReviewInput&, const OutboxReviewInput&) = default;
};

// Filters of audit.list; every key absent means no filter.
struct AuditListInput {
  std::optional<std::vector<AuditKind>> kinds;
  std::optional<std::vector<ids::AccountId>> account_ids;
  std::optional<wire::Ts> since;
  std::optional<wire::Ts> until;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
  friend bool operator==(const AuditListInput&, const AuditListInput&) = default;
};
struct AuditGetInput {
  std::string entry_id;  // passed to the audit service unread
  friend bool operator==(const AuditGetInput&, const AuditGetInput&) = default;
};
// Filters of action.journal.
struct ActionJournalInput {
  std::optional<std::vector<enums::Origin>> origins;
  std::optional<std::vector<ids::AccountId>> account_ids;
  std::optional<wire::Ts> since;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
  friend bool operator==(const ActionJournalInput&, const ActionJournalInput&) = default;
};

ORVEL_CONTRACT_TYPE(ActionIdInput);
ORVEL_CONTRACT_TYPE(OutboxIdInput);
ORVEL_CONTRACT_TYPE(OutboxResendInput);
ORVEL_CONTRACT_TYPE(OutboxResolveInput);
ORVEL_CONTRACT_TYPE(OutboxReviewInput);
ORVEL_CONTRACT_TYPE(AuditListInput);
ORVEL_CONTRACT_TYPE(AuditGetInput);
ORVEL_CONTRACT_TYPE(ActionJournalInput);

}  // namespace orvel::contract::actions
