/*
 * Writes, lists and reverts knowledge items, which belong to context groups. An edit enters
 * through the hook set in register_effects, and apply_edit sends it to upsert, remove, accept or
 * the knowledge_source module. The three item writers check the caller's groups first, then change
 * the row and push JSON snapshots of it from before and after to the effect log. revert_store
 * later rebuilds the row from such a snapshot, so item_snapshot and revert_store have to agree on
 * columns. Reads go through item and list, which share one SELECT and one row decoder. Writers
 * work inside the transaction they are given and do not commit it.
 */
#include "orvel/flows/knowledge.h"

#include <algorithm>
#include <vector>

#include "orvel/actions/actions.h"
#include "orvel/base/expected.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/ai_features.h"
#include "orvel/flows/flow_edit.h"
#include "orvel/flows/knowledge_source.h"
#include "orvel/flows/store.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/blob.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::flows::knowledge {
namespace {

namespace ca = contract::actions;
using Conn = ::orvel::store::Connection;
using Tx = ::orvel::store::WriteTx;

ApiError item_not_found() { return ApiError(ErrorCode::kNotFound, "knowledge item not found"); }

// Decimal lists of integers only, so no input text reaches a statement.
template <class Range>
std::string id_list(const Range& ids) {
  // An empty range gives "NULL", because "id IN (NULL)" is true for no row while the statement
  // stays well formed. The ids 3 and 7 give "3,7". A caller with an empty account list therefore
  // matches no account instead of all of them.
  std::string out;
  for (const auto id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out.empty() ? std::string("NULL") : out;
}

// The strings are the stored form of the tier, and the SQL in this file compares with the same
// literals, so a rename has to cover both. The switch has no default, which lets the compiler warn
// when a tier is added.
std::string_view tier_text(tf::KnowledgeTier tier) {
  switch (tier) {
    case tf::KnowledgeTier::kCurrent:
      return "current";
    case tf::KnowledgeTier::kHistorical:
      return "historical";
    case tf::KnowledgeTier::kDurable:
      break;
  }
  return "durable";
}

// Inverse of tier_text; a text it does not know reads as durable.
tf::KnowledgeTier tier_of(std::string_view text) {
  if (text == "current") return tf::KnowledgeTier::kCurrent;
  if (text == "historical") return tf::KnowledgeTier::kHistorical;
  return tf::KnowledgeTier::kDurable;
}

std::string_view kind_text(tf::KnowledgeEntityKind kind) {
  switch (kind) {
    case tf::KnowledgeEntityKind::kCompany:
      return "company";
    case tf::KnowledgeEntityKind::kProject:
      return "project";
    case tf::KnowledgeEntityKind::kPerson:
      break;
  }
  return "person";
}

// Inverse of kind_text; a text it does not know reads as person.
tf::KnowledgeEntityKind kind_of(std::string_view text) {
  if (text == "company") return tf::KnowledgeEntityKind::kCompany;
  if (text == "project") return tf::KnowledgeEntityKind::kProject;
  return tf::KnowledgeEntityKind::kPerson;
}

void touch(Tx& tx, std::int64_t item) {
  tx.changed_id(contract::enums::Topic::kKnowledge, std::to_string(item));
}

// The whole row is logged as one effect under the field "row", the name revert_store checks for.
// An empty before means the row was created, and an empty after means it was deleted.
void log_row(kernel::EffectLog& log, std::int64_t item, std::optional<std::string> before,
             std::optional<std::string> after) {
  log.push(kernel::FieldEffect{std::string(kItemEntity), std::to_string(item), "row",
                               std::move(before), std::move(after)});
}

// The group of a row of one of the three tables, none without the row.
Result<std::optional<std::int64_t>> group_of(const Conn& conn, std::string_view sql,
                                             std::int64_t id) {
  return sqlx::one_int(conn, sql, id);
}

// Workflow edits count as AI made, so they go through the same proposal and expiry rules in
// upsert.
bool ai_made_origin(contract::enums::Origin origin) {
  return origin == contract::enums::Origin::kAi || origin == contract::enums::Origin::kWorkflow;
}

// Creates an item, or changes the one named by knowledge_item_id, and returns its id. validate has
// to come first: entity_id returns an existing entity's id unchecked, and the UPDATE relies on the
// item being in the given group.
Result<std::int64_t> upsert(Tx& tx, const kernel::Caller& caller, bool ai_made,
                            const tf::KnowledgeItemInput& in, kernel::EffectLog& log) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto account, validate(conn, caller, in));
  const std::int64_t group = in.context_group_id.value();
  std::optional<std::int64_t> entity;
  if (in.entity) {
    ORVEL_TRY(entity, entity_id(conn, group, *in.entity));
  }
  const std::string text(base::trim_unicode_space(in.text));
  const bool current = in.tier == tf::KnowledgeTier::kCurrent;
  // AI text for the durable or historical tier waits as a proposal, while AI text for the current
  // tier is accepted at once but gets an expiry below. User text is accepted in each tier. This
  // value serves the INSERT; the UPDATE has its own status rule.
  const std::string_view status = ai_made && !current ? "proposed" : "accepted";
  const std::int64_t now = tx.now();
  std::optional<std::int64_t> valid_until;
  if (in.valid_until) {
    valid_until = in.valid_until->value();
  } else if (ai_made && current) {
    valid_until = base::sat_add(now, kCurrentDefaultMs);  // a clock near the end stays there
  }
  // Marks an AI edit of a current item that names no expiry, so the UPDATE can keep the stored
  // one. Without it, each such edit would push the expiry to now plus kCurrentDefaultMs.
  const bool keep_expiry = ai_made && current && !in.valid_until;
  std::optional<std::int64_t> source;
  if (in.source_message_id) source = in.source_message_id->value();

