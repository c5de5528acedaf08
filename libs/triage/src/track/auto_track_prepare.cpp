// The input of one track decision, read in one read transaction: the tests that pass a sent
// message over, in the order their reasons are recorded, then the message as the model sees it.
#include <algorithm>

#include "orvel/base/ascii.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_space.h"
#include "orvel/extract/otp.h"
#include "orvel/store/names.h"
#include "orvel/triage/auto_track.h"
#include "orvel/triage/eligibility.h"
#include "orvel/triage/hooks.h"
#include "stmt.h"

namespace orvel::triage::auto_track {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
// Bound as the query's LIMIT, so a message with more files gives the 20 with the lowest ids.
constexpr int kMaxAttachments = 20;
constexpr int kThreadLines = 3;

// The body stays optional because prepare tells a body that is not stored from one that is stored
// but empty; body_expected rests on that difference.
struct Row {
  std::int64_t account = 0;
  std::int64_t conversation = 0;
  std::int64_t sent_at = 0;
  std::int64_t internal_at = 0;
  std::string subject;
  std::string snippet;
  std::optional<std::string> body;
  std::optional<std::string> auto_submitted;
  std::optional<std::string> precedence;
};

// An unknown id, a deleted message and an incoming one all give an empty optional rather than an
// error, and prepare turns each into kMissing. COALESCE prefers reply_text, so text_plain is used
// only when reply_text is NULL, not when it is an empty string.
Result<std::optional<Row>> read_row(const store::Connection& conn, std::int64_t message) {
  ORVEL_TRY(auto st,
            sqlx::query(conn,
                        "SELECT m.account_id, m.conversation_id, m.is_outgoing, m.sent_at, "
                        "m.internal_at, m.subject, m.snippet, "
                        "COALESCE(b.reply_text, b.text_plain), m.auto_submitted, "
                        "m.precedence FROM v_message m LEFT JOIN v_message_body b ON "
                        "b.message_id = m.id WHERE m.id = ?1 AND m.deleted_at IS NULL",
                        message));
  ORVEL_TRY(const bool found, sqlx::step(st));
  if (!found || st.column_int64(2) == 0) return std::optional<Row>{};
  Row row;
  row.account = st.column_int64(0);
  row.conversation = st.column_int64(1);
  row.sent_at = st.column_int64(3);
  row.internal_at = st.column_int64(4);
  row.subject = sqlx::opt_text(st, 5).value_or("");
  row.snippet = sqlx::opt_text(st, 6).value_or("");
  row.body = sqlx::opt_text(st, 7);
  row.auto_submitted = sqlx::opt_text(st, 8);
  row.precedence = sqlx::opt_text(st, 9);
  return std::optional<Row>(std::move(row));
}

// Roles sort as text, so the descending order gives to, then cc, then bcc. Rows are not merged: an
// address that stands in both To and Cc comes back twice.
Result<std::vector<Recipient>> recipients(const store::Connection& conn, std::int64_t message) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT r.role, p.value_norm, r.name, r.participant_id FROM "
                                 "v_message_recipient r JOIN v_participant p ON p.id = "
                                 "r.participant_id WHERE r.message_id = ?1 AND r.role IN ('to', "
                                 "'cc', 'bcc') ORDER BY r.role DESC, r.ord",
                                 message));
  std::vector<Recipient> out;
  for (;;) {
    ORVEL_TRY(const bool more, sqlx::step(st));
    if (!more) break;
    out.push_back({.role = st.column_text(0),
                   .address = st.column_text(1),
                   .name = sqlx::opt_text(st, 2),
                   .participant = st.column_int64(3)});
  }
  return out;
}

