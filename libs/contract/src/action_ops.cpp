// Declarations of the action, audit and outbox operation records.
#include "orvel/contract/action_ops.h"

#include <array>
#include <string_view>

namespace orvel::contract::actions {

// Ties the C++ enums and structs of this namespace to the names they carry on the wire, as
// descriptions built at run time. A definition here fills a builder once, on its first call, and
// later calls return that same object; C++ makes this first construction safe between threads.
// Enums hand over a list of names, records pair a key with a pointer to member. Output records
// take the builder's default strictness, while the input records ask for the strict one.
ORVEL_CONTRACT_TYPE(AuditKind) {
  // Names are passed without their enumerators, so position links the two: "classification" is
  // index 0 and "call" index 7. A name inserted before "draft" would move "draft" from 2 to 3, so
  // keep the enum's order. Raise the size with the list: too many names fail to compile, but too
  // few leave empty names at the end.
  static constexpr std::array<std::string_view, 8> kNames = {
      "classification", "gating", "draft", "knowledge", "autonomy", "mcp", "unsubscribe", "call"};
  static const TypeInfo info = EnumBuilder<AuditKind>("AuditKind").values(kNames).build();
  // The reference outlives the call because `info` is static; with an ordinary local it would
  // dangle.
  return info;
}

ORVEL_CONTRACT_TYPE(OutboxResolution) {
  // Static storage keeps these views usable for the whole run, even if a description holds on to
  // them.
  static constexpr std::array<std::string_view, 3> kNames = {"send_again", "edit", "discard"};
  static const TypeInfo info = EnumBuilder<OutboxResolution>("OutboxResolution")
                                   .values(kNames)
                                   .describe("What to do with a send that definitely failed.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(OutboxReviewDecision) {
  static constexpr std::array<std::string_view, 2> kNames = {"send_now", "cancel"};
  // Kept apart from OutboxResolution because the situation differs: here the send was never
  // attempted in time, there it was tried and failed, so the choices do not overlap.
  static const TypeInfo info =
      EnumBuilder<OutboxReviewDecision>("OutboxReviewDecision")
          .values(kNames)
          .describe("What to do with a send whose time passed while the application was closed.")
          .build();
  return info;
}

// ---- outputs ------------------------------------------------------------------------------

ORVEL_CONTRACT_TYPE(UndoOffer) {
  // The key is a literal independent of the member name: renaming `expires_at` in C++ leaves
  // "expiresAt" as it is, while editing the literal changes the contract. Presence precedes the
  // description in the argument list, so a field with a description spells out its presence too.
  static const TypeInfo info = RecordBuilder<UndoOffer>("UndoOffer")
                                   .field("expiresAt", &UndoOffer::expires_at, Presence::kRequired,
                                          "The end of the undo window.")
                                   .field("labelKey", &UndoOffer::label_key)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ActionResult) {
  // `undo` is the sole optional field, so a result without an undo offer still carries its id,
  // summary key and count.
  static const TypeInfo info = RecordBuilder<ActionResult>("ActionResult")
                                   .field("actionId", &ActionResult::action_id)
                                   .field("undo", &ActionResult::undo, Presence::kOptional,
                                          "Null when the action cannot be undone.")
                                   .field("partial", &ActionResult::partial, Presence::kRequired,
                                          "True when the action was applied only in part.")
                                   .field("summaryKey", &ActionResult::summary_key)
                                   .field("affected", &ActionResult::affected, Presence::kRequired,
                                          "How many items the action reached.")
                                   .describe("The result of applying an action.")
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(UndoSkip) {
  // An entity `a` with a field `b` is reported as "a.b".
  static const TypeInfo info =
      RecordBuilder<UndoSkip>("UndoSkip")
          .field("field", &UndoSkip::field, Presence::kRequired,
                 "The entity and field names joined by \".\".")
          .field("changedBy", &UndoSkip::changed_by, Presence::kOptional,
                 "The action that changed the field since; null when unknown.")
          .describe("A field that an undo did not restore.")
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(UndoResult) {
  // The two status values appear here as description text, so a further status needs this sentence
  // edited by hand.
  static const TypeInfo info =
      RecordBuilder<UndoResult>("UndoResult")
          .field("actionId", &UndoResult::action_id)
          .field("undoActionId", &UndoResult::undo_action_id)
          .field("status", &UndoResult::status, Presence::kRequired,
                 "\"undone\" or \"partially_undone\".")
          .field("skipped", &UndoResult::skipped)
          .field("messageKey", &UndoResult::message_key, Presence::kOptional,
                 "A remote side effect that could not be taken back; null when none.")
          .describe("The result of undoing an action.")
          .build();
  return info;
}

// ---- inputs -------------------------------------------------------------------------------

ORVEL_CONTRACT_TYPE(ActionIdInput) {
  static const TypeInfo info = RecordBuilder<ActionIdInput>("ActionIdInput", Strictness::kStrict)
                                   .field("actionId", &ActionIdInput::action_id)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(OutboxIdInput) {
  static const TypeInfo info = RecordBuilder<OutboxIdInput>("OutboxIdInput", Strictness::kStrict)
                                   .field("outboxId", &OutboxIdInput::outbox_id)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(OutboxResendInput) {
  // The confirmation is required, so a caller has to state it rather than leave it out. This
  // record sets no rule on its value.
  static const TypeInfo info =
      RecordBuilder<OutboxResendInput>("OutboxResendInput", Strictness::kStrict)
          .field("outboxId", &OutboxResendInput::outbox_id)
          .field("confirmDuplicateRisk", &OutboxResendInput::confirm_duplicate_risk,
                 Presence::kRequired,
                 "The user's confirmation that the message may then arrive twice.")
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(OutboxResolveInput) {
  // The choice uses the OutboxResolution names, so "send_now" and "cancel" do not belong here.
  static const TypeInfo info =
      RecordBuilder<OutboxResolveInput>("OutboxResolveInput", Strictness::kStrict)
          .field("outboxId", &OutboxResolveInput::outbox_id)
          .field("resolution", &OutboxResolveInput::resolution)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(OutboxReviewInput) {
  static const TypeInfo info =
      RecordBuilder<OutboxReviewInput>("OutboxReviewInput", Strictness::kStrict)
          .field("outboxId", &OutboxReviewInput::outbox_id)
          .field("decision", &OutboxReviewInput::decision)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(AuditListInput) {
  // All six fields are optional, so `{}` is a complete input with no filter, cursor or limit.
  static const TypeInfo info =
      RecordBuilder<AuditListInput>("AuditListInput", Strictness::kStrict)
          .field("kinds", &AuditListInput::kinds, Presence::kOptional)
          .field("accountIds", &AuditListInput::account_ids, Presence::kOptional)
          .field("since", &AuditListInput::since, Presence::kOptional)
          .field("until", &AuditListInput::until, Presence::kOptional)
          .field("cursor", &AuditListInput::cursor, Presence::kOptional)
          .field("limit", &AuditListInput::limit, Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(AuditGetInput) {
  static const TypeInfo info = RecordBuilder<AuditGetInput>("AuditGetInput", Strictness::kStrict)
                                   .field("entryId", &AuditGetInput::entry_id)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ActionJournalInput) {
  // Unlike AuditListInput this has `since` but no `until`, so a caller can bound the time range at
  // its start but not at its end.
  static const TypeInfo info =
      RecordBuilder<ActionJournalInput>("ActionJournalInput", Strictness::kStrict)
          .field("origins", &ActionJournalInput::origins, Presence::kOptional)
          .field("accountIds", &ActionJournalInput::account_ids, Presence::kOptional)
          .field("since", &ActionJournalInput::since, Presence::kOptional)
          .field("cursor", &ActionJournalInput::cursor, Presence::kOptional)
          .field("limit", &ActionJournalInput::limit, Presence::kOptional)
          .build();
  return info;
}

}  // namespace orvel::contract::actions