  if (!in.knowledge_item_id) {
    // Above every id the table and the journal hold, so an undone delete can bring its row
    // back without meeting a newer item under the same id.
    ORVEL_TRY(const auto id, db::next_id(conn, JournaledTable::kKnowledgeItem));
    // ?10 is used three times, so valid_from, created_at and updated_at start out equal.
    ORVEL_TRY_VOID(sqlx::run(
        conn,
        "INSERT INTO knowledge_item(id, context_group_id, account_id, tier, entity_id, content, "
        "source_message_id, origin, status, valid_from, valid_until, created_at, updated_at) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?10, ?10)",
        id, group, account, tier_text(in.tier), entity, text, source,
        std::string_view(ai_made ? "ai" : "user"), status, now, valid_until));
    ORVEL_TRY(auto after, item_snapshot(conn, id));
    log_row(log, id, std::nullopt, std::move(after));
    touch(tx, id);
    return id;
  }
  const std::int64_t id = in.knowledge_item_id->value();
  // Taken before the UPDATE, since this is the state a revert writes back.
  ORVEL_TRY(auto before, item_snapshot(conn, id));
  if (!before) return std::unexpected(item_not_found());
  // In an UPDATE the right-hand sides see the old row, so "tier" in the CASE is the tier before
  // this edit. An AI edit without an expiry keeps valid_until if the item was already current, but
  // a durable item turned current gets the new default. A user edit without an expiry clears it. A
  // missing source or account leaves the stored value, and a user edit accepts a proposal while an
  // AI edit leaves the status alone. Origin and group are not changed.
  ORVEL_TRY_VOID(sqlx::run(
      conn,
      "UPDATE knowledge_item SET tier = ?2, entity_id = ?3, content = ?4, updated_at = ?5, "
      "valid_until = CASE WHEN ?6 AND tier = 'current' THEN valid_until ELSE ?7 END, "
      "source_message_id = COALESCE(?8, source_message_id), account_id = COALESCE(?9, "
      "account_id), status = CASE WHEN ?10 THEN status ELSE 'accepted' END WHERE id = ?1",
      id, tier_text(in.tier), entity, text, now, std::int64_t{keep_expiry ? 1 : 0}, valid_until,
      source, account, std::int64_t{ai_made ? 1 : 0}));
  // Read back from the table, so the log holds what the CASE and COALESCE terms settled on and not
  // just the input.
  ORVEL_TRY(auto after, item_snapshot(conn, id));
  log_row(log, id, std::move(before), std::move(after));
  touch(tx, id);
  return id;
}

