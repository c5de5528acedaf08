// Declarations of the draft and signature operation inputs.
#include "orvel/contract/types/compose.h"
#include "orvel/contract/catalogue.h"

#include <array>
#include <string_view>

namespace orvel::contract::types::compose {

// The names pair with the ReplyMode enumerators by position, so "reply_all" at index 2 must match
// the third enumerator. The array is static, so it outlives the call even if the built TypeInfo
// keeps a view of it.
ORVEL_CONTRACT_TYPE(ReplyMode) {
  static constexpr std::array<std::string_view, 4> kNames = {"new", "reply", "reply_all",
                                                             "forward"};
  static const TypeInfo info = EnumBuilder<ReplyMode>("ReplyMode").values(kNames).build();
  return info;
}

// "all" stands for no narrowing, and the other three select by who wrote the draft. DraftListInput
// takes the filter as an optional field, so a caller may also leave it out.
ORVEL_CONTRACT_TYPE(DraftFilter) {
  static constexpr std::array<std::string_view, 4> kNames = {"all", "mine", "ai", "mcp"};
  static const TypeInfo info =
      EnumBuilder<DraftFilter>("DraftFilter")
          .values(kNames)
          .describe(
              "The filter of the Drafts screen: every draft, or only the drafts written by "
              "the owner, by the AI, or by MCP clients.")
          .build();
  return info;
}

// The three possible answers to a draft conflict, sent through ResolveConflictInput. The spelling
// is part of the published contract, so a changed string breaks clients even though the C++ code
// still compiles.
ORVEL_CONTRACT_TYPE(ConflictChoice) {
  static constexpr std::array<std::string_view, 3> kNames = {"keep_mine", "use_theirs",
                                                             "keep_both"};
  static const TypeInfo info = EnumBuilder<ConflictChoice>("ConflictChoice").values(kNames).build();
  return info;
}

// ---- drafts -------------------------------------------------------------------------------

ORVEL_CONTRACT_TYPE(DraftListInput) {
  // Every field is optional, so an empty object is a valid request. The fields narrow in different
  // ways, by author, by accounts and by thread, and the record does not forbid using them
  // together.
  static const TypeInfo info =
      RecordBuilder<DraftListInput>("DraftListInput", Strictness::kStrict)
          .field("filter", &DraftListInput::filter, Presence::kOptional)
          .field("accountIds", &DraftListInput::account_ids, Presence::kOptional)
          .field("threadId", &DraftListInput::thread_id, Presence::kOptional)
          .build();
  return info;
}

// Only mode is required, so the smallest request is a mode of "new" and nothing else. The
// declaration does not make threadId or messageId depend on the mode, so a "reply" without them
// still fits the record and has to be handled by the operation. There is no bcc here; it is set
// later through DraftPatch.
ORVEL_CONTRACT_TYPE(DraftCreateInput) {
  using I = DraftCreateInput;
  static const TypeInfo info = RecordBuilder<I>("DraftCreateInput", Strictness::kStrict)
                                   .field("accountId", &I::account_id, Presence::kOptional)
                                   .field("mode", &I::mode)
                                   .field("threadId", &I::thread_id, Presence::kOptional)
                                   .field("messageId", &I::message_id, Presence::kOptional)
                                   .field("to", &I::to, Presence::kOptional)
                                   .field("cc", &I::cc, Presence::kOptional)
                                   .field("subject", &I::subject, Presence::kOptional)
                                   .field("body", &I::body, Presence::kOptional)
                                   .build();
  return info;
}

// The changes of one update, nested in DraftUpdateInput. Eight fields describe the draft's content
// and settings and share one presence rule, while the last two are instructions about attachments
// and commitments and use plain optional presence.
ORVEL_CONTRACT_TYPE(DraftPatch) {
  using P = DraftPatch;
  // A patch has to tell a field that was not sent from one sent with a value, or a change to the
  // subject alone would also wipe the recipients and the body. A new content field needs this
  // presence too, not kOptional.
  constexpr Presence kKeep = Presence::kPatchKeep;
  static const TypeInfo info =
      RecordBuilder<P>("DraftPatch", Strictness::kStrict)
          .field("identityId", &P::identity_id, kKeep)
          .field("to", &P::to, kKeep)
          .field("cc", &P::cc, kKeep)
          .field("bcc", &P::bcc, kKeep)
          .field("subject", &P::subject, kKeep)
          .field("body", &P::body, kKeep)
          .field("signatureId", &P::signature_id, kKeep)
          .field("trackDays", &P::track_days, kKeep)
          .field("removeAttachments", &P::remove_attachments, Presence::kOptional)
          .field("resolveCommitments", &P::resolve_commitments, Presence::kOptional)
          .build();
  return info;
}

// The revision and the changes are both required, so an update always states which version it was
// made against. With the draft at revision 7, a patch based on 7 can be applied, while one based
// on 6 is the stale case that the description answers with CONFLICT.
ORVEL_CONTRACT_TYPE(DraftUpdateInput) {
  static const TypeInfo info =
      RecordBuilder<DraftUpdateInput>("DraftUpdateInput", Strictness::kStrict)
          .field("draftId", &DraftUpdateInput::draft_id)
          .field("baseRev", &DraftUpdateInput::base_rev)
          .field("patch", &DraftUpdateInput::patch)
          .describe(
              "An autosave of a draft, sent debounced by 800 ms. A `baseRev` that is no "
              "longer the draft's current revision is refused with CONFLICT.")
          .build();
  return info;
}

// rev is required so that the request names the exact revision to send, not just the draft.
// trackDays is optional here although DraftPatch has it as well, so it can be given at the moment
// of sending without a separate update.
ORVEL_CONTRACT_TYPE(DraftSendInput) {
  static const TypeInfo info =
      RecordBuilder<DraftSendInput>("DraftSendInput", Strictness::kStrict)
          .field("draftId", &DraftSendInput::draft_id)
          .field("rev", &DraftSendInput::rev)
          .field("trackDays", &DraftSendInput::track_days, Presence::kOptional)
          .build();
  return info;
}

// A bare draft id for operations that need nothing more. Keeping it a record rather than a plain
// string lets fields be added later without changing the shape of the input.
ORVEL_CONTRACT_TYPE(DraftIdInput) {
  static const TypeInfo info = RecordBuilder<DraftIdInput>("DraftIdInput", Strictness::kStrict)
                                   .field("draftId", &DraftIdInput::draft_id)
                                   .build();
  return info;
}

// Attaches files by path, so the files must be reachable from the side that handles the request.
// DraftAttachBytesInput carries the content itself instead.
ORVEL_CONTRACT_TYPE(DraftAttachPathsInput) {
  static const TypeInfo info =
      RecordBuilder<DraftAttachPathsInput>("DraftAttachPathsInput", Strictness::kStrict)
          .field("draftId", &DraftAttachPathsInput::draft_id)
          .field("paths", &DraftAttachPathsInput::paths)
          .field("dialog", &DraftAttachPathsInput::dialog, Presence::kOptional)
          .build();
  return info;
}

// Refers to existing attachments by id, so neither a path nor file content travels with the
// request.
ORVEL_CONTRACT_TYPE(DraftAttachFromMessagesInput) {
  using I = DraftAttachFromMessagesInput;
  static const TypeInfo info = RecordBuilder<I>("DraftAttachFromMessagesInput", Strictness::kStrict)
                                   .field("draftId", &I::draft_id)
                                   .field("attachmentIds", &I::attachment_ids)
                                   .build();
  return info;
}

// The content travels as base64 text because JSON has no binary type. Base64 turns 3 bytes into 4
// characters, so a file of 3,000 bytes arrives as 4,000 characters, which matters for any limit on
// request size. As there is no file to inspect, filename and mime are required.
ORVEL_CONTRACT_TYPE(DraftAttachBytesInput) {
  using I = DraftAttachBytesInput;
  static const TypeInfo info = RecordBuilder<I>("DraftAttachBytesInput", Strictness::kStrict)
                                   .field("draftId", &I::draft_id)
                                   .field("filename", &I::filename)
                                   .field("mime", &I::mime)
                                   .field("dataBase64", &I::data_base64)
                                   .build();
  return info;
}

// Takes the link as one string and leaves its parsing to the operation. accountId is optional
// because a mailto link names recipients but no sending account.
ORVEL_CONTRACT_TYPE(DraftFromMailtoInput) {
  static const TypeInfo info =
      RecordBuilder<DraftFromMailtoInput>("DraftFromMailtoInput", Strictness::kStrict)
          .field("url", &DraftFromMailtoInput::url)
          .field("accountId", &DraftFromMailtoInput::account_id, Presence::kOptional)
          .build();
  return info;
}

// takeOver is optional, so a plain request needs only the draft id and taking the lease from
// another holder has to be asked for explicitly. LeaseInfo has the fields that report the outcome.
ORVEL_CONTRACT_TYPE(LeaseAcquireInput) {
  static const TypeInfo info =
      RecordBuilder<LeaseAcquireInput>("LeaseAcquireInput", Strictness::kStrict)
          .field("draftId", &LeaseAcquireInput::draft_id)
          .field("takeOver", &LeaseAcquireInput::take_over, Presence::kOptional)
          .build();
  return info;
}

// Both fields are required: there is no default choice, so a conflict is not settled by leaving
// the answer out. The names allowed for choice are those listed under ConflictChoice.
ORVEL_CONTRACT_TYPE(ResolveConflictInput) {
  static const TypeInfo info =
      RecordBuilder<ResolveConflictInput>("ResolveConflictInput", Strictness::kStrict)
          .field("draftId", &ResolveConflictInput::draft_id)
          .field("choice", &ResolveConflictInput::choice)
          .build();
  return info;
}

// ---- signatures ---------------------------------------------------------------------------

ORVEL_CONTRACT_TYPE(SignatureListInput) {
  // Without accountId the request is not tied to one account.
  static const TypeInfo info =
      RecordBuilder<SignatureListInput>("SignatureListInput", Strictness::kStrict)
          .field("accountId", &SignatureListInput::account_id, Presence::kOptional)
          .build();
  return info;
}

// One record serves both creating and changing a signature, which is why signatureId is optional.
// name and body are required in both cases, so this is not a patch: a caller who changes only the
// name must send the current body as well.
ORVEL_CONTRACT_TYPE(SignatureUpsertInput) {
  using I = SignatureUpsertInput;
  static const TypeInfo info = RecordBuilder<I>("SignatureUpsertInput", Strictness::kStrict)
                                   .field("signatureId", &I::signature_id, Presence::kOptional)
                                   .field("name", &I::name)
                                   .field("body", &I::body)
                                   .field("identityId", &I::identity_id, Presence::kOptional)
                                   .field("isDefault", &I::is_default, Presence::kOptional)
                                   .build();
  return info;
}

// The signature counterpart of DraftIdInput, kept separate so that the two kinds of id have
// different field names and cannot be mixed up in a request.
ORVEL_CONTRACT_TYPE(SignatureIdInput) {
  static const TypeInfo info =
      RecordBuilder<SignatureIdInput>("SignatureIdInput", Strictness::kStrict)
          .field("signatureId", &SignatureIdInput::signature_id)
          .build();
  return info;
}

}  // namespace orvel::contract::types::compose

