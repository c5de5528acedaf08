/*
 * Applies workflow edits inside the caller's write transaction and journals each one so that it
 * can be undone. An edit enters through effect, which picks created, deleted or updated by payload
 * type; each pushes one "row" effect with JSON snapshots of the row before and after. revert takes
 * the before snapshot: none means the row did not exist and is deleted, otherwise the row is
 * written back and, if enabled, gets its daily timer again. The member names in snapshot are the
 * ones revert looks up, so the two have to change together.
 */
#include "orvel/flows/flow_edit.h"

#include <limits>

#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvel/actions/actions.h"
#include "orvel/base/expected.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/json_int.h"
#include "orvel/flows/runner.h"
#include "orvel/flows/templates.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"

namespace orvel::flows {
namespace {

namespace tf = contract::types::flows;

ApiError flow_not_found() { return ApiError(ErrorCode::kNotFound, "workflow not found"); }

// Parameters that cannot be encoded become an empty object instead of an error, since snapshot
// returns plain text and has no way to report a failure.
nlohmann::json params_json(const FlowParams& params) {
  auto written = contract::to_value(params);
  return written ? std::move(*written) : nlohmann::json::object();
}

// Starts as an explicit array, so a workflow without accounts is written as [] and not as null.
nlohmann::json accounts_json(const std::vector<AccountId>& accounts) {
  auto out = nlohmann::json::array();
  for (const auto id : accounts) out.push_back(id.value());
  return out;
}

void touch(::orvel::store::WriteTx& tx, FlowId id) {
  tx.changed_id(contract::enums::Topic::kFlow, std::to_string(id.value()));
}

// An integer member that fits the signed 64-bit range, else the fallback.
std::int64_t int_or(const nlohmann::json& row, const char* key, std::int64_t fallback) {
  const auto it = row.find(key);
  if (it == row.end()) return fallback;
  return contract::json_i64(*it).value_or(fallback);
}

// A member of another type counts as missing, so a number under "name" reads as an empty string.
std::string text_or_empty(const nlohmann::json& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The result is JSON text for a column: a string member keeps its quotes, and a missing member
// gives the same text as a stored null.
std::string compact_or_null(const nlohmann::json& row, const char* key) {
  const auto it = row.find(key);
  return it != row.end() ? it->dump() : std::string("null");
}

// Only reads and journals: the row has to be in the table before this runs, and its absence is
// reported as not found.
Result<void> created(::orvel::store::WriteTx& tx, const tf::FlowEditCreated& edit,
                     kernel::EffectLog& log) {
  ORVEL_TRY(auto row, store::flow(tx.conn(), edit.flow_id));
  if (!row) return std::unexpected(flow_not_found());
  // The empty "before" is what later tells revert to delete the row.
  log.push(kernel::FieldEffect{std::string(flow_edit::kEntity),
                               std::to_string(edit.flow_id.value()), "row", std::nullopt,
                               flow_edit::snapshot(*row)});
  return {};
}

Result<void> deleted(::orvel::store::WriteTx& tx, bool origin_is_user,
                     const tf::FlowEditDelete& edit, kernel::EffectLog& log) {
  // Checked before the row is read, so a caller other than the user gets the same refusal whether
  // or not the workflow exists.
  if (!origin_is_user) {
    return std::unexpected(
        ApiError(ErrorCode::kPermissionDenied, "workflows are deleted by the user only"));
  }
  // The row is read ahead of the DELETE because its snapshot is all that revert has to rebuild it
  // from.
  ORVEL_TRY(auto row, store::flow(tx.conn(), edit.flow_id));
  if (!row) return std::unexpected(flow_not_found());
  ORVEL_TRY_VOID(sqlx::run(tx.conn(), "DELETE FROM flow WHERE id = ?1", edit.flow_id.value()));
  log.push(kernel::FieldEffect{std::string(flow_edit::kEntity),
                               std::to_string(edit.flow_id.value()), "row",
                               flow_edit::snapshot(*row), std::nullopt});
  touch(tx, edit.flow_id);
  return {};
}

// Replaces name, parameters, accounts and enabled as a whole; there is no partial edit. Template,
// template version and creation time stay as they were, which is why the conflict branch in revert
// leaves those columns alone.
Result<void> updated(::orvel::store::WriteTx& tx, const tf::FlowEditUpdated& edit,
                     kernel::EffectLog& log) {
  ORVEL_TRY(auto old, store::flow(tx.conn(), edit.flow_id));
  if (!old) return std::unexpected(flow_not_found());
  // Works on a copy: the untouched old row is still needed for the "before" snapshot below.
  FlowRow row = *old;
  row.name = edit.name;
  row.params = edit.params;
  row.account_ids = edit.account_ids;
  row.enabled = edit.enabled;
  ORVEL_TRY_VOID(store::update_flow(tx.conn(), row));
  log.push(kernel::FieldEffect{std::string(flow_edit::kEntity),
                               std::to_string(edit.flow_id.value()), "row",
                               flow_edit::snapshot(*old), flow_edit::snapshot(row)});
  touch(tx, edit.flow_id);
  return {};
}

// Pairs the table that holds the live ids with the entity name its changes carry in the journal.
struct JournaledSource {
  std::string_view table;
  std::string_view entity;
};

JournaledSource source_of(JournaledTable table) {
  switch (table) {
    case JournaledTable::kKnowledgeItem:
      return {"knowledge_item", "knowledge_item"};
    case JournaledTable::kKnowledgeSource:
      return {"knowledge_source", "knowledge_source"};
    case JournaledTable::kFlow:
      break;
  }
  // Reached for kFlow through the break. The switch has no default, so a compiler can warn when a
  // new enumerator lacks a case.
  return {"flow", "flow"};
}

}  // namespace

namespace db {

// Picks one more than the highest id seen in either the table or the journal. With live ids up to
// 4 and a journal entry for a deleted row 9 the result is 10, so an old journal key does not come
// to point at a new row. With both empty it is 0 + 1 = 1.
Result<std::int64_t> next_id(const ::orvel::store::Connection& conn, JournaledTable table) {
  const auto source = source_of(table);
  // The table name comes from the fixed list above, never from input.
  // The journal's highest key comes from the index on its number (action_effect_numeric_key),
  // so the cost does not grow with the entity's history; that index leaves label effects out,
  // and the query names them so that the planner may use it.
  ORVEL_TRY(auto id, sqlx::one_int(conn,
                                   fmt::format("SELECT MAX(COALESCE((SELECT MAX(id) FROM {}), 0), "
                                               "COALESCE((SELECT CAST(entity_key AS INTEGER) FROM "
                                               "v_action_effect WHERE entity = ?1 AND "
                                               "entity <> 'message_label' ORDER BY "
                                               "CAST(entity_key AS INTEGER) DESC LIMIT 1), 0)) + 1",
                                               source.table),
                                   source.entity));
  // SQLite's MAX with two arguments is NULL as soon as one of them is, hence the COALESCE around
  // each side in the query. The fallback matches the result for an empty table and journal.
  return id.value_or(1);
}

}  // namespace db

namespace flow_edit {

// The id is left out because the effect carries it as its key; revert takes it from there.
std::string snapshot(const FlowRow& row) {
  nlohmann::json doc = {{"templateId", row.template_id},
                        {"templateVersion", row.template_version},
                        {"name", row.name},
                        {"params", params_json(row.params)},
                        {"accountIds", accounts_json(row.account_ids)},
                        {"enabled", row.enabled},
                        {"createdAt", row.created_at}};
  return db::canonical_json(doc);
}

Result<FlowId> next_id(const ::orvel::store::Connection& conn) {
  ORVEL_TRY(auto id, db::next_id(conn, JournaledTable::kFlow));
  return FlowId(id);
}

// The hook for edit actions. It expects a FlowEdit and answers any other kind with an internal
// error, as that means it was registered for the wrong action.
Result<void> effect(::orvel::store::WriteTx& tx, bool origin_is_user,
                    const contract::actions::ActionKind& kind, kernel::EffectLog& log) {
  const auto* edit = std::get_if<contract::actions::kind::FlowEdit>(&kind);
  if (edit == nullptr) {
    return std::unexpected(ApiError(ErrorCode::kInternal, "flow edit hook on another kind"));
  }
  return std::visit(
      [&](const auto& payload) -> Result<void> {
        using P = std::decay_t<decltype(payload)>;
        if constexpr (std::is_same_v<P, tf::FlowEditCreated>) {
          return created(tx, payload, log);
        } else if constexpr (std::is_same_v<P, tf::FlowEditDelete>) {
          return deleted(tx, origin_is_user, payload, log);
        } else {
          // Takes whatever is neither a creation nor a deletion. A new payload type that does not
          // convert to FlowEditUpdated stops the build here and needs its own branch.
          return updated(tx, payload, log);
        }
      },
      edit->edit);
}

// Restores the state before one journaled effect. Key and field are checked before anything is
// written, and the row is handled as a unit, so "row" is the only field accepted.
Result<void> revert(::orvel::store::WriteTx& tx, ports::FlowPorts& ports,
                    const core::time::TimeZone& zone, std::string_view key, std::string_view field,
                    std::optional<std::string_view> before) {
  const auto id = db::decimal(key);
  if (!id) return std::unexpected(ApiError(ErrorCode::kValidationFailed, "bad workflow key"));
  if (field != "row") {
    return std::unexpected(ApiError(ErrorCode::kInternal, "unknown workflow journal field"));
  }
  const auto& conn = tx.conn();
  // Undoes a creation. If the row is already gone the DELETE matches nothing and still succeeds.
  if (!before) {
    ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM flow WHERE id = ?1", *id));
    touch(tx, FlowId(*id));
    return {};
  }
  // The shared reader: text that only begins with an object (a NUL after it, a byte-order
  // mark before it, nesting past the budget) is no row to write back.
  auto parsed = contract::parse_json(*before);
  // Text that failed to parse becomes a JSON null here, so the one object check below covers both
  // bad text and values of another type.
  const nlohmann::json row = parsed ? std::move(*parsed) : nlohmann::json();
  if (!row.is_object()) {
    return std::unexpected(ApiError(ErrorCode::kInternal, "bad workflow journal row"));
  }
  // Only a real boolean true enables the workflow; with the member missing or of another type it
  // comes back disabled and gets no timer.
  const auto enabled_it = row.find("enabled");
  const bool enabled =
      enabled_it != row.end() && enabled_it->is_boolean() && enabled_it->get<bool>();
  // Serves both undo cases. After a deletion the INSERT sets all eight columns; after an update
  // the id still exists, and only the four columns an edit can change are overwritten. An upsert
  // changes the row in place, whereas SQLite's REPLACE would delete and insert it again.
  ORVEL_TRY_VOID(sqlx::run(
      conn,
      "INSERT INTO flow(id, template_id, template_version, name, params_json, scope_json, "
      "enabled, created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET "
      "name = excluded.name, params_json = excluded.params_json, scope_json = "
      "excluded.scope_json, enabled = excluded.enabled",
      *id, text_or_empty(row, "templateId"), int_or(row, "templateVersion", 1),
      text_or_empty(row, "name"), compact_or_null(row, "params"),
      compact_or_null(row, "accountIds"), std::int64_t{enabled ? 1 : 0},
      int_or(row, "createdAt", 0)));
  touch(tx, FlowId(*id));
  // The timer chain of a daily workflow ends at a firing for a deleted or disabled row;
  // an enabled row brought back needs its timer again (a pending one is only replaced).
  if (enabled) {
    // Read back after the write, so the timer is set from the row as the store now returns it.
    ORVEL_TRY(auto stored, store::flow(conn, FlowId(*id)));
    if (stored) {
      // A template id that is not in the catalogue leaves the row restored but without a timer.
      if (const auto tpl = templates::get(stored->template_id)) {
        ORVEL_TRY_VOID(runner::schedule_daily(tx, ports, *tpl, *stored, zone));
      }
    }
  }
  return {};
}

// Goes by zone name and falls back to UTC, both for no zone at all and for a name that TimeZone
// does not accept.
core::time::TimeZone zone_of(const date::time_zone* tz) {
  if (tz == nullptr) return core::time::TimeZone::utc();
  auto named = core::time::TimeZone::named(tz->name());
  return named ? *named : core::time::TimeZone::utc();
}

// Must run with ports that someone else keeps alive: the revert callback holds them only weakly
// and reports an error once they are gone.
void register_effects(kernel::EffectRegistry& registry, std::shared_ptr<ports::FlowPorts> ports,
                      std::shared_ptr<const kernel::Clock> clock) {
  registry.add_hook(contract::actions::ActionKindTag::kFlowEdit, std::string(kRegistrar),
                    [](::orvel::store::WriteTx& tx, const ::orvel::actions::EffectCtx& ctx,
                       const ::orvel::actions::ResolvedTarget&,
                       const contract::actions::ActionKind& kind, kernel::EffectLog& log) {
                      return effect(tx, ctx.origin == contract::enums::Origin::kUser, kind, log);
                    });
  registry.register_revert(
      std::string(kEntity), std::string(kRegistrar),
      // Weak: the ports reach the actions service, which holds this registry.
      [weak = std::weak_ptr<ports::FlowPorts>(ports), clock = std::move(clock)](
          ::orvel::store::WriteTx& tx, std::string_view key, std::string_view field,
          std::optional<std::string_view> before) -> Result<void> {
        // The locked pointer keeps the ports alive until revert returns.
        const auto held = weak.lock();
        if (!held) return std::unexpected(ApiError(ErrorCode::kInternal, "flows not bound"));
        // The zone is asked of the clock at each revert and not stored at registration, so a later
        // change of zone is picked up.
        return revert(tx, *held, zone_of(clock->tz()), key, field, before);
      });
}

}  // namespace flow_edit
}  // namespace orvel::flows