Result<std::int64_t> remove(Tx& tx, const kernel::Caller& caller, std::int64_t id,
                            kernel::EffectLog& log) {
  // delete_logged does not look at the caller, so the check has to happen here.
  ORVEL_TRY_VOID(ensure_item_visible(tx.conn(), caller, id));
  ORVEL_TRY_VOID(delete_logged(tx, log, id));
  return id;
}

// Turns a proposal into an accepted item. Accepting an already accepted item succeeds too; it
// moves updated_at and logs another effect.
Result<std::int64_t> accept(Tx& tx, const kernel::Caller& caller, std::int64_t id,
                            kernel::EffectLog& log) {
  const auto& conn = tx.conn();
  ORVEL_TRY_VOID(ensure_item_visible(conn, caller, id));
  // ensure_item_visible has just found the row in this transaction, so the snapshot is not tested
  // for being empty.
  ORVEL_TRY(auto before, item_snapshot(conn, id));
  ORVEL_TRY_VOID(sqlx::run(
      conn, "UPDATE knowledge_item SET status = 'accepted', updated_at = ?2 WHERE id = ?1", id,
      tx.now()));
  ORVEL_TRY(auto after, item_snapshot(conn, id));
  log_row(log, id, std::move(before), std::move(after));
  touch(tx, id);
  return id;
}

// Reads columns by position, so the indexes must follow the order in kItemColumns. Nullable
// columns go through opt_int and leave the field unset on NULL. A status other than "proposed"
// reads as accepted.
KnowledgeItemInfo item_of(const ::orvel::store::Statement& st) {
  KnowledgeItemInfo out;
  out.knowledge_item_id = ids::KnowledgeItemId(st.column_int64(0));
  if (auto v = sqlx::opt_int(st, 1)) out.entity_id = ids::KnowledgeEntityId(*v);
  out.tier = tier_of(st.column_text(2));
  out.text = st.column_text(3);
  if (auto v = sqlx::opt_int(st, 4)) out.valid_until = Ts(*v);
  if (auto v = sqlx::opt_int(st, 5)) out.source_message_id = ids::MessageId(*v);
  if (auto v = sqlx::opt_int(st, 6)) out.source_thread_id = ids::ThreadId(*v);
  out.context_group_id = ids::ContextGroupId(st.column_int64(7));
  out.status = st.column_text(8) == "proposed" ? KnowledgeItemStatus::kProposed
                                               : KnowledgeItemStatus::kAccepted;
  out.created_at = Ts(st.column_int64(9));
  out.updated_at = Ts(st.column_int64(10));
  if (auto v = sqlx::opt_int(st, 11)) out.source_id = ids::KnowledgeSourceId(*v);
  return out;
}

// The LEFT JOIN keeps items that have no source message or whose message is gone; their thread id
// is then NULL. Callers append a WHERE clause directly, so the trailing space matters.
constexpr const char* kItemColumns =
    "SELECT i.id, i.entity_id, i.tier, i.content, i.valid_until, i.source_message_id, "
    "m.conversation_id, i.context_group_id, i.status, i.created_at, i.updated_at, i.source_id "
    "FROM knowledge_item i LEFT JOIN v_message m ON m.id = i.source_message_id ";

}  // namespace

