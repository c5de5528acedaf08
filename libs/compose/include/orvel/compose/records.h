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
#include "orvel/contract/types/draft.h"

namespace orvel::compose {

using contract::types::common::AddressRef;

// The draft record and what it holds are the contract's; their state enumerations keep the
// "Out" names here, apart from the row's own states.
using DraftStateOut = contract::types::compose::DraftState;
using RemoteStateOut = contract::types::compose::DraftRemoteState;
using contract::types::compose::Draft;
using contract::types::compose::DraftAttachment;
using contract::types::compose::LeaseInfo;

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
