/*
 * Writes applied actions and their field effects to the action and action_effect tables, and reads
 * them back for undo and for paging through history. insert stores the action row, and
 * record_effects then raises each changed field's version and stores that version beside the
 * before and after values. The version ties the two sides together: effective_writer follows it
 * back through undos to learn whose value a field now holds, while mark_reverted leaves the links
 * that walk needs. The functions work on the connection they are given and open no transaction, so
 * a caller that needs several of them to succeed or fail together must group them.
 */
#include "orvel/actions/journal.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "orvel/contract/codec.h"
#include "orvel/store/field_version.h"
#include "orvel/store/sql_value.h"
#include "stmt.h"

namespace orvel::actions::journal {
namespace {

using contract::enums::Origin;

// Indexed by the numeric value of ActionStatus, both when writing and when reading, so the order
// must match the enum. The texts are stored in rows: renaming one leaves older rows unmatched in
// decode_row.
constexpr std::array<std::string_view, 5> kStatuses = {"applied", "undone", "partially_undone",
                                                       "partially_failed", "failed"};
// Same pairing with Origin as above. page also places these texts between single quotes in its
// SQL, so an entry must not contain a quote.
constexpr std::array<std::string_view, 6> kOrigins = {"user",     "ai",  "rule",
                                                      "workflow", "mcp", "system"};
// decode_row reads these by position, and page reads seq as column 13. A new column belongs at the
// end, or the numbers in both places must move with it.
constexpr std::string_view kColumns =
    "id, kind, params_json, origin, account_ids_json, target_json, undo_class, undo_deadline, "
    "status, undo_of, why, created_at, error_code, seq";
// Upper bound on the steps effective_writer takes back through undos, so links that form a ring
// cannot keep it looping.
constexpr int kMaxWalk = 32;

template <class T>
Result<std::string> encode(const T& value) {
  auto json = contract::to_value(value);
  if (!json)
    return std::unexpected(
        ApiError(contract::error::ErrorCode::kInternal, "action could not be encoded"));
  return json->dump();
}

// All or nothing: one entry that is not a usable integer empties the whole list, so a row never
// shows just part of its accounts. For example, [4, "x"] gives an empty list, not 4 alone.
std::vector<AccountId> accounts_of(const std::string& text) {
  std::vector<AccountId> out;
  const auto parsed = db::parse_json(text);
  if (!parsed.is_array()) return {};
  for (const auto& v : parsed) {
    // An integer past the signed range names no account; read as one it would wrap round.
    const auto id = db::json_i64(v);
    if (!id) return {};
    out.emplace_back(*id);
  }
  return out;
}

// Read as the stored text it is: a parsed value would hide a key given twice.
template <class T>
std::optional<T> decode(const std::string& text) {
  auto value = contract::from_text<T>(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Absent and malformed text both give nullopt, and the caller decides what that means: decode_row
// drops a row whose id fails, but keeps one whose undo_of fails and shows it as undoing nothing.
std::optional<ActionId> uuid_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto uuid = contract::Uuid::parse(*text);
  if (!uuid) return std::nullopt;
  return ActionId(*uuid);
}

// One row read with kColumns; none when the id, kind or target no longer decode.
std::optional<ActionRow> decode_row(const store::Statement& st) {
  ActionRow row;
  auto id = uuid_of(st.column_text(0));
  if (!id) return std::nullopt;
  row.id = *id;
  row.kind_text = st.column_text(1);
  // The kind is rebuilt from params_json, which holds the whole encoded action. The kind column
  // read just before supplies only the text form.
  auto kind = decode<contract::actions::ActionKind>(st.column_text(2));
  auto target = decode<contract::actions::Target>(st.column_text(5));
  if (!kind || !target) return std::nullopt;
  row.kind = std::move(*kind);
  row.target = std::move(*target);
  const std::string origin = st.column_text(3);
  // A text that matches no entry leaves the field as ActionRow initialised it, and the row is
  // still returned. The status loop below behaves the same way.
  for (std::size_t i = 0; i < kOrigins.size(); ++i) {
    if (kOrigins[i] == origin) row.origin = static_cast<Origin>(i);
  }
  row.account_ids = accounts_of(st.column_text(4));
  row.undo_class = st.column_text(6);
  row.undo_deadline = sqlx::opt_int(st, 7);
  const std::string status = st.column_text(8);
  for (std::size_t i = 0; i < kStatuses.size(); ++i) {
    if (kStatuses[i] == status) row.status = static_cast<ActionStatus>(i);
  }
  row.undo_of = uuid_of(sqlx::opt_text(st, 9));
  row.why = sqlx::opt_text(st, 10);
  row.created_at = st.column_int64(11);
  row.error_code = sqlx::opt_text(st, 12);
  row.seq = st.column_int64(13);
  return row;
}

// The column name is spliced into the SQL, so it must be a literal from this code; only the key is
// bound. The result is empty both when no row matches and when the row found does not decode.
Result<std::optional<ActionRow>> one_row(const store::Connection& conn, std::string_view where,
                                         std::string_view key) {
  const std::string sql =
      "SELECT " + std::string(kColumns) + " FROM action WHERE " + std::string(where) + "=?1";
  ORVEL_TRY(auto st, sqlx::query(conn, sql, key));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<ActionRow>{};
  return decode_row(st);
}

}  // namespace

std::string_view to_text(ActionStatus status) {
  return kStatuses[static_cast<std::size_t>(status)];
}
std::string_view to_text(Origin origin) { return kOrigins[static_cast<std::size_t>(origin)]; }

Result<void> insert(const store::Connection& conn, const NewAction& a) {
  // Numbers follow the highest seq in the table: 1 for an empty table, 8 when the highest is 7.
  // page sorts and resumes by this number, not by created_at.
  ORVEL_TRY(auto seq, sqlx::one_int(conn, "SELECT COALESCE(MAX(seq), 0) + 1 FROM action"));
  // Both values are encoded before the INSERT runs, so an action that cannot be encoded leaves no
  // row behind.
  ORVEL_TRY(std::string target, encode(a.target));
  ORVEL_TRY(std::string params, encode(a.kind));
  std::optional<std::string> undo_of;
  if (a.undo_of) undo_of = a.undo_of->to_string();
  return sqlx::run(
      conn,
      "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
      "params_json, undo_class, undo_deadline, status, undo_of, idempotency_key, suggestion_id, "
      "why, device_id, created_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,'applied',?11,?12,?13,"
      "?14,?15,?16)",
      a.id.to_string(), seq.value_or(1),
      contract::actions::wire_kind(contract::actions::tag_of(a.kind)), to_text(a.origin), a.caller,
      store::id_array(a.account_ids), target, params,
      contract::actions::undo_class_name(a.undo_class), a.undo_deadline, undo_of, a.idempotency_key,
      a.suggestion_id, a.why, a.device_id, a.created_at);
}

Result<std::int64_t> bump(const store::Connection& conn, std::string_view entity,
                          std::string_view entity_key, std::string_view field,
                          std::optional<std::string_view> writer) {
  ORVEL_TRY_MAP(
      auto version,
      store::field_version::bump(
          conn, {std::string(entity), std::string(entity_key), std::string(field)}, writer),
      db::sql);
  return version;
}

// Can be called more than once for the same action. Numbering goes on from the highest ord stored:
// with 0 to 2 present the next effect gets 3, and with none MAX falls back to -1 and the first
// gets 0.
Result<void> record_effects(const store::Connection& conn, const ActionId& action,
                            std::span<const kernel::FieldEffect> effects) {
  if (effects.empty()) return {};
  const std::string id = action.to_string();
  ORVEL_TRY(auto next, sqlx::one_int(conn,
                                     "SELECT COALESCE(MAX(ord), -1) + 1 FROM action_effect "
                                     "WHERE action_id=?1",
                                     id));
  std::int64_t ord = next.value_or(0);
  for (const auto& e : effects) {
    // The bump comes first because its result is stored as after_version, the number by which
    // effective_writer later finds this row. An action that writes one field twice gets two rows
    // with two versions.
    ORVEL_TRY(std::int64_t version,
              bump(conn, e.entity, e.entity_key, e.field, std::string_view(id)));
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "INSERT INTO action_effect(action_id, ord, entity, entity_key, "
                             "field, before_json, after_json, after_version) "
                             "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
                             id, ord, e.entity, e.entity_key, e.field, e.before, e.after, version));
    ++ord;
  }
  return {};
}

