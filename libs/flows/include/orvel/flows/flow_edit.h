// Workflow edits as journaled actions: the effect of the action kind flowEdit (confirms a
// creation, writes an update, deletes a workflow) records the row before and after as one
// field effect of entity "flow"; the revert writer puts the "before" row back. New rows take
// an id above every id the table and the journal hold, so an undone deletion always gets
// its own id back.
//
//   flow_edit::register_effects(effects, ports, clock);
//   ORVEL_TRY(auto id, flow_edit::next_id(conn));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "orvel/core/time.h"
#include "orvel/flows/ports.h"
#include "orvel/flows/store.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/effects.h"

namespace orvel::flows {

// Tables whose deleted rows an undo brings back under their own ids.
enum class JournaledTable : std::uint8_t { kFlow, kKnowledgeItem, kKnowledgeSource };

namespace db {
// One more than the largest id the table holds and the journal's field effects of its
// entity name ("flow", "knowledge_item", "knowledge_source") mention; 1 when none.
[[nodiscard]] Result<std::int64_t> next_id(const ::orvel::store::Connection& conn,
                                           JournaledTable table);
}  // namespace db

namespace flow_edit {

inline constexpr std::string_view kEntity = "flow";

// The journal's picture of a row: keys in ascending byte order.
[[nodiscard]] std::string snapshot(const FlowRow& row);

[[nodiscard]] Result<FlowId> next_id(const ::orvel::store::Connection& conn);

// The effect of flowEdit; `origin_is_user` gates deletion.
[[nodiscard]] Result<void> effect(::orvel::store::WriteTx& tx, bool origin_is_user,
                                  const contract::actions::ActionKind& kind,
                                  kernel::EffectLog& log);

// Puts the journaled row back (none: deletes it). When that leaves an enabled workflow of a
// daily template, its timer is armed again in the same transaction, since the timer chain
// ended when the workflow was deleted or switched off.
[[nodiscard]] Result<void> revert(::orvel::store::WriteTx& tx, ports::FlowPorts& ports,
                                  const core::time::TimeZone& zone, std::string_view key,
                                  std::string_view field, std::optional<std::string_view> before);

// Registers the effect of flowEdit and the revert writer of "flow".
void register_effects(kernel::EffectRegistry& registry, std::shared_ptr<ports::FlowPorts> ports,
                      std::shared_ptr<const kernel::Clock> clock);

// The kernel clock's zone as the date arithmetic takes it (UTC when there is none).
[[nodiscard]] core::time::TimeZone zone_of(const date::time_zone* zone);

}  // namespace flow_edit
}  // namespace orvel::flows
