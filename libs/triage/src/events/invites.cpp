// The Home list of invitations and mail meetings, and the one-time recheck of code mail.
#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/json_int.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/dates.h"
#include "orvel/triage/extraction.h"
#include "stmt.h"
#include "text_words.h"

namespace orvel::triage::extraction {

namespace {

// Compared with the trimmed, lower-cased subject, so entries must be in lower case.
constexpr std::array<std::string_view, 10> kAnswerPrefixes = {
    "accepted:",         "declined:",
    "tentative:",        "tentatively accepted:",
    "updated proposal:", "new time proposed:",
    "принято:",          "отклонено:",
    "под вопросом:",     "предварительно принято:"};
constexpr std::array<std::string_view, 4> kUnlistedMethods = {"REPLY", "COUNTER", "REFRESH",
                                                              "DECLINECOUNTER"};

// The highest sequence accepted so far for a UID. The entry is an index into the result list, not
// a pointer, because the list grows; it is empty once the invitation is cancelled.
struct UidState {
  std::int64_t sequence = 0;
  std::optional<std::size_t> entry;
};

// The start and the UID of an invitation or mail meeting row as the indexes
// extraction_invite_start and extraction_invite_uid hold them.
std::string invite_start_expr(std::string_view t) {
  // json_extract raises an error on malformed JSON, so json_valid guards it. A broken row yields
  // NULL, which no BETWEEN matches, instead of failing the whole query.
  const std::string c = std::string(t) + ".data_json";
  return "(CASE WHEN json_valid(" + c + ") THEN COALESCE(json_extract(" + c +
         ", '$.invite.startsAt'), json_extract(" + c + ", '$.meeting.when')) END)";
}
std::string invite_uid_expr(std::string_view t) {
  const std::string c = std::string(t) + ".data_json";
  return "(CASE WHEN json_valid(" + c + ") THEN json_extract(" + c + ", '$.uid') END)";
}

// How an invitation row identifies its version: the method, the UID and the sequence.
struct InviteKey {
  std::string method;
  std::optional<std::string> uid;
  std::int64_t sequence = 0;
};

// A missing field or one of the wrong type leaves its default: an empty method, no UID, sequence
// 0. A blank UID counts as none, since otherwise unrelated invitations with blank UIDs would
// replace one another.
InviteKey invite_key(const nlohmann::json& value) {
  InviteKey key;
  if (value.is_object()) {
    if (auto it = value.find("method"); it != value.end() && it->is_string()) {
      key.method = base::ascii_upper(it->get<std::string>());
    }
    if (auto it = value.find("uid"); it != value.end() && it->is_string() &&
                                     !base::trim_unicode_space(it->get<std::string>()).empty()) {
      key.uid = it->get<std::string>();
    }
    if (auto it = value.find("sequence"); it != value.end()) {
      if (const auto sequence = contract::json_i64(*it)) key.sequence = *sequence;
    }
  }
  return key;
}

// Only rows that start in the window ?1..?2, and the other versions of their invitations (a
// UID names one whatever kind of row holds it), can change what is listed. Both are found
// through the expression indexes over the start and the UID, whose expressions these must
// repeat exactly.
std::string invites_sql(const store::AccountFilter& accounts) {
  // The account filter is built twice because the inner and outer queries use different aliases.
  // UNION keeps a row found by both halves from appearing twice, and "?2 - 1" makes the inclusive
  // BETWEEN stop before the end moment. The order by sending time matters to invites, which lets a
  // later row replace an earlier one of equal sequence.
  const std::string accounts_m = accounts.clause("m.account_id");
  const std::string accounts_y = accounts.clause("my.account_id");
  const std::string sql =
      "WITH picked(id) AS (\n"
      "  SELECT x.id FROM extraction x WHERE x.kind IN ('invite','meeting') AND " +
      invite_start_expr("x") +
      " BETWEEN ?1 AND ?2 - 1\n"
      "  UNION\n"
      "  SELECT x.id FROM extraction x WHERE x.kind IN ('invite','meeting') AND " +
      invite_uid_expr("x") + " IN (\n    SELECT " + invite_uid_expr("y") +
      " FROM extraction y JOIN v_message my ON my.id = y.message_id\n"
      "    WHERE y.kind IN ('invite','meeting') AND my.deleted_at IS NULL AND " +
      accounts_y + " AND " + invite_start_expr("y") +
      " BETWEEN ?1 AND ?2 - 1))\n"
      "SELECT m.conversation_id, m.account_id, x.data_json, COALESCE(m.subject, ''), m.id, "
      "m.sent_at\n"
      "FROM picked p JOIN extraction x ON x.id = p.id JOIN v_message m ON m.id = x.message_id\n"
      "WHERE m.deleted_at IS NULL AND " +
      accounts_m + "\nORDER BY m.sent_at, m.id";
  return sql;
}

}  // namespace

Result<std::vector<InviteEntry>> invites(const store::Connection& conn,
                                         const store::AccountFilter& accounts, std::int64_t from,
                                         std::int64_t to, const core::time::TimeZone& zone) {
  const std::string sql = invites_sql(accounts);
  ORVEL_TRY(auto st, sqlx::bound(conn, sql, sqlx::Cache::kFresh, from, to));
  // A replaced entry is blanked in place rather than erased, since erasing would shift the indexes
  // held in uids.
  std::vector<std::optional<InviteEntry>> listed;
  std::map<std::string, UidState> uids;
  while (true) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    const std::string subject = words::lower(base::trim_unicode_space(st.column_text(3)));
    if (std::ranges::any_of(kAnswerPrefixes,
                            [&](std::string_view p) { return subject.starts_with(p); })) {
      continue;
    }
    auto value = contract::parse_json(st.column_text(2)).value_or(nlohmann::json());
    InviteKey key = invite_key(value);
    const std::string& method = key.method;
    // These methods are skipped before any UID state is touched, so an answer to an invitation can
    // neither replace nor withdraw it.
    if (std::ranges::find(kUnlistedMethods, method) != kUnlistedMethods.end()) continue;
    const std::optional<std::string>& uid = key.uid;
    const std::int64_t sequence = key.sequence;
    auto read = contract::from_value<Extraction>(value);
    // A row that cannot be read is likewise dropped here, leaving an earlier readable version
    // listed.
    if (!read) continue;
    InviteEntry entry;
    entry.conversation_id = st.column_int64(0);
    entry.account_id = st.column_int64(1);
    entry.uid = uid;
    if (const auto* meeting = std::get_if<contract::types::extraction::MeetingVariant>(&*read)) {
      if (meeting->meeting.when) {
        const std::int64_t when = *meeting->meeting.when;
        // Checked before meeting_plausible to spare a query for a meeting that would not be
        // listed.
        if (when < from || when >= to) continue;
        auto plausible =
            meeting_plausible(conn, st.column_int64(4), st.column_int64(5), when, zone);
        // Only a definite no drops the meeting. If the check itself fails, the meeting stays.
        if (plausible && !*plausible) continue;
      }
      entry.invite.title = meeting->meeting.what.value_or("");
      entry.invite.starts_at = meeting->meeting.when;
    } else if (const auto* invite =
                   std::get_if<contract::types::extraction::InviteVariant>(&*read)) {
      // The window is not checked here, so that a newer version moved outside it still replaces
      // the older one. The final loop then leaves it out.
      entry.invite = invite->invite;
    } else {
      continue;
    }
    const bool cancels = method == "CANCEL";
    if (!uid) {
      // A cancellation without a UID names nothing to withdraw, so it is simply dropped.
      if (!cancels) listed.push_back(std::move(entry));
      continue;
    }
    auto it = uids.find(*uid);
    if (it != uids.end()) {
      // Only a strictly lower sequence is ignored. If versions 0, 2 and 1 arrive in that order, 2
      // replaces 0 and 1 changes nothing.
      if (sequence < it->second.sequence) continue;
      if (it->second.entry) listed[*it->second.entry].reset();
    }
    // A cancellation is remembered with its sequence but without an entry, so an older version
    // that was sent later cannot bring the invitation back, while one with an equal or higher
    // sequence can.
    UidState state{sequence, std::nullopt};
    if (!cancels) {
      state.entry = listed.size();
      listed.push_back(std::move(entry));
    }
    uids[*uid] = state;
  }
  std::vector<InviteEntry> out;
  for (auto& e : listed) {
    // Drops replaced entries and those with no start, then applies the window to what is left,
    // keeping the order in which the surviving versions were sent.
    if (!e || !e->invite.starts_at) continue;
    if (*e->invite.starts_at >= from && *e->invite.starts_at < to) out.push_back(std::move(*e));
  }
  return out;
}