// Collects the groups of the caller's accounts, or of all accounts when the caller carries no
// account list. Access to knowledge is decided per group: a caller with one account in a group
// gets the whole group. A group without an account in v_account is not in the result.
Result<std::set<std::int64_t>> allowed_groups(const Conn& conn, const kernel::Caller& caller) {
  std::string sql = "SELECT DISTINCT context_group_id FROM v_account";
  if (caller.accounts) {
    std::vector<std::int64_t> accounts;
    accounts.reserve(caller.accounts->size());
    for (const auto a : *caller.accounts) accounts.push_back(a.value());
    sql += " WHERE id IN (" + id_list(accounts) + ")";
  }
  ORVEL_TRY(auto st, sqlx::bound(conn, sql, sqlx::Cache::kFresh));
  std::set<std::int64_t> out;
  for (;;) {
    ORVEL_TRY(bool more, sqlx::step(st));
    if (!more) return out;
    // An account that belongs to no group adds nothing; read as an integer, its NULL would turn
    // into group 0.
    if (!st.is_null(0)) out.insert(st.column_int64(0));
  }
}

// A missing item and one in a group the caller may not see give the same error, so the answer does
// not reveal that a hidden item exists.
Result<void> ensure_item_visible(const Conn& conn, const kernel::Caller& caller,
                                 std::int64_t item) {
  ORVEL_TRY(auto group,
            group_of(conn, "SELECT context_group_id FROM knowledge_item WHERE id = ?1", item));
  if (!group) return std::unexpected(item_not_found());
  ORVEL_TRY(auto groups, allowed_groups(conn, caller));
  if (!groups.contains(*group)) return std::unexpected(item_not_found());
  return {};
}

// Checks an upsert without writing and returns the account that owns the source message, or
// nothing when no message is named. Message, existing entity and existing item must all lie in the
// input's group, which also means an edit cannot move an item to another group.
Result<std::optional<std::int64_t>> validate(const Conn& conn, const kernel::Caller& caller,
                                             const tf::KnowledgeItemInput& item) {
  // The limit counts characters, not bytes, and applies after trimming. upsert trims the same way
  // before it stores, so what is measured is what is saved.
  const auto text = base::trim_unicode_space(item.text);
  if (text.empty() || base::utf8_char_count(text) > kTextLimit) {
    return std::unexpected(
        ApiError(ErrorCode::kValidationFailed, "knowledge text empty or too long"));
  }
  const std::int64_t group = item.context_group_id.value();
  ORVEL_TRY(auto groups, allowed_groups(conn, caller));
  if (!groups.contains(group)) {
    return std::unexpected(ApiError(ErrorCode::kNotFound, "context group not found"));
  }
  std::optional<std::int64_t> account;
  if (item.source_message_id) {
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT m.account_id, a.context_group_id FROM v_message m LEFT "
                                   "JOIN v_account a ON a.id = m.account_id WHERE m.id = ?1",
                                   item.source_message_id->value()));
    ORVEL_TRY(bool found, sqlx::step(st));
    // The LEFT JOIN leaves the group NULL when the message's account is unknown, and that counts
    // as a mismatch. The caller must also be allowed to touch the owning account; being in the
    // same group is not enough here.
    const bool same_group = found && !st.is_null(1) && st.column_int64(1) == group;
    const std::int64_t owner = found ? st.column_int64(0) : 0;
    if (!same_group || !kernel::frame::may_touch(caller, kernel::AccountId(owner))) {
      return std::unexpected(ApiError(ErrorCode::kNotFound, "source message not found"));
    }
    account = owner;
  }
  if (item.entity) {
    if (const auto* existing = std::get_if<tf::EntityRefExisting>(&*item.entity)) {
      ORVEL_TRY(auto entity_group,
                group_of(conn, "SELECT context_group_id FROM knowledge_entity WHERE id = ?1",
                         existing->knowledge_entity_id.value()));
      if (!entity_group || *entity_group != group) {
        return std::unexpected(ApiError(ErrorCode::kNotFound, "knowledge entity not found"));
      }
    }
  }
  if (item.knowledge_item_id) {
    ORVEL_TRY(auto item_group,
              group_of(conn, "SELECT context_group_id FROM knowledge_item WHERE id = ?1",
                       item.knowledge_item_id->value()));
    if (!item_group || *item_group != group) return std::unexpected(item_not_found());
  }
  return account;
}

