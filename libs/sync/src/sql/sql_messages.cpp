// Conversations, messages and logical messages.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "orvel/base/expected.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"
#include "orvel/store/mailbox.h"
#include "orvel/sync/sql_tx.h"
#include "sql_common.h"
#include "text_util.h"

namespace orvel::sync {

namespace {

// message_of reads these columns by position, 0 for id up to 32 for send_id. A column added in the
// middle shifts every index after it; one added at the end becomes 33. The raw blob is fetched
// only as a yes or no, never as its id.
constexpr std::string_view kMessageColumns =
    "id, account_id, conversation_id, remote_id, rfc_message_id, in_reply_to, refs_json, "
    "logical_id, from_participant, from_name, sent_at, internal_at, subject, snippet, size, "
    "has_attachments, is_outgoing, list_id, list_unsubscribe, list_unsubscribe_post, "
    "auto_submitted, precedence, auth_json, dkim_domain, lang, body_state, "
    "raw_blob_id IS NOT NULL, labels_history_id, deleted_at, deleted_history_id, labels_stale, "
    "body_hash, send_id";

// Read as every other reader of the column reads it: the shared reader, not the document
// model's, which passes over a byte-order mark before the text.
std::vector<std::string> refs_from(const std::optional<std::string>& json) {
  // A missing column and text that does not parse as a list of strings both give an empty list, so
  // a damaged value does not keep the message from being read.
  if (!json) return {};
  auto refs = contract::from_text<std::vector<std::string>>(*json);
  if (!refs) return {};
  return std::move(*refs);
}

// dump() throws on a string that is not valid UTF-8. One such reference makes the whole list go to
// the store as "[]", and the message can still be written.
std::string refs_json(const std::vector<std::string>& refs) {
  try {
    return nlohmann::json(refs).dump();
  } catch (...) {
    return "[]";
  }
}

// Text that history_id_from does not accept reads the same as NULL: no history id.
std::optional<std::uint64_t> history_of(const store::Statement& st, int column) {
  auto text = opt_text(st, column);
  return text ? history_id_from(*text) : std::nullopt;
}

// Decimal text holds the whole unsigned 64-bit range, whereas an SQLite integer is signed and ends
// at 2^63 - 1.
std::optional<std::string> history_text(std::optional<std::uint64_t> id) {
  if (!id) return std::nullopt;
  return std::to_string(*id);
}

template <class Id>
std::optional<Id> opt_id(const store::Statement& st, int column) {
  auto value = opt_int(st, column);
  if (!value) return std::nullopt;
  return Id(*value);
}

// Caps the limit at the largest signed value. SQLite takes a negative LIMIT as no limit at all, so
// a huge unsigned number must not turn negative by accident of a cast.
std::int64_t clamp_limit(std::uint64_t limit) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
}

template <class Id>
std::optional<std::int64_t> id_value(const std::optional<Id>& id) {
  if (!id) return std::nullopt;
  return id->value();
}

// The row as the store writes it: references as JSON, history ids and the state as text.
store::mailbox::Message stored_form(const MessageRow& row) {
  // The fields are matched by position, and many neighbours share a type: swapping rfc_message_id
  // and in_reply_to would still compile. The row's own id is absent because insert_message and
  // update_message pass it separately, and has_raw is absent because it is derived on reading.
  return {row.account_id.value(),
          row.conversation_id.value(),
          row.remote_id,
          row.rfc_message_id,
          row.in_reply_to,
          refs_json(row.refs),
          row.logical_id,
          id_value(row.from_participant),
          row.from_name,
          row.sent_at,
          row.internal_at,
          row.subject,
          row.snippet,
          row.size,
          row.has_attachments,
          row.is_outgoing,
          row.list_id,
          row.list_unsubscribe,
          row.list_unsubscribe_post,
          row.auto_submitted,
          row.precedence,
          row.auth_json,
          row.dkim_domain,
          row.lang,
          std::string(to_text(row.body_state)),
          history_text(row.labels_history_id),
          row.deleted_at,
          history_text(row.deleted_history_id),
          row.labels_stale,
          row.body_hash,
          row.send_id};
}

}  // namespace

