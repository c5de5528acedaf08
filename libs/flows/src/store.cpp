/*
 * Moves workflows, their runs and the steps of a run between SQLite rows and the structs of the
 * workflow code. Writers bind the struct fields to fixed statements; readers select a fixed column
 * list and convert it by position, and run_dto then joins stored steps to the template's steps
 * through the key made by step_id. The functions work on the caller's connection and neither begin
 * nor commit a transaction, so grouping several writes is up to the caller. Database errors come
 * back as errors, while stored text that doesn't read mostly turns into an empty or default value.
 * The helpers at the end give JSON a stable text form, hash bytes and parse decimals.
 */
#include "orvel/flows/store.h"
#include "orvel/base/ascii.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvel/contract/codec.h"
#include "orvel/contract/declare.h"
#include "orvel/contract/json_int.h"
#include "orvel/mail/notarize.h"
#include "orvel/store/connection.h"
#include "orvel/store/sql_value.h"
#include "orvel/store/sqlx.h"
#include "sqlx.h"
#include "stored_json.h"

namespace orvel::flows {
namespace {

// Indexed by the numeric value of RunState, so order and length must follow the enum. The texts
// are also what the database holds: changing one makes stored rows read as the fallback, entry 0.
constexpr std::string_view kRunStates[] = {"running", "paused",  "done",
                                           "failed",  "unknown", "cancelled"};
// The same arrangement for StepState, with "pending" as entry 0 and fallback.
constexpr std::string_view kStepStates[] = {
    "pending", "running", "awaiting_approval", "done", "skipped", "failed", "unknown"};

// flow_from reads these columns by position, for example params_json at 4 and enabled at 6. A
// column added or moved here needs the same change there.
constexpr std::string_view kFlowColumns =
    "id, template_id, template_version, name, params_json, scope_json, enabled, created_at";
// Tied in the same way to the positions in run_from, from id at 0 to error_code at 10.
constexpr std::string_view kRunColumns =
    "id, flow_id, trigger_key, dry_run, state, created_at, finished_at, account_ids_json, "
    "message_id, thread_id, error_code";

// All or nothing: one value that doesn't read empties the whole map, so a workflow isn't run with
// just part of its parameters. Text that isn't a JSON object gives an empty map too.
contract::types::flows::FlowParams params_from(std::string_view text) {
  contract::types::flows::FlowParams out;
  const auto doc = parse_or_discarded(text);
  if (!doc.is_object()) return out;
  for (const auto& [name, value] : doc.items()) {
    auto read = contract::from_value<contract::types::flows::FlowParamValue>(value);
    if (!read) return {};
    out.emplace(name, std::move(*read));
  }
  return out;
}

std::string params_text(const contract::types::flows::FlowParams& params) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [name, value] : params) {
    auto written = contract::to_value(value);
    // A value that can't be written is stored as null under its name, so one bad value doesn't
    // fail the whole write.
    doc[name] = written ? std::move(*written) : nlohmann::json();
  }
  return doc.dump();
}

// A missing id and a malformed one both come out empty, so a damaged id column doesn't make the
// whole step unreadable.
template <class Id>
std::optional<Id> uuid_from(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto uuid = contract::Uuid::parse(*text);
  if (!uuid) return std::nullopt;
  return Id(*uuid);
}

// Expects a statement that selects kFlowColumns and stands on a row, meaning that sqlx::step has
// just returned true.
FlowRow flow_from(const ::orvel::store::Statement& st) {
  FlowRow row;
  row.id = FlowId(st.column_int64(0));
  row.template_id = st.column_text(1);
  row.template_version = static_cast<std::uint32_t>(st.column_int64(2));
  row.name = st.column_text(3);
  row.params = params_from(st.column_text(4));
  row.account_ids = store::stored_accounts(st.column_text(5));
  row.enabled = st.column_int64(6) != 0;
  row.created_at = st.column_int64(7);
  return row;
}

// Expects kRunColumns and a current row. The state stays as text here; run_dto turns it into a
// RunState.
RunRow run_from(const ::orvel::store::Statement& st) {
  RunRow row;
  row.id = FlowRunId(st.column_int64(0));
  row.flow_id = FlowId(st.column_int64(1));
  row.trigger_key = st.column_text(2);
  row.dry_run = st.column_int64(3) != 0;
  row.state = st.column_text(4);
  row.created_at = st.column_int64(5);
  row.finished_at = sqlx::opt_int(st, 6);
  row.account_ids = store::stored_accounts(st.column_text(7));
  row.message_id = sqlx::opt_int(st, 8);
  row.thread_id = sqlx::opt_int(st, 9);
  row.error_code = sqlx::opt_text(st, 10);
  return row;
}

