// The six sources of the AI audit: automated actions, classification verdicts, AI drafts,
// suggestions, tool calls that made no action and the other model calls.
#include "audit/audit_sources.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvel/actions/journal.h"
#include "orvel/contract/codec.h"
#include "stmt.h"

namespace orvel::actions::audit::reading {

using contract::enums::Origin;

namespace {

namespace target = contract::actions::target;

// The shown name comes from the encoded kind when that is an object with a text under "kind":
// {"kind":"unsubscribe"} gives "unsubscribe". An encoding that fails, is no object or lacks that
// text falls back on the stored kind_text, so an action still gets a name.
std::string what_of(const journal::ActionRow& row) {
  auto json = contract::to_value(row.kind);
  if (json && json->is_object()) {
    auto it = json->find("kind");
    if (it != json->end() && it->is_string()) return it->get<std::string>();
  }
  return row.kind_text;
}

// Turns the typed target of an action into one label and a count of the rest. The first id of a
// list supplies the label and the size goes through minus_one into `more`. target_count matters to
// the Selection case alone, since that case reads no id list here.
Result<contract::actions::AuditTarget> action_target(const store::Connection& conn,
                                                     const journal::ActionRow& row,
                                                     std::uint32_t target_count) {
  if (const auto* t = std::get_if<target::Threads>(&row.target)) {
    // front() on an empty vector is undefined, so an empty list has to leave before the next line;
    // it gets a summary with no conversation.
    if (t->thread_ids.empty()) return summary(conn, std::nullopt, 0);
    return summary(conn, t->thread_ids.front().value(), minus_one(t->thread_ids.size()));
  }
  if (const auto* m = std::get_if<target::Messages>(&row.target)) {
    const std::uint32_t more = minus_one(m->message_ids.size());
    if (m->message_ids.empty()) return summary(conn, std::nullopt, more);
    // summary() takes a conversation id, so a message target is first resolved to the conversation
    // of its first message. The count still speaks of messages, not of conversations.
    ORVEL_TRY(auto conv, conversation_of_message(conn, m->message_ids.front().value()));
    return summary(conn, conv, more);
  }
  // Senders and contacts belong to no single conversation, so their target is filled field by
  // field instead of through summary(). An empty id list leaves the label unset.
  contract::actions::AuditTarget out;
  if (const auto* s = std::get_if<target::Senders>(&row.target)) {
    out.more = minus_one(s->participant_ids.size());
    if (!s->participant_ids.empty()) {
      // The engine's trim() knows only the ASCII space; a name of other white space is blank.
      ORVEL_TRY(out.label,
                sqlx::one_text(conn,
                               "SELECT COALESCE(NULLIF(orvel_trim(display_name_seen), ''), "
                               "value_norm) FROM v_participant WHERE id = ?1",
                               s->participant_ids.front().value()));
    }
  } else if (const auto* c = std::get_if<target::Contacts>(&row.target)) {
    out.more = minus_one(c->contact_ids.size());
    if (!c->contact_ids.empty()) {
      ORVEL_TRY(out.label, sqlx::one_text(conn, "SELECT name FROM v_contact WHERE id = ?1",
                                          c->contact_ids.front().value()));
    }
  } else if (const auto* d = std::get_if<target::Draft>(&row.target)) {
    // A draft that is no longer in v_draft is not an error: the step finds no row and the target
    // stays as it was constructed.
    ORVEL_TRY(auto st,
              sqlx::query(conn, "SELECT conversation_id, subject FROM v_draft WHERE id = ?1",
                          d->draft_id.to_string()));
    ORVEL_TRY(bool found, sqlx::step(st));
    if (found) {
      auto subject = sqlx::opt_text(st, 1);
      ORVEL_TRY(out, summary(conn, sqlx::opt_int(st, 0), 0));
      // The subject is a fallback. It is used when the conversation gave no label, and then only
      // if it is not blank.
      if (!out.label) out.label = audit_not_blank(std::move(subject));
    }
  } else if (std::holds_alternative<target::Selection>(row.target)) {
    out.more = minus_one(target_count);
  }
  return out;
}

// Asked only of the rows a page keeps: as a column of the source query it would run for
// every verdict before the sort picks the page.
constexpr std::string_view kSuperseded =
    "SELECT EXISTS(SELECT 1 FROM conversation_state s WHERE s.conversation_id = ?1 AND "
    "s.category_override IS NOT NULL) OR EXISTS(SELECT 1 FROM v_classification c2 JOIN v_message "
    "m2 "
    "ON m2.id = c2.message_id WHERE m2.conversation_id = ?1 AND m2.deleted_at IS NULL AND "
    "(c2.created_at > ?2 OR (c2.created_at = ?2 AND c2.message_id > ?3)))";

// Maps the stored text back to the enum. "user" has no test of its own: it ends at the last
// return, as does a text that matches none of the five.
Origin origin_of_text(std::string_view text) {
  if (text == "ai") return Origin::kAi;
  if (text == "mcp") return Origin::kMcp;
  if (text == "rule") return Origin::kRule;
  if (text == "system") return Origin::kSystem;
  if (text == "workflow") return Origin::kWorkflow;
  return Origin::kUser;
}

// The first account of a list of account ids; none when the text does not read as one (any
// element that is no account id, a number past the id range included) or the list is empty.
std::optional<contract::ids::AccountId> first_account(const std::string& text) {
  auto list = contract::from_text<std::vector<contract::ids::AccountId>>(text);
  if (!list || list->empty()) return std::nullopt;
  return list->front();
}

}  // namespace

// The time index holds only the rows of the origin and undo tests: a page is its newest
// rows. Named, since the origin's own index would read every row of those origins and sort
// them; one entry by id is found by its key instead.
Result<std::vector<Item>> read_actions(const store::Connection& conn, const Query& q) {
  const auto& s = source(AuditSource::kAction);
  // monostate in q.id means that no single entry was asked for. That is the case in which the
  // statement below forces the time index.
  const bool by_id = !std::holds_alternative<std::monostate>(q.id);
  // The first four columns are ts, key, id and k in this order, as in the other sources, and the
  // callback reads them by position. The first matching CASE branch wins: an unsubscribe of origin
  // mcp is 'unsubscribe', not 'mcp'. SQLite refuses a statement whose INDEXED BY index cannot
  // serve it, so the origin and undo tests must stay in line with the rows that action_time holds.
  const std::string inner = fmt::format(
      "SELECT a.created_at AS ts, a.seq AS key, a.id AS id, {} AS k FROM action a{} WHERE "
      "a.origin IN ('ai', 'rule', 'workflow', 'mcp') AND a.undo_of IS NULL AND {}",
      "CASE WHEN a.kind = 'unsubscribe' THEN 'unsubscribe' WHEN a.kind = 'knowledge_upsert' THEN "
      "'knowledge' WHEN a.kind IN ('gate_approve', 'gate_block') THEN 'gating' WHEN a.kind = "
      "'recategorize' THEN 'classification' WHEN a.origin = 'mcp' THEN 'mcp' ELSE 'autonomy' END",
      by_id ? "" : " INDEXED BY action_time", list_accounts(q, "a.account_ids_json"));
  return run_source(conn, s, q, inner, [&conn, &q](const Row& st, Item& item) -> Result<bool> {
    auto uuid = contract::Uuid::parse(st.column_text(2));
    // An id that does not parse, or an action that the journal does not return, answers false and
    // not an error, so the callback does not report one odd row as a failed read.
    if (!uuid) return false;
    ORVEL_TRY(auto row, journal::get(conn, contract::ids::ActionId(*uuid)));
    if (!row) return false;
    // Read before the target, because action_target needs info.target_count. The move into
    // e.action must therefore stay after that call.
    ORVEL_TRY(auto info, journal::info(conn, *row, q.now));
    auto& e = item.entry;
    e.entry_id = "a:" + row->id.to_string();
    e.kind = kind_of(st.column_text(3));
    if (!row->account_ids.empty()) e.account_id = row->account_ids.front();
    e.origin = row->origin;
    e.what = what_of(*row);
    e.why = row->why;
    e.status = std::string(journal::to_text(row->status));
    ORVEL_TRY(e.target, action_target(conn, *row, info.target_count));
    e.action = std::move(info);
    // An action row names no message in this query, so the message comes from the suggestion that
    // led to the action. With several suggestions the one with the highest id counts; with none,
    // message is empty and model_call gets an empty optional.
    ORVEL_TRY(auto message,
              sqlx::one_int(conn,
                            "SELECT message_id FROM v_suggestion WHERE action_id = ?1 ORDER BY "
                            "id DESC LIMIT 1",
                            row->id.to_string()));
    ORVEL_TRY(auto call, model_call(conn, q, message, "classify", item.ts));
    take_call(item, call);
    return true;
  });
}

Result<std::vector<Item>> read_classifications(const store::Connection& conn, const Query& q) {
  const auto& s = source(AuditSource::kClassification);
  // A verdict is keyed by its message, so key and id are both message_id and the entry id reads
  // "c:" plus that number. The inner join leaves out verdicts whose message is not in v_message.
  // Columns from 4 on are read by position below: a column added in the middle shifts them.
  const std::string inner = fmt::format(
      "SELECT c.created_at AS ts, c.message_id AS key, c.message_id AS id, CASE WHEN c.decided_by "
      "= 'gate' THEN 'gating' ELSE 'classification' END AS k, c.category, c.decided_by, c.why, "
      "c.model, c.confidence, m.account_id, m.conversation_id FROM v_classification c JOIN "
      "v_message "
      "m ON m.id = c.message_id WHERE c.decided_by IN ('llm', 'ai', 'gate') AND {}",
      one_column_accounts(q, "m.account_id"));
  return run_source(conn, s, q, inner, [&conn, &q](const Row& st, Item& item) -> Result<bool> {
    auto& e = item.entry;
    const std::string decided_by = st.column_text(5);
    e.entry_id = fmt::format("c:{}", item.key);
    e.kind = kind_of(st.column_text(3));
    e.account_id = contract::ids::AccountId(st.column_int64(9));
    // The WHERE lets through 'llm', 'ai' and 'gate'. The gate counts as a rule, the other two as
    // AI.
    e.origin = decided_by == "gate" ? Origin::kRule : Origin::kAi;
    e.what = st.column_text(4);
    ORVEL_TRY(e.target, summary(conn, st.column_int64(10), 0));
    e.why = audit_not_blank(st.opt_text(6));
    // A verdict is superseded when its conversation has a category override or a later verdict on
    // a message that is not deleted. Equal times are settled by message id: of two verdicts at
    // time 100 on messages 7 and 9 of one conversation, 7 is superseded and 9 stays applied, if
    // there is no override.
    ORVEL_TRY(auto superseded,
              sqlx::one_int(conn, kSuperseded, st.column_int64(10), item.ts, item.key));
    e.status = superseded.value_or(0) != 0 ? "superseded" : "applied";
    auto model = st.opt_text(7);
    if (model && !model->empty()) e.model = std::move(model);
    // SQLite reads a NULL as 0.0 through its double accessor, so without this test a verdict with
    // no confidence would show one of zero.
    if (!st.is_null(8)) item.confidence = st.column_double(8);
    // The gate's verdicts are not matched with a model call. A classify call on the same message
    // would otherwise be shown as the source of a decision that it did not make.
    if (decided_by != "gate") {
      ORVEL_TRY(auto call, model_call(conn, q, item.key, "classify", item.ts));
      take_call(item, call);
    }
    return true;
  });
}

Result<std::vector<Item>> read_drafts(const store::Connection& conn, const Query& q) {
  const auto& s = source(AuditSource::kDraft);
  // The entry's time is the later of the draft's own time and that of the newest draft_reply call
  // on the message it answers. With created_at 0, updated_at 500 and a call at 620 it is 620. The
  // COALESCE is needed because SQLite's MAX of several arguments is NULL as soon as one of them
  // is. The key is the rowid, while the draft's own id goes into the entry id.
  const std::string inner = fmt::format(
      "SELECT MAX(CASE WHEN d.created_at > 0 THEN d.created_at ELSE d.updated_at END, "
      "COALESCE((SELECT MAX(c.created_at) FROM {} r JOIN v_llm_call c ON c.id = r.call_id WHERE "
      "r.message_id = d.reply_to_message_id AND c.task = 'draft_reply'), 0)) AS ts, d.rowid AS "
      "key, d.id AS id, 'draft' AS k, d.account_id, d.conversation_id, d.reply_to_message_id, "
      "d.kind AS draft_kind, d.subject, d.origin, d.state FROM v_draft d WHERE d.origin IN ('ai', "
      "'mcp') AND d.state <> 'conflict_copy' AND {}",
      q.tables.ref, one_column_accounts(q, "d.account_id"));
  return run_source(conn, s, q, inner, [&conn, &q](const Row& st, Item& item) -> Result<bool> {
    auto& e = item.entry;
    e.entry_id = "d:" + st.column_text(2);
    e.kind = AuditKind::kDraft;
    e.account_id = contract::ids::AccountId(st.column_int64(4));
    e.origin = origin_of_text(st.column_text(9));
    e.what = st.column_text(7);
    ORVEL_TRY(e.target, summary(conn, st.opt_int(5), 0));
    // The subject stands in when the summary has no label, for instance for a draft without a
    // conversation.
    if (!e.target.label) e.target.label = audit_not_blank(st.opt_text(8));
    e.status = st.column_text(10);
    // The time argument stays empty here, where actions, verdicts and suggestions pass item.ts.
    // The message is empty for a draft that answers none.
    ORVEL_TRY(auto call, model_call(conn, q, st.opt_int(6), "draft_reply", std::nullopt));
    take_call(item, call);
    return true;
  });
}

Result<std::vector<Item>> read_suggestions(const store::Connection& conn, const Query& q) {
  const auto& s = source(AuditSource::kSuggestion);
  // json_extract raises an error on malformed JSON, which would fail the whole statement, hence
  // the json_valid tests before it; a suggestion with unreadable params has a null `proposed`. In
  // the kind CASE an 'action' that proposes 'unsubscribe' becomes 'unsubscribe', and one that
  // proposes something else falls through to 'autonomy'.
  const std::string inner = fmt::format(
      "SELECT s.created_at AS ts, s.id AS key, s.id AS id, {} AS k, s.account_id, "
      "s.conversation_id, s.message_id, s.kind AS suggestion_kind, CASE WHEN "
      "json_valid(s.params_json) THEN json_extract(s.params_json, '$.kind') END AS proposed, "
      "s.why, s.confidence, s.status FROM v_suggestion s WHERE s.status <> 'auto_applied' AND "
      "s.kind <> 'reply' AND {}",
      "CASE WHEN s.kind = 'action' AND json_valid(s.params_json) AND "
      "json_extract(s.params_json, '$.kind') = 'unsubscribe' THEN 'unsubscribe' WHEN s.kind = "
      "'knowledge' THEN 'knowledge' WHEN s.kind IN ('recategorize', 'create_sender_rule') THEN "
      "'classification' WHEN s.kind = 'mcp_send' THEN 'mcp' ELSE 'autonomy' END",
      one_column_accounts(q, "s.account_id"));
  return run_source(conn, s, q, inner, [&conn, &q](const Row& st, Item& item) -> Result<bool> {
    auto& e = item.entry;
    e.entry_id = fmt::format("s:{}", item.key);
    e.kind = kind_of(st.column_text(3));
    e.account_id = contract::ids::AccountId(st.column_int64(4));
    const auto message = st.opt_int(6);
    auto conversation = st.opt_int(5);
    // The suggestion's own conversation wins; the message is asked for one only when that column
    // is null. With neither, the target is a summary of no conversation.
    if (!conversation && message) {
      ORVEL_TRY(conversation, conversation_of_message(conn, *message));
    }
    const std::string kind = st.column_text(7);
    auto proposed = st.opt_text(8);
    if (kind == "action") {
      // An action suggestion is named after the action it proposes, or plainly "action" when the
      // params gave no kind.
      e.what = proposed ? *proposed : "action";
      e.origin = Origin::kAi;
    } else if (kind == "mcp_send") {
      e.what = kind;
      e.origin = Origin::kMcp;
    } else if (kind == "workflow_approval") {
      e.what = kind;
      e.origin = Origin::kWorkflow;
    } else {
      // The remaining kinds, such as 'knowledge' or 'recategorize', keep their own name and count
      // as made by the AI.
      e.what = kind;
      e.origin = Origin::kAi;
    }
    ORVEL_TRY(e.target, summary(conn, conversation, 0));
    e.why = audit_not_blank(st.opt_text(9));
    if (!st.is_null(10)) item.confidence = st.column_double(10);
    e.status = st.column_text(11);
    e.suggestion_id = item.key;
    ORVEL_TRY(auto call, model_call(conn, q, message, "classify", item.ts));
    take_call(item, call);
    return true;
  });
}

Result<std::vector<Item>> read_mcp_calls(const store::Connection& conn, const Query& q) {
  const auto& s = source(AuditSource::kMcpCall);
  // Calls that led to an action are left out, since read_actions lists actions of origin mcp
  // itself. The client's name comes from a subquery, not a join, so a call whose client row is
  // gone stays in the list with a null label.
  const std::string inner = fmt::format(
      "SELECT mc.created_at AS ts, mc.id AS key, mc.id AS id, 'mcp' AS k, mc.tool, "
      "mc.account_ids_json, mc.result_code, (SELECT name FROM v_mcp_client WHERE id = "
      "mc.client_id) AS client FROM v_mcp_call mc WHERE mc.action_id IS NULL AND {}",
      list_accounts(q, "mc.account_ids_json"));
  return run_source(conn, s, q, inner, [](const Row& st, Item& item) -> Result<bool> {
    auto& e = item.entry;
    e.entry_id = fmt::format("m:{}", item.key);
    e.kind = AuditKind::kMcp;
    e.account_id = first_account(st.column_text(5));
    e.origin = Origin::kMcp;
    e.what = st.column_text(4);
    e.target.label = st.opt_text(7);
    e.status = st.column_text(6);
    return true;
  });
}

Result<std::vector<Item>> read_llm_calls(const store::Connection& conn, const Query& q) {
  const auto& s = source(AuditSource::kLlmCall);
  // True for a classify call that a verdict's entry already accounts for: the newest one on the
  // message made no later than the verdict. With calls at 10 and 20 and a verdict at 15, the call
  // at 10 is hidden and the one at 20 is still listed. Calls of equal time are settled by the
  // higher id.
  const std::string shown_by_verdict = fmt::format(
      "EXISTS(SELECT 1 FROM {0} r JOIN v_classification k ON k.message_id = r.message_id WHERE "
      "r.call_id = c.id AND k.decided_by IN ('llm', 'ai') AND c.id = (SELECT c2.id FROM {0} r2 "
      "JOIN v_llm_call c2 ON c2.id = r2.call_id WHERE r2.message_id = r.message_id AND c2.task = "
      "'classify' AND c2.created_at <= k.created_at ORDER BY c2.created_at DESC, c2.id DESC "
      "LIMIT 1))",
      q.tables.ref);
  // The same test for drafts, without a time limit: the newest draft_reply call on the answered
  // message is hidden and earlier ones stay listed. The origin and state tests repeat those of
  // read_drafts and must change with them, or a call would be hidden by a draft that is not
  // listed.
  const std::string shown_by_draft = fmt::format(
      "EXISTS(SELECT 1 FROM {0} r JOIN v_draft d ON d.reply_to_message_id = r.message_id WHERE "
      "r.call_id = c.id AND d.origin IN ('ai', 'mcp') AND d.state <> 'conflict_copy' AND c.id = "
      "(SELECT c2.id FROM {0} r2 JOIN v_llm_call c2 ON c2.id = r2.call_id WHERE r2.message_id = "
      "r.message_id AND c2.task = 'draft_reply' ORDER BY c2.created_at DESC, c2.id DESC LIMIT 1))",
      q.tables.ref);
  const std::string inner = fmt::format(
      "SELECT c.created_at AS ts, c.id AS key, c.id AS id, 'call' AS k, c.account_id, c.task, "
      "c.status FROM v_llm_call c WHERE c.task <> 'embedding' AND NOT (c.task = 'classify' AND {}) "
      "AND NOT (c.task = 'draft_reply' AND {}) AND {}",
      shown_by_verdict, shown_by_draft, one_column_accounts(q, "c.account_id"));
  // The LEFT JOIN keeps a call that has no log row, and the COALESCE turns the null that this
  // gives into 0. call_of reads the result by position, so the order of the four columns matters.
  const std::string own_call = fmt::format(
      "SELECT c.id, c.model, c.cost_micro_usd, COALESCE({}, 0) FROM v_llm_call c LEFT JOIN {} l ON "
      "l.call_id = c.id WHERE c.id = ?1",
      readable_log("?2"), q.tables.log);
  // A call can refer to several messages; the one with the highest id stands for them. MAX over no
  // rows yields one NULL row, so a call without messages gives an empty optional here.
  const std::string highest =
      fmt::format("SELECT MAX(message_id) FROM {} WHERE call_id = ?1", q.tables.ref);
  return run_source(
      conn, s, q, inner, [&conn, &q, own_call, highest](const Row& st, Item& item) -> Result<bool> {
        auto& e = item.entry;
        e.entry_id = fmt::format("l:{}", item.key);
        e.kind = AuditKind::kCall;
        if (auto account = st.opt_int(4)) e.account_id = contract::ids::AccountId(*account);
        e.origin = Origin::kAi;
        const std::string task = st.column_text(5);
        e.what = task;
        e.status = st.column_text(6);
        ORVEL_TRY(auto message, sqlx::one_int(conn, highest, item.key));
        std::optional<std::int64_t> conversation;
        if (message) {
          ORVEL_TRY(conversation, conversation_of_message(conn, *message));
        }
        ORVEL_TRY(e.target, summary(conn, conversation, 0));
        // The reason for a missing draft is looked up only for draft_reply calls with a message,
        // and only when q.tables.attempts is set.
        if (task == "draft_reply" && message && q.tables.attempts) {
          ORVEL_TRY(auto at, sqlx::query(conn,
                                         "SELECT outcome, reason FROM v_assist_draft_attempt WHERE "
                                         "message_id = ?1",
                                         *message));
          ORVEL_TRY(bool found, sqlx::step(at));
          if (found) {
            const std::string outcome = at.column_text(0);
            // A finished draft and one still running need no explanation. For another outcome the
            // stored reason is shown, or the outcome itself when the reason is null: "failed"
            // without a reason gives "Not drafted: failed".
            if (outcome != "drafted" && outcome != "running") {
              e.why = "Not drafted: " + sqlx::opt_text(at, 1).value_or(outcome);
            }
          }
        }
        // This entry is itself a call, so its model, cost and log flag are read by its own id and
        // not searched for through a message with model_call. q.now is bound to ?2, which
        // readable_log uses.
        ORVEL_TRY(auto own, sqlx::query(conn, own_call, item.key, q.now));
        ORVEL_TRY(bool found, sqlx::step(own));
        if (found) {
          auto call = call_of(own);
          e.model = call.model;
          e.cost_micro_usd = call.cost;
          e.has_log = call.has_log;
        }
        item.call_id = item.key;
        return true;
      });
}

}  // namespace orvel::actions::audit::reading
