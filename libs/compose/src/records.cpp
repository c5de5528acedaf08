// The JSON declarations of the compose answer records.
#include "orvel/compose/records.h"

#include <array>
#include <string_view>

namespace orvel::compose {

using contract::EnumBuilder;
using contract::Presence;
using contract::RecordBuilder;
using contract::TypeInfo;

// The function-local static is built on the first call and handed out by reference afterwards,
// with the language guarding concurrent first calls; the other declarations here work the same
// way. The strings are the JSON names and stand apart from the members, so renaming a member
// leaves the JSON alone while editing a string changes what callers see.
ORVEL_CONTRACT_TYPE(DraftListItem) {
  using I = DraftListItem;
  static const TypeInfo info = RecordBuilder<I>("DraftListItem")
                                   .field("draftId", &I::draft_id)
                                   .field("accountId", &I::account_id)
                                   .field("subject", &I::subject)
                                   .field("to", &I::to)
                                   .field("snippet", &I::snippet)
                                   .field("origin", &I::origin)
                                   .field("state", &I::state)
                                   .field("threadId", &I::thread_id, Presence::kOptional)
                                   .field("conflict", &I::conflict)
                                   .field("updatedAt", &I::updated_at)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(GmailWrite) {
  // The builder receives only strings and no enumerators, so a name can be tied to its value by
  // nothing but its place in the array. Keep the order in step with the enum when adding or moving
  // a value.
  static constexpr std::array<std::string_view, 3> kNames = {"saved", "read_only", "failed"};
  static const TypeInfo info = EnumBuilder<GmailWrite>("GmailWrite").values(kNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(SignatureSource) {
  // Order matters here as it does for GmailWrite: the texts carry no reference to the enumerators
  // they stand for.
  static constexpr std::array<std::string_view, 2> kNames = {"gmail", "local"};
  static const TypeInfo info =
      EnumBuilder<SignatureSource>("SignatureSource").values(kNames).build();
  return info;
}

ORVEL_CONTRACT_TYPE(Signature) {
  using S = Signature;
  // identityId and gmailWrite are the two fields declared optional; the remaining five are
  // declared without that mark, so code that fills a Signature has to give them meaningful values.
  static const TypeInfo info = RecordBuilder<S>("Signature")
                                   .field("signatureId", &S::signature_id)
                                   .field("name", &S::name)
                                   .field("body", &S::body)
                                   .field("identityId", &S::identity_id, Presence::kOptional)
                                   .field("source", &S::source)
                                   .field("isDefault", &S::is_default)
                                   .field("gmailWrite", &S::gmail_write, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(SignaturesOutput) {
  static const TypeInfo info = RecordBuilder<SignaturesOutput>("SignaturesOutput")
                                   .field("items", &SignaturesOutput::items)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(DraftListOutput) {
  static const TypeInfo info = RecordBuilder<DraftListOutput>("DraftListOutput")
                                   .field("items", &DraftListOutput::items)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(DraftUpdateOutput) {
  using U = DraftUpdateOutput;
  static const TypeInfo info = RecordBuilder<U>("DraftUpdateOutput")
                                   .field("draftId", &U::draft_id)
                                   .field("rev", &U::rev)
                                   .field("updatedAt", &U::updated_at)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(SendResult) {
  using S = SendResult;
  // undo is the one optional field, so a reader of this record must cope with a send that offers
  // none.
  static const TypeInfo info = RecordBuilder<S>("SendResult")
                                   .field("actionId", &S::action_id)
                                   .field("outboxId", &S::outbox_id)
                                   .field("sendAt", &S::send_at)
                                   .field("undo", &S::undo, Presence::kOptional)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(RejectedFile) {
  // The contract name is RejectedPath although the C++ type is RejectedFile; searching for one
  // will not find the other.
  static const TypeInfo info = RecordBuilder<RejectedFile>("RejectedPath")
                                   .field("name", &RejectedFile::name)
                                   .field("reason", &RejectedFile::reason)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(AttachPathsOutput) {
  using A = AttachPathsOutput;
  static const TypeInfo info = RecordBuilder<A>("AttachPathsOutput")
                                   .field("attachments", &A::attachments)
                                   .field("rejected", &A::rejected)
                                   .field("overLimit", &A::over_limit)
                                   .build();
  return info;
}

// Maps the stored state to the one shown in answers. Five states keep their name and kConflictCopy
// becomes kConflict. The switch has no default, so a compiler with switch warnings on can point
// out a newly added state.
DraftStateOut state_out(DraftState state) {
  switch (state) {
    case DraftState::kEditing:
      return DraftStateOut::kEditing;
    case DraftState::kAiProposed:
      return DraftStateOut::kAiProposed;
    case DraftState::kLocked:
      return DraftStateOut::kLocked;
    case DraftState::kSent:
      return DraftStateOut::kSent;
    case DraftState::kDiscarded:
      return DraftStateOut::kDiscarded;
    case DraftState::kConflictCopy:
      return DraftStateOut::kConflict;
  }
  // Reached only by a value outside the cases above, such as a bad integer cast to the enum; it
  // then reads as a draft being edited.
  return DraftStateOut::kEditing;
}

// Folds five mirror states into four: kDirty and kPushing both come out as kPending, since either
// way the provider does not yet have the latest content. The mapping therefore cannot be reversed.
RemoteStateOut remote_state_out(RemoteState state) {
  switch (state) {
    case RemoteState::kLocalOnly:
      return RemoteStateOut::kLocalOnly;
    case RemoteState::kDirty:
    case RemoteState::kPushing:
      return RemoteStateOut::kPending;
    case RemoteState::kSynced:
      return RemoteStateOut::kSynced;
    case RemoteState::kConflict:
      return RemoteStateOut::kConflict;
  }
  // A value outside the enumerators claims no provider copy.
  return RemoteStateOut::kLocalOnly;
}

DraftAttachment dto(const StoredAttachment& attachment) {
  // The braces fill DraftAttachment by position, so the order here must follow the order of its
  // members. Only these five values of the stored attachment are passed on.
  return {attachment.id, attachment.filename, attachment.mime, attachment.size, attachment.danger};
}

}  // namespace orvel::compose
