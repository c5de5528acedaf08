// The retention pass's store work: which accounts are due, one batch of old messages (planned
// on a reader, then re-checked and deleted in the write), one batch of empty conversations.
// Each runs inside the one transaction its caller gives.
#include "orvel/runtime/retention.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include "orvel/base/expected.h"
#include "orvel/contract/codec.h"
#include "orvel/kernel/sql_store.h"
#include "orvel/people/trim.h"
#include "orvel/query/embed_worker.h"
#include "orvel/store/api_error.h"
#include "orvel/store/connection.h"
#include "orvel/store/mailbox.h"
#include "orvel/store/settings.h"
#include "orvel/store/sql_value.h"
#include "orvel/store/sqlx.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/error.h"
#include "orvel/sync/sql_tx.h"

namespace orvel::runtime::retention {
namespace {

using RetentionSql = store::Sqlx<&store::to_api_error>;

constexpr std::string_view kDueAccounts =
    "SELECT a.id, a.sync_depth_months FROM v_account a JOIN v_sync_cursor s ON s.account_id = a.id "
    "WHERE a.sync_depth_months IS NOT NULL AND a.status != 'removing' AND s.phase = 'steady' "
    "AND s.engine_version >= ?1 ORDER BY a.id";

constexpr std::string_view kCandidates =
    "SELECT id FROM v_message WHERE account_id = ?1 AND id > ?2 AND id <= ?3 "
    "AND deleted_at IS NULL AND internal_at > 0 AND internal_at < ?4 ORDER BY id LIMIT ?5";

// The same rows found by walking the range in id order: every row with whether it
// qualifies.
constexpr std::string_view kWalk =
    "SELECT id, account_id = ?1 AND deleted_at IS NULL AND internal_at > 0 AND internal_at < ?4 "
    "FROM v_message WHERE id > ?2 AND id <= ?3 ORDER BY id LIMIT ?5";
// Rows per wanted candidate the walk reads before the account's index takes over.
constexpr std::int64_t kPlanWalkRows = 4;

// The planned candidates that still qualify, by id: a lookup each instead of the search
// (CROSS JOIN keeps the id list outside; the planner would otherwise walk the account's
// messages and probe the list for each).
constexpr std::string_view kRecheck =
    "SELECT m.id, m.conversation_id FROM json_each(?1) j CROSS JOIN v_message m ON m.id = j.value "
    "WHERE m.account_id = ?2 AND m.deleted_at IS NULL AND m.internal_at > 0 "
    "AND m.internal_at < ?3 ORDER BY j.key";

// Tables whose rows keep a conversation alive, with the column naming it.
struct RetentionRef {
  std::string_view table;
  std::string_view column;
};
constexpr RetentionRef kConversationRefs[] = {
    {"conversation_state", "conversation_id"},
    {"research_note", "conversation_id"},
    {"assist_draft", "conversation_id"},
    {"assist_auto_draft", "conversation_id"},
    {"assist_draft_attempt", "conversation_id"},
    {"draft", "conversation_id"},
    {"suggestion", "conversation_id"},
    {"knowledge_source", "conversation_id"},
    {"flow_run", "thread_id"},
    {"view_decision", "conversation_id"},
};

// json_tree quotes a key holding an underscore in its paths, so both spellings are matched.
// GLOB, not LIKE: the keys match in their case, and an underscore is only itself. Targets
// that do not read name nothing.
constexpr std::string_view kActionConversations =
    "SELECT DISTINCT CAST(j.value AS INTEGER) FROM v_action a, json_tree(CASE WHEN "
    "json_valid(a.target_json) THEN a.target_json END) j "
    "WHERE j.type = 'integer' AND (j.path GLOB '$.threadIds*' OR j.path GLOB '$.thread_ids*' "
    "OR j.path GLOB '$.\"thread_ids\"*')";

ApiError sync_failure(const sync::SyncError& error) { return sync::api_error_of(error); }

// The account's stored window: both members optional, each a signed 64-bit integer.
struct StoredWindow {
  std::optional<std::int64_t> cutoff;
  std::optional<std::int64_t> mark;
};
ORVEL_CONTRACT_TYPE(StoredWindow) {
  static const contract::TypeInfo info =
      contract::RecordBuilder<StoredWindow>("StoredWindow")
          .field("cutoff", &StoredWindow::cutoff, contract::Presence::kOptional)
          .field("mark", &StoredWindow::mark, contract::Presence::kOptional)
          .build();
  return info;
}

// When the last daily pass finished.
struct SweptAt {
  std::int64_t at = 0;
};
ORVEL_CONTRACT_TYPE(SweptAt) {
  static const contract::TypeInfo info =
      contract::RecordBuilder<SweptAt>("SweptAt").field("at", &SweptAt::at).build();
  return info;
}

// A stored window that does not read whole as its record counts as none; only an object
// is one (an array would read as the record's array form).
std::optional<StoredWindow> stored_window(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto value = contract::parse_json(*text);
  if (!value || !value->is_object()) return std::nullopt;
  auto read = contract::from_value<StoredWindow>(*value);
  if (!read) return std::nullopt;
  return std::move(*read);
}

ApiResult<std::optional<std::string>> setting_text(const store::Connection& conn,
                                                   std::string_view scope, std::string_view key) {
  ORVEL_TRY_MAP(auto text, store::settings::stored_text(conn, scope, key), store::to_api_error);
  return text;
}

bool daily_due(const std::optional<std::string>& text, std::int64_t now) {
  if (!text) return true;
  // Only an object's "at" counts: an array holds no "at", whatever the record's array form.
  const auto value = contract::parse_json(*text);
  if (!value || !value->is_object()) return true;
  const auto swept = contract::from_value<SweptAt>(*value);
  if (!swept) return true;
  if (swept->at > now) return false;
  // In unsigned arithmetic, so that a stored moment far in the past cannot overflow.
  return static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(swept->at) >
         static_cast<std::uint64_t>(kDailyMs - 1);
}

}  // namespace

std::int64_t cutoff_of(std::int64_t now, std::int64_t months) {
  std::int64_t seconds = now / 1000;
  if (now % 1000 < 0) --seconds;  // toward minus infinity
  std::int64_t start = seconds - months * kMonthSeconds;
  if (start < 0) start = 0;
  return start * 1000 - kCutoffMarginMs;
}

ApiResult<bool> table_exists(const store::Connection& conn, std::string_view name) {
  ORVEL_TRY(auto found,
            RetentionSql::one_int(conn,
                                  "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' "
                                  "AND name = ?1)",
                                  name));
  return found.value_or(0) != 0;
}

ApiResult<Due> due(const store::Connection& conn, std::int64_t now) {
  std::vector<std::pair<std::int64_t, std::int64_t>> accounts;
  {
    ORVEL_TRY(auto st, RetentionSql::query(conn, kDueAccounts, kMinEngineVersion));
    for (;;) {
      ORVEL_TRY(bool row, RetentionSql::step(st));
      if (!row) break;
      const std::int64_t months = st.column_int64(1);
      if (months < 0 || months > 4'294'967'295LL) continue;
      accounts.emplace_back(st.column_int64(0), months);
    }
  }
  Due out;
  for (const auto& [account, months] : accounts) {
    const std::int64_t cutoff = cutoff_of(now, months);
    ORVEL_TRY(auto text, setting_text(conn, "account:" + std::to_string(account), kWindowKey));
    const auto stored = stored_window(text);
    if (stored && stored->cutoff) {
      // In unsigned arithmetic, so that no stored value can overflow the difference.
      const auto a = static_cast<std::uint64_t>(cutoff);
      const auto b = static_cast<std::uint64_t>(*stored->cutoff);
      const std::uint64_t distance = cutoff > *stored->cutoff ? a - b : b - a;
      if (distance < static_cast<std::uint64_t>(kDueDistanceMs)) continue;
    }
    out.windows.push_back(
        {.account_id = account, .cutoff = cutoff, .mark = stored ? stored->mark : std::nullopt});
  }
  out.daily = !out.windows.empty();
  if (!out.daily) {
    ORVEL_TRY(auto swept, setting_text(conn, "global", kSweptKey));
    out.daily = daily_due(swept, now);
  }
  return out;
}

ApiResult<std::pair<std::uint64_t, std::uint64_t>> forget_messages(
    store::WriteTx& tx, std::span<const std::int64_t> ids) {
  if (ids.empty()) return std::pair<std::uint64_t, std::uint64_t>{0, 0};
  ORVEL_TRY_VOID(query::semantic::forget_messages(tx, ids));
  ORVEL_TRY(auto removed, kernel::kstore::job_forget_subjects(tx, "msg:", ids));
  const auto jobs = static_cast<std::uint64_t>(removed);
  std::vector<sync::MessageId> messages;
  messages.reserve(ids.size());
  for (const std::int64_t id : ids) messages.emplace_back(id);
  auto sync_tx = sync::SqlTx::writer(tx);
  auto deleted = sync_tx.delete_messages(messages);
  if (!deleted) return std::unexpected(sync_failure(deleted.error()));
  return std::pair<std::uint64_t, std::uint64_t>{*deleted, jobs};
}

std::int64_t next_batch_limit(std::int64_t limit, std::int64_t took_us) {
  const std::int64_t took = std::max<std::int64_t>(took_us, 1);
  // At most doubled per batch, so one quick batch after a slow one does not overshoot.
  const std::int64_t scaled = std::min(limit * kBatchWorkTargetUs / took, limit * 2);
  return std::clamp(scaled, kMinBatch, kBatch);
}

ApiResult<std::optional<std::int64_t>> trim_batch(store::WriteTx& tx, const WindowTrim& window,
                                                  std::int64_t lower, std::int64_t upper,
                                                  TrimReport& report) {
  return trim_batch(tx, window, lower, upper, report, kBatch);
}

ApiResult<std::optional<std::int64_t>> trim_batch(store::WriteTx& tx, const WindowTrim& window,
                                                  std::int64_t lower, std::int64_t upper,
                                                  TrimReport& report, std::int64_t limit) {
  ORVEL_TRY(auto plan, plan_batch(tx.conn(), window, lower, upper, limit));
  return trim_planned(tx, window, plan, report);
}

ApiResult<TrimPlan> plan_batch(const store::Connection& conn, const WindowTrim& window,
                               std::int64_t lower, std::int64_t upper, std::int64_t limit) {
  limit = std::clamp<std::int64_t>(limit, 1, kBatch);
  TrimPlan plan;
  // Most of a range is the account's own old mail: walking it in id order finds a batch
  // within a few rows, where the account's index would read every old message it holds
  // and sort them. A walk that meets mostly other mail stops early and the index finishes.
  const std::int64_t walk = limit * kPlanWalkRows;
  std::int64_t scanned = 0;
  std::int64_t last = lower;
  {
    ORVEL_TRY(auto st, RetentionSql::query(conn, kWalk, window.account_id, lower, upper,
                                           window.cutoff, walk));
    for (;;) {
      ORVEL_TRY(bool row, RetentionSql::step(st));
      if (!row) break;
      ++scanned;
      last = st.column_int64(0);
      if (st.column_int64(1) == 0) continue;
      plan.candidates.push_back(last);
      if (static_cast<std::int64_t>(plan.candidates.size()) == limit) break;
    }
  }
  if (static_cast<std::int64_t>(plan.candidates.size()) < limit && scanned == walk) {
    ORVEL_TRY(auto st,
              RetentionSql::query(conn, kCandidates, window.account_id, last, upper, window.cutoff,
                                  limit - static_cast<std::int64_t>(plan.candidates.size())));
    for (;;) {
      ORVEL_TRY(bool row, RetentionSql::step(st));
      if (!row) break;
      plan.candidates.push_back(st.column_int64(0));
    }
  }
  if (static_cast<std::int64_t>(plan.candidates.size()) == limit)
    plan.next = plan.candidates.back();
  return plan;
}

ApiResult<std::optional<std::int64_t>> trim_planned(store::WriteTx& tx, const WindowTrim& window,
                                                    const TrimPlan& plan, TrimReport& report) {
  if (plan.candidates.empty()) return plan.next;
  // The plan was read before the write: a candidate that changed since (gone, restored to
  // the window, moved) is left alone, one still qualifying is looked at with its
  // conversation as it is now.
  std::vector<std::pair<std::int64_t, std::int64_t>> qualifying;
  {
    ORVEL_TRY(auto st, RetentionSql::query(tx.conn(), kRecheck, store::id_array(plan.candidates),
                                           window.account_id, window.cutoff));
    for (;;) {
      ORVEL_TRY(bool row, RetentionSql::step(st));
      if (!row) break;
      qualifying.emplace_back(st.column_int64(0), st.column_int64(1));
    }
  }
  if (qualifying.empty()) return plan.next;
  std::vector<std::int64_t> conversations;
  conversations.reserve(qualifying.size());
  for (const auto& [id, conversation] : qualifying) conversations.push_back(conversation);
  std::ranges::sort(conversations);
  conversations.erase(std::ranges::unique(conversations).begin(), conversations.end());
  // Only these conversations' protection decides the batch, so only theirs is read.
  auto reader = sync::SqlTx::writer(tx);
  auto protection =
      reader.trim_protection_of(sync::AccountId(window.account_id), window.cutoff, conversations);
  if (!protection) return std::unexpected(sync_failure(protection.error()));
  std::vector<std::int64_t> doomed;
  for (const auto& [id, conversation] : qualifying) {
    if (protection->messages.contains(id) || protection->conversations.contains(conversation)) {
      ++report.kept;
    } else {
      doomed.push_back(id);
    }
  }
  if (!doomed.empty()) {
    // The address book's facts of the mail are kept before the rows go.
    ORVEL_TRY(auto received, people::trim::archive_received(tx, doomed, false));
    report.archived += received;
    ORVEL_TRY(auto sent, people::trim::archive_sent(tx, doomed, false, std::nullopt));
    report.archived_sent += sent;
    ORVEL_TRY(auto forgot, forget_messages(tx, doomed));
    report.messages += forgot.first;
    report.jobs += forgot.second;
    if (forgot.first > 0) tx.changed_id(store::Topic::kMessage, "trim");
  }
  return plan.next;
}

ApiResult<std::uint64_t> empty_conversations_batch(store::WriteTx& tx, std::int64_t account,
                                                   TrimReport& report) {
  ORVEL_TRY(auto batch, empty_conversations_batch(tx, account, report, 0, kBatch));
  return batch.selected;
}

ApiResult<ConversationBatch> empty_conversations_batch(store::WriteTx& tx, std::int64_t account,
                                                       TrimReport& report, std::int64_t after,
                                                       std::int64_t limit) {
  limit = std::clamp<std::int64_t>(limit, 1, kBatch);
  const auto& conn = tx.conn();
  // Walked in id order from the keyset (the account's own index would read and sort every
  // conversation of the account for each batch).
  std::string sql =
      "SELECT c.id FROM v_conversation c WHERE +c.account_id = ?1 AND c.id > ?3 "
      "AND c.id < (SELECT MAX(id) FROM v_conversation) "
      "AND NOT EXISTS(SELECT 1 FROM v_message m WHERE m.conversation_id = c.id)";
  ORVEL_TRY(bool index, table_exists(conn, "conv_index"));
  if (index) sql += " AND NOT EXISTS(SELECT 1 FROM v_conv_index i WHERE i.conversation_id = c.id)";
  for (const auto& ref : kConversationRefs) {
    ORVEL_TRY(bool exists, table_exists(conn, ref.table));
    if (!exists) continue;
    sql += " AND NOT EXISTS(SELECT 1 FROM " + std::string(ref.table) + " x WHERE x." +
           std::string(ref.column) + " = c.id)";
  }
  ORVEL_TRY(bool scheduled, table_exists(conn, "scheduled_job"));
  if (scheduled) {
    sql += " AND NOT EXISTS(SELECT 1 FROM v_scheduled_job s WHERE s.target = CAST(c.id AS TEXT))";
  }
  sql += " ORDER BY c.id LIMIT ?2";
  std::vector<std::int64_t> named;
  ORVEL_TRY(bool actions, table_exists(conn, "action"));
  if (actions) {
    ORVEL_TRY(named, RetentionSql::ints(conn, kActionConversations));
  }
  ORVEL_TRY_MAP(auto st, conn.prepare(sql), store::to_api_error);
  ORVEL_TRY_VOID_MAP(RetentionSql::bind_all(st, account, limit, after), store::to_api_error);
  ORVEL_TRY(auto selected, RetentionSql::ints(st));
  for (const std::int64_t id : selected) {
    if (std::ranges::find(named, id) != named.end()) continue;
    ORVEL_TRY_MAP(auto gone, store::mailbox::delete_conversation(conn, id), store::to_api_error);
    report.conversations += static_cast<std::uint64_t>(gone);
  }
  return ConversationBatch{.selected = static_cast<std::uint64_t>(selected.size()),
                           .last = selected.empty() ? after : selected.back()};
}

}  // namespace orvel::runtime::retention
