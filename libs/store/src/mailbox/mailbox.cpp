/*
 * Writes the mailbox tables: accounts and their groups, labels, conversations, messages and what
 * hangs off them. Most functions hand one SQL text and its values to run, which prepares, binds by
 * position and executes; those that need a returned id or a text stored as bytes drive the
 * statement themselves. Updating a message first reads the stored row and then writes only what
 * differs. Failures come back as StoreError, and no transaction is opened here, so a function that
 * issues several statements leaves the earlier ones in place when a later one fails, unless the
 * caller rolls back.
 */
#include "orvel/store/mailbox.h"

#include <string>
#include <string_view>

#include <sqlite3.h>

#include <array>
#include <span>
#include <string>

#include "engine/statement_cache.h"
#include "orvel/base/expected.h"
#include "orvel/store/connection.h"
#include "orvel/store/erase.h"

namespace orvel::store::mailbox {

namespace {

using Done = std::expected<void, StoreError>;

// Overload resolution picks the SQL type from the C++ type, so arguments must have exact types. A
// plain int would be ambiguous between the integer and bool overloads, and a string literal would
// turn into a bool, since pointer to bool is a standard conversion and string_view is not.
Done bind_one(Statement& st, int i, std::int64_t v) { return st.bind(i, v); }
Done bind_one(Statement& st, int i, bool v) {
  return st.bind(i, static_cast<std::int64_t>(v ? 1 : 0));
}
Done bind_one(Statement& st, int i, std::string_view v) { return st.bind(i, v); }
Done bind_one(Statement& st, int i, const std::string& v) {
  return st.bind(i, std::string_view(v));
}
// Lets a caller fill a parameter's place with NULL so that later arguments keep their numbers;
// put_logical uses it for the hash it binds separately.
Done bind_one(Statement& st, int i, std::nullopt_t /*unused*/) { return st.bind_null(i); }
Done bind_one(Statement& st, int i, std::span<const std::uint8_t> v) { return st.bind(i, v); }
template <class T>
Done bind_one(Statement& st, int i, const std::optional<T>& v) {
  // An empty optional becomes SQL NULL, while one that holds an empty text goes on to the text
  // overload, so the two stay distinct in the table.
  if (!v) return st.bind_null(i);
  return bind_one(st, i, *v);
}

// Binds the values to ?1, ?2, ... in order.
template <class... A>
Done bind_all(Statement& st, const A&... args) {
  // The comma fold runs left to right, which gives the first argument ?1. Once a bind fails, the
  // conditional skips the remaining ones, so the first error is the one returned.
  int i = 0;
  Done ok;
  ((ok = ok ? bind_one(st, ++i, args) : ok), ...);
  return ok;
}

// Chooses between prepare_cached and prepare in run; binding and execution are the same for both.
enum class Cache : std::uint8_t { kCached, kFresh };

// Prepares `sql`, binds the values from ?1 and runs it to the end.
template <class... A>
Done run(const Connection& conn, Cache cache, std::string_view sql, const A&... args) {
  // Values meet parameters by position alone, so a change in the numbering of the SQL text needs
  // the same change in the argument list.
  ORVEL_TRY(auto st, cache == Cache::kCached ? conn.prepare_cached(sql) : conn.prepare(sql));
  ORVEL_TRY_VOID(bind_all(st, args...));
  return st.run();
}

// A text kept as bytes (the logical message's body hash).
Done bind_bytes(Statement& st, int i, const std::optional<std::string>& text) {
  if (!text) return st.bind_null(i);
  // The view over unsigned bytes selects the byte overload of bind, where a string_view would go
  // in as text. SQLite holds a blob and a text to be different values even when their bytes agree,
  // so lookups on this column must bind bytes too.
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()),
                                      text->size());
  return st.bind(i, bytes);
}

}  // namespace

// ---- accounts ----