// The result object of a step as the run record reads it: only its "workflowResult"
// member counts, the other members are the executors' own.
struct StoredStepResult {
  // Stays empty when the member is absent, which is normal for a step whose result holds only
  // other members, such as the tags and title from filing.
  std::optional<WorkflowResult> workflow_result;
};
ORVEL_CONTRACT_TYPE(StoredStepResult) {
  static const contract::TypeInfo info =
      contract::RecordBuilder<StoredStepResult>("StoredStepResult")
          .field("workflowResult", &StoredStepResult::workflow_result,
                 contract::Presence::kOptional)
          .build();
  return info;
}

// A step's shown result: the "workflowResult" member of its result object, when it reads.
// Read from the stored text itself, so that a field of the result given twice makes it
// unreadable instead of one of the two silently winning.
std::optional<WorkflowResult> shown_result(const std::optional<std::string>& result_json) {
  // The record reader would also take the array form; a stored array is no result object.
  // The record reader checks the whole text (and skips the executors' own members at any
  // depth), so that the first character is enough to tell an object.
  if (!result_json) return std::nullopt;
  // Skips the four blank characters that JSON allows before a value, so " {...}" still counts as
  // an object while "[...]" doesn't.
  const auto first = result_json->find_first_not_of(" \t\r\n");
  if (first == std::string::npos || (*result_json)[first] != '{') return std::nullopt;
  auto read = contract::from_text<StoredStepResult>(*result_json);
  if (!read) return std::nullopt;
  return std::move(read->workflow_result);
}

// Copies a stored step into its entry of the run record; run_dto has already set the entry's index
// and step. Empty or missing columns leave the fields unset, and an error code that isn't known
// leaves no error rather than failing the record.
void fill_step(FlowRunStep& element, const StepRow& row) {
  element.status = read_step_state(row.state);
  if (!row.input_hash.empty()) element.input_hash = mail::notarize::hex(row.input_hash);
  element.approval_id = row.approval_id;
  element.action_id = row.action_id;
  if (row.error_code) element.error = store::parse_code(*row.error_code);
  element.result = shown_result(row.result_json);
  if (row.finished_at) element.finished_at = Ts(*row.finished_at);
}

}  // namespace

std::string_view run_state_text(RunState state) {
  return kRunStates[static_cast<std::size_t>(state)];
}
std::string_view step_state_text(StepState state) {
  return kStepStates[static_cast<std::size_t>(state)];
}
RunState read_run_state(std::string_view text) {
  // Starts at 1 because entry 0 is also the fallback: "running" and a text not in the table both
  // give kRunning, so a run with an unrecognized state counts as not ended.
  for (std::size_t i = 1; i < std::size(kRunStates); ++i) {
    if (kRunStates[i] == text) return static_cast<RunState>(i);
  }
  return RunState::kRunning;
}
StepState read_step_state(std::string_view text) {
  // As for runs, entry 0 is skipped and serves as the fallback, so an unrecognized text reads as
  // pending.
  for (std::size_t i = 1; i < std::size(kStepStates); ++i) {
    if (kStepStates[i] == text) return static_cast<StepState>(i);
  }
  return StepState::kPending;
}
// Defined by exclusion, so "unknown" counts as ended and a state added to the enum would as well.
// set_run_state relies on this to decide whether a finish time is stored.
bool is_end_state(RunState state) {
  return state != RunState::kRunning && state != RunState::kPaused;
}