// Inline parts are left out. The type found by sniffing goes before the declared one, and a
// missing type or size becomes an empty string or 0 instead of a NULL.
Result<std::vector<AttachmentEntry>> attachments(const store::Connection& conn,
                                                 std::int64_t message) {
  ORVEL_TRY(auto st,
            sqlx::query(conn,
                        "SELECT id, filename_safe, COALESCE(mime_sniffed, mime_declared, "
                        "''), COALESCE(size, 0) FROM v_attachment WHERE message_id = ?1 AND "
                        "is_inline = 0 ORDER BY id LIMIT ?2",
                        message, kMaxAttachments));
  std::vector<AttachmentEntry> out;
  for (;;) {
    ORVEL_TRY(const bool more, sqlx::step(st));
    if (!more) break;
    out.push_back({.id = st.column_int64(0),
                   .file_name = st.column_text(1),
                   .mime_type = st.column_text(2),
                   .size = st.column_int64(3)});
  }
  return out;
}

// Up to three lines of the earlier eligible mail, oldest first; mail with a one-time code is
// left out rather than replaced, so the model never sees it. Every white space (a no-break
// space, a form feed) parts words before the cleaning, which would keep or drop it.
Result<std::vector<std::string>> thread_lines(const store::Connection& conn, std::int64_t message,
                                              const Row& row, const core::time::TimeZone& zone) {
  // Only the eligibility condition is joined in as text; the values are bound. Other mail sent in
  // the same millisecond as this message still counts as earlier, because the time test is <= and
  // the message itself is kept out by its id.
  const std::string sql =
      "SELECT m.is_outgoing, m.sent_at, COALESCE(b.reply_text, b.text_plain, m.snippet, ''), "
      "COALESCE(m.subject, '') FROM v_message m JOIN v_account a ON a.id = m.account_id LEFT JOIN "
      "v_message_body b ON b.message_id = m.id WHERE m.conversation_id = ?1 AND m.id <> ?2 AND "
      "m.deleted_at IS NULL AND m.sent_at <= ?3 AND " +
      eligibility::sql_condition("m", "a") + " ORDER BY m.sent_at DESC, m.id DESC LIMIT ?4";
  ORVEL_TRY(auto st, sqlx::query(conn, sql, row.conversation, message, row.sent_at, kThreadLines));
  std::vector<std::string> lines;
  for (;;) {
    ORVEL_TRY(const bool more, sqlx::step(st));
    if (!more) break;
    const std::string text = st.column_text(2);
    // The test sees the whole text, before short_text cuts it to 300, so a code further down still
    // drops the line. When one of three rows has a code, two lines come back.
    if (extract::otp::has_trigger(st.column_text(3), text)) continue;
    lines.push_back("[" + std::string(st.column_int64(0) != 0 ? "me" : "them") + " " +
                    date_label(st.column_int64(1), zone) + "] " +
                    db::short_text(base::collapse_unicode_space(text), 300));
  }
  // The query has to sort newest first for its LIMIT to keep the latest mail, so the reading order
  // is restored here.
  std::ranges::reverse(lines);
  return lines;
}

// One matching id within the same account is enough. In SQL a NULL equals nothing, so an id
// missing on either side cannot make a match.
Result<bool> from_outbox(const store::Connection& conn, std::int64_t message) {
  return sqlx::exists(
      conn,
      "SELECT 1 FROM v_message m JOIN v_outbox o ON o.account_id = m.account_id WHERE "
      "m.id = ?1 AND (o.send_id = m.send_id OR o.sent_remote_id = m.remote_id OR "
      "o.rfc_message_id = m.rfc_message_id)",
      message);
}

}  // namespace

