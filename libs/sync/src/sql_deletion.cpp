// Removing messages for good, with everything the foreign-key cascade does not reach.
#include "orvel/base/expected.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/sql_tx.h"
#include "sql_common.h"

namespace orvel::sync {

// Works through the ids one by one in a fixed order: read all that hangs on the row, delete the
// row, then release what it pointed at. An id without a message is skipped and not counted. An
// error leaves at once with earlier ids already deleted, so undoing them is up to the surrounding
// transaction.
Result<std::uint64_t> SqlTx::delete_messages(std::span<const MessageId> ids) {
  std::uint64_t deleted = 0;
  for (auto id : ids) {
    // Read up front because account, conversation and logical id are still needed after the row is
    // gone.
    ORVEL_TRY(auto message, message(id));
    if (!message) continue;
    std::optional<std::int64_t> raw_blob;
    std::int64_t largest = 0;
    {
      // MAX(id) is taken before the delete, so it still counts this row, and afresh for each id.
      // With messages 7 and 9, deleting 9 finds 9 and leaves an anchor; deleting 7 also finds 9
      // and leaves none.
      ORVEL_TRY(auto st, prepare(conn(),
                                 "SELECT raw_blob_id, (SELECT MAX(id) FROM message) FROM message "
                                 "WHERE id = ?1"));
      ORVEL_TRY_VOID(bind_all(st, id));
      ORVEL_TRY(bool row, step(st));
      if (row) {
        raw_blob = opt_int(st, 0);
        largest = st.column_int64(1);
      }
    }
    std::vector<std::int64_t> attachment_blobs;
    {
      ORVEL_TRY(auto st,
                prepare_cached(conn(), "SELECT blob_id FROM attachment WHERE message_id = ?1"));
      ORVEL_TRY_VOID(bind_all(st, id));
      for (;;) {
        ORVEL_TRY(bool row, step(st));
        if (!row) break;
        // Rows without a blob are passed over. Repeats are kept: a blob used by two attachments is
        // released twice, once per row.
        if (auto blob = opt_int(st, 0)) attachment_blobs.push_back(*blob);
      }
    }
    ORVEL_TRY_VOID(release_inline_images(id));
    ORVEL_TRY_VOID(require_write());
    ORVEL_TRY_VOID(fts_delete(id));
    {
      ORVEL_TRY(auto st, prepare_cached(conn(), "DELETE FROM message WHERE id = ?1"));
      ORVEL_TRY_VOID(bind_all(st, id));
      ORVEL_TRY_VOID(run(st));
    }
    if (id.value() == largest) {
      // The anchor keeps the largest id taken, so later messages get larger ids.
      ORVEL_TRY(auto st, prepare(conn(),
                                 "INSERT INTO message(id, account_id, conversation_id, remote_id, "
                                 "sent_at, internal_at, is_outgoing, body_state, deleted_at) "
                                 "VALUES(?1, ?2, ?3, ?4, 0, 0, 0, 'stub', ?5)"));
      // The made-up remote id contains the local id, such as "orvel:trim-anchor:9", so anchors do
      // not collide. A set deleted_at keeps the anchor out of queries for live messages, such as
      // label_counts.
      ORVEL_TRY_VOID(bind_all(st, id, message->account_id, message->conversation_id,
                              "orvel:trim-anchor:" + std::to_string(id.value()),
                              write_tx()->now()));
      ORVEL_TRY_VOID(run(st));
    }
    if (raw_blob) ORVEL_TRY_VOID(release_blob(*write_tx(), *raw_blob));
    for (auto blob : attachment_blobs) ORVEL_TRY_VOID(release_blob(*write_tx(), blob));
    if (message->logical_id) {
      // Must follow the delete, or this message would itself satisfy the EXISTS and keep the
      // logical row. The anchor is inserted without a logical_id, so it does not hold it either.
      ORVEL_TRY(auto st, prepare(conn(),
                                 "DELETE FROM logical_message WHERE id = ?1 AND NOT EXISTS("
                                 "SELECT 1 FROM message WHERE logical_id = ?1)"));
      ORVEL_TRY_VOID(bind_all(st, *message->logical_id));
      ORVEL_TRY_VOID(run(st));
    }
    touch_conversation(message->conversation_id);
    ++deleted;
  }
  // One change mark for the whole call, and none when every id was skipped.
  if (deleted > 0) changed(Topic::kMessage, std::nullopt);
  return deleted;
}

}  // namespace orvel::sync