namespace store {

// Reads a JSON array of account ids. [3, 5] gives two ids, while [3, "x"], text that isn't an
// array and [] all give an empty list, so the caller can't tell these apart.
std::vector<AccountId> stored_accounts(std::string_view text) {
  std::vector<AccountId> out;
  const auto doc = parse_or_discarded(text);
  if (!doc.is_array()) return out;
  for (const auto& v : doc) {
    // A value past the signed range would wrap to another id: like any other misfit it
    // makes the list empty.
    const auto id = contract::json_i64(v);
    if (!id) return {};
    out.emplace_back(*id);
  }
  return out;
}

// NULLIF turns id 0 into NULL, which lets SQLite assign the id; any other value is inserted as
// given. The id is bound last, as ?8, although its column comes first. The row id read afterwards
// is the final id in both cases.
Result<FlowId> insert_flow(const ::orvel::store::Connection& conn, const FlowRow& row) {
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "INSERT INTO flow(id, template_id, template_version, name, "
                           "params_json, scope_json, enabled, created_at) VALUES(NULLIF(?8, 0), "
                           "?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                           row.template_id, static_cast<std::int64_t>(row.template_version),
                           row.name, params_text(row.params),
                           ::orvel::store::id_array(row.account_ids),
                           std::int64_t{row.enabled ? 1 : 0}, row.created_at, row.id.value()));
  return FlowId(conn.last_insert_rowid());
}

// Writes only the name, parameters, accounts and enabled flag; template, version and creation time
// stay as inserted. An id without a row changes nothing, which is no SQL error.
Result<void> update_flow(const ::orvel::store::Connection& conn, const FlowRow& row) {
  return sqlx::run(conn,
                   "UPDATE flow SET name=?2, params_json=?3, scope_json=?4, enabled=?5 WHERE id=?1",
                   row.id.value(), row.name, params_text(row.params),
                   ::orvel::store::id_array(row.account_ids), std::int64_t{row.enabled ? 1 : 0});
}

// A missing workflow is a success with an empty optional; an error means that the database read
// itself failed.
Result<std::optional<FlowRow>> flow(const ::orvel::store::Connection& conn, FlowId id) {
  ORVEL_TRY(auto st, sqlx::query(conn, fmt::format("SELECT {} FROM flow WHERE id=?1", kFlowColumns),
                                 id.value()));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<FlowRow>{};
  return std::optional<FlowRow>{flow_from(st)};
}

Result<std::vector<FlowRow>> flows(const ::orvel::store::Connection& conn) {
  ORVEL_TRY(auto st,
            sqlx::query(conn, fmt::format("SELECT {} FROM flow ORDER BY id", kFlowColumns)));
  std::vector<FlowRow> out;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return out;
    out.push_back(flow_from(st));
  }
}

// Combines the workflow's own fields with the start time and state of its latest run. Both stay
// empty for a workflow that has had no real run.
Result<FlowInfo> flow_info(const ::orvel::store::Connection& conn, const FlowRow& row) {
  FlowInfo info{.flow_id = row.id,
                .template_id = row.template_id,
                .template_version = row.template_version,
                .name = row.name,
                .enabled = row.enabled,
                .params = row.params,
                .account_ids = row.account_ids,
                .created_at = Ts(row.created_at),
                .last_run_at = std::nullopt,
                .last_status = std::nullopt};
  // Dry runs are left out, so trying a workflow doesn't change its last status. Of two runs
  // created at the same time, the one with the higher id counts as the later.
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT created_at, state FROM flow_run WHERE flow_id=?1 AND "
                                 "dry_run=0 ORDER BY created_at DESC, id DESC LIMIT 1",
                                 row.id.value()));
  ORVEL_TRY(bool found, sqlx::step(st));
  if (found) {
    info.last_run_at = Ts(st.column_int64(0));
    info.last_status = read_run_state(st.column_text(1));
  }
  return info;
}

// Records a new run in state "running", or returns an empty optional when the insert was ignored
// because the row conflicts with a constraint of the table. The caller must treat the empty case
// as a run that was not created here, not as a failure.
Result<std::optional<FlowRunId>> insert_run(const ::orvel::store::Connection& conn, FlowId flow,
                                            std::string_view trigger_key,
                                            std::span<const AccountId> accounts,
                                            std::optional<std::int64_t> message_id,
                                            std::optional<std::int64_t> thread_id,
                                            std::int64_t created_at) {
  ORVEL_TRY(auto changed,
            sqlx::change(conn,
                         "INSERT OR IGNORE INTO flow_run(flow_id, trigger_key, dry_run, state, "
                         "created_at, account_ids_json, message_id, thread_id) VALUES(?1, ?2, 0, "
                         "'running', ?3, ?4, ?5, ?6)",
                         flow.value(), trigger_key, created_at, ::orvel::store::id_array(accounts),
                         message_id, thread_id));
  // This check must come before the row id is read: after an ignored insert, last_insert_rowid
  // still gives the id of an earlier insert on the connection.
  if (changed == 0) return std::optional<FlowRunId>{};
  return std::optional<FlowRunId>{FlowRunId(conn.last_insert_rowid())};
}