// Turns an entity reference into a row id, creating the entity if needed. An existing id is
// returned as given, so validate must have checked its group before.
Result<std::int64_t> entity_id(const Conn& conn, std::int64_t group, const tf::EntityRef& ref) {
  if (const auto* existing = std::get_if<tf::EntityRefExisting>(&ref)) {
    return existing->knowledge_entity_id.value();
  }
  const auto& fresh = std::get<tf::EntityRefNew>(ref);
  const auto name = base::trim_unicode_space(fresh.name);
  if (name.empty())
    return std::unexpected(ApiError(ErrorCode::kValidationFailed, "entity name empty"));
  // Reuses an entity of the same group and kind whose name differs just in ASCII case, so "Acme"
  // and "ACME" share a row. With several matches the lowest id wins, which keeps the choice
  // stable.
  ORVEL_TRY(auto found,
            sqlx::one_int(conn,
                          "SELECT id FROM knowledge_entity WHERE context_group_id = ?1 "
                          "AND kind = ?2 AND lower(name) = lower(?3) ORDER BY id LIMIT 1",
                          group, kind_text(fresh.kind), name));
  if (found) return *found;
  // This insert gets no effect log entry, so reverting the item leaves the new entity in place.
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "INSERT INTO knowledge_entity(context_group_id, kind, name) VALUES(?1, "
                           "?2, ?3)",
                           group, kind_text(fresh.kind), name));
  // Holds the new entity's id because nothing else is inserted on this connection in between.
  return conn.last_insert_rowid();
}

// Gives the row as a JSON object, or nothing when there is no such row. revert_store reads these
// keys by name, so a new column has to be added in both places or a revert will lose its value.
Result<std::optional<std::string>> item_snapshot(const Conn& conn, std::int64_t item) {
  return sqlx::one_text(
      conn,
      "SELECT json_object('id', id, 'context_group_id', context_group_id, 'account_id', "
      "account_id, 'tier', tier, 'entity_id', entity_id, 'content', content, "
      "'source_message_id', source_message_id, 'origin', origin, 'status', status, 'valid_from', "
      "valid_from, 'valid_until', valid_until, 'created_at', created_at, 'updated_at', "
      "updated_at, 'source_id', source_id) FROM knowledge_item WHERE id = ?1",
      item);
}

// Returns the id of the item that was written, or 0 for a source edit, which has no single item.
Result<std::int64_t> apply_edit(Tx& tx, const kernel::Caller& caller, bool ai_made,
                                const tf::KnowledgeEdit& edit, kernel::EffectLog& log) {
  return std::visit(
      [&](const auto& e) -> Result<std::int64_t> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, tf::KnowledgeEditUpsert>) {
          return upsert(tx, caller, ai_made, e.item, log);
        } else if constexpr (std::is_same_v<E, tf::KnowledgeEditDelete>) {
          return remove(tx, caller, e.knowledge_item_id.value(), log);
        } else if constexpr (std::is_same_v<E, tf::KnowledgeEditAccept>) {
          return accept(tx, caller, e.knowledge_item_id.value(), log);
        } else {
          // All remaining alternatives land here, so a new kind of item edit needs its own branch
          // above or it will be handed to knowledge_source.
          ORVEL_TRY_VOID(knowledge_source::apply(tx, caller, edit, log));
          return std::int64_t{0};
        }
      },
      edit);
}

// Makes no visibility check; callers such as remove do that first. The snapshot must precede the
// DELETE, because it is what a revert restores from.
Result<void> delete_logged(Tx& tx, kernel::EffectLog& log, std::int64_t item) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto before, item_snapshot(conn, item));
  ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM knowledge_item WHERE id = ?1", item));
  log_row(log, item, std::move(before), std::nullopt);
  touch(tx, item);
  return {};
}

