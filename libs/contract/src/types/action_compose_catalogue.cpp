// Registers the published action, journal, outbox, draft document and compose records.
#include "orvel/contract/action_ops.h"
#include "orvel/contract/action_outputs.h"
#include "orvel/contract/actions.h"
#include "orvel/contract/catalogue.h"
#include "orvel/contract/docv1.h"
#include "orvel/contract/types/compose.h"

namespace orvel::contract {

// Hands the catalogue three groups in turn: forty types from actions, eleven from docv1 and
// eighteen from types::compose, sixty-nine in all. An add call carries nothing but a template
// argument, so a type's published name, fields and texts have to come from the type's own
// declaration and cannot be adjusted here. The catalogue receives the types in the order of these
// calls, so a line inserted in the middle shifts everything after it.
void register_action_compose_types(Catalogue& catalogue) {
  namespace a = actions;
  catalogue.add<a::ActionKind>();
  catalogue.add<a::LabelRef>();
  catalogue.add<a::FanOut>();
  catalogue.add<a::ConfigChange>();
  catalogue.add<a::TodoChange>();
  catalogue.add<a::Target>();
  catalogue.add<a::ViewSelection>();
  catalogue.add<a::ActionRequest>();
  catalogue.add<a::UndoOffer>();
  catalogue.add<a::ActionResult>();
  catalogue.add<a::UndoSkip>();
  catalogue.add<a::AuditKind>();
  catalogue.add<a::OutboxResolution>();
  catalogue.add<a::OutboxReviewDecision>();
  catalogue.add<a::ActionIdInput>();
  catalogue.add<a::OutboxIdInput>();
  catalogue.add<a::OutboxResendInput>();
  catalogue.add<a::OutboxResolveInput>();
  catalogue.add<a::OutboxReviewInput>();
  catalogue.add<a::AuditListInput>();
  catalogue.add<a::AuditGetInput>();
  catalogue.add<a::ActionJournalInput>();
  catalogue.add<a::ActionStatus>();
  catalogue.add<a::AuditSource>();
  catalogue.add<a::OutboxState>();
  catalogue.add<a::OutboxFailure>();
  catalogue.add<a::ActedOnConversation>();
  catalogue.add<a::ActedOn>();
  catalogue.add<a::ActionInfo>();
  catalogue.add<a::AuditTarget>();
  catalogue.add<a::AuditEntry>();
  catalogue.add<a::AuditCall>();
  catalogue.add<a::AuditField>();
  catalogue.add<a::AuditDetail>();
  catalogue.add<a::OutboxItem>();
  catalogue.add<a::OutboxListOutput>();
  catalogue.add<a::OutboxResolveOutput>();
  catalogue.add<a::SnoozePresetLabel>();
  catalogue.add<a::ResolvedSnoozePreset>();
  catalogue.add<a::SnoozePresetsOutput>();

  namespace d = docv1;
  // The group starts with DocV1 and goes on to the tag, node, mark and attribute types, so it is
  // not sorted by name. Put a new attribute type beside the other ones to leave the earlier
  // positions alone.
  catalogue.add<d::DocV1>();
  catalogue.add<d::DocTag>();
  catalogue.add<d::DocNode>();
  catalogue.add<d::Mark>();
  catalogue.add<d::HeadingAttrs>();
  catalogue.add<d::OrderedListAttrs>();
  catalogue.add<d::SignatureAttrs>();
  catalogue.add<d::QuoteAttrs>();
  catalogue.add<d::DecisionAttrs>();
  catalogue.add<d::LinkAttrs>();
  catalogue.add<d::ColorAttrs>();

  namespace c = types::compose;
  // These are the same eighteen types, in the same order, as in register_compose_types. A type
  // added, removed or moved in one list needs the same change in the other if both are to publish
  // the same set.
  catalogue.add<c::ReplyMode>();
  catalogue.add<c::DraftFilter>();
  catalogue.add<c::ConflictChoice>();
  catalogue.add<c::DraftListInput>();
  catalogue.add<c::DraftCreateInput>();
  catalogue.add<c::DraftPatch>();
  catalogue.add<c::DraftUpdateInput>();
  catalogue.add<c::DraftSendInput>();
  catalogue.add<c::DraftIdInput>();
  catalogue.add<c::DraftAttachPathsInput>();
  catalogue.add<c::DraftAttachFromMessagesInput>();
  catalogue.add<c::DraftAttachBytesInput>();
  catalogue.add<c::DraftFromMailtoInput>();
  catalogue.add<c::LeaseAcquireInput>();
  catalogue.add<c::ResolveConflictInput>();
  catalogue.add<c::SignatureListInput>();
  catalogue.add<c::SignatureUpsertInput>();
  catalogue.add<c::SignatureIdInput>();
}

}  // namespace orvel::contract