// Sets state, finish time and error code in one statement. Moving a run back to running or paused
// clears its finish time, while an error code stored earlier stays when no new one is passed,
// because of the COALESCE.
Result<void> set_run_state(const ::orvel::store::Connection& conn, FlowRunId run, RunState state,
                           std::optional<ErrorCode> code, std::int64_t now) {
  const std::optional<std::int64_t> finished =
      is_end_state(state) ? std::optional<std::int64_t>(now) : std::nullopt;
  const std::optional<std::string> code_text =
      code ? std::optional<std::string>(code_str(*code)) : std::nullopt;
  return sqlx::run(conn,
                   "UPDATE flow_run SET state=?2, finished_at=?3, error_code=COALESCE(?4, "
                   "error_code) WHERE id=?1",
                   run.value(), run_state_text(state), finished, code_text);
}

Result<std::optional<RunRow>> run(const ::orvel::store::Connection& conn, FlowRunId id) {
  ORVEL_TRY(auto st,
            sqlx::query(conn, fmt::format("SELECT {} FROM flow_run WHERE id=?1", kRunColumns),
                        id.value()));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<RunRow>{};
  return std::optional<RunRow>{run_from(st)};
}

// Returns one page of real runs, newest first, optionally for one workflow, one thread or both.
// The cursor is the creation time and id of the last run shown, as in "1700:42".
Result<RunsPage> runs_page(const ::orvel::store::Connection& conn, std::optional<FlowId> flow,
                           std::optional<std::int64_t> thread,
                           std::optional<std::string_view> cursor, std::uint32_t limit) {
  // Without a readable cursor there is no bound at all: a stand-in of the largest key would
  // leave out a run that has it.
  std::optional<std::int64_t> at;
  std::optional<std::int64_t> below;
  if (cursor) {
    const auto colon = cursor->find(':');
    if (colon != std::string_view::npos) {
      auto a = db::decimal(cursor->substr(0, colon));
      auto b = db::decimal(cursor->substr(colon + 1));
      // Both halves must parse before either is set, so testing the first alone is enough below. A
      // cursor such as "1700" or "x:42" starts again from the first page.
      if (a && b) {
        at = *a;
        below = *b;
      }
    }
  }
  // The pair is compared as a row, time first. After "1700:42" the page may hold (1700, 41) and
  // (1699, 99) but not (1700, 42) itself. Without a cursor the NULL tests hold for every row, and
  // the same values can be bound either way.
  const std::string_view after =
      at ? " AND (created_at, id) < (?3, ?4)" : " AND ?3 IS NULL AND ?4 IS NULL";
  // A limit of 0 becomes 1 and 500 becomes 200. The lower bound also matters when the cursor is
  // built below.
  const std::uint32_t size = std::clamp<std::uint32_t>(limit, 1, 200);
  const std::optional<std::int64_t> flow_id =
      flow ? std::optional<std::int64_t>(flow->value()) : std::nullopt;
  // One statement per filter, so that each reads its page from an index: the history of
  // every run (flow_run_created), one workflow's (flow_run_flow) or one thread's
  // (flow_run_thread). An index's keys end with the row id, which breaks ties of created_at.
  std::string_view filter = "";
  if (flow && thread) {
    filter = " AND flow_id=?1 AND thread_id=?2";
  } else if (flow) {
    filter = " AND flow_id=?1 AND ?2 IS NULL";
  } else if (thread) {
    filter = " AND ?1 IS NULL AND thread_id=?2";
  } else {
    filter = " AND ?1 IS NULL AND ?2 IS NULL";
  }
  // Asks for one row more than the page holds; its presence shows that another page follows,
  // without a separate count.
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 fmt::format("SELECT {} FROM flow_run WHERE dry_run=0{}{} ORDER BY "
                                             "created_at DESC, id DESC LIMIT ?5",
                                             kRunColumns, filter, after),
                                 flow_id, thread, at, below, static_cast<std::int64_t>(size) + 1));
  RunsPage page;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    page.runs.push_back(run_from(st));
  }
  // With a size of 2 and three rows read, the third is dropped and the cursor names the second, so
  // the next page starts with the dropped run. With exactly two rows there is no cursor. As size
  // is at least 1, a row is left for back().
  if (page.runs.size() > size) {
    page.runs.pop_back();
    const auto& last = page.runs.back();
    page.next_cursor = std::to_string(last.created_at) + ":" + std::to_string(last.id.value());
  }
  return page;
}