// Undoes one logged effect on an item. The key is the item id in decimal and before is the
// snapshot pushed by log_row. It writes no effect of its own.
Result<void> revert_store(Tx& tx, std::string_view key, std::string_view field,
                          std::optional<std::string_view> before) {
  if (field != "row")
    return std::unexpected(ApiError(ErrorCode::kInternal, "unknown knowledge field"));
  const auto id = db::decimal(key);
  if (!id) return std::unexpected(ApiError(ErrorCode::kInternal, "bad knowledge key"));
  const auto& conn = tx.conn();
  // No earlier state means the effect created the row, so undoing it deletes the row. Otherwise OR
  // REPLACE handles both cases: it overwrites an edited row and brings back a deleted one. The id
  // comes from the key, not from the snapshot.
  if (!before) {
    ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM knowledge_item WHERE id = ?1", *id));
  } else {
    // The database reads the snapshot back, so every value keeps its stored type and NULLs.
    ORVEL_TRY_VOID(sqlx::run(
        conn,
        "INSERT OR REPLACE INTO knowledge_item(id, context_group_id, account_id, tier, "
        "entity_id, content, source_message_id, origin, status, valid_from, valid_until, "
        "created_at, updated_at, source_id) SELECT ?1, json_extract(j, '$.context_group_id'), "
        "json_extract(j, '$.account_id'), json_extract(j, '$.tier'), json_extract(j, "
        "'$.entity_id'), json_extract(j, '$.content'), json_extract(j, '$.source_message_id'), "
        "json_extract(j, '$.origin'), json_extract(j, '$.status'), json_extract(j, "
        "'$.valid_from'), json_extract(j, '$.valid_until'), json_extract(j, '$.created_at'), "
        "json_extract(j, '$.updated_at'), json_extract(j, '$.source_id') FROM (SELECT ?2 AS j)",
        *id, *before));
  }
  touch(tx, *id);
  return {};
}

// Connects this module to the action system: one hook carries out knowledge edits, and two revert
// functions undo them, for items and for sources. The entity name passed to register_revert must
// equal the one log_row writes, or the logged effects would not find their way back.
void register_effects(kernel::EffectRegistry& registry) {
  registry.add_hook(
      ca::ActionKindTag::kKnowledgeUpsert, std::string(kRegistrar),
      [](Tx& tx, const ::orvel::actions::EffectCtx& ctx, const ::orvel::actions::ResolvedTarget&,
         const ca::ActionKind& kind, kernel::EffectLog& log) -> Result<void> {
        const auto* upsert = std::get_if<ca::kind::KnowledgeUpsert>(&kind);
        if (upsert == nullptr) {
          return std::unexpected(ApiError(ErrorCode::kInternal, "knowledge hook on another kind"));
        }
        ORVEL_TRY(const auto written,
                  apply_edit(tx, ctx.caller, ai_made_origin(ctx.origin), upsert->edit, log));
        (void)written;
        return {};
      });
  registry.register_revert(std::string(kItemEntity), std::string(kRegistrar), &revert_store);
  registry.register_revert(std::string(knowledge_source::kSourceEntity), std::string(kRegistrar),
                           &knowledge_source::revert);
}

// Shortens content to a one-line label, or gives nothing when it holds just white space. Up to 60
// characters pass whole; longer text is cut to its first 60 and ends in an ellipsis.
std::optional<std::string> display_text(std::string_view content) {
  std::string words = base::collapse_unicode_space(content);
  if (words.empty()) return std::nullopt;
  constexpr std::size_t kShown = 60;
  constexpr std::size_t kLateSpace = 40;
  if (base::utf8_char_count(words) <= kShown) return words;
  std::string head = words.substr(0, base::utf8_prefix_length(words, kShown));
  // Cuts at the last space if that lies at byte 40 or later, to avoid splitting a word. With the
  // last space at byte 52 the head shrinks to 52 bytes; with it at byte 12 too much would be lost,
  // so the cut stays inside the word. The space is searched in bytes, while kShown counts
  // characters.
  if (const auto space = head.rfind(' '); space != std::string::npos && space >= kLateSpace) {
    head.resize(space);
  }
  head = std::string(base::trim_unicode_space_end(head));
  head += "\u2026";
  return head;
}

