// Declarations of the draft answer record and the records inside it.
#include "orvel/contract/types/draft.h"

#include <array>
#include <string_view>

namespace orvel::contract::types::compose {

// The names pair with the enumerators by position, so a new state belongs at the same index in
// both places. The array size must grow with it: a seventh name does not compile while the size is
// 6.
ORVEL_CONTRACT_TYPE(DraftState) {
  static constexpr std::array<std::string_view, 6> kNames = {"editing", "ai_proposed", "locked",
                                                             "sent",    "discarded",   "conflict"};
  static const TypeInfo info = EnumBuilder<DraftState>("DraftState").values(kNames).build();
  return info;
}

// A second state, published beside DraftState and independent of it. Both contain "conflict", at
// index 5 there and at index 3 here, so code must check the field it means and must not convert
// one enumeration to the other by number.
ORVEL_CONTRACT_TYPE(DraftRemoteState) {
  static constexpr std::array<std::string_view, 4> kNames = {"local_only", "pending", "synced",
                                                             "conflict"};
  static const TypeInfo info =
      EnumBuilder<DraftRemoteState>("DraftRemoteState").values(kNames).build();
  return info;
}

// Tells a client how an attachment may be handled, and is published in the danger field of
// DraftAttachment. The spelling is what clients compare, so it cannot be changed freely.
ORVEL_CONTRACT_TYPE(DangerClass) {
  static constexpr std::array<std::string_view, 3> kNames = {"openable", "in_app", "save_only"};
  static const TypeInfo info = EnumBuilder<DangerClass>("DangerClass").values(kNames).build();
  return info;
}

// "other" closes the list and takes whatever fits none of the four named kinds, so a commitment
// can be given a kind in every case.
ORVEL_CONTRACT_TYPE(CommitmentKind) {
  static constexpr std::array<std::string_view, 5> kNames = {"date", "money", "meeting",
                                                             "agreement", "other"};
  static const TypeInfo info = EnumBuilder<CommitmentKind>("CommitmentKind").values(kNames).build();
  return info;
}

// The commitmentId lets a client refer back to one entry, as with resolveCommitments in
// DraftPatch. resolved is required, so settled entries can stay in the list instead of being
// dropped.
ORVEL_CONTRACT_TYPE(CommitmentSpan) {
  using C = CommitmentSpan;
  static const TypeInfo info = RecordBuilder<C>("CommitmentSpan")
                                   .field("commitmentId", &C::commitment_id)
                                   .field("kind", &C::kind)
                                   .field("text", &C::text)
                                   .field("resolved", &C::resolved)
                                   .build();
  return info;
}

// Carries metadata only. The content is not part of the record, so a draft with large files stays
// small when it is returned.
ORVEL_CONTRACT_TYPE(DraftAttachment) {
  using A = DraftAttachment;
  static const TypeInfo info = RecordBuilder<A>("DraftAttachment")
                                   .field("id", &A::id)
                                   .field("filename", &A::filename)
                                   .field("mime", &A::mime)
                                   .field("size", &A::size)
                                   .field("danger", &A::danger)
                                   .build();
  return info;
}

// holder and expiresAt are optional, so the record can also describe a draft that nobody holds.
// acquired is required, so a caller reads success from it and does not have to infer it from the
// holder.
ORVEL_CONTRACT_TYPE(LeaseInfo) {
  using L = LeaseInfo;
  static const TypeInfo info = RecordBuilder<L>("LeaseInfo")
                                   .field("draftId", &L::draft_id)
                                   .field("holder", &L::holder, Presence::kOptional)
                                   .field("expiresAt", &L::expires_at, Presence::kOptional)
                                   .field("acquired", &L::acquired)
                                   .build();
  return info;
}

// The full draft as it is returned. Recipients, attachments and commitments are required lists, so
// a draft without any still carries the fields, with empty lists. The lease is required too, and a
// draft that is not held shows this by a missing holder inside it.
ORVEL_CONTRACT_TYPE(Draft) {
  using D = Draft;
  // rev is the value a client passes back as baseRev in DraftUpdateInput or as rev in
  // DraftSendInput, so it must be taken from the latest answer. If a draft is returned with rev 4,
  // the next update names 4.
  static const TypeInfo info =
      RecordBuilder<D>("Draft")
          .field("draftId", &D::draft_id)
          .field("accountId", &D::account_id)
          .field("identityId", &D::identity_id, Presence::kOptional)
          .field("from", &D::from, Presence::kOptional)
          .field("to", &D::to)
          .field("cc", &D::cc)
          .field("bcc", &D::bcc)
          .field("subject", &D::subject)
          .field("body", &D::body)
          .field("attachments", &D::attachments)
          .field("rev", &D::rev)
          .field("state", &D::state)
          .field("origin", &D::origin)
          .field("remoteState", &D::remote_state)
          .field("mode", &D::mode)
          .field("threadId", &D::thread_id, Presence::kOptional)
          .field("replyToMessageId", &D::reply_to_message_id, Presence::kOptional)
          .field("signatureId", &D::signature_id, Presence::kOptional)
          .field("trackDays", &D::track_days, Presence::kOptional)
          .field("untouchedByUser", &D::untouched_by_user)
          .field("factsChangedAt", &D::facts_changed_at, Presence::kOptional)
          .field("activeJobId", &D::active_job_id, Presence::kOptional)
          .field("commitments", &D::commitments)
          .field("conflictCopyOf", &D::conflict_copy_of, Presence::kOptional)
          .field("lease", &D::lease)
          .field("createdAt", &D::created_at)
          .field("updatedAt", &D::updated_at)
          .build();
  return info;
}

}  // namespace orvel::contract::types::compose
