#include "orvel/flows/reads.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "orvel/base/expected.h"
#include "orvel/flows/db.h"
#include "orvel/flows/templates.h"
#include "orvel/store/connection.h"
#include "orvel/store/rev.h"
#include "orvel/store/settings.h"
#include "orvel/store/sql_value.h"
#include "sqlx.h"

namespace orvel::flows::reads {
namespace {

// Applies when the input gives no limit. A limit that is given goes to the store as it stands,
// with no clamping here.
constexpr std::uint32_t kDefaultRunLimit = 50;

// The steps a run of this workflow shows: its template's, else none.
Result<std::vector<FlowStepDef>> template_steps(const ::orvel::store::Connection& conn,
                                                FlowId flow) {
  ORVEL_TRY(auto row, store::flow(conn, flow));
  // A missing flow row, like an unknown template id below, gives an empty list and no error, so
  // the caller still builds the run, with no step definitions. Store errors are passed on.
  if (!row) return std::vector<FlowStepDef>{};
  auto tpl = templates::get(row->template_id);
  if (!tpl) return std::vector<FlowStepDef>{};
  return std::move(tpl->steps);
}

}  // namespace

Result<std::vector<FlowInfo>> flow_list(const ::orvel::store::Connection& conn) {
  ORVEL_TRY(auto rows, store::flows(conn));
  std::vector<FlowInfo> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    // One row that fails to convert fails the whole list.
    ORVEL_TRY(auto info, store::flow_info(conn, row));
    out.push_back(std::move(info));
  }
  return out;
}

Result<contract::wire::Page<FlowRun>> run_history(const ::orvel::store::Connection& conn,
                                                  const FlowRunsInput& input) {
  std::optional<std::string_view> cursor;
  if (input.cursor) cursor = *input.cursor;
  ORVEL_TRY(auto page, store::runs_page(
                           conn, input.flow_id,
                           input.thread_id ? std::optional(input.thread_id->value()) : std::nullopt,
                           cursor, input.limit.value_or(kDefaultRunLimit)));
  contract::wire::Page<FlowRun> out;
  out.items.reserve(page.runs.size());
  for (const auto& run : page.runs) {
    ORVEL_TRY(auto steps, template_steps(conn, run.flow_id));
    ORVEL_TRY(auto dto, store::run_dto(conn, run, steps));
    out.items.push_back(std::move(dto));
  }
  out.next_cursor = std::move(page.next_cursor);
  ORVEL_TRY(auto rev, revision(conn));
  out.rev = contract::wire::Rev(rev);
  return out;
}

Result<FlowRun> run_get(const ::orvel::store::Connection& conn, FlowRunId run) {
  ORVEL_TRY(auto row, store::run(conn, run));
  if (!row) return std::unexpected(ApiError(ErrorCode::kNotFound, "workflow run not found"));
  ORVEL_TRY(auto steps, template_steps(conn, row->flow_id));
  return store::run_dto(conn, *row, steps);
}

Result<std::string> tsa_url(const ::orvel::store::Connection& conn) {
  // A read that fails ends the notarisation: the default would send the manifest's digest to
  // an authority the owner may have replaced.
  ORVEL_TRY_MAP(auto stored, ::orvel::store::settings::read(conn, "global", "notarize.tsaUrl"),
                db::sql);
  // A setting that is absent or not a JSON string falls back to the default.
  if (stored && stored->is_string()) return stored->get<std::string>();
  return std::string(kDefaultTsaUrl);
}

Result<std::int64_t> revision(const ::orvel::store::Connection& conn) {
  // The store's own reader: a text SQL would cast in part ("12abc") is revision 0 there, and
  // a page must carry the revision its change events count from.
  ORVEL_TRY_MAP(auto rev, ::orvel::store::rev::current(conn), db::sql);
  return rev.value();
}

Result<std::vector<files::ThreadMessage>> thread_messages(
    const ::orvel::store::Connection& conn, contract::ids::ThreadId thread,
    const std::optional<std::vector<AccountId>>& accounts) {
  const auto not_found = [] { return ApiError(ErrorCode::kNotFound, "thread not found"); };
  ORVEL_TRY(auto owner, sqlx::one_int(conn, "SELECT account_id FROM v_conversation WHERE id=?1",
                                      thread.value()));
  if (!owner) return std::unexpected(not_found());
  // No account list means no restriction, but an empty list admits no thread, since the search
  // then stops at end(). A thread of another account gets the same error as a missing one, so the
  // reply does not reveal that it exists.
  if (accounts && std::ranges::find(*accounts, AccountId(*owner)) == accounts->end()) {
    return std::unexpected(not_found());
  }
  // The id breaks ties between messages with the same sent_at, which keeps the order stable. A
  // thread with only deleted messages yields an empty list, not an error.
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT id, account_id, remote_id, sent_at, raw_blob_id FROM "
                                 "v_message WHERE conversation_id=?1 AND deleted_at IS NULL ORDER "
                                 "BY sent_at, id",
                                 thread.value()));
  std::vector<files::ThreadMessage> out;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return out;
    out.push_back(files::ThreadMessage{.id = contract::ids::MessageId(st.column_int64(0)),
                                       .account_id = AccountId(st.column_int64(1)),
                                       .remote_id = st.column_text(2),
                                       .sent_at = st.column_int64(3),
                                       .raw_blob_id = sqlx::opt_int(st, 4)});
  }
}

Result<std::optional<std::int64_t>> raw_message_blob(const ::orvel::store::Connection& conn,
                                                     contract::ids::MessageId message) {
  ORVEL_TRY(auto st,
            sqlx::query(conn, "SELECT raw_blob_id FROM v_message WHERE id=?1", message.value()));
  ORVEL_TRY(bool row, sqlx::step(st));
  // Empty has two meanings for the caller: no such message, or a message without a raw blob.
  if (!row) return std::optional<std::int64_t>{};
  return sqlx::opt_int(st, 0);
}

Result<std::vector<DueTodo>> due_todos(const ::orvel::store::Connection& conn,
                                       std::span<const AccountId> accounts, std::int64_t upper,
                                       std::int64_t lower) {
  std::vector<DueTodo> out;
  if (accounts.empty()) return out;
  ORVEL_TRY(
      auto st,
      sqlx::query(conn,
                  "SELECT * FROM (SELECT t.id, t.account_id, t.text, t.due_at, "
                  "m.conversation_id FROM v_todo t LEFT JOIN v_message m ON m.id = t.message_id "
                  "WHERE t.account_id IN (SELECT value FROM json_each(?3)) AND "
                  "t.owner='me' AND t.status='open' AND t.due_at > ?2 AND t.due_at <= ?1) "
                  "UNION ALL SELECT * FROM (SELECT t.id, t.account_id, t.text, t.due_at, "
                  "m.conversation_id FROM v_todo t LEFT JOIN v_message m ON m.id = t.message_id "
                  "WHERE t.account_id IN (SELECT value FROM json_each(?3)) AND "
                  "t.owner='me' AND t.status='open' AND t.due_at IS NOT NULL AND "
                  "t.due_at <= ?2 ORDER BY t.due_at DESC LIMIT 50)",
                  upper, lower, ::orvel::store::id_array(accounts)));
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return out;
    out.push_back(DueTodo{.id = st.column_int64(0),
                          .account_id = AccountId(st.column_int64(1)),
                          .text = st.column_text(2),
                          .due_at = st.column_int64(3),
                          .thread_id = sqlx::opt_int(st, 4)});
  }
}

}  // namespace orvel::flows::reads
