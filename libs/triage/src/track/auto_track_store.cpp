// Which sent mail auto-track decides: the check rows, the per-account date mark, the tests
// made when a message is stored, and recorded skips.
#include <array>

#include "orvel/base/ascii.h"
#include "orvel/base/saturating.h"
#include "orvel/store/meta.h"
#include "orvel/store/sql_value.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/auto_track.h"
#include "orvel/triage/hooks.h"
#include "stmt.h"

namespace orvel::triage::auto_track {

namespace {

// The number of the Skip value is the index, and skip_text does not check it, so the entries must
// follow the enum's order and every value needs one. An empty text marks a skip for which
// record_skip writes no row.
constexpr std::array<std::string_view, 11> kSkipTexts = {"",
                                                         "",
                                                         "",
                                                         "",
                                                         "before_since",
                                                         "outside_window",
                                                         "tracked",
                                                         "auto_reply",
                                                         "no_recipients",
                                                         "own_only",
                                                         "not_eligible"};

std::string track_since_key(std::int64_t account) {
  return "ai.trackSince:" + std::to_string(account);
}

}  // namespace

std::string_view skip_text(Skip skip) { return kSkipTexts[static_cast<std::size_t>(skip)]; }

// Any row counts, whatever its outcome. A recorded skip therefore closes the message just as a
// real decision does, until the row is deleted.
Result<bool> checked(const store::Connection& conn, std::int64_t message) {
  ORVEL_TRY(const auto found,
            sqlx::one_int(conn, "SELECT EXISTS(SELECT 1 FROM ai_track_check WHERE message_id = ?1)",
                          message));
  return found.value_or(0) != 0;
}

// A conversation with no state row, or with a NULL status, is not tracked: an empty optional never
// equals "waiting".
Result<bool> tracked(const store::Connection& conn, std::int64_t conversation) {
  ORVEL_TRY(const auto status,
            sqlx::one_text(
                conn, "SELECT track_status FROM v_conversation_state WHERE conversation_id = ?1",
                conversation));
  return status == "waiting";
}

// A label counts by its role or by its remote id, so either mark alone is enough.
Result<bool> is_draft(const store::Connection& conn, std::int64_t message) {
  ORVEL_TRY(const auto found,
            sqlx::one_int(conn,
                          "SELECT EXISTS(SELECT 1 FROM v_message_label ml JOIN v_label l ON l.id = "
                          "ml.label_id WHERE ml.message_id = ?1 AND (l.role = 'draft' OR "
                          "l.remote_id = 'DRAFT'))",
                          message));
  return found.value_or(0) != 0;
}

// Empty when no mark is stored and also when the stored text does not parse as a decimal number.
// Both cases look the same to callers, so stamp_missing and wanted then write a new mark.
Result<std::optional<std::int64_t>> since(const store::Connection& conn, std::int64_t account) {
  ORVEL_TRY_MAP(const auto text, store::meta::get(conn, track_since_key(account)), db::sql);
  if (!text) return std::optional<std::int64_t>{};
  return base::parse_decimal_i64(*text);
}

// Writes without looking at a mark already there. Callers check since() first, because a mark
// moved forward would shut out the sent mail between the old and new times.
Result<void> stamp_since(const store::Connection& conn, std::int64_t account, std::int64_t now) {
  ORVEL_TRY_VOID_MAP(store::meta::put(conn, track_since_key(account), std::to_string(now)),
                     db::sql);
  return {};
}

// The mark goes along with the rows, so since() finds none for this account afterwards.
Result<void> erase_account(const store::Connection& conn, std::int64_t account) {
  ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM ai_track_check WHERE account_id=?1", account));
  ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM track_label WHERE account_id=?1", account));
  ORVEL_TRY_VOID_MAP(store::meta::erase(conn, track_since_key(account)), db::sql);
  return {};
}

// Returns how many accounts got a mark in this call. Existing marks stay as they are, so a second
// call straight after the first returns 0.
Result<std::int64_t> stamp_missing(const store::Connection& conn, std::int64_t now) {
  ORVEL_TRY(const auto accounts,
            sqlx::ints(conn, "SELECT id FROM v_account WHERE status <> 'removing' ORDER BY id"));
  std::int64_t stamped = 0;
  for (const auto account : accounts) {
    ORVEL_TRY(const auto mark, since(conn, account));
    if (mark) continue;
    ORVEL_TRY_VOID(stamp_since(conn, account, now));
    ++stamped;
  }
  return stamped;
}

// Needs a write transaction because it may set the mark. An account whose level is off returns
// before that and gets no mark here.
Result<bool> wanted(store::WriteTx& tx, std::int64_t account, std::int64_t message,
                    std::int64_t message_time) {
  const auto& conn = tx.conn();
  if (level(conn, account) == Level::kOff) return false;
  ORVEL_TRY(const auto mark, since(conn, account));
  if (!mark) {
    ORVEL_TRY_VOID(stamp_since(conn, account, tx.now()));
    // The message that leads to the first mark is itself turned down, even if its time equals the
    // new mark.
    return false;
  }
  // The mark itself is inside: with a mark of 1000, time 999 is refused and 1000 goes on. The
  // window's lower edge works the same way.
  if (message_time < *mark) return false;
  if (message_time < base::sat_sub(tx.now(), hooks::window_ms(conn))) return false;
  ORVEL_TRY(const bool done, checked(conn, message));
  if (done) return false;
  ORVEL_TRY(const bool draft, is_draft(conn, message));
  return !draft;
}

// Looks for a sent label among the ids passed in, not among the labels stored for the message. The
// result is the account and internal_at, with 0 for a NULL time; incoming, deleted or unknown
// messages give nothing.
Result<std::optional<std::pair<std::int64_t, std::int64_t>>> became_sent(
    const store::Connection& conn, std::int64_t message, std::span<const std::int64_t> labels) {
  using Out = std::optional<std::pair<std::int64_t, std::int64_t>>;
  if (labels.empty()) return Out{};
  // The label ids travel as one bound JSON array.
  ORVEL_TRY(const auto sent,
            sqlx::one_int(conn,
                          "SELECT EXISTS(SELECT 1 FROM v_label WHERE id IN (SELECT value FROM "
                          "json_each(?1)) AND (role = 'sent' OR remote_id = 'SENT'))",
                          store::id_array(labels)));
  if (sent.value_or(0) == 0) return Out{};
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT account_id, internal_at FROM v_message WHERE id = ?1 AND "
                                 "is_outgoing = 1 AND deleted_at IS NULL",
                                 message));
  ORVEL_TRY(const bool found, sqlx::step(st));
  if (!found) return Out{};
  return Out(std::pair(st.column_int64(0), sqlx::opt_int(st, 1).value_or(0)));
}

// OR IGNORE leaves an earlier check row untouched, so a skip cannot overwrite a decision.
// Selecting from v_message supplies the account and writes nothing when the message is not there.
Result<void> record_skip(store::WriteTx& tx, std::int64_t message, Skip skip, std::int64_t now) {
  const std::string_view why = skip_text(skip);
  if (why.empty()) return {};
  return sqlx::run(tx.conn(),
                   "INSERT OR IGNORE INTO ai_track_check(message_id, account_id, checked_at, "
                   "outcome, days, why, attachments, suggestion_id, action_id)\n"
                   "SELECT id, account_id, ?2, 'skipped', NULL, ?3, 0, NULL, NULL FROM v_message "
                   "WHERE id = ?1",
                   message, now, why);
}

}  // namespace orvel::triage::auto_track