Done put_account(const Connection& conn, const Account& row) {
  // On a known id the row is updated in place. created_at and channel_kind are absent from the
  // update list, so the stored values survive and the created_at passed in counts only on the
  // first insert.
  return run(conn, Cache::kCached,
             "INSERT INTO account(id, channel_kind, provider, address, display_name, "
             "sender_name, color_hue, ord, status, status_code, granted_scopes, can_write, "
             "sync_depth_months, context_group_id, default_identity_id, created_at, paused, "
             "ai_enabled, notifications_enabled, notification_kinds_json) "
             "VALUES(?1, 'email', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
             "?15, ?16, ?17, ?18, ?19) ON CONFLICT(id) DO UPDATE SET "
             "provider = excluded.provider, address = excluded.address, "
             "display_name = excluded.display_name, sender_name = excluded.sender_name, "
             "color_hue = excluded.color_hue, ord = excluded.ord, status = excluded.status, "
             "status_code = excluded.status_code, granted_scopes = excluded.granted_scopes, "
             "can_write = excluded.can_write, sync_depth_months = excluded.sync_depth_months, "
             "context_group_id = excluded.context_group_id, "
             "default_identity_id = excluded.default_identity_id, paused = excluded.paused, "
             "ai_enabled = excluded.ai_enabled, "
             "notifications_enabled = excluded.notifications_enabled, "
             "notification_kinds_json = excluded.notification_kinds_json",
             row.id, row.provider, row.address, row.display_name, row.sender_name, row.color_hue,
             row.ord, row.status, row.status_code, row.granted_scopes, row.can_write,
             row.sync_depth_months, row.context_group_id, row.default_identity_id, row.created_at,
             row.paused, row.ai_enabled, row.notifications_enabled, row.notification_kinds_json);
}

// All three settings are written together, so the caller must pass the current value of any it
// does not want to change. An unknown id changes nothing and still succeeds.
Done set_account_switches(const Connection& conn, std::int64_t id, bool ai_enabled,
                          bool notifications_enabled, std::string_view notification_kinds_json) {
  return run(conn, Cache::kCached,
             "UPDATE account SET ai_enabled = ?2, notifications_enabled = ?3, "
             "notification_kinds_json = ?4\nWHERE id = ?1",
             id, ai_enabled, notifications_enabled, notification_kinds_json);
}

Done set_account_color(const Connection& conn, std::int64_t id, std::int64_t hue) {
  return run(conn, Cache::kCached, "UPDATE account SET color_hue = ?2 WHERE id = ?1", id, hue);
}

// Changes only the status; the account row and everything that refers to it stay in place.
Done mark_account_removing(const Connection& conn, std::int64_t id) {
  return run(conn, Cache::kFresh, "UPDATE account SET status = 'removing' WHERE id = ?1", id);
}

// Filters on the identity, not on an account, so every account that had it as its default loses
// it.
Done clear_default_identity(const Connection& conn, std::int64_t identity) {
  return run(conn, Cache::kFresh,
             "UPDATE account SET default_identity_id = NULL "
             "WHERE default_identity_id = ?1",
             identity);
}

std::expected<std::int64_t, StoreError> put_context_group(const Connection& conn, std::int64_t id,
                                                          std::string_view name) {
  // Zero stands for a group without a row: the database picks the id and the return value tells
  // the caller. Any other id is inserted under that number, or renamed if it already exists.
  if (id != 0) {
    ORVEL_TRY_VOID(run(conn, Cache::kFresh,
                       "INSERT INTO context_group(id, name) VALUES(?1, ?2) "
                       "ON CONFLICT(id) DO UPDATE SET name = excluded.name",
                       id, name));
    return id;
  }
  ORVEL_TRY_VOID(run(conn, Cache::kFresh, "INSERT INTO context_group(name) VALUES(?1)", name));
  // Must be read right after the insert, because another insert on this connection would replace
  // the value.
  return conn.last_insert_rowid();
}

// The checks and the delete are one statement, so a group still in use is simply kept. The caller
// gets success in both cases and is not told which one happened.
Done delete_unused_context_group(const Connection& conn, std::int64_t id) {
  // The areas' conditions (the knowledge rows of the group) name the row being deleted.
  static const std::string kSql = [] {
    // Built on the first call and kept for the life of the process, so a later change in what
    // unused_conditions returns would not be picked up.
    std::string sql =
        "DELETE FROM context_group WHERE id = ?1 "
        "AND NOT EXISTS (SELECT 1 FROM account a WHERE a.context_group_id = ?1)";
    // Each condition is joined with AND, so a single one that fails keeps the group.
    for (std::string_view condition : erase::unused_conditions("context_group")) {
      sql += " AND ";
      sql += condition;
    }
    return sql;
  }();
  return run(conn, Cache::kFresh, kSql, id);
}