Result<void> release_field(const store::Connection& conn, std::string_view entity,
                           std::string_view entity_key, std::string_view field) {
  ORVEL_TRY_VOID_MAP(store::field_version::release(
                         conn, {std::string(entity), std::string(entity_key), std::string(field)}),
                     db::sql);
  return {};
}

Result<std::optional<FieldVersion>> field_version(const store::Connection& conn,
                                                  std::string_view entity,
                                                  std::string_view entity_key,
                                                  std::string_view field) {
  ORVEL_TRY_MAP(auto got,
                store::field_version::get(
                    conn, {std::string(entity), std::string(entity_key), std::string(field)}),
                db::sql);
  // No record at all differs from a record without a writer. effective_writer answers the first
  // with a default FieldWriter and the second with the provider.
  if (!got) return std::optional<FieldVersion>{};
  return std::optional<FieldVersion>(FieldVersion{std::move(got->last_action_id), got->version});
}

// Finds whose value a field holds once undos are looked through. Say A wrote version 5, B wrote 6,
// and U undid B, writing 7. The current writer is U, but U put back what stood before 6, so the
// walk arrives at version 5. With A and 5 as the candidate, the answer is A at version 5, not U.
Result<FieldWriter> effective_writer(const store::Connection& conn, std::string_view entity,
                                     std::string_view entity_key, std::string_view field,
                                     const std::optional<FieldVersion>& current,
                                     std::string_view candidate, std::int64_t candidate_version) {
  using Kind = FieldWriter::Kind;
  if (!current) return FieldWriter{};
  if (!current->writer) return FieldWriter{Kind::kProvider, {}, current->version};
  std::string writer = *current->writer;
  std::int64_t version = current->version;
  for (int step = 0; step < kMaxWalk; ++step) {
    // The answer if the trail ends in this step: the last writer that could be established.
    FieldWriter answer{Kind::kAction, writer, version};
    if (writer == candidate && version == candidate_version) {
      return FieldWriter{Kind::kAction, std::string(candidate), candidate_version};
    }
    ORVEL_TRY(auto st, sqlx::query(conn, "SELECT undo_of FROM action WHERE id=?1", writer));
    ORVEL_TRY(bool row, sqlx::step(st));
    // Either the action row is gone or the action is not an undo. In both cases there is nothing
    // further back to follow, and the value counts as this writer's own.
    if (!row || st.is_null(0)) return answer;
    const std::string undone = st.column_text(0);
    // The undone action may have written the field several times, and the undo restores what stood
    // before the first of them, hence MIN. Had it written versions 6 and 7, the restored one is 5.
    // MIN over no rows is NULL, which means this undo did not revert this field.
    ORVEL_TRY(auto smallest,
              sqlx::one_int(conn,
                            "SELECT MIN(after_version) FROM action_effect WHERE action_id=?1 AND "
                            "reverted_by=?2 AND entity=?3 AND entity_key=?4 AND field=?5",
                            undone, writer, entity, entity_key, field));
    if (!smallest) return answer;
    // Relies on a field's versions rising by one with each write.
    const std::int64_t restored = *smallest - 1;
    // Tested before the lookup below, which passes over reverted effects. A candidate is therefore
    // recognised by its version even if its own effect has been marked reverted.
    if (restored == candidate_version) {
      return FieldWriter{Kind::kAction, std::string(candidate), candidate_version};
    }
    ORVEL_TRY(auto prior, sqlx::query(conn,
                                      "SELECT action_id FROM action_effect WHERE entity=?1 AND "
                                      "entity_key=?2 AND field=?3 AND after_version=?4 AND "
                                      "reverted_by IS NULL LIMIT 1",
                                      entity, entity_key, field, restored));
    ORVEL_TRY(bool found, sqlx::step(prior));
    // No standing effect carries that version, so no action can be named for the restored value
    // and the undo itself remains the answer.
    if (!found) return answer;
    writer = prior.column_text(0);
    version = restored;
  }
  // The step limit is not an error: the writer reached so far is returned.
  return FieldWriter{Kind::kAction, writer, version};
}

