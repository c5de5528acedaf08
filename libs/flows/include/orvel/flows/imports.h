// The rows a data import writes into the knowledge base. Each runs in the importer's write
// transaction; store failures come back mapped as the store maps them, so that the import
// reports them unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "orvel/flows/db.h"

namespace orvel::store {
class WriteTx;
}  // namespace orvel::store

namespace orvel::flows::imports {

using OptId = std::optional<std::int64_t>;

// An entity of a context group; `attributes` as a stored JSON text.
struct KnowledgeEntity {
  std::int64_t group = 0;
  std::string kind, name, attributes;
};

// An item of a context group; `entity` names its entity by kind and name in the group.
struct KnowledgeItem {
  std::int64_t group = 0;
  OptId account;
  std::optional<std::pair<std::string, std::string>> entity;
  std::string tier, content;
  OptId source_message;
  std::string origin, status;
  OptId valid_from, valid_until;
  std::int64_t created_at = 0;
};

// Sets the attributes of the group's entity of that kind and name, or adds the entity.
[[nodiscard]] Result<void> put_entity(::orvel::store::WriteTx& tx, const KnowledgeEntity& entity);

// Sets status and validity of the group's first item of that tier and content, or adds the
// item, linked to its entity when the group has one of that kind and name.
[[nodiscard]] Result<void> put_item(::orvel::store::WriteTx& tx, const KnowledgeItem& item);

}  // namespace orvel::flows::imports
