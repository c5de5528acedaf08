// The inbox requeue after a settings change, the deferred flush, the budget requeue and the
// triage erase of an account.
#include "orvel/triage/requeue.h"
#include "orvel/contract/codec.h"
#include "orvel/store/meta.h"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/contract/json_int.h"
#include "orvel/kernel/jobs.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/ai_events.h"
#include "orvel/triage/auto_track.h"
#include "orvel/triage/autonomy.h"
#include "orvel/triage/decisions.h"
#include "orvel/triage/effects.h"
#include "orvel/triage/hooks.h"
#include "orvel/triage/learning.h"
#include "orvel/triage/notices.h"
#include "orvel/triage/suggestions.h"
#include "stmt.h"

namespace orvel::triage {
namespace {

namespace act = contract::actions;
// Milliseconds added to the transaction's time for jobs.defer in both passes of
// queue_current_inbox: a change at 100000 gives 115000.
constexpr std::int64_t kRequeueDeferMs = 15'000;

// A refusal of one apply, as opposed to a store failure.
bool refused(const ApiError& e) {
  // flush_deferred hands a suggestion back to the owner on one of these codes; any other code ends
  // the whole flush with that error. Adding a code here therefore turns a hard failure into a
  // pending suggestion.
  return e.code == ErrorCode::kNotFound || e.code == ErrorCode::kValidationFailed ||
         e.code == ErrorCode::kConflict || e.code == ErrorCode::kPermissionDenied ||
         e.code == ErrorCode::kInsufficientScope || e.code == ErrorCode::kReadOnlyAccount;
}

// Finds the autonomy setting that governs a kind of action. The three blocking kinds share one
// key, and delivered matters to archiving alone. A kind without a key gives nullopt, and
// flush_deferred then leaves the suggestion to the owner.
std::optional<AutonomyKey> deferred_key(act::ActionKindTag tag, bool delivered) {
  switch (tag) {
    case act::ActionKindTag::kArchive:
      return delivered ? AutonomyKey::kArchiveDelivered : AutonomyKey::kArchive;
    case act::ActionKindTag::kTrash:
      return AutonomyKey::kTrash;
    case act::ActionKindTag::kSpam:
      return AutonomyKey::kSpam;
    case act::ActionKindTag::kSpamBlock:
    case act::ActionKindTag::kBlock:
    case act::ActionKindTag::kGateBlock:
      return AutonomyKey::kBlock;
    case act::ActionKindTag::kSnooze:
      return AutonomyKey::kSnooze;
    case act::ActionKindTag::kRecategorize:
      return AutonomyKey::kCategory;
    case act::ActionKindTag::kUnsubscribe:
      return AutonomyKey::kUnsubscribe;
    case act::ActionKindTag::kRsvp:
      return AutonomyKey::kRsvp;
    default:
      return std::nullopt;
  }
}

// Hands a deferred suggestion to the owner. Only the status changes, so decided_at stays as it
// was; the conversation is touched and reported as changed in the same transaction.
Result<void> make_pending(store::WriteTx& tx, std::int64_t id, std::int64_t conversation) {
  ORVEL_TRY_VOID(sqlx::run(tx.conn(), "UPDATE suggestion SET status='pending' WHERE id=?1", id));
  tx.touch_conversation(conversation);
  tx.changed_id(contract::enums::Topic::kThread, std::to_string(conversation));
  return {};
}

// Gives the id that flush_deferred compares with a suggestion's source_version. Deleted and
// outgoing messages do not count, and nullopt stands for a failed query as well as for no match.
std::optional<std::int64_t> newest_inbound_of(const store::Connection& conn,
                                              std::int64_t conversation) {
  auto id = sqlx::one_int(conn,
                          "SELECT id FROM v_message WHERE conversation_id=?1 AND is_outgoing=0 AND "
                          "deleted_at IS NULL ORDER BY sent_at DESC LIMIT 1",
                          conversation);
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace

namespace hooks {

// Queues classification for mail that lacks an output the settings change has just switched on;
// before holds the outputs that were on until then. Returns the number of jobs enqueued in the
// second pass; the deferrals of the first are not counted.
Result<std::int64_t> queue_current_inbox(store::WriteTx& tx, kernel::Jobs& jobs,
                                         std::int64_t account,
                                         const std::set<std::string>& before) {
  const auto& conn = tx.conn();
  const auto now_on = classify::ClassifySettings::load(conn, account).outputs();
  // Holds the outputs that are on now but were not before: {a} before and {a, b} now leaves {b}. A
  // change that only switches outputs off leaves it empty, and no job is touched.
  std::set<std::string> fresh;
  for (const auto& name : now_on) {
    if (!before.contains(name)) fresh.insert(name);
  }
  if (fresh.empty()) return 0;
  const std::int64_t now = tx.now();
  // Saturating, so a very large window stops at the lowest value and does not wrap round to a
  // cutoff in the future.
  const std::int64_t cutoff = base::sat_sub(now, window_ms(conn));
  {
    // This pass covers each inbound message in the window, not just the newest of its
    // conversation, and it defers without enqueuing.
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT m.id FROM v_message m WHERE m.account_id = ?1 AND "
                                   "m.is_outgoing = 0 AND m.deleted_at IS NULL\n"
                                   "                   AND m.internal_at >= ?2",
                                   account, cutoff));
    ORVEL_TRY(const auto ids, sqlx::ints(st));
    for (const auto id : ids) {
      ORVEL_TRY_VOID(jobs.defer(tx, kernel::JobKind::kClassify, subject_key(id),
                                base::sat_add(now, kRequeueDeferMs)));
    }
  }
  // Pairs an index entry with the newest inbound message of its conversation, the higher id
  // winning a tie. The cutoff applies to that message, so a conversation whose latest inbound mail
  // is older drops out. Newest rows come first, so the limit below cuts off the oldest.
  ORVEL_TRY(
      auto st,
      sqlx::query(conn,
                  "SELECT m.id, m.body_state = 'raw', m.conversation_id FROM v_conv_index ci\n"
                  "                   JOIN v_message m ON m.id = (SELECT x.id FROM v_message x "
                  "WHERE x.conversation_id = ci.conversation_id\n"
                  "                                              AND x.is_outgoing = 0 AND "
                  "x.deleted_at IS NULL\n"
                  "                                              ORDER BY x.internal_at "
                  "DESC, x.id DESC LIMIT 1)\n"
                  "                  WHERE ci.account_id = ?1 AND m.internal_at >= ?2\n"
                  "                  ORDER BY m.internal_at DESC, m.id DESC",
                  account, cutoff));
  struct Row {
    std::int64_t id;
    bool raw;
    std::int64_t conversation;
  };
  // The query is read to its end before the loop starts to write jobs in the same transaction.
  std::vector<Row> rows;
  while (true) {
    ORVEL_TRY(const bool row, sqlx::step(st));
    if (!row) break;
    rows.push_back({st.column_int64(0), st.column_int64(1) != 0, st.column_int64(2)});
  }
  std::int64_t count = 0;
  for (const auto& r : rows) {
    if (!store::ai_gate::current_conversation(conn, r.conversation)) continue;
    const auto done = classify::done_outputs(conn, account, r.id, before);
    // A message without earlier outputs gets version 1, or 2 while its body is still raw. One that
    // has some gets the current time, and at least 3, which puts it above both of those.
    std::int64_t version = r.raw ? 2 : 1;
    if (done) {
      // Skips the message only if nothing new is missing: with fresh {b, c} and done {a, b}, c is
      // missing and it is queued. What is already done gets recorded before the new job is
      // enqueued.
      const bool all =
          std::ranges::all_of(fresh, [&](const std::string& n) { return done->contains(n); });
      if (all) continue;
      ORVEL_TRY_VOID(classify::record_outputs(tx, account, r.id, *done));
      version = std::max<std::int64_t>(now, 3);
    }
    ORVEL_TRY_VOID(jobs.enqueue(tx, kernel::JobKind::kClassify, subject_key(r.id), 1, version));
    // Uses the same subject key as the enqueue just before it, so the delay applies to the job
    // that was just queued.
    ORVEL_TRY_VOID(jobs.defer(tx, kernel::JobKind::kClassify, subject_key(r.id),
                              base::sat_add(now, kRequeueDeferMs)));
    // Counts only messages that were queued; those skipped by the gate or already complete do not
    // use up the limit.
    if (++count == kRequeueLimit) break;
  }
  return count;
}

// Removes what triage holds for one account, inside the caller's transaction. The first failing
// step returns its error and the later ones do not run, so the caller must not commit after an
// error.
Result<void> erase_account(store::WriteTx& tx, std::int64_t account) {
  const auto& conn = tx.conn();
  ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM suggestion WHERE account_id=?1", account));
  ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM feedback WHERE account_id=?1", account));
  ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM todo WHERE account_id=?1", account));
  const std::string id = std::to_string(account);
  // The closing colon keeps accounts apart: the prefix for account 1 is "ai.pass:1:", which does
  // not match the keys of account 12.
  ORVEL_TRY_VOID_MAP(store::meta::erase_prefix(conn, "ai.pass:" + id + ":"), db::sql);
  ORVEL_TRY_VOID_MAP(store::meta::erase(conn, "ai.tidyPass:" + id), db::sql);
  // The budget requeue's marks belong to the account too.
  ORVEL_TRY_VOID_MAP(store::meta::erase_prefix(conn, "ai.budgetRequeued:" + id + ":"), db::sql);
  ORVEL_TRY_VOID(decisions::erase_account(conn, account));
  ORVEL_TRY_VOID(auto_track::erase_account(conn, account));
  ORVEL_TRY_VOID(ai_events::erase_account(conn, account));
  ORVEL_TRY_VOID(notices::erase_account(conn, account));
  ORVEL_TRY_VOID(learning::erase_account(conn, account));
  // Digest items are found through the account's messages, so this has to run while those messages
  // are still visible in v_message.
  ORVEL_TRY_VOID(sqlx::run(
      conn,
      "DELETE FROM digest_item WHERE message_id IN (SELECT id FROM v_message WHERE account_id=?1)",
      account));
  // Depends on the item delete above: a digest goes once no item refers to it, while one that
  // still holds another account's mail stays.
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "DELETE FROM digest WHERE NOT EXISTS(SELECT 1 FROM digest_item d WHERE "
                           "d.digest_id=digest.id)"));
  ORVEL_TRY(auto st, sqlx::query(conn, "SELECT id, scope_json FROM rule"));
  // Rules are collected first because the loop below updates and deletes rows of the very table
  // this query reads.
  std::vector<std::pair<std::int64_t, std::string>> scopes;
  while (true) {
    ORVEL_TRY(const bool row, sqlx::step(st));
    if (!row) break;
    scopes.emplace_back(st.column_int64(0), st.column_text(1));
  }
  for (const auto& [rule, text] : scopes) {
    // Text that does not parse becomes a JSON null, which is not an object, so the rule is left
    // alone. The same goes for a scope without an accountIds array.
    const auto scope = contract::parse_json(text).value_or(nlohmann::json());
    if (!scope.is_object()) continue;
    const auto ids = scope.find("accountIds");
    if (ids == scope.end() || !ids->is_array()) continue;
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& v : *ids) {
      // Entries that json_i64 cannot read are dropped along with the erased account.
      if (const auto id = contract::json_i64(v); id && *id != account) kept.push_back(*id);
    }
    // An equal size means nothing was dropped. This also spares a list that was empty from the
    // start, which the next test would otherwise delete.
    if (kept.size() == ids->size()) continue;
    // A rule scoped to this account alone is deleted, not left with an empty list: erasing 7 from
    // [7] removes the rule, from [7, 9] it leaves [9].
    if (kept.empty()) {
      ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM rule WHERE id=?1", rule));
    } else {
      ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE rule SET scope_json=?2 WHERE id=?1", rule,
                               nlohmann::json{{"accountIds", kept}}.dump()));
    }
  }
  return {};
}

}  // namespace hooks