// Inserts the step or, if the run already has one with this step_id, overwrites its other columns.
// It doesn't merge: a field left empty in the given row erases the stored value, so the caller
// must pass the complete step.
Result<void> put_step(const ::orvel::store::Connection& conn, FlowRunId run, const StepRow& step) {
  ORVEL_TRY(auto st,
            sqlx::query(conn,
                        "INSERT INTO flow_step(run_id, step_id, state, input_hash, result_json, "
                        "approval_id, action_id, error_code, finished_at) VALUES(?1, ?2, ?3, ?4, "
                        "?5, ?6, ?7, ?8, ?9) ON CONFLICT(run_id, step_id) DO UPDATE SET "
                        "state=excluded.state, input_hash=excluded.input_hash, "
                        "result_json=excluded.result_json, approval_id=excluded.approval_id, "
                        "action_id=excluded.action_id, error_code=excluded.error_code, "
                        "finished_at=excluded.finished_at",
                        run.value(), step.step_id, step.state, sqlx::kNull, step.result_json,
                        step.approval_id ? std::optional<std::string>(step.approval_id->to_string())
                                         : std::nullopt,
                        step.action_id ? std::optional<std::string>(step.action_id->to_string())
                                       : std::nullopt,
                        step.error_code, step.finished_at));
  // A null data pointer would bind NULL; an empty hash is a zero-length blob.
  static constexpr std::uint8_t kNoByte = 0;
  const std::span<const std::uint8_t> hash = step.input_hash.empty()
                                                 ? std::span<const std::uint8_t>(&kNoByte, 0)
                                                 : std::span<const std::uint8_t>(step.input_hash);
  // Replaces the NULL placeholder that the query call bound to ?4. It has to happen before the
  // statement runs, otherwise the NULL would be stored.
  if (auto bound = st.bind(4, hash); !bound) {
    return std::unexpected(db::sql(bound.error()));
  }
  if (auto done = st.run(); !done) return std::unexpected(db::sql(done.error()));
  return {};
}

// Loads the stored steps of a run, keyed by step_id. A run without stored steps gives an empty
// map, and the lookup in run_dto depends on the keys having the form that step_id makes.
Result<std::map<std::string, StepRow>> steps(const ::orvel::store::Connection& conn,
                                             FlowRunId run) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT step_id, state, input_hash, result_json, approval_id, "
                                 "action_id, error_code, finished_at FROM flow_step WHERE "
                                 "run_id = ?1",
                                 run.value()));
  std::map<std::string, StepRow> out;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return out;
    StepRow step;
    step.step_id = st.column_text(0);
    step.state = st.column_text(1);
    step.input_hash = st.column_blob(2);
    step.result_json = sqlx::opt_text(st, 3);
    // A result stays when the shared reader takes it, or the run record's reader does (it
    // skips the executors' own members at any depth, so the shown result is not lost).
    if (step.result_json && parse_or_discarded(*step.result_json).is_discarded() &&
        !contract::from_text<StoredStepResult>(*step.result_json)) {
      // Only the unreadable result is dropped; the state, approval and other fields of the step
      // are kept.
      step.result_json.reset();
    }
    step.approval_id = uuid_from<contract::ids::ApprovalId>(sqlx::opt_text(st, 4));
    step.action_id = uuid_from<contract::ids::ActionId>(sqlx::opt_text(st, 5));
    step.error_code = sqlx::opt_text(st, 6);
    step.finished_at = sqlx::opt_int(st, 7);
    // The map entry builds its key before its value, so step_id is copied before the row is moved
    // from.
    out.emplace(step.step_id, std::move(step));
  }
}

// Finds the run and step that an approval belongs to, or an empty optional. The id is compared in
// the to_string form that put_step stores, so both must keep using the same text.
Result<std::optional<std::pair<FlowRunId, std::string>>> step_by_approval(
    const ::orvel::store::Connection& conn, const contract::ids::ApprovalId& approval) {
  ORVEL_TRY(auto st, sqlx::query(conn, "SELECT run_id, step_id FROM flow_step WHERE approval_id=?1",
                                 approval.to_string()));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<std::pair<FlowRunId, std::string>>{};
  return std::optional<std::pair<FlowRunId, std::string>>{
      std::pair{FlowRunId(st.column_int64(0)), st.column_text(1)}};
}