// ---- labels ----

std::expected<std::int64_t, StoreError> put_label(const Connection& conn, const Label& row) {
  // With an id the row is updated directly and account_id is not written, so a label cannot move
  // to another account this way. The id comes back even if no row has it.
  if (row.id != 0) {
    ORVEL_TRY_VOID(run(conn, Cache::kFresh,
                       "UPDATE label SET remote_id = ?2, name = ?3, role = ?4, color = ?5, "
                       "hidden = ?6 WHERE id = ?1",
                       row.id, row.remote_id, row.name, row.role, row.color, row.hidden));
    return row.id;
  }
  // RETURNING gives the right id on both paths: if the account already has this remote_id as label
  // 7, that row is updated and 7 comes back. last_insert_rowid would not do, since the update half
  // of an upsert leaves it unchanged.
  ORVEL_TRY(auto st,
            conn.prepare("INSERT INTO label(account_id, remote_id, name, role, color, hidden) "
                         "VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(account_id, remote_id) DO "
                         "UPDATE SET name = excluded.name, role = excluded.role, color = "
                         "excluded.color, hidden = excluded.hidden RETURNING id"));
  ORVEL_TRY_VOID(
      bind_all(st, row.account_id, row.remote_id, row.name, row.role, row.color, row.hidden));
  // SQLite makes all changes of a RETURNING statement during the first step, before it hands out a
  // row, so one step both writes the label and yields its id.
  ORVEL_TRY(bool returned, st.step());
  if (!returned) return std::unexpected(StoreError::query("no label id"));
  return st.column_int64(0);
}

Done delete_label(const Connection& conn, std::int64_t id) {
  // Lets the database decide whether the label can go, instead of asking first: a constraint that
  // refuses the delete turns it into hiding the label.
  auto deleted = run(conn, Cache::kFresh, "DELETE FROM label WHERE id = ?1", id);
  if (deleted) return {};
  const auto& error = deleted.error();
  // The primary code covers every kind of constraint failure, foreign keys included. The kind is
  // tested first, so the SQLite details are read only from an error that came from SQLite.
  bool refused =
      error.kind() == StoreErrorKind::kSqlite && error.sqlite_error().primary == SQLITE_CONSTRAINT;
  // Any other failure, such as a busy database, goes up unchanged and the label is not hidden.
  if (!refused) return deleted;
  return run(conn, Cache::kFresh, "UPDATE label SET hidden = 1 WHERE id = ?1", id);
}

Done change_message_labels(const Connection& conn, std::int64_t message,
                           std::span<const std::int64_t> removed,
                           std::span<const std::int64_t> added) {
  // Removals run before additions, so a label in both lists ends up attached: removing 3 and
  // adding 3 and 5 leaves 3 and 5.
  for (auto label : removed) {
    ORVEL_TRY_VOID(run(conn, Cache::kCached,
                       "DELETE FROM message_label WHERE message_id = ?1 AND "
                       "label_id = ?2",
                       message, label));
  }
  for (auto label : added) {
    // IGNORE makes adding a label the message already has a no-op, so the same change can be
    // applied twice.
    ORVEL_TRY_VOID(run(conn, Cache::kCached,
                       "INSERT OR IGNORE INTO message_label(message_id, label_id) "
                       "VALUES(?1, ?2)",
                       message, label));
  }
  return {};
}

// ---- conversations and participants ----

Done insert_conversation(const Connection& conn, std::int64_t id, std::int64_t account,
                         std::string_view remote_id) {
  // The caller supplies the id, and this is a plain insert: an id already in use fails instead of
  // overwriting the conversation.
  return run(conn, Cache::kCached,
             "INSERT INTO conversation(id, account_id, remote_id) VALUES(?1, ?2, ?3)", id, account,
             remote_id);
}

std::expected<std::int64_t, StoreError> delete_conversation(const Connection& conn,
                                                            std::int64_t id) {
  ORVEL_TRY_VOID(run(conn, Cache::kCached, "DELETE FROM conversation WHERE id = ?1", id));
  // Lets the caller tell a removed conversation from one that was not there, which gives 0. It has
  // to be read before the next write on this connection replaces the count.
  return conn.changes();
}

