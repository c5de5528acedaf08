// The preview and the clean of a clean resync. Everything that must outlive the message rows
// is parked with set-based statements (one per reference column or sorting table) before
// the rows go; the message table is emptied with one DELETE.
#include "orvel/runtime/resync.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <vector>

#include "orvel/assist/refresh.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/utf8.h"
#include "orvel/compose/drafts.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/json_int.h"
#include "orvel/flows/knowledge.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/query/semantic.h"
#include "orvel/runtime/retention.h"
#include "orvel/store/api_error.h"
#include "orvel/store/blob.h"
#include "orvel/store/connection.h"
#include "orvel/store/fts.h"
#include "orvel/store/mailbox.h"
#include "orvel/store/message_refs.h"
#include "orvel/store/meta.h"
#include "orvel/store/sqlx.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/error.h"
#include "orvel/sync/sync_control.h"
#include "orvel/triage/auto_track.h"
#include "orvel/triage/suggestions.h"

namespace orvel::runtime::resync {
namespace {

using ResyncSql = store::Sqlx<&store::to_api_error>;
using store::Topic;

constexpr std::string_view kResyncLog = "orvel_runtime::resync";

using compose::drafts::kUntouchedAiDraft;
using triage::suggestions::kExpiredByResync;

// "messageId" members of open drafts and of every revision of an open draft; a document
// that does not read points at nothing.
constexpr std::string_view kOpenDraftMessageIds =
    "SELECT CAST(j.value AS INTEGER) FROM v_draft d, "
    "json_tree(CASE WHEN json_valid(d.doc_json) THEN d.doc_json END) j "
    "WHERE d.state NOT IN ('sent','discarded') AND j.key = 'messageId' AND j.type = 'integer' "
    "UNION SELECT CAST(j.value AS INTEGER) FROM v_draft_revision r JOIN v_draft d ON d.id = "
    "r.draft_id, json_tree(CASE WHEN json_valid(r.doc_json) THEN r.doc_json END) j "
    "WHERE d.state NOT IN ('sent','discarded') AND j.key = 'messageId' AND j.type = 'integer'";

// A count, a negative one read as 0.
template <class... A>
ApiResult<std::uint64_t> count(const store::Connection& conn, std::string_view sql,
                               const A&... args) {
  ORVEL_TRY(auto n, ResyncSql::one_int(conn, sql, args...));
  const std::int64_t value = n.value_or(0);
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// Clamps instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0 and
// make pending work look finished to the check in clean.
std::uint32_t saturate(std::uint64_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// Has to run before park_links, whose draft query skips discarded drafts; otherwise links would be
// parked for drafts that the resync throws away.
ApiResult<void> withdraw_untouched_ai_drafts(store::WriteTx& tx) {
  ORVEL_TRY_VOID(assist::refresh::withdraw_for_resync(tx));
  return compose::drafts::discard_untouched_ai(tx);
}

// One INSERT ... SELECT per reference column, then one for the drafts' documents.
ApiResult<void> park_links(store::WriteTx& tx) {
  const auto& conn = tx.conn();
  // Builds key and value rows: the key is the prefix, account and remote id, the value the old
  // local id. Message 57 of account 3 with remote id 18c gives a key ending in "3:18c" and the
  // value "57". The text stops inside an open "IN (", which each user below must close after
  // adding its own id query.
  const std::string rows = "SELECT '" + std::string(kReattachPrefix) +
                           "' || m.account_id || ':' || m.remote_id, CAST(m.id AS TEXT) FROM "
                           "v_message m WHERE m.remote_id != ?1 AND m.id IN (";
  const store::SqlValue anchor = std::string(kAnchor);
  for (const auto& ref : store::kMessageRefs) {
    // Only columns flagged to follow a resync are parked; references from the others are not
    // carried over.
    if (!ref.follows_resync) continue;
    ORVEL_TRY(bool exists, retention::table_exists(conn, ref.table));
    // A table that does not exist is passed over, since a statement naming it would fail and take
    // the whole clean with it.
    if (!exists) continue;
    ORVEL_TRY_VOID_MAP(store::meta::put_selected(conn,
                                                 rows + "SELECT " + std::string(ref.column) +
                                                     " FROM " + std::string(ref.table) + " WHERE " +
                                                     std::string(ref.column) + " IS NOT NULL)",
                                                 anchor),
                       store::to_api_error);
  }
  // A message referenced from several places yields the same key and value each time, because both
  // come from the message row and not from the reference.
  ORVEL_TRY_VOID_MAP(
      store::meta::put_selected(conn, rows + std::string(kOpenDraftMessageIds) + ")", anchor),
      store::to_api_error);
  return {};
}

ApiResult<void> lower_blob_refs(const store::Connection& conn, std::string_view table,
                                std::string_view column) {
  ORVEL_TRY_VOID_MAP(store::blob::release_all_of(conn, table, column), store::to_api_error);
  return {};
}

// Puts a placeholder row back at the highest id used before the clean. SQLite normally gives a new
// row one more than the largest id present, so with a top id of 500 the next message gets 501 and
// not a number that an old reference may still hold. Queries here leave the placeholder out by
// comparing remote_id with kAnchor.
ApiResult<void> write_anchor(store::WriteTx& tx, std::int64_t account, std::int64_t message,
                             std::optional<std::int64_t> attachment) {
  const auto& conn = tx.conn();
  ORVEL_TRY_MAP(auto conversation, store::mailbox::ensure_conversation(conn, account, kAnchor),
                store::to_api_error);
  ORVEL_TRY_VOID_MAP(
      store::mailbox::insert_id_anchor(conn, message, account, conversation, kAnchor, tx.now()),
      store::to_api_error);
  // With no attachment before the clean there is no attachment id to hold, and the message
  // placeholder is enough.
  if (!attachment) return {};
  ORVEL_TRY_VOID_MAP(
      store::mailbox::insert_id_anchor_attachment(conn, *attachment, message, kAnchor),
      store::to_api_error);
  return {};
}

}  // namespace

ApiError pending_work() {
  return ApiError(contract::error::ErrorCode::kConflict,
                  "sends or Gmail changes are still pending; try again when they finish");
}

// Serves both as the dry run and as the first step of clean, so the numbers a user sees and the
// check that refuses to clean come from the same queries.
ApiResult<CleanResyncOutput> preview(const store::Connection& conn) {
  CleanResyncOutput out;
  ORVEL_TRY(auto sends, count(conn,
                              "SELECT COUNT(*) FROM v_outbox WHERE state IN "
                              "('holding','queued','sending')"));
  out.pending_sends = saturate(sends);
  ORVEL_TRY(auto intents, count(conn,
                                "SELECT COUNT(*) FROM v_label_overlay WHERE state IN "
                                "('pending','in_flight')"));
  ORVEL_TRY(auto jobs,
            count(conn, "SELECT COUNT(*) FROM v_remote_job WHERE state IN ('pending','running')"));
  // The two counts are added in 64 bits and clamped once, so 3 label changes and 2 remote jobs
  // give 5 and a huge sum cannot wrap around.
  out.pending_changes = saturate(intents + jobs);
  ORVEL_TRY(
      out.messages,
      count(conn, "SELECT COUNT(*) FROM v_message WHERE deleted_at IS NULL AND remote_id != ?1",
            kAnchor));
  // Counts conversations through their live messages, so a conversation without any is not
  // included.
  ORVEL_TRY(out.threads, count(conn,
                               "SELECT COUNT(DISTINCT conversation_id) FROM v_message WHERE "
                               "deleted_at IS NULL AND remote_id != ?1",
                               kAnchor));
  ORVEL_TRY(out.suggestions, count(conn, "SELECT COUNT(*) FROM v_suggestion AS suggestion WHERE " +
                                             std::string(kExpiredByResync)));
  ORVEL_TRY(out.thread_states, count(conn, "SELECT COUNT(*) FROM v_conversation_state"));
  // Untouched AI drafts are left out because the clean withdraws them; the number covers the open
  // drafts that stay.
  ORVEL_TRY(out.drafts,
            count(conn,
                  "SELECT COUNT(*) FROM v_draft WHERE state NOT IN ('sent','discarded') "
                  "AND NOT (" +
                      std::string(kUntouchedAiDraft) + ")"));
  return out;
}

asio::awaitable<ApiResult<CleanResyncOutput>> read_preview(const store::Db& db) {
  auto reading = kernel::frame::read<CleanResyncOutput>(db, &preview);
  co_return co_await std::move(reading);
}

ApiResult<void> stash_pending_parts(store::WriteTx& tx) {
  const auto& conn = tx.conn();
  // The drafts are copied out first and the query closed at the end of the block, because the loop
  // below updates drafts, and SQLite does not define whether a running SELECT sees rows changed
  // under it.
  std::vector<std::pair<std::string, std::string>> drafts;
  {
    // The text search is only a cheap first filter: it also matches the word inside some other
    // value, so the loop checks each element for the real member.
    ORVEL_TRY(auto st,
              ResyncSql::query(conn,
                               "SELECT id, attachments_json FROM v_draft WHERE state NOT IN "
                               "('sent','discarded') AND instr(attachments_json, ?1) > 0",
                               std::string_view("pendingSource")));
    for (;;) {
      ORVEL_TRY(bool row, ResyncSql::step(st));
      if (!row) break;
      drafts.emplace_back(st.column_text(0), st.column_text(1));
    }
  }
  for (const auto& [id, text] : drafts) {
    auto parsed = contract::parse_json(text);
    // A list that does not parse, or is not an array, is left as stored and does not stop the
    // clean.
    if (!parsed || !parsed->is_array()) continue;
    nlohmann::json& list = *parsed;
    bool gained = false;
    for (auto& element : list) {
      if (!element.is_object() || !element.contains("pendingSource")) continue;
      const auto source = contract::json_i64(element["pendingSource"]);
      if (!source) continue;
      // Translates a local attachment id into a name that survives the deletion. If attachment 88
      // is part 2 of the message with remote id 18c, the element gains a pendingPart of remote
      // "18c" and part "2", and its pendingSource stays as it was.
      ORVEL_TRY(auto st, ResyncSql::query(conn,
                                          "SELECT m.remote_id, a.part_id FROM v_attachment a JOIN "
                                          "v_message m ON m.id = a.message_id WHERE a.id = ?1 AND "
                                          "m.remote_id != ?2",
                                          *source, kAnchor));
      ORVEL_TRY(bool found, ResyncSql::step(st));
      // The source attachment no longer exists or hangs on the placeholder message, so there is
      // nothing remote to point to.
      if (!found) continue;
      std::string remote = st.column_text(0);
      std::string part = st.column_text(1);
      // A damaged row's bytes cannot be written as JSON text; the attachment keeps no part
      // rather than failing the whole clean.
      if (!base::is_valid_utf8(remote) || !base::is_valid_utf8(part)) continue;
      element["pendingPart"] = {{"remote", std::move(remote)}, {"part", std::move(part)}};
      gained = true;
    }
    // Only drafts where at least one element changed are written back; in those, the elements
    // skipped above are kept unchanged.
    if (!gained) continue;
    ORVEL_TRY_VOID(compose::drafts::store_attachments_json(tx, id, list.dump()));
  }
  return {};
}

namespace {

// A REAL column as a JSON number that reads back as the same double: SQLite's own JSON
// writes 15 significant digits, which would restore 0.30000000000000004 as 0.3. Values past
// the finite range keep SQLite's form (17 digits would print "Inf", which is not JSON).
std::string exact_real(std::string_view column) {
  // The json() call matters: without it json_object would store the printed digits as a quoted
  // string. Integers and NULL fail the typeof test and pass through unchanged. The name is pasted
  // into the SQL several times, so it must be a plain column reference.
  const std::string c(column);
  return "CASE WHEN typeof(" + c + ") = 'real' AND abs(" + c +
         ") <= 1.7976931348623157e308 THEN json(printf('%!.17g', " + c + ")) ELSE " + c + " END";
}

}  // namespace

// Must run while the message rows exist, since both queries join them to replace local ids with
// account and remote id.
ApiResult<void> stash_sorting(store::WriteTx& tx) {
  // Begins with the quote that closes the SQL literal opened before each prefix, so it only works
  // directly after one. The resulting keys end like those of park_links, for example "3:18c".
  const std::string parked = "' || m.account_id || ':' || m.remote_id, ";
  // Fallback classifications are not parked, so those messages come back without a stored
  // category.
  const std::string category =
      "SELECT '" + std::string(kCategoryPrefix) + parked +
      "json_object('category', c.category, 'urgent', c.urgent, 'confidence', " +
      exact_real("c.confidence") +
      ", "
      "'scores_json', c.scores_json, 'why', c.why, 'needs_reply', c.needs_reply, 'decided_by', "
      "c.decided_by, 'model', c.model, 'prompt_version', c.prompt_version, 'one_liner', "
      "c.one_liner, 'created_at', c.created_at) FROM v_classification c JOIN v_message m ON m.id = "
      "c.message_id WHERE m.remote_id != ?1 AND c.decided_by != 'fallback'";
  // Grouping by message folds all its view rows into one array, giving one key per message:
  // membership in two views becomes one value with two inner arrays.
  const std::string views =
      "SELECT '" + std::string(kViewsPrefix) + parked +
      "json_group_array(json_array(v.view_id, v.yes, " + exact_real("v.confidence") +
      ", v.why, v.source_version)) "
      "FROM v_view_membership v JOIN v_message m ON m.id = v.message_id WHERE m.remote_id != ?1 "
      "GROUP BY m.id";
  const store::SqlValue anchor = std::string(kAnchor);
  for (const std::string* rows : {&category, &views}) {
    ORVEL_TRY_VOID_MAP(store::meta::put_selected(tx.conn(), *rows, anchor), store::to_api_error);
  }
  return {};
}

// Order carries this function: refuse if work is pending, park what must survive, release claims
// and blob references while their rows still exist, delete, put the placeholder back, then sweep
// blobs. It all happens in the caller's transaction, and each failing step returns its error at
// once, so that transaction must not be committed after an error.
ApiResult<CleanResyncOutput> clean(store::WriteTx& tx) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto counts, preview(conn));
  // Nothing has been written at this point, so a refusal leaves the mail as it was. Deleting now
  // would remove messages that queued sends or label changes may still refer to.
  if (counts.pending_sends != 0 || counts.pending_changes != 0) {
    return std::unexpected(pending_work());
  }
  ORVEL_TRY(auto accounts, ResyncSql::ints(conn, "SELECT id FROM v_account ORDER BY id"));
  ORVEL_TRY_VOID(withdraw_untouched_ai_drafts(tx));
  ORVEL_TRY_VOID(park_links(tx));
  ORVEL_TRY_VOID(stash_pending_parts(tx));
  ORVEL_TRY_VOID(stash_sorting(tx));
  for (const std::int64_t account : accounts) {
    ORVEL_TRY_VOID(triage::auto_track::stamp_since(conn, account, tx.now()));
  }
  // Both top ids have to be read before the deletion, because afterwards the tables no longer show
  // how far the ids had run.
  ORVEL_TRY(auto top_message, ResyncSql::one_int(conn, "SELECT MAX(id) FROM v_message"));
  ORVEL_TRY(auto top_attachment, ResyncSql::one_int(conn, "SELECT MAX(id) FROM v_attachment"));
  for (const std::int64_t account : accounts) {
    ORVEL_TRY_VOID(sync::release_image_claims(tx, kernel::AccountId{account}));
  }
  // References are lowered while the rows naming the blobs are still there; after the deletion
  // nothing would tell which blobs they held, and the sweep further down looks for unreferenced
  // ones.
  ORVEL_TRY_VOID(lower_blob_refs(conn, "message", "raw_blob_id"));
  ORVEL_TRY_VOID(lower_blob_refs(conn, "attachment", "blob_id"));
  ORVEL_TRY_VOID_MAP(store::fts::clear(tx), store::to_api_error);
  // The embeddings of mail and of the AI's unconfirmed knowledge proposals.
  ORVEL_TRY_VOID_MAP(
      query::semantic::drop_records(
          conn,
          "SELECT id FROM v_embedding_record WHERE message_id IS NOT NULL OR knowledge_item_id IN "
          "(SELECT id FROM v_knowledge_item WHERE status = 'proposed' AND origin = 'ai')",
          tx.context().vector_ready),
      store::to_api_error);
  // These tables are emptied for all accounts, without a filter. The names are joined into the
  // SQL, so the list must stay fixed literals.
  for (const char* table : {"translation", "digest_item", "digest", "llm_cache", "ai_job"}) {
    ORVEL_TRY_VOID(ResyncSql::run(conn, "DELETE FROM " + std::string(table)));
  }
  ORVEL_TRY(auto expired, triage::suggestions::expire_for_resync(conn, tx.now()));
  ORVEL_TRY_VOID_MAP(flows::knowledge::drop_ai_proposals(conn), store::to_api_error);
  ORVEL_TRY_MAP(auto messages, store::mailbox::delete_all_messages(conn), store::to_api_error);
  for (const char* table : {"logical_message", "sent_recipient", "sync_cursor"}) {
    ORVEL_TRY_VOID(ResyncSql::run(conn, "DELETE FROM " + std::string(table)));
  }
  ORVEL_TRY_VOID_MAP(store::mailbox::clear_conversation_subjects(conn), store::to_api_error);
  // The placeholder needs an owner, and the first account is the one with the lowest id because
  // the list was read in id order. Without an account or an earlier message no id is reserved.
  if (!accounts.empty() && top_message) {
    ORVEL_TRY_VOID(write_anchor(tx, accounts.front(), *top_message, top_attachment));
  }
  // Comes after the deletions and the released references, so that blobs held only by the cleared
  // mail can be collected in this same run.
  ORVEL_TRY_MAP(auto blobs, store::blob::sweep_unreferenced(conn), store::to_api_error);
  for (const std::int64_t account : accounts) {
    tx.changed_id(Topic::kAccount, std::to_string(account));
    // Every thread of the account lost its messages: the thread index drops them at commit.
    tx.touch_account(account);
  }
  // These topics are announced once for the whole clean, in addition to the change reported for
  // each account above.
  for (Topic topic :
       {Topic::kThread, Topic::kMessage, Topic::kSuggestion, Topic::kSync, Topic::kKnowledge}) {
    tx.changed(topic);
  }
  log::info(kResyncLog, "clean and resync: mail cleared",
            {{"messages", messages}, {"suggestions", expired}, {"blobs", blobs}});
  // The suggestion count from the preview is replaced by the number actually expired. The other
  // counts still describe the state before the clean, so messages is what was cleared and not what
  // remains.
  counts.suggestions = static_cast<std::uint64_t>(expired);
  counts.pending_sends = 0;
  counts.pending_changes = 0;
  return counts;
}

}  // namespace orvel::runtime::resync
