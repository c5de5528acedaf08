// The inputs of the draft and signature operations: listing, creating, autosaving (a
// `DraftPatch` of per-field patches), sending and attaching to drafts, leases, conflicts,
// drafts from mailto links, and signatures. Every record is strict.
//
//   auto in = contract::decode_input<types::compose::DraftUpdateInput>(op_input);
//   if (in->patch.subject.is_set()) { ... }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel/contract/codec.h"
#include "orvel/contract/docv1.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/types/common.h"
#include "orvel/contract/wire.h"

namespace orvel::contract::types::compose {

// What a new draft is; the draft table keeps the same names.
enum class ReplyMode : std::uint8_t { kNew, kReply, kReplyAll, kForward };
// Which drafts the Drafts screen lists, by origin.
enum class DraftFilter : std::uint8_t { kAll, kMine, kAi, kMcp };
// The answer to a draft edited both here and elsewhere.
enum class ConflictChoice : std::uint8_t { kKeepMine, kUseTheirs, kKeepBoth };

ORVEL_CONTRACT_TYPE(ReplyMode);
ORVEL_CONTRACT_TYPE(DraftFilter);
ORVEL_CONTRACT_TYPE(ConflictChoice);

using common::AddressInput;
using docv1::DocV1;

// ---- drafts -------------------------------------------------------------------------------

struct DraftListInput {
  std::optional<DraftFilter> filter;
  std::optional<std::vector<ids::AccountId>> account_ids;
  std::optional<ids::ThreadId> thread_id;
  friend bool operator==(const DraftListInput&, const DraftListInput&) = default;
};

// A reply, reply-all or forward needs a message or a thread; the compose service checks it.
struct DraftCreateInput {
  std::optional<ids::AccountId> account_id;
  ReplyMode mode = ReplyMode::kNew;
  std::optional<ids::ThreadId> thread_id;
  std::optional<ids::MessageId> message_id;
  std::optional<std::vector<AddressInput>> to;
  std::optional<std::vector<AddressInput>> cc;
  std::optional<std::string> subject;
  std::optional<DocV1> body;
  friend bool operator==(const DraftCreateInput&, const DraftCreateInput&) = default;
};

// The fields one autosave changes; a key left out keeps its value.
struct DraftPatch {
  wire::Patch<ids::IdentityId> identity_id;
  wire::Patch<std::vector<AddressInput>> to;
  wire::Patch<std::vector<AddressInput>> cc;
  wire::Patch<std::vector<AddressInput>> bcc;
  wire::Patch<std::string> subject;
  wire::Patch<DocV1> body;
  wire::Patch<ids::SignatureId> signature_id;
  wire::Patch<std::uint16_t> track_days;  // 1 to 365, checked by the draft store
  std::optional<std::vector<std::string>> remove_attachments;
  std::optional<std::vector<ids::CommitmentId>> resolve_commitments;
  friend bool operator==(const DraftPatch&, const DraftPatch&) = default;
};

struct DraftUpdateInput {
  ids::DraftId draft_id;
  std::uint32_t base_rev = 0;
  DraftPatch patch;
  friend bool operator==(const DraftUpdateInput&, const DraftUpdateInput&) = default;
};

struct DraftSendInput {
  ids::DraftId draft_id;
  std::uint32_t rev = 0;
  std::optional<std::uint16_t> track_days;
  friend bool operator==(const DraftSendInput&, const DraftSendInput&) = default;
};

struct DraftIdInput {
  ids::DraftId draft_id;
  friend bool operator==(const DraftIdInput&, const DraftIdInput&) = default;
};

struct DraftAttachPathsInput {
  ids::DraftId draft_id;
  std::vector<std::string> paths;
  std::optional<bool> dialog;
  friend bool operator==(const DraftAttachPathsInput&, const DraftAttachPathsInput&) = default;
};

struct DraftAttachFromMessagesInput {
  ids::DraftId draft_id;
  std::vector<ids::AttachmentId> attachment_ids;
  friend bool operator==(const DraftAttachFromMessagesInput&,
                         const DraftAttachFromMessagesInput&) = default;
};

struct DraftAttachBytesInput {
  ids::DraftId draft_id;
  std::string filename;
  std::string mime;
  std::string data_base64;  // not decoded by the reader
  friend bool operator==(const DraftAttachBytesInput&, const DraftAttachBytesInput&) = default;
};

struct DraftFromMailtoInput {
  std::string url;  // read as text only
  std::optional<ids::AccountId> account_id;
  friend bool operator==(const DraftFromMailtoInput&, const DraftFromMailtoInput&) = default;
};

struct LeaseAcquireInput {
  ids::DraftId draft_id;
  std::optional<bool> take_over;
  friend bool operator==(const LeaseAcquireInput&, const LeaseAcquireInput&) = default;
};

struct ResolveConflictInput {
  ids::DraftId draft_id;
  ConflictChoice choice = ConflictChoice::kKeepMine;
  friend bool operator==(const ResolveConflictInput&, const ResolveConflictInput&) = default;
};

ORVEL_CONTRACT_TYPE(DraftListInput);
ORVEL_CONTRACT_TYPE(DraftCreateInput);
ORVEL_CONTRACT_TYPE(DraftPatch);
ORVEL_CONTRACT_TYPE(DraftUpdateInput);
ORVEL_CONTRACT_TYPE(DraftSendInput);
ORVEL_CONTRACT_TYPE(DraftIdInput);
ORVEL_CONTRACT_TYPE(DraftAttachPathsInput);
ORVEL_CONTRACT_TYPE(DraftAttachFromMessagesInput);
ORVEL_CONTRACT_TYPE(DraftAttachBytesInput);
ORVEL_CONTRACT_TYPE(DraftFromMailtoInput);
ORVEL_CONTRACT_TYPE(LeaseAcquireInput);
ORVEL_CONTRACT_TYPE(ResolveConflictInput);

// ---- signatures ---------------------------------------------------------------------------

struct SignatureListInput {
  std::optional<ids::AccountId> account_id;
  friend bool operator==(const SignatureListInput&, const SignatureListInput&) = default;
};

struct SignatureUpsertInput {
  std::optional<ids::SignatureId> signature_id;  // none creates a signature
  std::string name;
  DocV1 body;
  std::optional<ids::IdentityId> identity_id;
  std::optional<bool> is_default;
  friend bool operator==(const SignatureUpsertInput&, const SignatureUpsertInput&) = default;
};

struct SignatureIdInput {
  ids::SignatureId signature_id;
  friend bool operator==(const SignatureIdInput&, const SignatureIdInput&) = default;
};

ORVEL_CONTRACT_TYPE(SignatureListInput);
ORVEL_CONTRACT_TYPE(SignatureUpsertInput);
ORVEL_CONTRACT_TYPE(SignatureIdInput);

}  // namespace orvel::contract::types::compose