// Everything that selects full message rows goes through here, which keeps the column list and
// message_of in step. The condition is appended last, so it may end in ORDER BY and LIMIT. The
// alias lets a subquery name the outer row as message.id. The condition becomes part of the SQL
// text, so values belong in bound parameters.
Result<store::Statement> prepare_messages(const store::Connection& conn,
                                          std::string_view condition) {
  return prepare_cached(conn, "SELECT " + std::string(kMessageColumns) +
                                  " FROM v_message AS message WHERE " + std::string(condition));
}

// Expects a statement from prepare_messages that stands on a row, that is, after step() returned
// true. The indexes follow kMessageColumns.
MessageRow message_of(const store::Statement& st) {
  MessageRow row;
  row.id = MessageId(st.column_int64(0));
  row.account_id = AccountId(st.column_int64(1));
  row.conversation_id = ThreadId(st.column_int64(2));
  row.remote_id = st.column_text(3);
  row.rfc_message_id = opt_text(st, 4);
  row.in_reply_to = opt_text(st, 5);
  row.refs = refs_from(opt_text(st, 6));
  row.logical_id = opt_int(st, 7);
  row.from_participant = opt_id<ParticipantId>(st, 8);
  row.from_name = opt_text(st, 9);
  row.sent_at = st.column_int64(10);
  row.internal_at = st.column_int64(11);
  row.subject = opt_text(st, 12);
  row.snippet = opt_text(st, 13);
  row.size = opt_int(st, 14);
  row.has_attachments = st.column_int64(15) != 0;
  row.is_outgoing = st.column_int64(16) != 0;
  row.list_id = opt_text(st, 17);
  row.list_unsubscribe = opt_text(st, 18);
  row.list_unsubscribe_post = opt_text(st, 19);
  row.auto_submitted = opt_text(st, 20);
  row.precedence = opt_text(st, 21);
  row.auth_json = opt_text(st, 22);
  row.dkim_domain = opt_text(st, 23);
  row.lang = opt_text(st, 24);
  row.body_state = body_state_from(st.column_text(25));
  row.has_raw = st.column_int64(26) != 0;
  row.labels_history_id = history_of(st, 27);
  row.deleted_at = opt_int(st, 28);
  row.deleted_history_id = history_of(st, 29);
  row.labels_stale = st.column_int64(30) != 0;
  row.body_hash = opt_text(st, 31);
  row.send_id = opt_text(st, 32);
  return row;
}

Result<std::vector<MessageRow>> message_rows(store::Statement& st) {
  return collect_rows<MessageRow>(
      st, [](const store::Statement& row) -> MessageRow { return message_of(row); });
}

// Gets the conversation or creates it. Finding an existing one needs no write transaction; only
// the creating path calls require_write. The lookup statement lives in its own block and is gone
// before the insert.
Result<ThreadId> SqlTx::conversation(AccountId account, std::string_view remote_id) {
  {
    ORVEL_TRY(
        auto st,
        prepare_cached(conn(),
                       "SELECT id FROM v_conversation WHERE account_id = ?1 AND remote_id = ?2"));
    ORVEL_TRY_VOID(bind_all(st, account, remote_id));
    ORVEL_TRY(bool row, step(st));
    if (row) return ThreadId(st.column_int64(0));
  }
  ORVEL_TRY_VOID(require_write());
  // An explicit id, so an erased account's conversation ids are never handed out again.
  ORVEL_TRY(auto id, sync::next_row_id(conn(), store::erase::IdTable::kConversation));
  ORVEL_TRY_VOID(
      stored(store::mailbox::insert_conversation(conn(), id, account.value(), remote_id)));
  return ThreadId(id);
}

Result<void> SqlTx::set_conversation_subject(ThreadId id, std::string_view subject) {
  ORVEL_TRY_VOID(require_write());
  return stored(store::mailbox::set_conversation_subject(conn(), id.value(), subject));
}