// Judges a stored meeting again from its mail. A message that is not found gives false, while days
// that cannot be worked out give true, so doubt about the calendar keeps the meeting.
Result<bool> meeting_plausible(const store::Connection& conn, std::int64_t message,
                               std::int64_t sent_at, std::int64_t start,
                               const core::time::TimeZone& zone) {
  ORVEL_TRY(auto st,
            sqlx::query(conn,
                        "SELECT COALESCE(m.subject, ''), COALESCE(b.reply_text, "
                        "b.text_plain, m.snippet, ''), c.created_at FROM v_message m\n"
                        "  LEFT JOIN v_message_body b ON b.message_id = m.id\n"
                        "  LEFT JOIN classification c ON c.message_id = m.id WHERE m.id = ?1",
                        message));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return false;
  const std::string subject = st.column_text(0);
  const std::string text = st.column_text(1);
  const auto classified = sqlx::opt_int(st, 2);
  if (dates::meeting_needs_signal(subject, text) && !dates::meeting_signal(subject, text)) {
    return false;
  }
  const auto mail_day = classify::local_day(sent_at, zone);
  const auto meeting_day = classify::local_day(start, zone);
  if (!mail_day || !meeting_day) return true;
  // Days are compared, not moments, so a meeting earlier on the day the mail was sent still
  // passes.
  if (*meeting_day < *mail_day) return false;
  // "Today" is the day the message was classified, not the current day, so the answer does not
  // change as time passes.
  const auto today = classified ? classify::local_day(*classified, zone) : std::nullopt;
  if (!today) return true;
  // The day is plausible if fix_day, given the same text, would leave it as it is.
  return dates::fix_day(*meeting_day, subject + "\n" + text, *mail_day, *today) == *meeting_day;
}