// Takes the effect with the highest ord, since an action may write the same field more than once.
// The result is empty both when the action has no such effect and when the stored after value is
// NULL.
Result<std::optional<std::string>> last_after(const store::Connection& conn, const ActionId& action,
                                              std::string_view entity, std::string_view entity_key,
                                              std::string_view field) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT after_json FROM action_effect WHERE action_id=?1 AND "
                                 "entity=?2 AND entity_key=?3 AND field=?4 ORDER BY ord DESC "
                                 "LIMIT 1",
                                 action.to_string(), entity, entity_key, field));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<std::string>{};
  return sqlx::opt_text(st, 0);
}

// Returns the effects in the order they were recorded, including those already reverted;
// reverted_by tells them apart.
Result<std::vector<EffectRow>> effects(const store::Connection& conn, const ActionId& action) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT ord, entity, entity_key, field, before_json, "
                                 "after_json, after_version, reverted_by FROM action_effect "
                                 "WHERE action_id=?1 ORDER BY ord",
                                 action.to_string()));
  std::vector<EffectRow> out;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return out;
    out.push_back(EffectRow{st.column_int64(0), st.column_text(1), st.column_text(2),
                            st.column_text(3), sqlx::opt_text(st, 4), sqlx::opt_text(st, 5),
                            st.column_int64(6), sqlx::opt_text(st, 7)});
  }
}