// There is no condition on deleted_at, so a message marked as deleted is returned too and the
// caller has to look at the field. An unknown id gives an empty optional, not an error.
Result<std::optional<MessageRow>> SqlTx::message(MessageId id) {
  ORVEL_TRY(auto st, prepare_messages(conn(), "id = ?1"));
  ORVEL_TRY_VOID(bind_all(st, id));
  ORVEL_TRY(bool row, step(st));
  if (!row) return std::optional<MessageRow>();
  return noted(message_of(st));
}

// The remote id is matched within one account, since two accounts may hold the same one. Deleted
// messages are found here as well.
Result<std::optional<MessageRow>> SqlTx::message_by_remote(AccountId account,
                                                           std::string_view remote_id) {
  ORVEL_TRY(auto st, prepare_messages(conn(), "account_id = ?1 AND remote_id = ?2"));
  ORVEL_TRY_VOID(bind_all(st, account, remote_id));
  ORVEL_TRY(bool row, step(st));
  if (!row) return std::optional<MessageRow>();
  return noted(message_of(st));
}

// Passes the row through and, when write_ is set, remembers the id of a message that has no raw
// blob. It is the same set that insert_message fills, so messages read and messages inserted in
// one transaction are recorded alike. The row itself is not changed.
std::optional<MessageRow> SqlTx::noted(MessageRow row) {
  if (write_ == nullptr) return row;
  if (!row.has_raw) without_raw_.insert(row.id.value());
  return row;
}

Result<std::optional<MessageId>> SqlTx::next_message_id() {
  // A reader answers as of its snapshot: what an insert would take if nothing is written
  // before it.
  ORVEL_TRY(auto id, sync::next_row_id(conn(), store::erase::IdTable::kMessage));
  return std::optional<MessageId>(MessageId(id));
}

// row.id is ignored: the new id comes from next_row_id and is the return value, so the caller must
// take it from there.
Result<MessageId> SqlTx::insert_message(const MessageRow& row) {
  ORVEL_TRY_VOID(require_write());
  // An explicit id, so an erased account's message ids are never handed out again.
  ORVEL_TRY(auto id, sync::next_row_id(conn(), store::erase::IdTable::kMessage));
  ORVEL_TRY_VOID(stored(store::mailbox::insert_message(conn(), id, stored_form(row))));
  // The row just written carries neither body text nor a raw blob, so both facts are noted without
  // a query. This comes after the insert, so a failed one leaves no id behind in the sets.
  without_text_.insert(id);
  without_raw_.insert(id);
  return MessageId(id);
}

// The whole row is handed over, not just the changed fields. Start from a row that was read,
// change it and pass it back; a field left at its default goes to the store as that default.
Result<void> SqlTx::update_message(const MessageRow& row) {
  ORVEL_TRY_VOID(require_write());
  return stored(store::mailbox::update_message(conn(), row.id.value(), stored_form(row)));
}

