// The workflow tables (flow, flow_run, flow_step) as rows in memory, one function per
// statement the runner, the triggers and the workflow operations share, and the small
// helpers of the whole library. Every function runs on the connection of a transaction its
// caller already holds; none begins or ends one.
//
//   ORVEL_TRY(auto run, store::insert_run(conn, flow, "msg:42", {AccountId(1)}, id, thread, now));
//   if (!run) return;  // this trigger already started a real run of the workflow
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/ids.h"
#include "orvel/contract/types/flows.h"
#include "orvel/flows/db.h"
#include "orvel/flows/records.h"

namespace orvel::store {
class Connection;
}

namespace orvel::flows {

using contract::ids::AccountId;
using contract::ids::FlowId;
using contract::ids::FlowRunId;

[[nodiscard]] std::string_view run_state_text(RunState state);
[[nodiscard]] std::string_view step_state_text(StepState state);
// Unknown texts read as running and pending.
[[nodiscard]] RunState read_run_state(std::string_view text);
[[nodiscard]] StepState read_step_state(std::string_view text);
[[nodiscard]] bool is_end_state(RunState state);

struct FlowRow {
  FlowId id;  // 0 lets the database choose on insert
  std::string template_id;
  std::uint32_t template_version = 0;
  std::string name;
  contract::types::flows::FlowParams params;
  std::vector<AccountId> account_ids;
  bool enabled = false;
  std::int64_t created_at = 0;
  friend bool operator==(const FlowRow&, const FlowRow&) = default;
};

struct RunRow {
  FlowRunId id;
  FlowId flow_id;
  std::string trigger_key;
  bool dry_run = false;
  std::string state;  // as stored
  std::int64_t created_at = 0;
  std::optional<std::int64_t> finished_at;
  std::vector<AccountId> account_ids;
  std::optional<std::int64_t> message_id;
  std::optional<std::int64_t> thread_id;
  std::optional<std::string> error_code;
  friend bool operator==(const RunRow&, const RunRow&) = default;
};

struct StepRow {
  std::string step_id;  // the step's index, at least two digits
  std::string state;    // as stored
  std::vector<std::uint8_t> input_hash;
  std::optional<std::string> result_json;  // compact JSON text; unreadable text reads as none
  std::optional<contract::ids::ApprovalId> approval_id;
  std::optional<contract::ids::ActionId> action_id;
  std::optional<std::string> error_code;
  std::optional<std::int64_t> finished_at;
  friend bool operator==(const StepRow&, const StepRow&) = default;
};

struct RunsPage {
  std::vector<RunRow> runs;
  std::optional<std::string> next_cursor;
};

namespace store {

// The account ids of a stored scope text: a JSON array of integers; anything else reads as
// no account.
[[nodiscard]] std::vector<AccountId> stored_accounts(std::string_view text);
[[nodiscard]] Result<FlowId> insert_flow(const ::orvel::store::Connection& conn,
                                         const FlowRow& row);
[[nodiscard]] Result<void> update_flow(const ::orvel::store::Connection& conn, const FlowRow& row);
[[nodiscard]] Result<std::optional<FlowRow>> flow(const ::orvel::store::Connection& conn,
                                                  FlowId id);
[[nodiscard]] Result<std::vector<FlowRow>> flows(const ::orvel::store::Connection& conn);
// The row as the operations show it, with the state and start of its newest real run.
[[nodiscard]] Result<FlowInfo> flow_info(const ::orvel::store::Connection& conn,
                                         const FlowRow& row);

// A real run in state running; none when this trigger key already started one.
[[nodiscard]] Result<std::optional<FlowRunId>> insert_run(const ::orvel::store::Connection& conn,
                                                          FlowId flow, std::string_view trigger_key,
                                                          std::span<const AccountId> accounts,
                                                          std::optional<std::int64_t> message_id,
                                                          std::optional<std::int64_t> thread_id,
                                                          std::int64_t created_at);
// The end time is `now` for end states and cleared otherwise; an earlier error code stays
// when none is given.
[[nodiscard]] Result<void> set_run_state(const ::orvel::store::Connection& conn, FlowRunId run,
                                         RunState state, std::optional<ErrorCode> code,
                                         std::int64_t now);
[[nodiscard]] Result<std::optional<RunRow>> run(const ::orvel::store::Connection& conn,
                                                FlowRunId id);
// Real runs, newest first; the cursor is "<created_at>:<id>" of the previous page's last
// run (an unreadable one starts from the newest); the limit is held to 1..200.
[[nodiscard]] Result<RunsPage> runs_page(const ::orvel::store::Connection& conn,
                                         std::optional<FlowId> flow,
                                         std::optional<std::int64_t> thread,
                                         std::optional<std::string_view> cursor,
                                         std::uint32_t limit);

[[nodiscard]] Result<void> put_step(const ::orvel::store::Connection& conn, FlowRunId run,
                                    const StepRow& step);
// By step id text.
[[nodiscard]] Result<std::map<std::string, StepRow>> steps(const ::orvel::store::Connection& conn,
                                                           FlowRunId run);
[[nodiscard]] Result<std::optional<std::pair<FlowRunId, std::string>>> step_by_approval(
    const ::orvel::store::Connection& conn, const contract::ids::ApprovalId& approval);

// The run as the operations show it: one step element per step of the template, in order,
// whatever rows exist; rows of no template step are not shown.
[[nodiscard]] Result<FlowRun> run_dto(const ::orvel::store::Connection& conn, const RunRow& run,
                                      std::span<const FlowStepDef> template_steps);

// The step id of index i: at least two digits, zero-padded.
[[nodiscard]] std::string step_id(std::size_t index);
[[nodiscard]] std::optional<ErrorCode> parse_code(std::string_view text);
[[nodiscard]] std::string code_str(ErrorCode code);

}  // namespace store

namespace db {

[[nodiscard]] Result<std::vector<AccountId>> all_accounts(const ::orvel::store::Connection& conn);
// Compact JSON with object keys sorted byte-wise at every level: equal values, equal bytes.
[[nodiscard]] std::string canonical_json(const nlohmann::json& value);
[[nodiscard]] std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
// A signed 64-bit decimal with an optional leading "+" or "-" and nothing else.
[[nodiscard]] std::optional<std::int64_t> decimal(std::string_view text);

}  // namespace db
}  // namespace orvel::flows