Done set_conversation_subject(const Connection& conn, std::int64_t id, std::string_view subject) {
  // IS NOT also holds when the stored subject is NULL, where <> would yield NULL and skip the row.
  // An equal subject matches nothing, so no row is rewritten.
  return run(conn, Cache::kCached,
             "UPDATE conversation SET subject_norm = ?2 "
             "WHERE id = ?1 AND subject_norm IS NOT ?2",
             id, subject);
}

std::expected<std::int64_t, StoreError> insert_email_participant(
    const Connection& conn, std::string_view address, const std::optional<std::string>& domain,
    const std::optional<std::string>& registrable_domain,
    const std::optional<std::string>& display_name) {
  // Always inserts and looks for no existing participant, so that lookup belongs to the caller.
  // The address goes into value_norm as given, which means it must arrive already normalized.
  ORVEL_TRY_VOID(run(conn, Cache::kCached,
                     "INSERT INTO participant(kind, value_norm, domain, "
                     "registrable_domain, display_name_seen) "
                     "VALUES('email', ?1, ?2, ?3, ?4)",
                     address, domain, registrable_domain, display_name));
  return conn.last_insert_rowid();
}

Done set_participant_name(const Connection& conn, std::int64_t id, std::string_view name) {
  return run(conn, Cache::kCached, "UPDATE participant SET display_name_seen = ?2 WHERE id = ?1",
             id, name);
}

// ---- messages ----

Done insert_message(const Connection& conn, std::int64_t id, const Message& row) {
  // The id is bound last, as ?32, so that ?1 to ?31 follow the column list after id. The columns,
  // the numbers and the arguments must stay in step, since a swap of two values of the same type
  // would compile. raw_blob_id is left out here and filled by set_raw_blob.
  return run(conn, Cache::kCached,
             "INSERT INTO message(id, account_id, conversation_id, remote_id, rfc_message_id, "
             "in_reply_to, refs_json, logical_id, from_participant, from_name, sent_at, "
             "internal_at, subject, snippet, size, has_attachments, is_outgoing, list_id, "
             "list_unsubscribe, list_unsubscribe_post, auto_submitted, precedence, auth_json, "
             "dkim_domain, lang, body_state, labels_history_id, deleted_at, "
             "deleted_history_id, labels_stale, body_hash, send_id) VALUES(?32, ?1, ?2, ?3, "
             "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, "
             "?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31)",
             row.account_id, row.conversation_id, row.remote_id, row.rfc_message_id,
             row.in_reply_to, row.refs_json, row.logical_id, row.from_participant, row.from_name,
             row.sent_at, row.internal_at, row.subject, row.snippet, row.size, row.has_attachments,
             row.is_outgoing, row.list_id, row.list_unsubscribe, row.list_unsubscribe_post,
             row.auto_submitted, row.precedence, row.auth_json, row.dkim_domain, row.lang,
             row.body_state, row.labels_history_id, row.deleted_at, row.deleted_history_id,
             row.labels_stale, row.body_hash, row.send_id, id);
}