// Builds the request for a delete but does not delete. The delete travels as an edit inside the
// KnowledgeUpsert kind. If the item is already gone, the request is still built, just without a
// display text.
Result<ca::ActionRequest> delete_request(const Conn& conn, std::int64_t item) {
  ORVEL_TRY(auto content,
            sqlx::one_text(conn, "SELECT content FROM knowledge_item WHERE id = ?1", item));
  tf::KnowledgeEditDelete edit{.knowledge_item_id = ids::KnowledgeItemId(item), .text = {}};
  if (content) edit.text = display_text(*content);
  return ca::ActionRequest{.kind = ca::kind::KnowledgeUpsert{tf::KnowledgeEdit(std::move(edit))},
                           .target = ca::target::None{},
                           .why = std::nullopt,
                           .idempotency_key = std::nullopt,
                           .fan_out = std::nullopt,
                           .account_ids = std::nullopt};
}

// Looks up one item with no check on caller, expiry or AI setting; a caller that needs these must
// apply them itself.
Result<std::optional<KnowledgeItemInfo>> item(const Conn& conn, std::int64_t id) {
  ORVEL_TRY(auto st, sqlx::query(conn, std::string(kItemColumns) + "WHERE i.id = ?1", id));
  ORVEL_TRY(bool found, sqlx::step(st));
  if (!found) return std::optional<KnowledgeItemInfo>();
  return std::optional<KnowledgeItemInfo>(item_of(st));
}

// Returns the entities, items and sources the caller may see at the time now. Tier, source and
// search text narrow the items, while the entity filter narrows both entities and items.
Result<KnowledgeListOutput> list(const Conn& conn, const kernel::Caller& caller,
                                 const KnowledgeListInput& input, std::int64_t now) {
  KnowledgeListOutput out;
  ORVEL_TRY(auto groups, allowed_groups(conn, caller));
  // Narrows to the requested group. One the caller may not see leaves the set empty, so the result
  // is an empty list and not an error.
  if (input.context_group_id) {
    const bool visible = groups.contains(input.context_group_id->value());
    groups.clear();
    if (visible) groups.insert(input.context_group_id->value());
  }
  // Callers other than the UI get nothing while the knowledge feature is switched off; the UI can
  // still show what is stored.
  if (caller.kind != kernel::CallerKind::kUi) {
    namespace af = contract::ai_features;
    if (!af::enabled(af::AiFeature::kKnowledge,
                     ::orvel::store::ai_gate::reader(conn, std::nullopt))) {
      groups.clear();
    }
  }
  if (groups.empty()) return out;
  const std::string in_groups = id_list(groups);

  std::string entities_sql =
      "SELECT id, kind, name, context_group_id FROM knowledge_entity WHERE context_group_id IN (" +
      in_groups + ")";
  if (input.entity_id) entities_sql += " AND id = " + std::to_string(input.entity_id->value());
  entities_sql += " ORDER BY name, id";
  ORVEL_TRY(auto es, sqlx::bound(conn, entities_sql, sqlx::Cache::kFresh));
  for (;;) {
    ORVEL_TRY(bool more, sqlx::step(es));
    if (!more) break;
    out.entities.push_back(
        KnowledgeEntityInfo{.knowledge_entity_id = ids::KnowledgeEntityId(es.column_int64(0)),
                            .kind = kind_of(es.column_text(1)),
                            .name = es.column_text(2),
                            .context_group_id = ids::ContextGroupId(es.column_int64(3))});
  }

  // The search folds both sides with the store's one folding function, so that a letter
  // outside ASCII finds itself in either case; "%" and "_" are taken out of the text. (The
  // engine's lower() on the stored side would keep "Ö" while the search text became "ö":
  // such a fact could never be found by any search.)
  std::string q;
  // A search made up of just "%" or "_" leaves q empty, and the list is then not filtered by text.
  if (input.q) {
    for (const char c : *input.q) {
      if (c != '%' && c != '_') q += c;
    }
  }
  // A filter bound as NULL is switched off by its "IS NULL OR" test. Current items vanish at their
  // expiry: with valid_until 1000 an item shows at now 999 and not at 1000. Items of the other
  // tiers stay listed whatever their valid_until. An item tied to an account needs that account to
  // still be in the item's group.
  std::string items_sql =
      std::string(kItemColumns) + "WHERE i.context_group_id IN (" + in_groups +
      ") AND (i.account_id IS NULL OR EXISTS (SELECT 1 FROM v_account a WHERE a.id = "
      "i.account_id AND a.context_group_id = i.context_group_id)) AND NOT (i.tier = 'current' "
      "AND i.valid_until IS NOT NULL AND i.valid_until <= ?1) AND (?2 IS NULL OR i.tier = ?2) "
      "AND (?3 IS NULL OR i.entity_id = ?3) AND (?4 IS NULL OR i.source_id = ?4)";
  if (!q.empty()) items_sql += " AND orvel_fold(i.content) LIKE '%' || orvel_fold(?5) || '%'";
  // The id breaks ties between equal update times, so the cut at the limit falls in the same place
  // on each call.
  items_sql += " ORDER BY i.updated_at DESC, i.id DESC LIMIT " + std::to_string(kListLimit);
  std::optional<std::string_view> tier;
  if (input.tier) tier = tier_text(*input.tier);
  std::optional<std::int64_t> entity;
  if (input.entity_id) entity = input.entity_id->value();
  std::optional<std::int64_t> source;
  if (input.source_id) source = input.source_id->value();
  // The statement contains ?5 just when there is search text, so the number of bound values must
  // follow the same test as the LIKE clause above.
  ORVEL_TRY(auto is,
            q.empty()
                ? sqlx::bound(conn, items_sql, sqlx::Cache::kFresh, now, tier, entity, source)
                : sqlx::bound(conn, items_sql, sqlx::Cache::kFresh, now, tier, entity, source, q));
  std::vector<std::int64_t> source_ids;
  for (;;) {
    ORVEL_TRY(bool more, sqlx::step(is));
    if (!more) break;
    out.items.push_back(item_of(is));
    if (const auto& s = out.items.back().source_id) source_ids.push_back(s->value());
  }
  // Adds the source that was asked for, so it is looked up even if no item of it was listed.
  // Sorting before unique is required, as unique drops adjacent repeats: 7, 3, 7 becomes 3, 7.
  if (source) source_ids.push_back(*source);
  std::sort(source_ids.begin(), source_ids.end());
  source_ids.erase(std::unique(source_ids.begin(), source_ids.end()), source_ids.end());
  ORVEL_TRY(out.sources, knowledge_source::sources(conn, caller, source_ids, now));
  return out;
}

