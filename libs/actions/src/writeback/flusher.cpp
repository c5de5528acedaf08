// The flusher's database steps: claim, confirmation, settling and the provider check.
#include "orvel/actions/flusher.h"

#include <algorithm>

#include "orvel/actions/intents.h"
#include "orvel/actions/journal.h"
#include "orvel/base/saturating.h"
#include "orvel/contract/enums.h"
#include "orvel/store/mailbox.h"
#include "stmt.h"

namespace orvel::actions::flusher {
namespace {

constexpr std::int64_t kRetryBaseMs = 30'000;
constexpr std::int64_t kRetryCapMs = 300'000;

std::int64_t retry_delay(std::optional<std::int64_t> attempts) {
  if (!attempts) return kRetryBaseMs;
  const std::int64_t shift = std::clamp<std::int64_t>(*attempts, 0, 4);
  return std::min(kRetryBaseMs << shift, kRetryCapMs);
}

// The keys of a batch as one JSON array of [message, label, version], for set-wise updates.
std::string keys_json(const batching::Batch& batch) {
  std::string out = "[";
  for (const auto& k : batch.keys) {
    if (out.size() > 1) out += ',';
    out += '[' + std::to_string(k.message_id) + ',' + std::to_string(k.label_id) + ',' +
           std::to_string(k.version) + ']';
  }
  return out + ']';
}

// The check's step on the delivered intent `d`, at the version it was delivered with.
std::expected<void, store::StoreError> check(const store::Connection& conn, const Delivered& d,
                                             store::mailbox::DeliveredCheck what,
                                             std::int64_t now = 0, std::string_view kept = {}) {
  return store::mailbox::check_label_intent(conn, {d.message_id, d.label_id, d.version}, what, now,
                                            kept);
}

}  // namespace

Result<std::vector<batching::DueIntent>> claim(store::WriteTx& tx, std::int64_t account) {
  ORVEL_TRY_MAP(auto due,
                store::mailbox::claim_label_intents(tx.conn(), account, tx.now(),
                                                    static_cast<std::int64_t>(kClaimLimit)),
                db::sql);
  return due;
}

Result<std::vector<Delivered>> confirm_pass(store::WriteTx& tx, std::int64_t account,
                                            TickReport& report) {
  const auto& conn = tx.conn();
  struct Row {
    Delivered d;
    std::optional<std::string> baseline;
    std::optional<std::string> observed;
    std::int64_t delivered_at = 0;
    std::int64_t attempts = 0;
    bool present = false;
  };
  std::vector<Row> rows;
  {
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT li.message_id, li.label_id, li.desired, "
                                   "li.baseline_history_id, m.labels_history_id, "
                                   "COALESCE(li.delivered_at, 0), li.attempts, m.remote_id, "
                                   "li.last_error, EXISTS(SELECT 1 FROM v_message_label ml WHERE "
                                   "ml.message_id=li.message_id AND ml.label_id=li.label_id), "
                                   "li.version FROM v_label_intent li "
                                   "JOIN v_message m ON m.id=li.message_id "
                                   "WHERE li.state='delivered' AND m.account_id=?1",
                                   account));
    for (;;) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      Row r;
      r.d.message_id = st.column_int64(0);
      r.d.label_id = st.column_int64(1);
      r.d.desired = st.column_int64(2) != 0;
      r.baseline = sqlx::opt_text(st, 3);
      r.observed = sqlx::opt_text(st, 4);
      r.delivered_at = st.column_int64(5);
      r.attempts = st.column_int64(6);
      r.d.message_remote_id = st.column_text(7);
      r.d.last_error = sqlx::opt_text(st, 8);
      r.present = st.column_int64(9) != 0;
      r.d.version = st.column_int64(10);
      rows.push_back(std::move(r));
    }
  }
  std::vector<Delivered> out;
  for (auto& r : rows) {
    const auto waits = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(r.attempts, 0, std::numeric_limits<std::uint32_t>::max()));
    auto opt_view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
      if (!s) return std::nullopt;
      return std::string_view(*s);
    };
    switch (batching::confirm(opt_view(r.observed), opt_view(r.baseline), r.d.desired, r.present,
                              r.delivered_at, waits, tx.now())) {
      case batching::Confirmation::kConfirmed:
        ORVEL_TRY_VOID_MAP(check(conn, r.d, store::mailbox::DeliveredCheck::kConfirmed), db::sql);
        ORVEL_TRY_VOID(touch_message(tx, r.d.message_id));
        ++report.confirmed;
        break;
      case batching::Confirmation::kOverridden:
        ORVEL_TRY_VOID(accept_provider(tx, r.d.message_id, r.d.label_id));
        ++report.conflicts;
        break;
      case batching::Confirmation::kWait:
        ORVEL_TRY_VOID_MAP(check(conn, r.d, store::mailbox::DeliveredCheck::kWaited), db::sql);
        break;
      case batching::Confirmation::kUnconfirmed: {
        ORVEL_TRY(auto remote,
                  sqlx::one_text(conn, "SELECT remote_id FROM v_label WHERE id=?1", r.d.label_id));
        if (remote) out.push_back(std::move(r.d));
        break;
      }
    }
  }
  return out;
}

