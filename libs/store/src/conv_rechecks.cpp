// One-time rechecks: start-up jobs that touch the conversations whose rows an earlier
// version may have computed under other rules. A meta marker makes each run once per
// database; a failed recheck is rolled back with its marker and runs again next start.
#include "conv_index_internal.h"
#include "orvel/base/expected.h"
#include "orvel/store/meta.h"
#include "orvel/store/settings.h"

namespace orvel::store::projection {

namespace {

using orvel::store::detail::all_ints;
using orvel::store::detail::bound;

// Checks the marker before running the selection, so a finished recheck costs one lookup and
// returns 0. Otherwise the selection must yield conversation ids, and each one is touched in the
// caller's transaction. With three ids found the first call returns 3, and a later call with the
// same marker returns 0.
std::expected<std::int64_t, StoreError> once(WriteTx& tx, std::string_view marker,
                                             const std::string& selection) {
  const Connection& conn = tx.conn();
  ORVEL_TRY(bool done, meta::has(conn, marker));
  if (done) return 0;
  // The ids are read to the end before the first touch, so no touch runs while the selection is
  // still being stepped.
  ORVEL_TRY(auto ids, all_ints(conn, selection, {}));
  for (std::int64_t id : ids) tx.touch_conversation(id);
  // Set even when the selection found nothing, so an empty result is not searched for again. A
  // failed query returns earlier and leaves the marker unset.
  ORVEL_TRY_VOID(meta::mark(conn, marker));
  return static_cast<std::int64_t>(ids.size());
}

}  // namespace

std::expected<std::int64_t, StoreError> touch_attachment_flags(WriteTx& tx) {
  return once(tx, "store.attachmentFlags.v1",
              "SELECT conversation_id FROM conv_index WHERE has_attachments = 1");
}

// The caller supplies the marker: a new one runs the same selection again, a used one returns 0.
std::expected<std::int64_t, StoreError> touch_gated_once(WriteTx& tx, std::string_view marker) {
  return once(tx, marker, "SELECT conversation_id FROM conv_index WHERE placement = 'gated'");
}

// The setting is read before the marker is checked, so a failing read is an error even when the
// recheck is done. The marker does not record the setting's value: switching it later does not run
// the recheck again.
std::expected<std::int64_t, StoreError> touch_ai_sorted_when_off(WriteTx& tx) {
  const Connection& conn = tx.conn();
  ORVEL_TRY(bool categorize, detail::ai_categorize(conn));
  std::string selection = detail::ai_sorted_sql();
  // Appended as plain text, so the shared SQL must end inside a WHERE clause in which `m` has an
  // account_id. With categorising on, only accounts with ai_enabled = 0 remain; with it off, the
  // whole selection is used.
  if (categorize) selection += " AND m.account_id IN (SELECT id FROM account WHERE ai_enabled = 0)";
  return once(tx, "store.aiSortedOff.a19b", selection);
}

// One of three grounds is enough: a category override, a classification decided by a rule, or a
// live incoming message whose sender has a route view. The deleted and outgoing tests belong to
// the sender ground alone.
std::expected<std::int64_t, StoreError> touch_floored(WriteTx& tx) {
  return once(tx, "store.floorRecheck.r6_02",
              "SELECT ci.conversation_id FROM conv_index ci WHERE ci.placement IN ('primary', "
              "'gated') AND (EXISTS(SELECT 1 FROM conversation_state s WHERE s.conversation_id = "
              "ci.conversation_id AND s.category_override IS NOT NULL) OR EXISTS(SELECT 1 FROM "
              "message m JOIN classification c ON c.message_id = m.id WHERE m.conversation_id = "
              "ci.conversation_id AND c.decided_by = 'rule') OR EXISTS(SELECT 1 FROM message m "
              "JOIN sender_policy sp ON sp.participant_id = m.from_participant WHERE "
              "m.conversation_id = ci.conversation_id AND m.deleted_at IS NULL AND m.is_outgoing "
              "= 0 AND sp.route_view IS NOT NULL))");
}

// These rows also meet the override ground of touch_floored, but a marker of its own makes this
// run where that recheck is already done.
std::expected<std::int64_t, StoreError> touch_vip_moved(WriteTx& tx) {
  return once(tx, "store.vipMoveRecheck.r7_02",
              "SELECT ci.conversation_id FROM conv_index ci WHERE ci.placement = 'primary' AND "
              "ci.vip = 1 AND EXISTS(SELECT 1 FROM conversation_state s WHERE s.conversation_id = "
              "ci.conversation_id AND s.category_override IS NOT NULL)");
}

// Covers two opposite mismatches: a row in trash or spam that still carries tracking, a snooze or
// a returned flag, and a row placed elsewhere (except 'out') although a live message has the TRASH
// label.
std::expected<std::int64_t, StoreError> touch_deleted_local_states(WriteTx& tx) {
  return once(tx, "store.deletedStatesRecheck.g9_58",
              "SELECT ci.conversation_id FROM conv_index ci WHERE (ci.placement IN ('trash', "
              "'spam') AND (ci.tracked = 1 OR ci.snoozed_until IS NOT NULL OR ci.returned_flag IS "
              "NOT NULL)) OR (ci.placement NOT IN ('trash', 'spam', 'out') AND EXISTS(SELECT 1 "
              "FROM message m JOIN message_label ml ON ml.message_id = m.id JOIN label l ON l.id "
              "= ml.label_id WHERE m.conversation_id = ci.conversation_id AND m.deleted_at IS "
              "NULL AND l.remote_id = 'TRASH'))");
}

// Uses the same statuses and kinds as open_suggestions, so it finds the conversations whose
// suggestions can expire. DISTINCT keeps one with several suggestions from being counted more than
// once.
std::expected<std::int64_t, StoreError> touch_pending_suggestions(WriteTx& tx) {
  return once(tx, "store.pendingSuggestions.r12_03",
              "SELECT DISTINCT conversation_id FROM suggestion WHERE status IN ('pending', "
              "'deferred') AND conversation_id IS NOT NULL AND kind IN ('action', 'recategorize', "
              "'reply')");
}

// A bookkeeping mark outside the catalogue, kept by the recheck's own transaction; an
// earlier mark stays.
std::expected<bool, StoreError> record_gate_since(const Connection& conn, std::int64_t account_id,
                                                  std::int64_t moment) {
  return settings::put(conn, settings::account_scope(account_id), "runtime.gate.since",
                       std::to_string(moment), moment < 0 ? std::int64_t{0} : moment,
                       settings::Existing::kKeep);
}

// Two markers play different parts: the gateSince one decides whether this runs, the
// stoppedScanRecheck one which moment is recorded. Accounts qualify when their sent scan is
// incomplete and its setting says stopped; a missing setting or field counts as not stopped.
std::expected<std::int64_t, StoreError> record_stopped_scan_gate_since(WriteTx& tx) {
  const Connection& conn = tx.conn();
  ORVEL_TRY(bool done, meta::has(conn, "store.gateSince.r8_29"));
  if (done) return 0;
  // Must be read before the same marker is set below, or every account would get moment 0.
  ORVEL_TRY(bool older, meta::has(conn, "store.stoppedScanRecheck.r8_09"));
  // Raw read: the scan state is tested for every cursor inside one query.
  ORVEL_TRY(auto accounts,
            all_ints(conn,
                     "SELECT c.account_id FROM sync_cursor c WHERE c.sent_scan_complete = 0 AND "
                     "COALESCE((SELECT json_extract(s.value_json, '$.stopped') FROM setting s "
                     "WHERE s.scope = 'account:' || c.account_id AND s.key = "
                     "'runtime.sync.sentScan'), 0) != 0",
                     {}));
  std::int64_t count = 0;
  for (std::int64_t account : accounts) {
    // With the older marker present the account gets 0, otherwise the transaction's current time.
    ORVEL_TRY(bool inserted, record_gate_since(tx.conn(), account, older ? 0 : tx.now()));
    // An account that already had a mark is neither touched nor counted, so the result can be
    // smaller than the number of accounts found.
    if (!inserted) continue;
    tx.touch_account(account);
    ++count;
  }
  ORVEL_TRY_VOID(meta::mark(conn, "store.stoppedScanRecheck.r8_09"));
  ORVEL_TRY_VOID(meta::mark(conn, "store.gateSince.r8_29"));
  return count;
}

}  // namespace orvel::store::projection