namespace {

using detail::Param;

// The columns an update may rewrite, in the order of their parameters from ?2 (?1 is the id).
constexpr std::array<std::string_view, 29> kUpdatedColumns = {"conversation_id",
                                                              "rfc_message_id",
                                                              "in_reply_to",
                                                              "refs_json",
                                                              "logical_id",
                                                              "from_participant",
                                                              "from_name",
                                                              "sent_at",
                                                              "internal_at",
                                                              "subject",
                                                              "snippet",
                                                              "size",
                                                              "has_attachments",
                                                              "is_outgoing",
                                                              "list_id",
                                                              "list_unsubscribe",
                                                              "list_unsubscribe_post",
                                                              "auto_submitted",
                                                              "precedence",
                                                              "auth_json",
                                                              "dkim_domain",
                                                              "lang",
                                                              "body_state",
                                                              "labels_history_id",
                                                              "deleted_at",
                                                              "deleted_history_id",
                                                              "labels_stale",
                                                              "body_hash",
                                                              "send_id"};
// Position of from_participant in kUpdatedColumns, counted from 0. Nothing checks this at compile
// time, so a column added before it must move this number too, or update_message would force the
// wrong column.
constexpr std::size_t kSenderColumn = 5;
using UpdateValues = std::array<Param, kUpdatedColumns.size() + 1>;

Param text_param(const std::optional<std::string>& text) {
  return text ? Param(std::string_view(*text)) : Param();
}

// The id, then the row's values in the order of kUpdatedColumns.
UpdateValues update_values(std::int64_t id, const Message& row) {
  // Column i sits in slot i + 1 and is bound as ?(i + 2): from_participant is column 5, slot 6,
  // ?7. Too many values would not compile, but too few would, leaving default Params at the end,
  // so a new column needs its value here at the matching place.
  return {id,
          row.conversation_id,
          text_param(row.rfc_message_id),
          text_param(row.in_reply_to),
          std::string_view(row.refs_json),
          row.logical_id,
          row.from_participant,
          text_param(row.from_name),
          row.sent_at,
          row.internal_at,
          text_param(row.subject),
          text_param(row.snippet),
          row.size,
          static_cast<int>(row.has_attachments),
          static_cast<int>(row.is_outgoing),
          text_param(row.list_id),
          text_param(row.list_unsubscribe),
          text_param(row.list_unsubscribe_post),
          text_param(row.auto_submitted),
          text_param(row.precedence),
          text_param(row.auth_json),
          text_param(row.dkim_domain),
          text_param(row.lang),
          std::string_view(row.body_state),
          text_param(row.labels_history_id),
          row.deleted_at,
          text_param(row.deleted_history_id),
          static_cast<int>(row.labels_stale),
          text_param(row.body_hash),
          text_param(row.send_id)};
}

std::string stored_columns_sql() {
  // Result column i is kUpdatedColumns[i], which lets update_message compare stored and new values
  // by index.
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < kUpdatedColumns.size(); ++i) {
    sql += (i ? ", " : "") + std::string(kUpdatedColumns[i]);
  }
  return sql + " FROM message WHERE id = ?1";
}

}  // namespace

// Only the columns whose value differs are set: the engine rewrites the entries of every
// index over a column a statement sets, equal or not, and checks its references, and each
// rewritten index page is one more page encrypted and logged at commit. A known sender is
// set even when unchanged, because the archive triggers fire on every write of it.
Done update_message(const Connection& conn, std::int64_t id, const Message& row) {
  static const std::string kStored = stored_columns_sql();
  const UpdateValues values = update_values(id, row);
  ORVEL_TRY(auto st, detail::bound(conn, kStored, {values[0]}));
  ORVEL_TRY(bool found, st.step());
  // An id without a row is not an error; nothing is written and the caller sees success.
  if (!found) return {};
  std::string sql;
  std::size_t last = 0;
  for (std::size_t i = 0; i < kUpdatedColumns.size(); ++i) {
    const Param& value = values[i + 1];
    // A missing sender takes the ordinary comparison instead, so it is written only when it
    // differs from the stored one.
    const bool sender = i == kSenderColumn && value.kind != Param::Kind::kNull;
    if (!sender && detail::stored_equals(st, static_cast<int>(i), value)) continue;
    sql += sql.empty() ? "UPDATE message SET " : ", ";
    // Numbers stay tied to the column's position instead of being packed. If only the subject
    // differs and there is no sender, the text is "UPDATE message SET subject = ?11 WHERE id =
    // ?1".
    sql += std::string(kUpdatedColumns[i]) + " = ?" + std::to_string(i + 2);
    // Remembers the highest slot in use, because SQLite rejects a bind beyond the largest number
    // in the text. For the subject alone this is 10, so slots 0 to 10 are bound as ?1 to ?11; the
    // unused numbers in between do no harm.
    last = i + 1;
  }
  // The comparisons are finished, so the row is no longer needed. A SELECT left in the middle of
  // its result would keep its read open during the update and after the return.
  st.reset();
  // Reached only for a message without a known sender in which nothing differs, since a known
  // sender always adds its column.
  if (sql.empty()) return {};
  ORVEL_TRY(auto update, detail::bound(conn, sql + " WHERE id = ?1",
                                       std::span<const Param>(values.data(), last + 1)));
  return update.run();
}