// Builds one query out of the filters that are set, all joined by AND, and returns undeleted
// messages, newest internal_at first with the higher id winning a tie. The SQL text varies only
// with which filters are set and how many labels they name, because the values are bound.
Result<std::vector<MessageRow>> SqlTx::messages_in_state(AccountId account, BodyState state,
                                                         const MessageFilter& filter,
                                                         std::uint64_t limit) {
  // The condition and its values grow together; each value is numbered by its position.
  std::string condition = "account_id = ?1 AND body_state = ?2 AND deleted_at IS NULL";
  std::vector<std::int64_t> values;  // from ?3 on
  // Stores a value and returns its parameter number. ?1 and ?2 are taken by the account and the
  // state, so the first value has size 1 and becomes ?3. With one wanted label and `since`, the
  // label is ?3, the time ?4 and the limit ?5.
  auto next = [&](std::int64_t value) {
    values.push_back(value);
    return std::to_string(values.size() + 2);
  };
  // One EXISTS for each label means the message must carry all of them; a single IN list would
  // accept any one.
  for (auto label : filter.with_labels) {
    condition +=
        " AND EXISTS(SELECT 1 FROM v_message_label ml WHERE ml.message_id = message.id "
        "AND ml.label_id = ?" +
        next(label.value()) + ")";
  }
  for (auto label : filter.without_labels) {
    condition +=
        " AND NOT EXISTS(SELECT 1 FROM v_message_label ml WHERE ml.message_id = "
        "message.id AND ml.label_id = ?" +
        next(label.value()) + ")";
  }
  if (filter.since) condition += " AND internal_at >= ?" + next(*filter.since);
  // Only attachments that are not inline count, so a message whose inline parts alone lack a blob
  // is not selected.
  if (filter.missing_attachment_blobs) {
    condition +=
        " AND EXISTS(SELECT 1 FROM v_attachment a WHERE a.message_id = message.id AND "
        "a.is_inline = 0 AND a.blob_id IS NULL)";
  }
  // The subquery picks the newest undeleted message of the conversation without regard to the
  // other filters. If that message is in another state or lacks a wanted label, the conversation
  // contributes nothing; an older match does not step in. Equal sent_at values are settled by id,
  // so of 4 and 9 the row 9 counts as latest.
  if (filter.latest_only) {
    condition +=
        " AND id = (SELECT x.id FROM v_message x WHERE x.conversation_id = "
        "message.conversation_id AND x.deleted_at IS NULL ORDER BY x.sent_at DESC, "
        "x.id DESC LIMIT 1)";
  }
  // A message of unknown size is left out: NULL cannot be shown to fit the bound.
  if (filter.max_size) {
    condition += " AND size IS NOT NULL AND size <= ?" + next(*filter.max_size);
  }
  // "+?": with a bare bound LIMIT the engine compiles the statement again at every bind.
  condition += " ORDER BY internal_at DESC, id DESC LIMIT +?" + next(clamp_limit(limit));

  ORVEL_TRY(auto st, prepare_messages(conn(), condition));
  ORVEL_TRY_VOID(bind_all(st, account, to_text(state)));
  // values[0] belongs to ?3, hence i + 3, the counterpart of size() + 2 in next(). Changing the
  // number of fixed parameters means changing both offsets.
  for (std::size_t i = 0; i < values.size(); ++i) {
    auto bound = st.bind(static_cast<int>(i + 3), values[i]);
    if (!bound) return std::unexpected(sql_error(bound.error()));
  }
  return message_rows(st);
}

// Deleted messages stay in the index with their flag set, so a caller can tell a message known to
// be deleted from one never stored.
Result<std::vector<MessageIndexEntry>> SqlTx::message_index(AccountId account) {
  ORVEL_TRY(auto st, prepare_cached(conn(),
                                    "SELECT id, remote_id, deleted_at IS NOT NULL FROM v_message "
                                    "WHERE account_id = ?1 ORDER BY id"));
  ORVEL_TRY_VOID(bind_all(st, account));
  return collect_rows<MessageIndexEntry>(st, [](const store::Statement& row) -> MessageIndexEntry {
    return {MessageId(row.column_int64(0)), row.column_text(1), row.column_int64(2) != 0};
  });
}

// As in message_index, deleted rows are listed and flagged. The entry also carries the
// conversation, time and body state, so these need no separate read per message.
Result<std::vector<MessageWindowEntry>> SqlTx::message_window_index(AccountId account) {
  ORVEL_TRY(auto st, prepare_cached(conn(),
                                    "SELECT id, remote_id, conversation_id, deleted_at IS NOT "
                                    "NULL, internal_at, body_state FROM v_message "
                                    "WHERE account_id = ?1 ORDER BY id"));
  ORVEL_TRY_VOID(bind_all(st, account));
  return collect_rows<MessageWindowEntry>(st,
                                          [](const store::Statement& row) -> MessageWindowEntry {
                                            return {MessageId(row.column_int64(0)),
                                                    row.column_text(1),
                                                    ThreadId(row.column_int64(2)),
                                                    row.column_int64(3) != 0,
                                                    row.column_int64(4),
                                                    body_state_from(row.column_text(5))};
                                          });
}