// Removes an account's sources and items without logging effects, so there is nothing to revert
// from. Run it while the account's messages are still in v_message, since items with no account of
// their own are found through them.
Result<void> erase_account(Tx& tx, std::int64_t account) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto blobs, sqlx::ints(conn,
                                   "SELECT raw_blob_id FROM knowledge_source WHERE account_id = ?1 "
                                   "AND raw_blob_id IS NOT NULL",
                                   account));
  // The blob ids live in the source rows, so they are collected and released before those rows are
  // deleted. The first failed release stops the erase with an error.
  for (const auto blob : blobs) {
    if (auto released = ::orvel::store::blob::release(tx, blob); !released) {
      return std::unexpected(db::sql(released.error()));
    }
  }
  ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM knowledge_source WHERE account_id = ?1", account));
  return sqlx::run(conn,
                   "DELETE FROM knowledge_item WHERE account_id = ?1 OR source_message_id IN "
                   "(SELECT id FROM v_message WHERE account_id = ?1)",
                   account);
}

// Deletes AI proposals that nobody has accepted, in all groups. Accepted AI items stay. It takes a
// plain connection, so it neither logs effects nor marks items as changed.
std::expected<void, ::orvel::store::StoreError> drop_ai_proposals(
    const ::orvel::store::Connection& conn) {
  return conn.exec("DELETE FROM knowledge_item WHERE status = 'proposed' AND origin = 'ai'");
}

}  // namespace orvel::flows::knowledge
