// The label intents: the wishes laid over each message's labels and the steps of their
// writes to the provider.
#include <string>
#include <string_view>

#include "engine/statement_cache.h"
#include "orvel/base/expected.h"
#include "orvel/store/connection.h"
#include "orvel/store/mailbox.h"

namespace orvel::store::mailbox {

namespace {

using detail::Param;

// Runs the cached statement with `params` bound from ?1; answers the rows it changed.
std::expected<std::int64_t, StoreError> change(const Connection& conn, std::string_view sql,
                                               std::initializer_list<Param> params) {
  ORVEL_TRY(auto st, detail::bound(conn, sql, params));
  ORVEL_TRY_VOID(st.run());
  // changes() speaks of the statement that ran last on this connection, so no other statement may
  // come between the run and this call.
  return conn.changes();
}

// For writes whose row count does not matter to the caller: a key that matches no row is a success
// here. The functions below that must tell a hit from a miss go through change() instead.
std::expected<void, StoreError> run(const Connection& conn, std::string_view sql,
                                    std::initializer_list<Param> params) {
  ORVEL_TRY(auto st, detail::bound(conn, sql, params));
  return st.run();
}

// The due intents of an account, oldest first; ties in a fixed order so that the claim's
// update takes exactly the rows its read returned.
constexpr std::string_view kDueSql =
    "FROM label_intent li JOIN v_message m ON m.id=li.message_id JOIN v_label l ON "
    "l.id=li.label_id "
    "WHERE li.state='pending' AND li.next_at<=?2 AND li.inflight_version IS NULL AND "
    "m.account_id=?1 ORDER BY li.next_at, li.message_id, li.label_id LIMIT ?3";

}  // namespace

// Starts an intent at version 1, pending and due from next_at. There is no conflict clause, so a
// standing row is never overwritten here; a later wish for the same message and label goes through
// restate_label_intent, which raises the version.
std::expected<void, StoreError> insert_label_intent(const Connection& conn, std::int64_t message,
                                                    std::int64_t label, bool desired,
                                                    std::string_view action_id,
                                                    std::int64_t next_at) {
  return run(conn,
             "INSERT INTO label_intent(message_id, label_id, desired, action_id, "
             "version, state, next_at) VALUES(?1,?2,?3,?4,1,'pending',?5)",
             {message, label, std::int64_t{desired}, action_id, next_at});
}

// Lays a newer wish over the row and leaves inflight_version and inflight_unresolved alone,
// because a write of the older wish may still be under way. For example, a row claimed at version
// 3 becomes version 4, pending, with inflight_version still 3. The claim passes over it until the
// answer to version 3 clears that column, so two writes for one label do not overlap.
std::expected<void, StoreError> restate_label_intent(const Connection& conn, std::int64_t message,
                                                     std::int64_t label, bool desired,
                                                     std::string_view action_id,
                                                     std::int64_t next_at) {
  return run(conn,
             "UPDATE label_intent SET desired=?3, action_id=?4, "
             "version=version+1, state='pending', next_at=?5, attempts=0, "
             "last_error=NULL, delivered_at=NULL WHERE message_id=?1 AND "
             "label_id=?2",
             {message, label, std::int64_t{desired}, action_id, next_at});
}

// Drops the intent in whatever state it is. An answer that comes later for a write under way finds
// no row to match and changes nothing.
std::expected<void, StoreError> delete_label_intent(const Connection& conn, std::int64_t message,
                                                    std::int64_t label) {
  return run(conn, "DELETE FROM label_intent WHERE message_id=?1 AND label_id=?2",
             {message, label});
}

std::expected<void, StoreError> delete_message_label_intents(const Connection& conn,
                                                             std::int64_t message) {
  return run(conn, "DELETE FROM label_intent WHERE message_id=?1", {message});
}

// Puts rows left in_flight back to pending and due at once, and answers how many there were. Their
// writes have no recorded answer, so inflight_unresolved=1 notes that the provider may or may not
// have taken them. Clearing inflight_version is what lets claim_label_intents pick them up again.
std::expected<std::int64_t, StoreError> recover_label_intents(const Connection& conn,
                                                              std::int64_t now) {
  return change(conn,
                "UPDATE label_intent SET state='pending', "
                "inflight_unresolved=1, inflight_version=NULL, "
                "next_at=?1\n         WHERE state='in_flight'",
                {now});
}

// Takes up to `limit` due intents of the account and marks them in_flight. The read and the update
// are separate statements that must see the same rows, so no other write to these tables may come
// between them; the version handed out is then the one stored in inflight_version, and later
// answers are matched by it.
std::expected<std::vector<DueLabelIntent>, StoreError> claim_label_intents(const Connection& conn,
                                                                           std::int64_t account,
                                                                           std::int64_t now,
                                                                           std::int64_t limit) {
  // Intents of deleted messages go first, so they neither use up the limit nor get sent.
  ORVEL_TRY_VOID(run(conn,
                     "DELETE FROM label_intent WHERE message_id IN (SELECT id FROM v_message "
                     "WHERE account_id=?1 AND deleted_at IS NOT NULL)",
                     {account}));
  // The inner scope ends the reading statement before the update below writes to the table it was
  // walking.
  std::vector<DueLabelIntent> out;
  {
    ORVEL_TRY(auto st, detail::bound(conn,
                                     "SELECT li.message_id, li.label_id, m.remote_id, l.remote_id, "
                                     "li.desired, li.version " +
                                         std::string(kDueSql),
                                     {account, now, limit}));
    for (;;) {
      ORVEL_TRY(bool row, st.step());
      if (!row) break;
      out.push_back({st.column_int64(0), st.column_int64(1), st.column_text(2), st.column_text(3),
                     st.column_int64(4) != 0, st.column_int64(5)});
    }
  }
  if (out.empty()) return out;
  // Both statements share kDueSql and so its numbering: ?1 account, ?2 now, ?3 limit. A change to
  // the filter, the order or the parameters has to hold for both.
  ORVEL_TRY_VOID(run(conn,
                     "UPDATE label_intent SET state='in_flight', inflight_version=version "
                     "WHERE (message_id, label_id) IN (SELECT li.message_id, li.label_id " +
                         std::string(kDueSql) + ")",
                     {account, now, limit}));
  return out;
}

// Records that the writes named in `keys_json` landed. Each element is an array of message id,
// label id and version, such as [[7,3,2]]. The count answered covers the wishes that are now
// delivered, not those that a newer wish had already overtaken.
std::expected<std::int64_t, StoreError> deliver_label_intents(const Connection& conn,
                                                              std::string_view keys_json,
                                                              std::int64_t now,
                                                              std::string_view kept_error) {
  // A row counts as delivered only if its current version is the one that was sent. last_error is
  // cleared unless it equals kept_error, and the message's labels_history_id of this moment is
  // stored as the baseline. This must run before the next update: it clears inflight_version on
  // the rows it takes, so that update finds just the overtaken ones.
  ORVEL_TRY(auto delivered,
            change(conn,
                   "UPDATE label_intent SET state='delivered', inflight_version=NULL, "
                   "inflight_unresolved=0, attempts=0, delivered_at=?2, "
                   "last_error=CASE WHEN last_error=?3 THEN last_error END, "
                   "baseline_history_id=(SELECT labels_history_id FROM v_message WHERE "
                   "id=label_intent.message_id) FROM json_each(?1) k WHERE "
                   "message_id=k.value->>0 AND label_id=k.value->>1 AND "
                   "version=k.value->>2 AND inflight_version=k.value->>2",
                   {keys_json, now, kept_error}));
  // Wishes that moved on while this write was under way stay pending, now knowing that the
  // older write landed.
  ORVEL_TRY_VOID(run(conn,
                     "UPDATE label_intent SET inflight_version=NULL, inflight_unresolved=0 "
                     "FROM json_each(?1) k WHERE message_id=k.value->>0 AND "
                     "label_id=k.value->>1 AND inflight_version=k.value->>2",
                     {keys_json}));
  return delivered;
}

// Schedules another attempt after a write that did not succeed. The max() keeps
// inflight_unresolved at 1 once it is set, so a later clear refusal does not hide an earlier write
// of unknown outcome. A last_error equal to kept_error stays; any other value, NULL included,
// gives way to `code`.
std::expected<void, StoreError> retry_label_intent(const Connection& conn,
                                                   const LabelIntentKey& key, bool unresolved,
                                                   std::int64_t next_at, std::string_view code,
                                                   std::string_view kept_error) {
  return run(conn,
             "UPDATE label_intent SET state='pending', inflight_version=NULL, "
             "inflight_unresolved=max(inflight_unresolved, ?4), attempts=attempts+1, next_at=?5, "
             "last_error=CASE WHEN last_error=?7 THEN last_error ELSE ?6 END "
             "WHERE message_id=?1 AND label_id=?2 AND inflight_version=?3",
             {key.message_id, key.label_id, key.version, std::int64_t{unresolved}, next_at, code,
              kept_error});
}

// Ends the wish as failed, and the claim, which takes pending rows, leaves it alone from then on.
// The match is on the current version, so a failure of version 3 does not fail a wish since
// restated as version 4; the answer is then false.
std::expected<bool, StoreError> fail_label_intent(const Connection& conn, const LabelIntentKey& key,
                                                  std::string_view code) {
  ORVEL_TRY(auto changed, change(conn,
                                 "UPDATE label_intent SET state='failed', "
                                 "inflight_version=NULL, last_error=?4 WHERE "
                                 "message_id=?1 AND label_id=?2 AND version=?3",
                                 {key.message_id, key.label_id, key.version, code}));
  return changed > 0;
}

// Marks the write as over without touching the wish: state, next_at and attempts stay as they are.
// A newer pending wish held back by this write can be claimed again.
std::expected<void, StoreError> end_label_intent_write(const Connection& conn,
                                                       const LabelIntentKey& key) {
  return run(conn,
             "UPDATE label_intent SET inflight_version=NULL WHERE "
             "message_id=?1 AND label_id=?2 AND inflight_version=?3",
             {key.message_id, key.label_id, key.version});
}

// Gives a claimed intent back as if it had not been taken: no attempt is counted, next_at stays,
// and so the row is still due. inflight_unresolved is left as it was, unlike in
// release_label_intent.
std::expected<void, StoreError> return_label_intent(const Connection& conn,
                                                    const LabelIntentKey& key) {
  return run(conn,
             "UPDATE label_intent SET state='pending', inflight_version=NULL "
             "WHERE message_id=?1 AND label_id=?2 AND inflight_version=?3",
             {key.message_id, key.label_id, key.version});
}

// Gives up a claimed write whose outcome is open: the row is due again at `now`, with
// inflight_unresolved set and no attempt counted.
std::expected<void, StoreError> release_label_intent(const Connection& conn,
                                                     const LabelIntentKey& key, std::int64_t now) {
  return run(conn,
             "UPDATE label_intent SET state='pending', inflight_version=NULL, "
             "inflight_unresolved=1, next_at=?4 WHERE message_id=?1 AND "
             "label_id=?2 AND inflight_version=?3",
             {key.message_id, key.label_id, key.version, now});
}

std::expected<void, StoreError> check_label_intent(const Connection& conn,
                                                   const LabelIntentKey& key, DeliveredCheck check,
                                                   std::int64_t now, std::string_view kept_error) {
  switch (check) {
    // No version is compared here; the state does the guarding. A wish restated since its delivery
    // is pending again and so survives.
    case DeliveredCheck::kConfirmed:
      return run(conn,
                 "DELETE FROM label_intent WHERE message_id=?1 AND label_id=?2 "
                 "AND state='delivered'",
                 {key.message_id, key.label_id});
    case DeliveredCheck::kWaited:
      return run(conn,
                 "UPDATE label_intent SET attempts=attempts+1 WHERE message_id=?1 "
                 "AND label_id=?2",
                 {key.message_id, key.label_id});
    // Removes the intent whatever its state, as long as the wish is still the one that was
    // checked.
    case DeliveredCheck::kSettled:
      return run(conn,
                 "DELETE FROM label_intent WHERE message_id=?1 AND label_id=?2 "
                 "AND version=?3",
                 {key.message_id, key.label_id, key.version});
    // Starts the wait afresh: delivered_at moves to now and the count of checks returns to 0.
    case DeliveredCheck::kRechecked:
      return run(conn,
                 "UPDATE label_intent SET delivered_at=?4, attempts=0 WHERE "
                 "message_id=?1 AND label_id=?2 AND version=?3",
                 {key.message_id, key.label_id, key.version, now});
    // Sends the same version once more, due at once. last_error becomes kept_error, the marker
    // that retry_label_intent and deliver_label_intents carry along when they are given the same
    // text; a restated wish clears it.
    case DeliveredCheck::kResend:
      return run(conn,
                 "UPDATE label_intent SET state='pending', next_at=?3, attempts=0, "
                 "last_error=?5 WHERE message_id=?1 AND label_id=?2 AND "
                 "version=?4 AND state='delivered'",
                 {key.message_id, key.label_id, now, key.version, kept_error});
  }
  // Reached only by a value outside the cases above. With no default in the switch, a compiler can
  // warn when a new enumerator is left out.
  return std::unexpected(StoreError::invalid("unknown delivered check"));
}

}  // namespace orvel::store::mailbox