// Oldest first by sent_at, with the id settling ties so that the order is stable. Deleted messages
// are included.
Result<std::vector<MessageRow>> SqlTx::conversation_messages(ThreadId id) {
  ORVEL_TRY(auto st, prepare_messages(conn(), "conversation_id = ?1 ORDER BY sent_at, id"));
  ORVEL_TRY_VOID(bind_all(st, id));
  return message_rows(st);
}

// Finds the newest undeleted outgoing message of the conversation, leaving out `except`, so a
// caller can ask what came besides the message at hand.
Result<SyncTx::LatestOutgoing> SqlTx::latest_outgoing(ThreadId conversation, MessageId except) {
  ORVEL_TRY(auto st, prepare_cached(conn(),
                                    "SELECT id, sent_at FROM v_message WHERE conversation_id = ?1 "
                                    "AND is_outgoing <> 0 AND deleted_at IS NULL AND id <> ?2 "
                                    "ORDER BY sent_at DESC, id DESC LIMIT 1"));
  ORVEL_TRY_VOID(bind_all(st, conversation, except));
  ORVEL_TRY(bool row, step(st));
  // `known` is set even when no row matches: it says that the question was answered, while id and
  // sent_at keep their defaults. A failed query returns an error instead.
  LatestOutgoing out{.known = true};
  if (!row) return out;
  out.id = MessageId(st.column_int64(0));
  out.sent_at = st.column_int64(1);
  return out;
}

// Searches every account, deleted messages included, since the condition names neither. The query
// fetches rows stored under the id as given or under its key.
Result<std::vector<MessageRow>> SqlTx::messages_by_rfc_id(std::string_view rfc_id) {
  auto wanted = text::rfc_id_key(rfc_id);
  ORVEL_TRY(auto st, prepare_messages(conn(), "rfc_message_id IN (?1, ?2)"));
  ORVEL_TRY_VOID(bind_all(st, rfc_id, wanted));
  ORVEL_TRY(auto rows, message_rows(st));
  // The key comparison decides in the end: a fetched row stays only if its own id reduces to the
  // same key as the one asked for. The null test comes first because the optional is dereferenced
  // after it.
  std::erase_if(rows, [&](const MessageRow& row) {
    return !row.rfc_message_id || text::rfc_id_key(*row.rfc_message_id) != wanted;
  });
  return rows;
}

Result<std::optional<LogicalRow>> SqlTx::logical(std::int64_t id) {
  ORVEL_TRY(auto st, prepare(conn(),
                             "SELECT id, rfc_id_norm, from_participant, date_minute, subject_norm, "
                             "body_hash, auth_key FROM v_logical_message WHERE id = ?1"));
  ORVEL_TRY_VOID(bind_all(st, id));
  ORVEL_TRY(bool found, step(st));
  if (!found) return std::optional<LogicalRow>();
  LogicalRow row;
  row.id = st.column_int64(0);
  row.rfc_id_norm = st.column_text(1);
  row.from_participant = opt_id<ParticipantId>(st, 2);
  row.date_minute = st.column_int64(3);
  row.subject_norm = opt_text(st, 4);
  // A hash that is not valid UTF-8 is treated as absent, so the rest of the row can still be used.
  if (auto hash = opt_text(st, 5); hash && base::is_valid_utf8(*hash))
    row.body_hash = std::move(hash);
  row.auth_key = opt_text(st, 6);
  return row;
}

// Returns the id that the store reports, so callers should go on with that one and not with
// row.id.
Result<std::int64_t> SqlTx::put_logical(const LogicalRow& row) {
  ORVEL_TRY_VOID(require_write());
  return stored(store::mailbox::put_logical(
      conn(), {row.id, row.rfc_id_norm, id_value(row.from_participant), row.date_minute,
               row.subject_norm, row.body_hash, row.auth_key}));
}

}  // namespace orvel::sync