// Runs once per store, guarded by a mark, and returns the number of conversations touched, which
// can be smaller than the number of messages rechecked.
Result<std::int64_t> recheck_otp_rule(store::WriteTx& tx, const core::time::TimeZone& zone) {
  const auto& conn = tx.conn();
  ORVEL_TRY(bool marked, meta_marked(conn, kOtpRecheckMark));
  if (marked) return 0;
  // The candidates are collected first, in a block that closes the statement, because the
  // extraction below may change the very rows the query reads.
  std::vector<std::pair<std::int64_t, std::int64_t>> candidates;
  {
    ORVEL_TRY(auto st,
              sqlx::query(conn,
                          "SELECT c.message_id, m.conversation_id FROM classification c "
                          "JOIN v_message m ON m.id = c.message_id\n"
                          "WHERE c.decided_by = 'rule' AND c.why = 'One-time code' AND "
                          "m.deleted_at IS NULL\n"
                          "  AND NOT EXISTS(SELECT 1 FROM extraction x WHERE "
                          "x.message_id = c.message_id AND x.kind IN ('otp','magic_link'))"));
    while (true) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      candidates.emplace_back(st.column_int64(0), st.column_int64(1));
    }
  }
  // The set makes sure a conversation with several such messages is touched once.
  std::set<std::int64_t> conversations;
  for (const auto& [message, conversation] : candidates) {
    ORVEL_TRY_VOID(extract_on_ingest(tx, message, tx.now(), zone));
    conversations.insert(conversation);
  }
  for (std::int64_t c : conversations) tx.touch_conversation(c);
  // The mark comes last: an error above returns before it, so the recheck is not recorded as done.
  ORVEL_TRY_VOID(set_meta_mark(conn, kOtpRecheckMark));
  return static_cast<std::int64_t>(conversations.size());
}

}  // namespace orvel::triage::extraction