Result<std::uint64_t> complete_ok(store::WriteTx& tx, const batching::Batch& batch) {
  const auto& conn = tx.conn();
  const std::string keys = keys_json(batch);
  ORVEL_TRY_MAP(auto delivered,
                store::mailbox::deliver_label_intents(conn, keys, tx.now(), kResent), db::sql);
  ORVEL_TRY_VOID(touch_batch(tx, batch));
  return static_cast<std::uint64_t>(delivered);
}

Result<void> complete_err(store::WriteTx& tx, const batching::Batch& batch, FailKind kind,
                          std::string_view code, std::set<std::string>& failed_actions,
                          std::optional<SyncNotice> sync) {
  const auto& conn = tx.conn();
  switch (kind) {
    case FailKind::kRetry:
    case FailKind::kRetryUncertain: {
      const bool unresolved = kind == FailKind::kRetryUncertain;
      for (const auto& k : batch.keys) {
        ORVEL_TRY(auto attempts, sqlx::one_int(conn,
                                               "SELECT attempts FROM v_label_intent WHERE "
                                               "message_id=?1 AND label_id=?2",
                                               k.message_id, k.label_id));
        ORVEL_TRY_VOID_MAP(
            store::mailbox::retry_label_intent(
                conn, k, unresolved, base::sat_add(tx.now(), retry_delay(attempts)), code, kResent),
            db::sql);
      }
      return {};
    }
    case FailKind::kGone:
      if (sync && sync->control != nullptr) {
        for (const auto& id : batch.ids) {
          ORVEL_TRY_VOID(sync->control->tombstone(tx, contract::ids::AccountId(sync->account), id));
        }
      }
      for (const auto& k : batch.keys) {
        // The home is looked up first: the tombstone keeps the row, a cascade would not.
        ORVEL_TRY_VOID(touch_message(tx, k.message_id));
        ORVEL_TRY_VOID_MAP(store::mailbox::delete_message_label_intents(conn, k.message_id),
                           db::sql);
      }
      return {};
    case FailKind::kFailed:
    case FailKind::kReadOnly:
      if (kind == FailKind::kReadOnly && sync && sync->control != nullptr) {
        ORVEL_TRY_VOID(sync->control->mark_read_only(tx, contract::ids::AccountId(sync->account)));
      }
      for (const auto& k : batch.keys) {
        ORVEL_TRY(auto action, sqlx::one_text(conn,
                                              "SELECT action_id FROM v_label_intent WHERE "
                                              "message_id=?1 AND label_id=?2 AND version=?3",
                                              k.message_id, k.label_id, k.version));
        ORVEL_TRY_MAP(bool changed, store::mailbox::fail_label_intent(conn, k, code), db::sql);
        if (changed) {
          if (action) failed_actions.insert(*action);
        } else {
          ORVEL_TRY_VOID_MAP(store::mailbox::end_label_intent_write(conn, k), db::sql);
        }
        ORVEL_TRY_VOID(touch_message(tx, k.message_id));
      }
      return {};
    case FailKind::kPaused:
      // A paused write also lets go of its in-flight version, or it is never claimed again.
      for (const auto& k : batch.keys) {
        ORVEL_TRY_VOID_MAP(store::mailbox::return_label_intent(conn, k), db::sql);
      }
      return {};
  }
  return {};
}

Result<void> accept_provider(store::WriteTx& tx, std::int64_t message, std::int64_t label) {
  ORVEL_TRY_VOID_MAP(store::mailbox::delete_label_intent(tx.conn(), message, label), db::sql);
  ORVEL_TRY_VOID(journal::bump(tx.conn(), intents::kEntity, intents::key(message, label),
                               intents::kField, std::nullopt));
  return touch_message(tx, message);
}