// Builds the full run record. The template decides which steps appear and in what order: a step
// with no stored row still gets an entry with default values, and a stored row beyond the
// template's steps isn't shown.
Result<FlowRun> run_dto(const ::orvel::store::Connection& conn, const RunRow& run,
                        std::span<const FlowStepDef> template_steps) {
  ORVEL_TRY(auto rows, steps(conn, run.id));
  FlowRun out{
      .flow_run_id = run.id,
      .flow_id = run.flow_id,
      .trigger_key = run.trigger_key,
      .status = read_run_state(run.state),
      .dry_run = run.dry_run,
      .account_ids = run.account_ids,
      .message_id = run.message_id ? std::optional(ids::MessageId(*run.message_id)) : std::nullopt,
      .thread_id = run.thread_id ? std::optional(ids::ThreadId(*run.thread_id)) : std::nullopt,
      .started_at = Ts(run.created_at),
      .finished_at = run.finished_at ? std::optional(Ts(*run.finished_at)) : std::nullopt,
      .steps = {}};
  out.steps.reserve(template_steps.size());
  for (std::size_t i = 0; i < template_steps.size(); ++i) {
    FlowRunStep element{.index = static_cast<std::uint32_t>(i), .step = template_steps[i]};
    // The position in the template is the only link to the stored row, so reordering a template's
    // steps would attach old results to other steps.
    const auto found = rows.find(step_id(i));
    if (found != rows.end()) fill_step(element, found->second);
    out.steps.push_back(std::move(element));
  }
  return out;
}

// Makes the stored key of a step: 0 gives "00", 7 gives "07" and 12 gives "12". The leading zero
// makes text order match step order up to 99. With another format, rows already stored would no
// longer be found.
std::string step_id(std::size_t index) { return fmt::format("{:02}", index); }

// Reads the wire name through the contract's own reader, the counterpart of code_str, and gives an
// empty optional for a name it doesn't know.
std::optional<ErrorCode> parse_code(std::string_view text) {
  auto code = contract::from_value<ErrorCode>(nlohmann::json(text));
  if (!code) return std::nullopt;
  return *code;
}

std::string code_str(ErrorCode code) { return contract::error::wire_name(code); }

}  // namespace store

namespace db {

Result<std::vector<AccountId>> all_accounts(const ::orvel::store::Connection& conn) {
  ORVEL_TRY(auto ids, sqlx::ints(conn, "SELECT id FROM v_account ORDER BY id"));
  std::vector<AccountId> out;
  out.reserve(ids.size());
  for (auto id : ids) out.emplace_back(id);
  return out;
}

// Writes JSON without blanks and with the members sorted at every depth, so equal objects give
// equal text whatever order their members had. {"b": 1, "a": [3, 2]} becomes {"a":[3,2],"b":1}:
// arrays keep their order, because there it is part of the value.
std::string canonical_json(const nlohmann::json& value) {
  if (value.is_array()) {
    std::string out = "[";
    bool first = true;
    for (const auto& v : value) {
      if (!first) out += ',';
      first = false;
      out += canonical_json(v);
    }
    return out + "]";
  }
  if (value.is_object()) {
    // Holds pointers to the values so that sorting doesn't copy whole subtrees. They stay valid
    // because value isn't changed during the call.
    std::vector<std::pair<std::string, const nlohmann::json*>> members;
    members.reserve(value.size());
    for (const auto& [k, v] : value.items()) members.emplace_back(k, &v);
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : members) {
      if (!first) out += ',';
      first = false;
      // The name is written as a JSON string so that quotes and control characters are escaped.
      // Invalid UTF-8 is replaced here too; the default error handler would throw.
      out += nlohmann::json(k).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      out += ':';
      out += canonical_json(*v);
    }
    return out + "}";
  }
  // Payloads carry stored mail text (a subject handed to a tool) that may hold bytes that are
  // not UTF-8; the approval must still be asked for, with U+FFFD in their place.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  return mail::notarize::sha256(bytes);
}

// Gives an empty optional for text that isn't a decimal number in the int64 range, which is how
// runs_page recognizes an unreadable cursor.
std::optional<std::int64_t> decimal(std::string_view text) { return base::parse_decimal_i64(text); }

}  // namespace db
}  // namespace orvel::flows