Result<std::optional<ActionRow>> get(const store::Connection& conn, const ActionId& action) {
  return one_row(conn, "id", action.to_string());
}

Result<std::optional<ActionRow>> by_idempotency_key(const store::Connection& conn,
                                                    std::string_view key) {
  return one_row(conn, "idempotency_key", key);
}

// Newest first. since is inclusive and cursor exclusive: a cursor of 40 starts at seq 39 or the
// next lower one.
Result<JournalPage> page(const store::Connection& conn,
                         const std::optional<std::vector<Origin>>& origins,
                         std::optional<std::int64_t> since, std::optional<std::int64_t> cursor,
                         std::uint32_t limit) {
  JournalPage out;
  std::string sql = "SELECT " + std::string(kColumns) + " FROM action WHERE 1=1";
  if (origins) {
    // An empty list asks for no origin and gets an empty page, while an absent list applies no
    // origin filter.
    if (origins->empty()) return out;
    std::string list;
    for (Origin o : *origins) {
      if (!list.empty()) list.push_back(',');
      list += "'" + std::string(to_text(o)) + "'";
    }
    sql += " AND origin IN (" + list + ")";
    // The origin index leaves the user's actions out; saying so lets the planner use it.
    if (std::ranges::find(*origins, Origin::kUser) == origins->end())
      sql += " AND origin <> 'user'";
  }
  // No LIMIT in the statement: rows that no longer decode are skipped, and a LIMIT would
  // count them and end a page early with more rows still to come. Reading stops at the
  // first decodable row beyond the page, so the keyset scan reads no further.
  sql += " AND (?1 IS NULL OR created_at >= ?1) AND (?2 IS NULL OR seq < ?2) ORDER BY seq DESC";
  ORVEL_TRY(auto st, sqlx::bound(conn, sql, sqlx::Cache::kFresh, since, cursor));
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    auto decoded = decode_row(st);
    if (decoded) {
      if (out.rows.size() >= limit) {
        out.has_more = true;
        break;
      }
      out.rows.push_back(std::move(*decoded));
    }
    // Moves past undecodable rows too, so the next page does not read them again. The row that
    // sets has_more breaks out before this line: with seqs 9, 8, 7 and a limit of 2, next_seq
    // stays 8 and the next page begins at 7.
    out.next_seq = st.column_int64(13);
  }
  return out;
}

// Kinds that carry an on flag need a different message when switched off, and a code copied with
// archiving has its own. These cases must be tested before the fallback, which knows only the tag
// and not the flags.
std::string summary_key(const contract::actions::ActionKind& kind) {
  namespace k = contract::actions::kind;
  if (const auto* b = std::get_if<k::Block>(&kind); b && !b->on) return "toast.unblocked";
  if (const auto* n = std::get_if<k::NeverAi>(&kind); n && !n->on) return "toast.neverAiOff";
  if (const auto* o = std::get_if<k::OtpConsume>(&kind); o && o->archive) {
    return "toast.otpCopiedDone";
  }
  return std::string(contract::actions::meta(contract::actions::tag_of(kind)).toast);
}