Result<void> touch_batch(store::WriteTx& tx, const batching::Batch& batch) {
  ORVEL_TRY(auto st, sqlx::query(tx.conn(),
                                 "SELECT DISTINCT m.conversation_id, m.account_id FROM v_message m "
                                 "JOIN json_each(?1) k ON m.id=k.value->>0",
                                 keys_json(batch)));
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return {};
    tx.touch_conversation(st.column_int64(0));
    tx.changed_account(st.column_int64(1));
  }
}

Result<void> touch_message(store::WriteTx& tx, std::int64_t message) {
  ORVEL_TRY(auto home, intents::message_home(tx.conn(), message));
  if (!home) return {};
  tx.touch_conversation(home->conversation);
  tx.changed_account(home->account);
  return {};
}

Result<void> mark_failed_actions(store::WriteTx& tx, const std::set<std::string>& actions,
                                 std::string_view code) {
  for (const auto& id : actions) {
    ORVEL_TRY_VOID(sqlx::run(tx.conn(),
                             "UPDATE action SET status='partially_failed', error_code=?2 "
                             "WHERE id=?1 AND status='applied'",
                             id, code));
  }
  if (!actions.empty()) tx.changed(contract::enums::Topic::kThread);
  return {};
}

Result<Checked> check_delivered(store::WriteTx& tx, const std::vector<Delivered>& delivered,
                                const std::map<std::string, std::vector<std::string>>& shown) {
  const auto& conn = tx.conn();
  Checked out;
  std::set<std::string> conflicted;
  for (const auto& d : delivered) {
    auto labels = shown.find(d.message_remote_id);
    if (labels == shown.end()) continue;
    ORVEL_TRY(auto remote,
              sqlx::one_text(conn, "SELECT remote_id FROM v_label WHERE id=?1", d.label_id));
    if (!remote) continue;
    ORVEL_TRY(auto row, intents::intent(conn, d.message_id, d.label_id));
    if (!row || row->version != d.version || row->state != "delivered") continue;
    const bool gmail_has =
        std::find(labels->second.begin(), labels->second.end(), *remote) != labels->second.end();
    if (gmail_has == d.desired) {
      ORVEL_TRY(bool local, intents::provider_has(conn, d.message_id, d.label_id));
      if (local == d.desired) {
        ORVEL_TRY_VOID_MAP(check(conn, d, store::mailbox::DeliveredCheck::kSettled), db::sql);
        ORVEL_TRY_VOID(touch_message(tx, d.message_id));
      } else {
        ORVEL_TRY_VOID_MAP(check(conn, d, store::mailbox::DeliveredCheck::kRechecked, tx.now()),
                           db::sql);
      }
      ++out.confirmed;
    } else if (d.last_error != kResent) {
      ORVEL_TRY_VOID_MAP(check(conn, d, store::mailbox::DeliveredCheck::kResend, tx.now(), kResent),
                         db::sql);
      ++out.resent;
    } else {
      ORVEL_TRY(auto action, sqlx::one_text(conn,
                                            "SELECT action_id FROM v_label_intent WHERE "
                                            "message_id=?1 AND label_id=?2 AND version=?3",
                                            d.message_id, d.label_id, d.version));
      if (action) conflicted.insert(*action);
      ORVEL_TRY_VOID(accept_provider(tx, d.message_id, d.label_id));
      ++out.conflicts;
    }
  }
  ORVEL_TRY_VOID(mark_failed_actions(tx, conflicted, "CONFLICT"));
  return out;
}

Result<void> release(store::WriteTx& tx, const std::vector<batching::Batch>& left) {
  for (const auto& b : left) {
    for (const auto& k : b.keys) {
      ORVEL_TRY_VOID_MAP(store::mailbox::release_label_intent(tx.conn(), k, tx.now()), db::sql);
    }
  }
  return {};
}

Result<std::vector<std::int64_t>> accounts_with_intents(const store::Connection& conn) {
  return sqlx::ints(conn,
                    "SELECT DISTINCT m.account_id FROM v_label_intent li JOIN v_message m ON "
                    "m.id=li.message_id\n                 WHERE li.state IN "
                    "('pending','delivered') ORDER BY m.account_id");
}

}  // namespace orvel::actions::flusher
