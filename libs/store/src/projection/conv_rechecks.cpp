// One-time rechecks: start-up jobs that touch the conversations whose rows an earlier
// version may have computed under other rules. A meta marker makes each run once per
// database; a failed recheck is rolled back with its marker and runs again next start.
#include "orvel/base/expected.h"
#include "orvel/store/meta.h"
#include "orvel/store/settings.h"
#include "projection/conv_index_internal.h"
#include "schema/owner_statements.h"

namespace orvel::store::projection {

namespace {

using orvel::store::detail::all_ints;
using orvel::store::detail::bound;

std::expected<std::int64_t, StoreError> once(WriteTx& tx, std::string_view marker,
                                             std::string_view selection) {
  const Connection& conn = tx.conn();
  ORVEL_TRY(bool done, meta::has(conn, marker));
  if (done) return 0;
  ORVEL_TRY(auto ids, all_ints(conn, selection, {}));
  for (std::int64_t id : ids) tx.touch_conversation(id);
  ORVEL_TRY_VOID(meta::mark(conn, marker));
  return static_cast<std::int64_t>(ids.size());
}

}  // namespace

std::expected<std::int64_t, StoreError> touch_attachment_flags(WriteTx& tx) {
  return once(tx, "store.attachmentFlags.v1",
              "SELECT conversation_id FROM conv_index WHERE has_attachments = 1");
}

std::expected<std::int64_t, StoreError> touch_gated_once(WriteTx& tx, std::string_view marker) {
  return once(tx, marker, "SELECT conversation_id FROM conv_index WHERE placement = 'gated'");
}

std::expected<std::int64_t, StoreError> touch_ai_sorted_when_off(WriteTx& tx) {
  const Connection& conn = tx.conn();
  ORVEL_TRY(bool categorize, detail::ai_categorize(conn));
  // With sorting on, only the accounts that turned AI off.
  static const OwnerQuery kOff(
      "SELECT DISTINCT conversation_id FROM ({}) WHERE account_id IN (SELECT id FROM account "
      "WHERE ai_enabled = 0)",
      {{"classification", "ai_sorted"}});
  ORVEL_TRY(auto selection, categorize ? kOff.text() : detail::ai_sorted_sql());
  return once(tx, "store.aiSortedOff.a19b", selection);
}

// A category the user, a rule or the sender's route chose: the owners name the conversations.
std::expected<std::int64_t, StoreError> touch_floored(WriteTx& tx) {
  static const OwnerQuery kFloored(
      "SELECT ci.conversation_id FROM conv_index ci WHERE ci.placement IN ('primary', 'gated') "
      "AND ci.conversation_id IN ({} UNION {} UNION {})",
      {{"conversation_state", "overridden"},
       {"classification", "rule_placed"},
       {"sender_policy", "routed"}});
  ORVEL_TRY(auto selection, kFloored.text());
  return once(tx, "store.floorRecheck.r6_02", selection);
}

std::expected<std::int64_t, StoreError> touch_vip_moved(WriteTx& tx) {
  static const OwnerQuery kMoved(
      "SELECT ci.conversation_id FROM conv_index ci WHERE ci.placement = 'primary' AND ci.vip = 1 "
      "AND ci.conversation_id IN ({})",
      {{"conversation_state", "overridden"}});
  ORVEL_TRY(auto selection, kMoved.text());
  return once(tx, "store.vipMoveRecheck.r7_02", selection);
}

std::expected<std::int64_t, StoreError> touch_deleted_local_states(WriteTx& tx) {
  return once(tx, "store.deletedStatesRecheck.g9_58",
              "SELECT ci.conversation_id FROM conv_index ci WHERE (ci.placement IN ('trash', "
              "'spam') AND (ci.tracked = 1 OR ci.snoozed_until IS NOT NULL OR ci.returned_flag IS "
              "NOT NULL)) OR (ci.placement NOT IN ('trash', 'spam', 'out') AND EXISTS(SELECT 1 "
              "FROM message m JOIN message_label ml ON ml.message_id = m.id JOIN label l ON l.id "
              "= ml.label_id WHERE m.conversation_id = ci.conversation_id AND m.deleted_at IS "
              "NULL AND l.remote_id = 'TRASH'))");
}

std::expected<std::int64_t, StoreError> touch_pending_suggestions(WriteTx& tx) {
  ORVEL_TRY(auto selection, owner_statement("suggestion", "open_conversations"));
  return once(tx, "store.pendingSuggestions.r12_03", selection);
}

// A bookkeeping mark outside the catalogue, kept by the recheck's own transaction; an
// earlier mark stays.
std::expected<bool, StoreError> record_gate_since(const Connection& conn, std::int64_t account_id,
                                                  std::int64_t moment) {
  return settings::put(conn, settings::account_scope(account_id), "runtime.gate.since",
                       std::to_string(moment), moment < 0 ? std::int64_t{0} : moment,
                       settings::Existing::kKeep);
}

std::expected<std::int64_t, StoreError> record_stopped_scan_gate_since(WriteTx& tx) {
  const Connection& conn = tx.conn();
  ORVEL_TRY(bool done, meta::has(conn, "store.gateSince.r8_29"));
  if (done) return 0;
  ORVEL_TRY(bool older, meta::has(conn, "store.stoppedScanRecheck.r8_09"));
  // Raw read: the scan state is tested for every open cursor (sync's statement) in one query.
  // A state that does not read counts as not stopped, rather than failing the recheck at every
  // start.
  static const OwnerQuery kStopped(
      "SELECT c.account_id FROM ({}) c WHERE COALESCE((SELECT CASE WHEN json_valid(s.value_json) "
      "THEN json_extract(s.value_json, '$.stopped') END FROM setting s WHERE s.scope = 'account:' "
      "|| c.account_id AND s.key = "
      "'runtime.sync.sentScan'), 0) != 0",
      {{"sync_cursor", "scan_open"}});
  ORVEL_TRY(auto stopped, kStopped.text());
  ORVEL_TRY(auto accounts, all_ints(conn, stopped, {}));
  std::int64_t count = 0;
  for (std::int64_t account : accounts) {
    ORVEL_TRY(bool inserted, record_gate_since(tx.conn(), account, older ? 0 : tx.now()));
    if (!inserted) continue;
    tx.touch_account(account);
    ++count;
  }
  ORVEL_TRY_VOID(meta::mark(conn, "store.stoppedScanRecheck.r8_09"));
  ORVEL_TRY_VOID(meta::mark(conn, "store.gateSince.r8_29"));
  return count;
}

}  // namespace orvel::store::projection
