// The draft as the draft operations answer it ("draft.get", "draft.create" and the others
// that give a whole draft): the record, its lease, attachments and commitments, and their
// enumerations. Code that calls "draft.get" in process reads the answer back through it.
//
//   auto draft = co_await dispatcher.call_typed<types::compose::Draft>(
//       "draft.get", caller, types::compose::DraftIdInput{id});
//   if (draft && draft->state == types::compose::DraftState::kLocked) { ... }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel/contract/codec.h"
#include "orvel/contract/docv1.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/types/common.h"
#include "orvel/contract/types/compose.h"

namespace orvel::contract::types::compose {

// The draft's state as answered; the stored conflict copy is "conflict".
enum class DraftState : std::uint8_t {
  kEditing,
  kAiProposed,
  kLocked,
  kSent,
  kDiscarded,
  kConflict
};
// Where the provider's copy stands: dirty and pushing rows are both "pending".
enum class DraftRemoteState : std::uint8_t { kLocalOnly, kPending, kSynced, kConflict };
// How an attachment may be opened: "openable", "in_app", "save_only".
enum class DangerClass : std::uint8_t { kOpenable, kInApp, kSaveOnly };
enum class CommitmentKind : std::uint8_t { kDate, kMoney, kMeeting, kAgreement, kOther };

ORVEL_CONTRACT_TYPE(DraftState);
ORVEL_CONTRACT_TYPE(DraftRemoteState);
ORVEL_CONTRACT_TYPE(DangerClass);
ORVEL_CONTRACT_TYPE(CommitmentKind);

// A sentence of an AI draft the user must stand behind before sending.
struct CommitmentSpan {
  ids::CommitmentId commitment_id;
  CommitmentKind kind = CommitmentKind::kOther;
  std::string text;
  bool resolved = false;
  friend bool operator==(const CommitmentSpan&, const CommitmentSpan&) = default;
};
ORVEL_CONTRACT_TYPE(CommitmentSpan);

struct DraftAttachment {
  std::string id;
  std::string filename;
  std::string mime;
  std::uint64_t size = 0;
  DangerClass danger = DangerClass::kSaveOnly;
  friend bool operator==(const DraftAttachment&, const DraftAttachment&) = default;
};
ORVEL_CONTRACT_TYPE(DraftAttachment);

// Who holds a draft's edit lease, as the asking window sees it; no holder while no window
// holds a live one.
struct LeaseInfo {
  ids::DraftId draft_id;
  std::optional<std::string> holder;
  std::optional<std::int64_t> expires_at;
  bool acquired = false;
  friend bool operator==(const LeaseInfo&, const LeaseInfo&) = default;
};
ORVEL_CONTRACT_TYPE(LeaseInfo);

// Every key is read as the record declares it: recipients and lists are never null, the
// lease is always there, numbers fit their width and enumerations match exactly.
struct Draft {
  ids::DraftId draft_id;
  std::int64_t account_id = 0;
  std::optional<std::int64_t> identity_id;
  std::optional<common::AddressRef> from;
  std::vector<common::AddressRef> to;
  std::vector<common::AddressRef> cc;
  std::vector<common::AddressRef> bcc;
  std::string subject;
  DocV1 body;
  std::vector<DraftAttachment> attachments;
  std::uint32_t rev = 0;
  DraftState state = DraftState::kEditing;
  enums::Origin origin = enums::Origin::kUser;
  DraftRemoteState remote_state = DraftRemoteState::kLocalOnly;
  ReplyMode mode = ReplyMode::kNew;
  std::optional<std::int64_t> thread_id;
  std::optional<std::int64_t> reply_to_message_id;
  std::optional<std::int64_t> signature_id;
  std::optional<std::uint16_t> track_days;
  bool untouched_by_user = true;
  std::optional<std::int64_t> facts_changed_at;
  std::optional<ids::JobId> active_job_id;
  std::vector<CommitmentSpan> commitments;
  std::optional<ids::DraftId> conflict_copy_of;
  LeaseInfo lease;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const Draft&, const Draft&) = default;
};
ORVEL_CONTRACT_TYPE(Draft);

}  // namespace orvel::contract::types::compose