namespace classify {

namespace {

// The autonomy a deferred move runs under: only the kinds the owner may leave to the AI
// follow their setting, and never one that writes outside or cannot be taken back.
Autonomy deferred_autonomy(const AutonomyMap& map, AutonomyKey key, act::ActionKindTag tag) {
  Autonomy a = map.get(key);
  // A key outside this list gives a suggestion whatever the owner's map says; trash, block,
  // unsubscribe and RSVP end up here.
  if (key != AutonomyKey::kCategory && key != AutonomyKey::kArchive &&
      key != AutonomyKey::kSnooze && key != AutonomyKey::kSpam && key != AutonomyKey::kReply &&
      key != AutonomyKey::kArchiveDelivered) {
    a = Autonomy::kSuggest;
  }
  // The second test goes by the action itself and not by its key, so an outbound or listed action
  // stays a suggestion even if its key is one of those allowed above. Recategorizing skips it.
  if (tag != act::ActionKindTag::kRecategorize) {
    const auto& meta = act::meta(tag);
    if (meta.outbound || tag == act::ActionKindTag::kTrash ||
        tag == act::ActionKindTag::kSpamBlock || tag == act::ActionKindTag::kBlock ||
        tag == act::ActionKindTag::kGateBlock || tag == act::ActionKindTag::kUnsubscribe ||
        tag == act::ActionKindTag::kRsvp) {
      a = Autonomy::kSuggest;
    }
  }
  return a;
}

// Applies a deferred recategorization: the fallback classification takes the view.
Result<void> apply_recategorize(store::WriteTx& tx, const StoredSuggestion& s, std::int64_t id,
                                std::int64_t conversation, std::optional<std::int64_t> newest,
                                std::int64_t now) {
  const auto& conn = tx.conn();
  // The suggestion's own message comes first; the newest inbound one is used only when the
  // suggestion names none.
  const auto message = s.message_id ? s.message_id : newest;
  // Params must be present and hold a Recategorize, since std::get throws for any other kind;
  // flush_deferred checks both before it calls.
  const auto& view = std::get<act::kind::Recategorize>(*s.params).view;
  const auto category = db::parse_category(view.value());
  if (message && category) {
    // The waiting row kept the model's urgent flag while it sat in Primary; urgent belongs to
    // Primary alone, so it does not follow the message out.
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "UPDATE classification SET category=?2, decided_by='llm', "
                             "urgent=CASE WHEN ?2='primary' THEN urgent ELSE 0 END WHERE "
                             "message_id=?1 AND decided_by='fallback'",
                             *message, db::category_name(*category)));
    ORVEL_TRY_VOID(effects::relinquish_route(tx, *message));
    tx.touch_conversation(conversation);
    tx.changed_id(contract::enums::Topic::kThread, std::to_string(conversation));
  }
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "UPDATE suggestion SET status='auto_applied', decided_at=?2 WHERE "
                           "id=?1",
                           id, now));
  return {};
}

}  // namespace

