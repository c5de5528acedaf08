// Knowledge-base records: item and fact inputs, the entity they are about, and the
// journaled edit of the knowledge base (`KnowledgeEdit`, the payload of knowledgeUpsert).
//
//   auto item = contract::from_value<types::flows::KnowledgeItemInput>(op_input);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvel/contract/codec.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/wire.h"

namespace orvel::contract::types::flows {

// How a fact holds: temporary (may end), stable, or of the past.
enum class KnowledgeTier : std::uint8_t { kCurrent, kDurable, kHistorical };
enum class KnowledgeEntityKind : std::uint8_t { kPerson, kCompany, kProject };
// The owner's rating of a message for the knowledge base.
enum class KnowledgeVerdict : std::uint8_t { kIn, kNot };
// Where the extraction of a kept message stands.
enum class KnowledgeSourceState : std::uint8_t { kExtracting, kDone, kFailed, kSkipped };

ORVEL_CONTRACT_TYPE(KnowledgeTier);
ORVEL_CONTRACT_TYPE(KnowledgeEntityKind);
ORVEL_CONTRACT_TYPE(KnowledgeVerdict);
ORVEL_CONTRACT_TYPE(KnowledgeSourceState);

struct EntityRefExisting {
  ids::KnowledgeEntityId knowledge_entity_id;
  friend bool operator==(const EntityRefExisting&, const EntityRefExisting&) = default;
};
struct EntityRefNew {
  KnowledgeEntityKind kind = KnowledgeEntityKind::kPerson;
  std::string name;
  friend bool operator==(const EntityRefNew&, const EntityRefNew&) = default;
};
// The entity a knowledge item is about: an existing one or a new one to create.
using EntityRef = std::variant<EntityRefExisting, EntityRefNew>;

ORVEL_CONTRACT_TYPE(EntityRef);

// One knowledge item as the owner creates or edits it (input of knowledge.upsert).
struct KnowledgeItemInput {
  std::optional<ids::KnowledgeItemId> knowledge_item_id;  // absent for a new item
  std::optional<EntityRef> entity;
  KnowledgeTier tier = KnowledgeTier::kCurrent;
  std::string text;
  std::optional<wire::Ts> valid_until;
  ids::ContextGroupId context_group_id;
  std::optional<ids::MessageId> source_message_id;
  friend bool operator==(const KnowledgeItemInput&, const KnowledgeItemInput&) = default;
};

// One fact of an extraction the owner asked for.
struct KnowledgeFactInput {
  std::optional<EntityRef> entity;
  KnowledgeTier tier = KnowledgeTier::kCurrent;
  std::string text;
  std::optional<wire::Ts> valid_until;
  friend bool operator==(const KnowledgeFactInput&, const KnowledgeFactInput&) = default;
};

ORVEL_CONTRACT_TYPE(KnowledgeItemInput);
ORVEL_CONTRACT_TYPE(KnowledgeFactInput);

struct KnowledgeEditUpsert {
  KnowledgeItemInput item;
  friend bool operator==(const KnowledgeEditUpsert&, const KnowledgeEditUpsert&) = default;
};
struct KnowledgeEditDelete {
  ids::KnowledgeItemId knowledge_item_id;
  std::optional<std::string> text;  // first words of the deleted note, for History only
  friend bool operator==(const KnowledgeEditDelete&, const KnowledgeEditDelete&) = default;
};
struct KnowledgeEditAccept {
  ids::KnowledgeItemId knowledge_item_id;
  friend bool operator==(const KnowledgeEditAccept&, const KnowledgeEditAccept&) = default;
};
struct KnowledgeEditAddSource {
  ids::MessageId message_id;
  std::optional<std::string> note;
  KnowledgeSourceState state = KnowledgeSourceState::kExtracting;
  std::vector<KnowledgeFactInput> facts;
  friend bool operator==(const KnowledgeEditAddSource&, const KnowledgeEditAddSource&) = default;
};
struct KnowledgeEditRate {
  ids::MessageId message_id;
  KnowledgeVerdict verdict = KnowledgeVerdict::kIn;
  std::optional<std::string> note;
  bool delete_facts = false;
  friend bool operator==(const KnowledgeEditRate&, const KnowledgeEditRate&) = default;
};
struct KnowledgeEditRemoveSource {
  ids::KnowledgeSourceId knowledge_source_id;
  bool delete_facts = false;
  friend bool operator==(const KnowledgeEditRemoveSource&,
                         const KnowledgeEditRemoveSource&) = default;
};
// The payload of the knowledgeUpsert action kind.
using KnowledgeEdit =
    std::variant<KnowledgeEditUpsert, KnowledgeEditDelete, KnowledgeEditAccept,
                 KnowledgeEditAddSource, KnowledgeEditRate, KnowledgeEditRemoveSource>;

ORVEL_CONTRACT_TYPE(KnowledgeEdit);

}  // namespace orvel::contract::types::flows