// update_message does not list raw_blob_id, so the link set here survives later updates of the
// message.
Done set_raw_blob(const Connection& conn, std::int64_t message, std::int64_t blob) {
  return run(conn, Cache::kCached, "UPDATE message SET raw_blob_id = ?2 WHERE id = ?1", message,
             blob);
}

// Only sets the mark; the row stays. update_message writes deleted_at from its row as well, so a
// later update with a different value replaces this one.
Done mark_message_deleted(const Connection& conn, std::int64_t id, std::int64_t at) {
  return run(conn, Cache::kCached, "UPDATE message SET deleted_at=?2 WHERE id=?1", id, at);
}

// Removes the rows themselves, unlike mark_message_deleted. One statement serves any number of
// ids, and ids without a row are passed over.
Done delete_messages(const Connection& conn, std::string_view ids_json) {
  return run(conn, Cache::kCached,
             "DELETE FROM message WHERE id IN (SELECT value FROM "
             "json_each(?1))",
             ids_json);
}

Done insert_id_anchor(const Connection& conn, std::int64_t id, std::int64_t account,
                      std::int64_t conversation, std::string_view remote_id, std::int64_t now) {
  // The row keeps an id tied to its remote_id with no content behind it: both times are 0, the
  // body is a stub, and deleted_at is set from the start, so it counts as deleted as soon as it
  // exists.
  return run(conn, Cache::kCached,
             "INSERT INTO message(id, account_id, conversation_id, "
             "remote_id, sent_at, internal_at, is_outgoing, body_state, "
             "deleted_at) VALUES(?1, ?2, ?3, ?4, 0, 0, 0, 'stub', ?5)",
             id, account, conversation, remote_id, now);
}

// ---- recipients, sent counts and attachments ----

Done replace_message_recipients(const Connection& conn, std::int64_t message,
                                std::span<const Recipient> rows) {
  // Clearing first matters when the new list is shorter: going from three recipients to one would
  // otherwise leave old rows behind. An empty list leaves the message with none.
  ORVEL_TRY_VOID(
      run(conn, Cache::kCached, "DELETE FROM message_recipient WHERE message_id = ?1", message));
  return add_message_recipients(conn, message, rows);
}

Done add_message_recipients(const Connection& conn, std::int64_t message,
                            std::span<const Recipient> rows) {
  for (const auto& row : rows) {
    // A row that breaks a uniqueness rule of the table takes the place of the older one instead of
    // failing, so among clashing rows the last wins.
    ORVEL_TRY_VOID(run(conn, Cache::kCached,
                       "INSERT OR REPLACE INTO message_recipient(message_id, role, "
                       "ord, participant_id, name) VALUES(?1, ?2, ?3, ?4, ?5)",
                       message, row.role, row.ord, row.participant_id, row.name));
  }
  return {};
}

Done count_sent_recipient(const Connection& conn, std::int64_t account, std::int64_t participant,
                          std::int64_t at) {
  // A first send at 100 stores count 1 with both times 100; another at 80 gives count 2, first_at
  // 80 and last_at 100, so sends may be counted in any order. Each call adds one, so it must run
  // once per message. COALESCE is needed because MIN and MAX with several arguments return NULL if
  // one of them is NULL.
  return run(conn, Cache::kCached,
             "INSERT INTO sent_recipient(account_id, participant_id, first_at, last_at, "
             "count) VALUES(?1, ?2, ?3, ?3, 1) ON CONFLICT(account_id, participant_id) DO "
             "UPDATE SET count = count + 1, first_at = MIN(COALESCE(first_at, "
             "excluded.first_at), excluded.first_at), last_at = MAX(COALESCE(last_at, "
             "excluded.last_at), excluded.last_at)",
             account, participant, at);
}

