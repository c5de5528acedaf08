/*
 * Writes imported knowledge so that importing the same record again updates it: each function
 * tries an UPDATE first and inserts only if no row matched. Items name their entity by kind and
 * name, so entities have to be written before the items that refer to them. Both work in the
 * caller's transaction.
 */
#include "orvel/flows/imports.h"

#include "orvel/base/expected.h"
#include "orvel/store/api_error.h"
#include "orvel/store/sqlx.h"
#include "orvel/store/write_tx.h"

namespace orvel::flows::imports {
namespace {

using Sqlx = ::orvel::store::Sqlx<&::orvel::store::to_api_error>;

}  // namespace

// Group, kind and name identify an entity. SQLite counts a matched row as changed even when the
// value stays the same, so unchanged attributes do not lead to a second insert.
Result<void> put_entity(::orvel::store::WriteTx& tx, const KnowledgeEntity& o) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto changed, Sqlx::change(conn,
                                       "UPDATE knowledge_entity SET attributes_json = ?4 WHERE "
                                       "context_group_id = ?1 AND kind = ?2 AND name = ?3",
                                       o.group, o.kind, o.name, o.attributes));
  if (changed != 0) return {};
  return Sqlx::run(conn,
                   "INSERT INTO knowledge_entity(context_group_id, kind, name, "
                   "attributes_json) VALUES(?1,?2,?3,?4)",
                   o.group, o.kind, o.name, o.attributes);
}

Result<void> put_item(::orvel::store::WriteTx& tx, const KnowledgeItem& o) {
  const auto& conn = tx.conn();
  OptId entity;
  // If the entity is not found the id stays empty and the item is inserted without a link.
  if (o.entity) {
    ORVEL_TRY(entity, Sqlx::one_int(conn,
                                    "SELECT id FROM knowledge_entity WHERE context_group_id = ?1 "
                                    "AND kind = ?2 AND name = ?3 ORDER BY id LIMIT 1",
                                    o.group, o.entity->first, o.entity->second));
  }
  // Group, tier and content identify an item; among duplicates only the lowest id is updated.
  // Entity, origin and creation time of an existing row are kept.
  ORVEL_TRY(auto changed,
            Sqlx::change(conn,
                         "UPDATE knowledge_item SET status = ?4, valid_until = ?5, updated_at = ?6 "
                         "WHERE id = (SELECT id FROM knowledge_item WHERE context_group_id = ?1 "
                         "AND tier = ?2 AND content = ?3 ORDER BY id LIMIT 1)",
                         o.group, o.tier, o.content, o.status, o.valid_until, tx.now()));
  if (changed != 0) return {};
  return Sqlx::run(conn,
                   "INSERT INTO knowledge_item(context_group_id, account_id, tier, "
                   "entity_id, content, source_message_id, origin, status, valid_from, "
                   "valid_until, created_at, updated_at) "
                   "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)",
                   o.group, o.account, o.tier, entity, o.content, o.source_message, o.origin,
                   o.status, o.valid_from, o.valid_until, o.created_at, tx.now());
}

}  // namespace orvel::flows::imports