// The first test that matches returns, so moving a test changes which Skip a message gets and
// whether record_skip stores it. A Skip is a normal result; database failures leave through the
// error side instead.
Result<std::variant<Prepared, Skip>> prepare(const store::Connection& conn, std::int64_t message,
                                             std::int64_t now, const core::time::TimeZone& zone) {
  using Out = std::variant<Prepared, Skip>;
  ORVEL_TRY(const auto found, read_row(conn, message));
  if (!found) return Out(Skip::kMissing);
  const Row& row = *found;
  ORVEL_TRY(const bool done, checked(conn, message));
  if (done) return Out(Skip::kAlreadyChecked);
  ORVEL_TRY(const bool draft, is_draft(conn, message));
  if (draft) return Out(Skip::kDraft);
  const Level lvl = level(conn, row.account);
  if (lvl == Level::kOff) return Out(Skip::kLevelOff);
  ORVEL_TRY(const auto mark, since(conn, row.account));
  // Both times must reach the mark. With a mark of 1000, a message sent at 1200 but with
  // internal_at 900 is passed over, while one with both times at 1000 goes on. An account without
  // a mark is passed over too.
  if (!mark || row.sent_at < *mark || row.internal_at < *mark) return Out(Skip::kBeforeSince);
  // A clock near its start has a window that ends there rather than one that wraps.
  if (row.internal_at < base::sat_sub(now, hooks::window_ms(conn))) {
    return Out(Skip::kOutsideWindow);
  }
  ORVEL_TRY(const bool waiting, tracked(conn, row.conversation));
  if (waiting) return Out(Skip::kTracked);
  if (is_auto_reply(row.auto_submitted, row.precedence, row.subject)) return Out(Skip::kAutoReply);
  ORVEL_TRY(auto to, recipients(conn, message));
  // This has to come before the own-address test: all_of is true for an empty list, which would
  // give kOwnOnly instead.
  if (to.empty()) return Out(Skip::kNoRecipients);
  ORVEL_TRY_MAP(const auto own, store::own::own_addresses(conn, row.account), db::sql);
  // One address outside the account's own list is enough to go on. Letter case is ignored for
  // ASCII only.
  const bool own_only = std::ranges::all_of(to, [&](const Recipient& r) {
    return std::ranges::any_of(
        own, [&](const std::string& a) { return base::ascii_iequals(a, r.address); });
  });
  if (own_only) return Out(Skip::kOwnOnly);
  ORVEL_TRY(const bool ai, eligibility::ai_on(conn, row.account));
  if (!ai) return Out(Skip::kNotEligible);
  // One recipient marked as never for AI, in any of the three roles, holds back the whole message.
  for (const auto& r : to) {
    ORVEL_TRY(const bool never, eligibility::sender_never_ai(conn, r.participant));
    if (never) return Out(Skip::kNotEligible);
  }
  ORVEL_TRY(const bool secret,
            sqlx::exists(conn,
                         "SELECT 1 FROM extraction WHERE message_id = ?1 AND kind IN ('otp', "
                         "'magic_link')",
                         message));
  if (secret) return Out(Skip::kNotEligible);
  const std::string body_text = row.body.value_or("");
  // The snippet is tested beside the body, because it is the only message text at hand when no
  // body is stored.
  const std::string bodies[] = {row.snippet, body_text};
  if (!eligibility::text_eligible(row.subject, bodies)) return Out(Skip::kNotEligible);

  Prepared p;
  p.message = message;
  p.account = row.account;
  p.conversation = row.conversation;
  p.level = lvl;
  p.recipients = std::move(to);
  ORVEL_TRY(
      p.context_group,
      sqlx::one_int(conn, "SELECT context_group_id FROM v_account WHERE id = ?1", row.account));
  ORVEL_TRY(p.from_outbox, from_outbox(conn, message));
  // The hook is asked only when no body is stored; a stored empty body counts as present.
  p.body_expected = !row.body && hooks::body_expected(conn, message, now);
  // Notes are read without an account and so are shared, while the rules are read for this
  // message's account.
  p.notes = db::short_text(db::setting_str(conn, std::nullopt, "ai.trackNotes"), 2000);
  p.rules = db::short_text(db::setting_str(conn, row.account, "ai.trackRules"), 2000);
  p.subject = db::short_text(row.subject, 200);
  p.sent_on = date_label(row.sent_at, zone);
  // The cut comes after the eligibility tests, which saw the whole body, so text past the limit
  // could still stop the message.
  p.body = db::short_text(body_text, 4000);
  ORVEL_TRY(p.attachments, attachments(conn, message));
  ORVEL_TRY(p.thread, thread_lines(conn, message, row, zone));
  return Out(std::move(p));
}

}  // namespace orvel::triage::auto_track