Done put_attachment(const Connection& conn, std::int64_t id, std::int64_t message,
                    const Attachment& row) {
  // When the message already has this part, the stored row keeps its own id and the one passed in
  // is dropped, so the caller must not assume its id was used. blob_id and sha256 are not in the
  // update list either, so content already linked stays linked.
  return run(conn, Cache::kCached,
             "INSERT INTO attachment(id, message_id, part_id, remote_attachment_id, "
             "filename_raw, filename_safe, mime_declared, size, content_id, is_inline, "
             "danger) VALUES(?11, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
             "ON CONFLICT(message_id, part_id) DO UPDATE SET "
             "remote_attachment_id = excluded.remote_attachment_id, "
             "filename_raw = excluded.filename_raw, filename_safe = excluded.filename_safe, "
             "mime_declared = excluded.mime_declared, size = excluded.size, "
             "content_id = excluded.content_id, is_inline = excluded.is_inline, "
             "danger = excluded.danger",
             message, row.part_id, row.remote_attachment_id, row.filename_raw, row.filename_safe,
             row.mime_declared, row.size, row.content_id, row.is_inline, row.danger, id);
}

Done delete_attachment(const Connection& conn, std::int64_t message, std::string_view part_id) {
  return run(conn, Cache::kFresh, "DELETE FROM attachment WHERE message_id = ?1 AND part_id = ?2",
             message, part_id);
}

Done set_attachment_blob(const Connection& conn, std::int64_t message, std::string_view part_id,
                         std::int64_t blob, std::span<const std::uint8_t> sha256) {
  // Blob and hash go in with one statement, so the row never shows one without the other. A part
  // that does not exist is left alone without an error.
  return run(conn, Cache::kFresh,
             "UPDATE attachment SET blob_id = ?3, sha256 = ?4 "
             "WHERE message_id = ?1 AND part_id = ?2",
             message, part_id, blob, sha256);
}

Done insert_id_anchor_attachment(const Connection& conn, std::int64_t id, std::int64_t message,
                                 std::string_view part_id) {
  // ?3 appears twice: the part id also serves as the file name. A second insert for the same part
  // fails, as the upsert in put_attachment relies on message_id and part_id being unique; that
  // upsert can later fill this row in while its id stays.
  return run(conn, Cache::kCached,
             "INSERT INTO attachment(id, message_id, part_id, filename_safe, is_inline, "
             "danger) VALUES(?1, ?2, ?3, ?3, 0, 'save_only')",
             id, message, part_id);
}

std::expected<std::int64_t, StoreError> put_logical(const Connection& conn, const Logical& row) {
  if (row.id != 0) {
    ORVEL_TRY(auto st, conn.prepare("UPDATE logical_message SET rfc_id_norm = ?2, "
                                    "from_participant = ?3, "
                                    "date_minute = ?4, subject_norm = ?5, body_hash = ?6, "
                                    "auth_key = ?7 "
                                    "WHERE id = ?1"));
    // The hash cannot go through bind_all, which would store it as text. The nullopt holds its
    // place at ?6 so that auth_key still lands on ?7.
    ORVEL_TRY_VOID(bind_all(st, row.id, row.rfc_id_norm, row.from_participant, row.date_minute,
                            row.subject_norm, std::nullopt, row.auth_key));
    // Has to come after bind_all, whose NULL for this parameter would otherwise overwrite the
    // hash.
    ORVEL_TRY_VOID(bind_bytes(st, 6, row.body_hash));
    ORVEL_TRY_VOID(st.run());
    return row.id;
  }
  ORVEL_TRY(auto st, conn.prepare("INSERT INTO logical_message(rfc_id_norm, from_participant, "
                                  "date_minute, subject_norm, body_hash, auth_key) "
                                  "VALUES(?1, ?2, ?3, ?4, ?5, ?6)"));
  ORVEL_TRY_VOID(bind_all(st, row.rfc_id_norm, row.from_participant, row.date_minute,
                          row.subject_norm, std::nullopt, row.auth_key));
  // The hash is ?5 here and ?6 in the update, because the insert has no id in front.
  ORVEL_TRY_VOID(bind_bytes(st, 5, row.body_hash));
  ORVEL_TRY_VOID(st.run());
  return conn.last_insert_rowid();
}

Done delete_unused_logical(const Connection& conn, std::int64_t id) {
  // Does nothing while a message still points at the row, so it belongs after the last such
  // message has been removed or given another logical_id. A message only marked as deleted still
  // has its row and still counts.
  return run(conn, Cache::kCached,
             "DELETE FROM logical_message WHERE id = ?1 AND NOT EXISTS("
             "SELECT 1 FROM message WHERE logical_id = ?1)",
             id);
}

}  // namespace orvel::store::mailbox