Result<void> set_status(const store::Connection& conn, const ActionId& action,
                        ActionStatus status) {
  return sqlx::run(conn, "UPDATE action SET status=?2 WHERE id=?1", action.to_string(),
                   to_text(status));
}

// Marks a single effect, so an action can be undone in part. The undo's id stored here is what
// effective_writer matches to see which fields that undo really restored.
Result<void> mark_reverted(const store::Connection& conn, const ActionId& action, std::int64_t ord,
                           const ActionId& undo) {
  return sqlx::run(conn, "UPDATE action_effect SET reverted_by=?3 WHERE action_id=?1 AND ord=?2",
                   action.to_string(), ord, undo.to_string());
}

// Only fills an empty error_code, so an error already recorded for the action is kept.
Result<void> mark_outcome_unknown(const store::Connection& conn, std::string_view action_id) {
  return sqlx::run(conn,
                   "UPDATE action SET error_code='sendOutcomeUnknown' WHERE id=?1 AND "
                   "error_code IS NULL",
                   action_id);
}

Result<void> mark_outcome_unknown(const store::Connection& conn, const ActionId& action) {
  return mark_outcome_unknown(conn, action.to_string());
}

// Counterpart of mark_outcome_unknown: it removes only that one code and leaves any other error in
// place.
Result<void> clear_outcome_unknown(const store::Connection& conn, const ActionId& action) {
  return sqlx::run(conn,
                   "UPDATE action SET error_code=NULL WHERE id=?1 AND "
                   "error_code='sendOutcomeUnknown'",
                   action.to_string());
}

// Erases the history of settings whose key starts with the prefix: field versions, effects, and
// actions left with nothing else. Keys are compared with substr rather than LIKE, so an underscore
// or percent sign in a prefix stands for itself.
std::expected<void, store::StoreError> forget_settings(const store::Connection& conn,
                                                       std::string_view prefix) {
  const auto length = static_cast<std::int64_t>(prefix.size());
  auto run = [&](const char* sql, auto... args) -> std::expected<void, store::StoreError> {
    ORVEL_TRY(auto st, conn.prepare(sql));
    int index = 1;
    std::expected<void, store::StoreError> bound;
    ((bound = bound ? st.bind(index++, args) : bound), ...);
    ORVEL_TRY_VOID(bound);
    return st.run();
  };
  ORVEL_TRY_VOID(store::field_version::forget_prefix(conn, "setting", prefix));
  // Actions whose every effect is one of these settings go with them.
  std::vector<std::string> actions;
  {
    // The ids must be gathered before the effects are deleted, because the query judges an action
    // by its effect rows. An action that changed one of these settings and also a label is not
    // selected: it keeps its row and its label effect and loses only the setting effect.
    ORVEL_TRY(auto st,
              conn.prepare("SELECT DISTINCT e.action_id FROM action_effect e\n WHERE e.entity = "
                           "'setting' AND substr(e.entity_key, 1, ?2) = ?1\n AND NOT EXISTS "
                           "(SELECT 1 FROM action_effect o WHERE o.action_id = e.action_id\n AND "
                           "(o.entity <> 'setting' OR substr(o.entity_key, 1, ?2) <> ?1))"));
    ORVEL_TRY_VOID(st.bind(1, prefix));
    ORVEL_TRY_VOID(st.bind(2, length));
    for (;;) {
      ORVEL_TRY(bool row, st.step());
      if (!row) break;
      actions.push_back(st.column_text(0));
    }
  }
  ORVEL_TRY_VOID(
      run("DELETE FROM action_effect WHERE entity = 'setting' AND "
          "substr(entity_key, 1, ?2) = ?1",
          prefix, length));
  for (const auto& action : actions) {
    // Clears links from undos that stay behind before the row goes, so that no undo_of names a
    // deleted action.
    ORVEL_TRY_VOID(run("UPDATE action SET undo_of = NULL WHERE undo_of = ?1", action));
    ORVEL_TRY_VOID(run("DELETE FROM action WHERE id = ?1", action));
  }
  return {};
}

}  // namespace orvel::actions::journal