// Settles the deferred suggestions of one conversation in id order: each is expired, handed to the
// owner as pending, or applied. Returns how many were applied. A store error ends the loop, so
// earlier changes stand or fall with the caller's transaction.
Result<std::uint32_t> flush_deferred(store::WriteTx& tx, std::int64_t conversation,
                                     std::int64_t now, const CommitPorts& ports) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT id FROM suggestion WHERE conversation_id=?1 AND "
                                 "status='deferred' ORDER BY id",
                                 conversation));
  // The ids are read up front because the loop changes status, the column this query filters on.
  ORVEL_TRY(const auto ids, sqlx::ints(st));
  std::uint32_t applied = 0;
  for (const std::int64_t id : ids) {
    ORVEL_TRY(auto found, suggestions::get(conn, id));
    // A row without usable params is passed over and keeps its deferred status.
    if (!found || !found->params) continue;
    const StoredSuggestion& s = *found;
    ORVEL_TRY(auto source,
              sqlx::one_int(conn, "SELECT source_version FROM suggestion WHERE id=?1", id));
    const auto newest = newest_inbound_of(conn, conversation);
    // A suggestion holds only while the message it was made for is still the newest inbound one.
    // Made for message 40, it expires once 45 has arrived; one without a source expires too.
    if (!newest || !source || *newest != *source) {
      ORVEL_TRY_VOID(sqlx::run(
          conn, "UPDATE suggestion SET status='expired', decided_at=?2 WHERE id=?1", id, now));
      continue;
    }
    // The LEFT JOIN keeps senders that have no policy row, and COALESCE makes them count as not
    // VIP.
    ORVEL_TRY(auto vip_row,
              sqlx::one_int(conn,
                            "SELECT COALESCE(sp.vip,0) FROM v_message m LEFT JOIN "
                            "v_sender_policy sp ON sp.participant_id=m.from_participant\n"
                            "                 WHERE m.id=?1",
                            *source));
    const bool vip = vip_row.value_or(0) != 0;
    const AutonomyMap map = AutonomyMap::load(conn, s.account_id);
    ORVEL_TRY(auto params,
              sqlx::one_text(conn, "SELECT params_json FROM suggestion WHERE id=?1", id));
    // The mark is read from the stored JSON text and decides whether an archive follows the
    // kArchiveDelivered setting or the plain one.
    const bool delivered = suggestions::mark_of(params) == std::optional<std::string>("delivered");
    const auto tag = act::tag_of(*s.params);
    const auto key = deferred_key(tag, delivered);
    if (!key) {
      ORVEL_TRY_VOID(make_pending(tx, id, conversation));
      continue;
    }
    const bool recategorize = s.kind == SuggestionKind::kRecategorize;
    // A VIP's mail waits for the owner, whatever the autonomy; an answer to an invitation
    // does not.
    if (tag != act::ActionKindTag::kRecategorize && vip && tag != act::ActionKindTag::kRsvp) {
      ORVEL_TRY_VOID(make_pending(tx, id, conversation));
      continue;
    }
    const Autonomy a = deferred_autonomy(map, *key, tag);
    // The VIP test above lets recategorizing through, so a VIP's recategorization is caught here.
    if (a == Autonomy::kSuggest || (recategorize && vip)) {
      ORVEL_TRY_VOID(make_pending(tx, id, conversation));
      continue;
    }
    // Written straight to the classification: it needs no ports.apply and stores no action_id.
    if (recategorize && tag == act::ActionKindTag::kRecategorize) {
      ORVEL_TRY_VOID(apply_recategorize(tx, s, id, conversation, newest, now));
      ++applied;
      continue;
    }
    const auto target = s.target();
    // Without a target of its own, the action covers the whole conversation. The idempotency key
    // comes from the suggestion id, "triage:deferred:12" for row 12, so a repeated attempt carries
    // the same key.
    act::ActionRequest request{
        .kind = *s.params,
        .target = target
                      ? *target
                      : act::Target{act::target::Threads{{contract::ids::ThreadId(conversation)}}},
        .why = s.why,
        .idempotency_key = "triage:deferred:" + std::to_string(id),
        .fan_out = std::nullopt,
        .account_ids =
            std::vector<contract::ids::AccountId>{contract::ids::AccountId(s.account_id)}};
    // Tested only once an action is due, so a flush that just expires, returns or recategorizes
    // suggestions works without the port.
    if (!ports.apply) return std::unexpected(ApiError(ErrorCode::kInternal, "actions not wired"));
    auto done = ports.apply(tx, request, contract::enums::Origin::kAi);
    if (!done) {
      // One refused apply must not hold back every later move of the conversation.
      if (!refused(done.error())) return std::unexpected(std::move(done.error()));
      ORVEL_TRY_VOID(make_pending(tx, id, conversation));
      continue;
    }
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "UPDATE suggestion SET status='auto_applied', decided_at=?2, "
                             "action_id=?3 WHERE id=?1",
                             id, now, done->action_id.to_string()));
    ++applied;
  }
  return applied;
}

}  // namespace classify

