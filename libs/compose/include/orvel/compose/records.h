// The answer records of the draft and signature operations: the draft, its list item, the
// lease, attachments and signatures. Their JSON writers leave no key out (an absent value
// is null) and the operations answer them with sorted keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel/compose/draft_row.h"
#include "orvel/contract/action_ops.h"

namespace orvel::compose {

using contract::types::common::AddressRef;

enum class DraftStateOut : std::uint8_t {
  kEditing,
  kAiProposed,
  kLocked,
  kSent,
  kDiscarded,
  kConflict
};
enum class RemoteStateOut : std::uint8_t { kLocalOnly, kPending, kSynced, kConflict };
ORVEL_CONTRACT_TYPE(DraftStateOut);
ORVEL_CONTRACT_TYPE(RemoteStateOut);

struct DraftAttachment {
  std::string id;
  std::string filename;
  std::string mime;
  std::uint64_t size = 0;
  DangerClass danger = DangerClass::kSaveOnly;
  friend bool operator==(const DraftAttachment&, const DraftAttachment&) = default;
};
ORVEL_CONTRACT_TYPE(DraftAttachment);

// Who holds a draft's edit lease, as the asking window sees it.
struct LeaseInfo {
  ids::DraftId draft_id;
  std::optional<std::string> holder;
  std::optional<std::int64_t> expires_at;
  bool acquired = false;
  friend bool operator==(const LeaseInfo&, const LeaseInfo&) = default;
};
ORVEL_CONTRACT_TYPE(LeaseInfo);

struct Draft {
  ids::DraftId draft_id;
  std::int64_t account_id = 0;
  std::optional<std::int64_t> identity_id;
  std::optional<AddressInput> from;
  std::vector<AddressRef> to;
  std::vector<AddressRef> cc;
  std::vector<AddressRef> bcc;
  std::string subject;
  DocV1 body;
  std::vector<DraftAttachment> attachments;
  std::uint32_t rev = 0;
  DraftStateOut state = DraftStateOut::kEditing;
  Origin origin = Origin::kUser;
  RemoteStateOut remote_state = RemoteStateOut::kLocalOnly;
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
  std::optional<LeaseInfo> lease;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const Draft&, const Draft&) = default;
};
ORVEL_CONTRACT_TYPE(Draft);

// One item of the draft list.
struct DraftListItem {
  ids::DraftId draft_id;
  std::int64_t account_id = 0;
  std::string subject;
  std::vector<AddressRef> to;
  std::string snippet;
  Origin origin = Origin::kUser;
  DraftStateOut state = DraftStateOut::kEditing;
  std::optional<std::int64_t> thread_id;
  bool conflict = false;
  std::int64_t updated_at = 0;
  friend bool operator==(const DraftListItem&, const DraftListItem&) = default;
};
ORVEL_CONTRACT_TYPE(DraftListItem);

// Where a signature's body went on the provider: "saved", "read_only", "failed".
enum class GmailWrite : std::uint8_t { kSaved, kReadOnly, kFailed };
ORVEL_CONTRACT_TYPE(GmailWrite);

enum class SignatureSource : std::uint8_t { kGmail, kLocal };
ORVEL_CONTRACT_TYPE(SignatureSource);

struct Signature {
  std::int64_t signature_id = 0;
  std::string name;
  DocV1 body;
  std::optional<std::int64_t> identity_id;
  SignatureSource source = SignatureSource::kLocal;
  bool is_default = false;
  std::optional<GmailWrite> gmail_write;
  friend bool operator==(const Signature&, const Signature&) = default;
};
ORVEL_CONTRACT_TYPE(Signature);

struct SignaturesOutput {
  std::vector<Signature> items;
  friend bool operator==(const SignaturesOutput&, const SignaturesOutput&) = default;
};
ORVEL_CONTRACT_TYPE(SignaturesOutput);

struct DraftListOutput {
  std::vector<DraftListItem> items;
  friend bool operator==(const DraftListOutput&, const DraftListOutput&) = default;
};
ORVEL_CONTRACT_TYPE(DraftListOutput);

struct DraftUpdateOutput {
  ids::DraftId draft_id;
  std::uint32_t rev = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const DraftUpdateOutput&, const DraftUpdateOutput&) = default;
};
ORVEL_CONTRACT_TYPE(DraftUpdateOutput);

// Where a sent draft waits: the journaled action, its outbox row and the end of the
// undo-send window.
struct SendResult {
  ids::ActionId action_id;
  ids::OutboxId outbox_id;
  std::int64_t send_at = 0;
  std::optional<contract::actions::UndoOffer> undo;
  friend bool operator==(const SendResult&, const SendResult&) = default;
};
ORVEL_CONTRACT_TYPE(SendResult);

// A file the attach operations did not attach, with its reason ("too_many", "not_found",
// "store_failed", ...).
struct RejectedFile {
  std::string name;
  std::string reason;
  friend bool operator==(const RejectedFile&, const RejectedFile&) = default;
};
ORVEL_CONTRACT_TYPE(RejectedFile);

struct AttachPathsOutput {
  std::vector<DraftAttachment> attachments;
  std::vector<RejectedFile> rejected;
  bool over_limit = false;
  friend bool operator==(const AttachPathsOutput&, const AttachPathsOutput&) = default;
};
ORVEL_CONTRACT_TYPE(AttachPathsOutput);

DraftStateOut state_out(DraftState state);
RemoteStateOut remote_state_out(RemoteState state);
DraftAttachment dto(const StoredAttachment& attachment);

}  // namespace orvel::compose