namespace orvel::contract {

// Adds the three enumerations first, then the draft inputs, then the signature inputs, following
// the order of the declarations above. DraftPatch comes before DraftUpdateInput, which contains
// it. A type declared above is not picked up by itself; it needs its own line here.
void register_compose_types(Catalogue& catalogue) {
  catalogue.add<types::compose::ReplyMode>();
  catalogue.add<types::compose::DraftFilter>();
  catalogue.add<types::compose::ConflictChoice>();
  catalogue.add<types::compose::DraftListInput>();
  catalogue.add<types::compose::DraftCreateInput>();
  catalogue.add<types::compose::DraftPatch>();
  catalogue.add<types::compose::DraftUpdateInput>();
  catalogue.add<types::compose::DraftSendInput>();
  catalogue.add<types::compose::DraftIdInput>();
  catalogue.add<types::compose::DraftAttachPathsInput>();
  catalogue.add<types::compose::DraftAttachFromMessagesInput>();
  catalogue.add<types::compose::DraftAttachBytesInput>();
  catalogue.add<types::compose::DraftFromMailtoInput>();
  catalogue.add<types::compose::LeaseAcquireInput>();
  catalogue.add<types::compose::ResolveConflictInput>();
  catalogue.add<types::compose::SignatureListInput>();
  catalogue.add<types::compose::SignatureUpsertInput>();
  catalogue.add<types::compose::SignatureIdInput>();
}

}  // namespace orvel::contract
