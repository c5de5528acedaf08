// Declarations of the knowledge-base records and the journaled knowledge edit.
#include "orvel/contract/types/knowledge.h"
#include "orvel/contract/catalogue.h"

#include <array>
#include <string_view>
#include "type_registration.h"

namespace orvel::contract::types::flows {

namespace {

// These arrays follow the same rule as the enums they feed: the strings are given without their
// enumerators, so their order has to be checked against the header when one is added.
constexpr std::array<std::string_view, 3> kTiers = {"current", "durable", "historical"};
constexpr std::array<std::string_view, 3> kEntityKinds = {"person", "company", "project"};
// The word "not" is an alternative spelling of the ! operator in C++, so no enumerator can have
// that name. The outside word and the enumerator therefore necessarily differ.
constexpr std::array<std::string_view, 2> kVerdicts = {"in", "not"};
constexpr std::array<std::string_view, 4> kSourceStates = {"extracting", "done", "failed",
                                                           "skipped"};

}  // namespace

ORVEL_CONTRACT_TYPE(KnowledgeTier) {
  static const TypeInfo info = EnumBuilder<KnowledgeTier>("KnowledgeTier").values(kTiers).build();
  return info;
}

ORVEL_CONTRACT_TYPE(KnowledgeEntityKind) {
  static const TypeInfo info =
      EnumBuilder<KnowledgeEntityKind>("KnowledgeEntityKind").values(kEntityKinds).build();
  return info;
}

// A message without a rating has no value in this enum, so "not yet rated" has to be expressed
// outside it and must not be read as "not".
ORVEL_CONTRACT_TYPE(KnowledgeVerdict) {
  static const TypeInfo info =
      EnumBuilder<KnowledgeVerdict>("KnowledgeVerdict")
          .values(kVerdicts)
          .describe(
              "The owner's rating of a message for the knowledge base: in the knowledge "
              "base, or not for it.")
          .build();
  return info;
}

// Skipped is kept apart from failed so that a message with too little text does not look like an
// error worth another try.
ORVEL_CONTRACT_TYPE(KnowledgeSourceState) {
  static const TypeInfo info =
      EnumBuilder<KnowledgeSourceState>("KnowledgeSourceState")
          .values(kSourceStates)
          .describe(
              "Where the extraction of a kept message stands; skipped means there was "
              "nothing to extract, for example too little text.")
          .build();
  return info;
}

// An existing entity is named by its identifier alone, and a new one by kind and name without an
// identifier. The variant therefore decides which fields can be read. Because a variant index is
// accepted inside a journaled edit, changing the order of the two would change what such an index
// means.
ORVEL_CONTRACT_TYPE(EntityRef) {
  static const TypeInfo info =
      // Not always buffered: inside a journaled edit it is read buffered with its parent
      // (a variant index is accepted there), while an operation input names its variant.
      UnionBuilder<EntityRef>("EntityRef")
          .variant<EntityRefExisting>("existing", "Existing")
          .field("knowledgeEntityId", &EntityRefExisting::knowledge_entity_id)
          .variant<EntityRefNew>("new", "New")
          .field("kind", &EntityRefNew::kind)
          .field("name", &EntityRefNew::name)
          .describe(
              "The entity a knowledge item is about: one the knowledge base already has, "
              "or a new one of the given kind and name.")
          .build();
  return info;
}

// The item identifier is optional, so the same record serves a note that has no identifier yet and
// one that does. The entity may also be left out, for a note that is about nobody in particular,
// but contextGroupId may not.
ORVEL_CONTRACT_TYPE(KnowledgeItemInput) {
  static const TypeInfo info =
      RecordBuilder<KnowledgeItemInput>("KnowledgeItemInput", Strictness::kStrict)
          .field("knowledgeItemId", &KnowledgeItemInput::knowledge_item_id, Presence::kOptional)
          .field("entity", &KnowledgeItemInput::entity, Presence::kOptional)
          .field("tier", &KnowledgeItemInput::tier)
          .field("text", &KnowledgeItemInput::text)
          .field("validUntil", &KnowledgeItemInput::valid_until, Presence::kOptional)
          .field("contextGroupId", &KnowledgeItemInput::context_group_id)
          .field("sourceMessageId", &KnowledgeItemInput::source_message_id, Presence::kOptional)
          .build();
  return info;
}

// Compared with KnowledgeItemInput this has no item identifier, context group or source message.
// In an addSource edit the message is named once, beside the facts, instead of in every fact. The
// strictness argument is left out here as well, so the two records are not interchangeable as
// inputs.
ORVEL_CONTRACT_TYPE(KnowledgeFactInput) {
  static const TypeInfo info =
      RecordBuilder<KnowledgeFactInput>("KnowledgeFactInput")
          .field("entity", &KnowledgeFactInput::entity, Presence::kOptional)
          .field("tier", &KnowledgeFactInput::tier)
          .field("text", &KnowledgeFactInput::text)
          .field("validUntil", &KnowledgeFactInput::valid_until, Presence::kOptional)
          .describe(
              "One fact of an extraction that the owner asked for; it is validated and "
              "dated before it is journaled.")
          .build();
  return info;
}

// A rating names the message and removeSource names the kept source, because a message can be
// rated without a copy of it being in the knowledge base. With verdict "not" and deleteFacts
// false, a kept copy is released but its facts stay; with true they go too. The deleted note's
// first words travel in the edit because the row can no longer supply them.
ORVEL_CONTRACT_TYPE(KnowledgeEdit) {
  // Three variants pass kLenient because their description follows it in the argument list. Those
  // descriptions are text: the 64 KB limit is stated there and not set by a builder call, so
  // editing the number changes no behaviour. New variants belong at the end, so that the positions
  // of the present ones stay the same.
  static const TypeInfo info =
      UnionBuilder<KnowledgeEdit>("KnowledgeEdit")
          .always_buffered()
          .variant<KnowledgeEditUpsert>("upsert", "Upsert")
          .field("item", &KnowledgeEditUpsert::item)
          .variant<KnowledgeEditDelete>("delete", "Delete")
          .field("knowledgeItemId", &KnowledgeEditDelete::knowledge_item_id)
          .field("text", &KnowledgeEditDelete::text, Presence::kOmitEmpty,
                 "The first words of the deleted note, so that History can name it after the "
                 "row is gone; for display only.")
          .variant<KnowledgeEditAccept>("accept", "Accept")
          .field("knowledgeItemId", &KnowledgeEditAccept::knowledge_item_id)
          .variant<KnowledgeEditAddSource>(
              "addSource", "AddSource", Strictness::kLenient,
              "Keep a copy of the message as a knowledge source with verdict in (its text "
              "including quotes, at most 64 KB, plus one claim on its raw MIME blob), then insert "
              "the extracted facts, accepted and linked to that source. A message kept before "
              "gets the new facts and the note. Undo removes the source when this action "
              "created it, with the facts that this action was the last to write.")
          .field("messageId", &KnowledgeEditAddSource::message_id)
          .field("note", &KnowledgeEditAddSource::note, Presence::kOptional)
          .field("state", &KnowledgeEditAddSource::state)
          .field("facts", &KnowledgeEditAddSource::facts)
          .variant<KnowledgeEditRate>(
              "rate", "Rate", Strictness::kLenient,
              "The owner's rating of a message for the knowledge base, or a new note on it. "
              "not keeps no copy and releases a copy kept before; with deleteFacts it also "
              "deletes the facts that came from the message. in only updates the note of a "
              "message already in the knowledge base.")
          .field("messageId", &KnowledgeEditRate::message_id)
          .field("verdict", &KnowledgeEditRate::verdict)
          .field("note", &KnowledgeEditRate::note, Presence::kOptional)
          .field("deleteFacts", &KnowledgeEditRate::delete_facts)
          .variant<KnowledgeEditRemoveSource>(
              "removeSource", "RemoveSource", Strictness::kLenient,
              "Remove a kept message from the knowledge base, with or without its facts.")
          .field("knowledgeSourceId", &KnowledgeEditRemoveSource::knowledge_source_id)
          .field("deleteFacts", &KnowledgeEditRemoveSource::delete_facts)
          .describe(
              "The payload of the action kind knowledgeUpsert: one journaled change to "
              "the knowledge base.")
          .build();
  return info;
}

}  // namespace orvel::contract::types::flows

namespace orvel::contract {

// The knowledge types are declared in types::flows, the namespace the workflow types also use, so
// the alias points there.
void register_knowledge_types(Catalogue& catalogue) {
  namespace f = types::flows;
  // The enums come first, then the records and unions that use them, and the edit that contains
  // the rest comes last.
  catalogue.add<f::KnowledgeTier>();
  catalogue.add<f::KnowledgeEntityKind>();
  catalogue.add<f::KnowledgeVerdict>();
  catalogue.add<f::KnowledgeSourceState>();
  catalogue.add<f::EntityRef>();
  catalogue.add<f::KnowledgeItemInput>();
  catalogue.add<f::KnowledgeFactInput>();
  catalogue.add<f::KnowledgeEdit>();
}

}  // namespace orvel::contract
