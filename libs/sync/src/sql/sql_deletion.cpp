// Removing messages for good, with everything the foreign-key cascade does not reach.
//
// A batch is read and deleted with a handful of statements over the whole id list (a JSON
// array walked by json_each) rather than a round of statements per message: retention
// deletes 500 at a time while the user waits for the writer.
#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>

#include "orvel/base/expected.h"
#include "orvel/store/mailbox.h"
#include "orvel/store/sql_value.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/sql_tx.h"
#include "sql_common.h"

namespace orvel::sync {

namespace {

constexpr std::size_t kSetBasedDependents = 32;

struct Doomed {
  std::int64_t id = 0;
  std::int64_t account = 0;
  std::int64_t conversation = 0;
  std::optional<std::int64_t> raw_blob;
  std::optional<std::int64_t> logical;
};

// The existing messages among the ids, in the order given, each once.
Result<std::vector<Doomed>> existing(const store::Connection& conn, const std::string& ids) {
  ORVEL_TRY(auto st, prepare_cached(conn,
                                    "SELECT m.id, m.account_id, m.conversation_id, m.raw_blob_id, "
                                    "m.logical_id FROM json_each(?1) j JOIN v_message m ON m.id = "
                                    "j.value ORDER BY j.key"));
  ORVEL_TRY_VOID(bind_all(st, ids));
  std::vector<Doomed> out;
  std::unordered_set<std::int64_t> seen;
  for (;;) {
    ORVEL_TRY(bool row, step(st));
    if (!row) return out;
    Doomed d{.id = st.column_int64(0),
             .account = st.column_int64(1),
             .conversation = st.column_int64(2),
             .raw_blob = opt_int(st, 3),
             .logical = opt_int(st, 4)};
    if (seen.insert(d.id).second) out.push_back(d);
  }
}

}  // namespace

Result<std::uint64_t> SqlTx::delete_messages(std::span<const MessageId> ids) {
  if (ids.empty()) return 0;
  const std::string list = store::id_array(ids);
  ORVEL_TRY(auto doomed, existing(conn(), list));
  if (doomed.empty()) return 0;
  ORVEL_TRY_VOID(require_write());
  for (const MessageId id : ids) without_raw_.erase(id.value());

  // Taken before anything is deleted: the anchor keeps the largest id of the whole table.
  std::int64_t largest = 0;
  {
    ORVEL_TRY(auto st, prepare_cached(conn(), "SELECT MAX(id) FROM v_message"));
    ORVEL_TRY(bool row, step(st));
    if (row) largest = st.column_int64(0);
  }
  // Blob references to give back, in the order a message at a time would: raw copy, then
  // attachments, then inline images.
  std::map<std::int64_t, std::vector<std::int64_t>> attachment_blobs;
  {
    ORVEL_TRY(auto st, prepare_cached(conn(),
                                      "SELECT message_id, blob_id FROM v_attachment WHERE "
                                      "message_id IN (SELECT value FROM json_each(?1)) AND "
                                      "blob_id IS NOT NULL ORDER BY message_id, id"));
    ORVEL_TRY_VOID(bind_all(st, list));
    for (;;) {
      ORVEL_TRY(bool row, step(st));
      if (!row) break;
      attachment_blobs[st.column_int64(0)].push_back(st.column_int64(1));
    }
  }
  // The body rows go with the cascade, so their claims are only given back, not rewritten.
  std::map<std::int64_t, std::vector<ImageClaim>> image_claims;
  {
    ORVEL_TRY(auto st, prepare_cached(conn(),
                                      "SELECT message_id, image_blobs_json FROM message_body "
                                      "WHERE message_id IN (SELECT value FROM json_each(?1)) "
                                      "AND image_blobs_json <> '[]'"));
    ORVEL_TRY_VOID(bind_all(st, list));
    for (;;) {
      ORVEL_TRY(bool row, step(st));
      if (!row) break;
      auto claims = claims_from(st.column_text(1));
      if (!claims.empty()) image_claims.emplace(st.column_int64(0), std::move(claims));
    }
  }

  for (const auto& d : doomed) ORVEL_TRY_VOID(fts_delete(MessageId(d.id)));
  // For a batch, what hangs on the messages goes table by table first, so the cascade has
  // nothing to do; a few messages are left to the cascade, cheaper than reading the schema.
  if (doomed.size() >= kSetBasedDependents) {
    if (auto below = store::erase::delete_dependents(
            conn(), "message", "id IN (SELECT value FROM json_each(?1))", list);
        !below) {
      return std::unexpected(sql_error(below.error()));
    }
  }
  ORVEL_TRY_VOID(stored(store::mailbox::delete_messages(conn(), list)));
  // Each later mention of the anchored id finds the anchor, deletes it and leaves it again:
  // the same row, counted once more.
  std::uint64_t repeats = 0;
  for (const auto& d : doomed) {
    if (d.id != largest) continue;
    repeats = static_cast<std::uint64_t>(
                  std::ranges::count_if(ids, [&](MessageId id) { return id.value() == largest; })) -
              1;
    // The anchor keeps the largest id taken, so later messages get larger ids.
    ORVEL_TRY_VOID(stored(store::mailbox::insert_id_anchor(
        conn(), d.id, d.account, d.conversation, "orvel:trim-anchor:" + std::to_string(d.id),
        write_tx()->now())));
  }
  for (const auto& d : doomed) {
    if (d.raw_blob) ORVEL_TRY_VOID(release_blob(*write_tx(), *d.raw_blob));
    if (auto found = attachment_blobs.find(d.id); found != attachment_blobs.end()) {
      for (auto blob : found->second) ORVEL_TRY_VOID(release_blob(*write_tx(), blob));
    }
    if (auto found = image_claims.find(d.id); found != image_claims.end()) {
      for (const auto& claim : found->second) ORVEL_TRY_VOID(release_blob(*write_tx(), claim.blob));
    }
  }
  std::unordered_set<std::int64_t> logicals;
  for (const auto& d : doomed) {
    if (!d.logical || !logicals.insert(*d.logical).second) continue;
    ORVEL_TRY_VOID(stored(store::mailbox::delete_unused_logical(conn(), *d.logical)));
  }
  for (const auto& d : doomed) touch_conversation(ThreadId(d.conversation));
  changed(Topic::kMessage, std::nullopt);
  return doomed.size() + repeats;
}

}  // namespace orvel::sync