namespace requeue {

// Queues mail that fell back because the AI budget was spent, with one completed pass for each
// value of today. Returns the number of messages queued.
Result<std::int64_t> budget_day(store::WriteTx& tx, kernel::Jobs& jobs, std::string_view today,
                                std::int64_t midnight) {
  const auto& conn = tx.conn();
  {
    auto mark = store::meta::get(conn, "ai.budgetRequeueDay");
    if (!mark) (void)db::sql(mark.error());  // logged; the day is then queued again
    if (mark && mark->has_value() && **mark == today) return 0;
  }
  const std::int64_t since = base::sat_sub(tx.now(), hooks::window_ms(conn));
  // Takes fallback rows created before midnight whose reason is exactly this text, so the wording
  // must match what was stored with them. The NOT EXISTS test leaves out messages that already had
  // their budget requeue, so one that falls back again is not queued by this path a second time.
  ORVEL_TRY(auto st,
            sqlx::query(conn,
                        "SELECT m.id, m.account_id, m.conversation_id, m.body_state = 'raw' FROM "
                        "classification c\n"
                        "                   JOIN v_message m ON m.id = c.message_id\n"
                        "                  WHERE c.decided_by = 'fallback' AND c.why = ?1 AND "
                        "c.created_at < ?2\n"
                        "                    AND m.deleted_at IS NULL AND m.is_outgoing = 0 AND "
                        "m.internal_at >= ?3\n"
                        "                    AND NOT EXISTS (SELECT 1 FROM v_meta WHERE key = "
                        "'ai.budgetRequeued:' || m.account_id || ':' || m.id)\n"
                        "                  ORDER BY m.internal_at DESC, m.id DESC",
                        "AI budget reached", midnight, since));
  struct Row {
    std::int64_t id, account, conversation;
    bool raw;
  };
  std::vector<Row> rows;
  while (true) {
    ORVEL_TRY(const bool row, sqlx::step(st));
    if (!row) break;
    // Comparing a NULL body_state with 'raw' gives NULL; without this test column 3 would read as
    // 0 and the body would pass for not raw.
    if (st.is_null(3)) continue;
    rows.push_back(
        {st.column_int64(0), st.column_int64(1), st.column_int64(2), st.column_int64(3) != 0});
  }
  std::int64_t count = 0;
  for (const auto& r : rows) {
    // Messages past the limit get no mark, so a later day's pass can still pick them up while they
    // are inside the window.
    if (count == kBudgetLimit) break;
    if (!store::ai_gate::current_conversation(conn, r.conversation)) continue;
    // The versions are one higher than those queue_current_inbox gives a message without earlier
    // outputs: 3 against 2 for a raw body, 2 against 1 otherwise.
    ORVEL_TRY_VOID(
        jobs.enqueue(tx, kernel::JobKind::kClassify, hooks::subject_key(r.id), 1, r.raw ? 3 : 2));
    // The mark is written in the same transaction as its job. For account 3 and message 88 the key
    // is "ai.budgetRequeued:3:88", the form the query above looks for and erase_account removes by
    // prefix.
    ORVEL_TRY_VOID_MAP(
        store::meta::put(
            conn, "ai.budgetRequeued:" + std::to_string(r.account) + ":" + std::to_string(r.id),
            today),
        db::sql);
    ++count;
  }
  // Also written when nothing was queued, so the scan is not repeated that day. An error in the
  // loop returns before this point.
  ORVEL_TRY_VOID_MAP(store::meta::put(conn, "ai.budgetRequeueDay", today), db::sql);
  if (count > 0) {
    log::info("orvel_triage::requeue", "budget-stopped mail queued for its AI pass",
              {{"count", count}});
  }
  return count;
}

}  // namespace requeue

}  // namespace orvel::triage
