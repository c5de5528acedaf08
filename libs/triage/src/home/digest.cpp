/*
 * Keeps a daily digest of inbox messages whose category and placement are 'bullshit'. From 07:00
 * local time ensure creates or reuses the day's row, folds older open digests into it and adds new
 * mail; get and headline read the result. The state lives in the digest and digest_item tables,
 * where a NULL archived_at means open and a NULL seen_at means unseen. archive only requests an
 * action on the messages; on_mail_removed closes a digest once no other item of it is in the
 * inbox, and logs its changes in the form revert reads.
 */
#include "orvel/triage/digest.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/civil.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/json_int.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/mail/unsubscribe.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/rules.h"
#include "stmt.h"

namespace orvel::triage::digest {

namespace {

namespace time = core::time;
using contract::enums::Topic;

// Twenty-four hours in milliseconds. A local day can be shorter or longer when clocks change, so
// next_build_at steps by calendar date and uses this length only as a fallback.
constexpr std::int64_t kDigestDayMs = 86'400'000;
// The most new messages one ensure call adds. With 250 waiting, the first call takes the newest
// 200 and the next one the other 50, because the query leaves out messages already in the digest.
constexpr std::int64_t kCandidateLimit = 200;
constexpr std::size_t kTextLimit = 140;
constexpr std::string_view kEntity = "triage.digest";

// The zero padding makes text order equal date order for years 0000 to 9999, which the queries
// that sort by day rely on. built_at accepts exactly this form, so changing it would make it
// return 0 for days already stored.
std::string day_text(const time::CivilDate& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", d.year, static_cast<unsigned>(d.month),
                static_cast<unsigned>(d.day));
  return buf;
}

// Joins ids for an SQL IN list, as in "3,7,12". They are integers, so the text holds just digits,
// minus signs and commas. The callers here pass at least one id.
std::string id_list(std::span<const std::int64_t> ids) {
  std::string out;
  for (auto id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

// The host of a web link: after the first "://" up to the first "/", "?" or "#".
std::optional<std::string> link_host(std::string_view link) {
  const auto at = link.find("://");
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = link.substr(at + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

// Methods are listed from the most direct to the least, and one https link with one-click support
// yields both "one_click" and "browser". A header without a usable target gives nothing, not an
// entry with an empty list.
std::optional<DigestUnsubscribe> unsubscribe_of(const std::optional<std::string>& header,
                                                const std::optional<std::string>& post,
                                                const std::optional<std::string>& list_id) {
  if (!header) return std::nullopt;
  std::optional<std::string_view> post_view;
  if (post) post_view = *post;
  const auto t = mail::unsubscribe::parse(*header, post_view);
  DigestUnsubscribe out;
  if (t.one_click && !t.https.empty()) out.methods.emplace_back("one_click");
  if (t.mailto) out.methods.emplace_back("mailto");
  if (!t.https.empty() || !t.http.empty()) out.methods.emplace_back("browser");
  if (out.methods.empty()) return std::nullopt;
  // An https link is preferred for the host even when an http one exists; with mailto alone the
  // host stays unset.
  if (!t.https.empty()) {
    out.host = link_host(t.https.front());
  } else if (!t.http.empty()) {
    out.host = link_host(t.http.front());
  }
  if (list_id) out.list_id = rules::list_id_norm(*list_id);
  return out;
}

Result<void> put_item(const store::Connection& conn, std::int64_t digest, std::int64_t message,
                      std::string_view text) {
  // OR IGNORE keeps a row that is already there, with its text. That lets revert put back a
  // message that ensure has added again in the meantime.
  return sqlx::run(conn,
                   "INSERT OR IGNORE INTO digest_item(digest_id, message_id, one_liner) "
                   "VALUES (?1, ?2, ?3)",
                   digest, message, text);
}

}  // namespace

// Gives the local date once the local clock has reached 07:00: 06:59 gives nothing, 07:00 gives
// that day.
std::optional<std::string> due_day(std::int64_t now, const time::TimeZone& tz) {
  if (now < time::kMinMoment || now > time::kMaxMoment) return std::nullopt;
  auto civil = time::to_civil(now, tz);
  if (!civil || civil->hour < 7) return std::nullopt;
  return day_text(civil->date);
}

// At 06:30 the answer is today's 07:00; at exactly 07:00 it is tomorrow's, since due_day already
// accepts that moment.
std::int64_t next_build_at(std::int64_t now, const time::TimeZone& tz) {
  // Such a moment may lie near the integer limits, hence the saturating sum. The fallbacks below
  // can add plainly because now is in range by then.
  if (now < time::kMinMoment || now > time::kMaxMoment) return base::sat_add(now, kDigestDayMs);
  auto civil = time::to_civil(now, tz);
  if (!civil) return now + kDigestDayMs;
  auto today = time::to_instant({civil->date, 7, 0, 0, 0}, tz);
  if (today && now < *today) return *today;
  auto next = time::add_days(civil->date, 1);
  if (!next) return now + kDigestDayMs;
  auto tomorrow = time::to_instant({*next, 7, 0, 0, 0}, tz);
  return tomorrow ? *tomorrow : now + kDigestDayMs;
}

// Returns 0 for text that is no day. "1970-01-02" is day 1, so it gives 86,400,000 + 25,200,000 =
// 111,600,000.
std::int64_t built_at(std::string_view day) {
  int y = 0;
  unsigned m = 0;
  unsigned d = 0;
  char tail = 0;
  const std::string text(day);
  // Any trailing character lands in tail and raises the count to 4, so "2024-03-05x" is refused
  // here.
  if (std::sscanf(text.c_str(), "%d-%u-%u%c", &y, &m, &d, &tail) != 3) return 0;
  const time::CivilDate date{y, static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d)};
  // The month and day are tested at full width because the casts above keep just the low eight
  // bits: month 258 would pass as 2.
  if (m > 12 || d > 31 || !time::is_valid(date)) return 0;
  // sscanf skips blanks and takes signs inside the fields: only the text the digest itself
  // writes for that date is a day.
  if (day_text(date) != day) return 0;
  // From the date itself: 07:00 UTC of the first and the last day a clock can show lies
  // outside the moments the time library converts, and is still the day's time.
  return base::days_from_civil(y, m, d) * kDigestDayMs + 7 * 3'600'000;
}

// Several digests can be open until ensure folds them, so the newest day wins and then the highest
// id.
Result<std::optional<OpenDigest>> current(const store::Connection& conn) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT id, day FROM digest WHERE archived_at IS NULL "
                                 "ORDER BY day DESC, id DESC LIMIT 1"));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<OpenDigest>{};
  return std::optional(OpenDigest{st.column_int64(0), st.column_text(1)});
}

// Returns the id of the open digest, or nothing when there is none to show. Calling it again on
// the same day reuses the row and adds mail that has come since. Folding must come before the
// candidate query: otherwise messages carried over from an older digest would count as new and
// clear seen_at.
Result<std::optional<std::int64_t>> ensure(store::WriteTx& tx, std::int64_t now,
                                           const time::TimeZone& tz) {
  const auto& conn = tx.conn();
  const auto day = due_day(now, tz);
  // Before 07:00 nothing is built or folded, and an earlier digest that is still open remains the
  // current one.
  if (!day) {
    ORVEL_TRY(auto open, current(conn));
    if (!open) return std::optional<std::int64_t>{};
    return std::optional(open->id);
  }
  ORVEL_TRY(
      auto open,
      sqlx::one_int(conn, "SELECT id FROM digest WHERE day=?1 AND archived_at IS NULL", *day));
  std::int64_t target = 0;
  if (open) {
    target = *open;
  } else {
    ORVEL_TRY(bool archived, sqlx::exists(conn,
                                          "SELECT 1 FROM digest WHERE day=?1 AND archived_at IS "
                                          "NOT NULL",
                                          *day));
    // Once the day's digest is archived, no second one is started for that date; new mail waits
    // for a later day.
    if (archived) return std::optional<std::int64_t>{};
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "INSERT INTO digest(day, view_key, seen_at, archived_at) "
                             "VALUES (?1, 'bullshit', NULL, NULL)",
                             *day));
    target = conn.last_insert_rowid();
  }
  // Older open digests fold into the day's one; an unseen one leaves it unseen.
  ORVEL_TRY(auto older, sqlx::query(conn,
                                    "SELECT id, seen_at FROM digest WHERE archived_at "
                                    "IS NULL AND id <> ?1 ORDER BY id",
                                    target));
  // The rows are read to the end first, because the fold loop deletes from the table this query
  // reads.
  std::vector<std::pair<std::int64_t, bool>> folds;
  std::optional<std::int64_t> seen;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(older));
    if (!row) break;
    const auto at = sqlx::opt_int(older, 1);
    folds.emplace_back(older.column_int64(0), !at);
    // Keeps the latest time: digests seen at 100 and 200 give 200.
    if (at) seen = std::max(seen.value_or(*at), *at);
  }
  // A new day's digest that only takes over seen items is seen as they were.
  if (!open && !folds.empty() && seen) {
    // Must run before the fold loop, which sets seen_at back to NULL if one of the folded digests
    // is unseen.
    ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE digest SET seen_at=?2 WHERE id=?1", target, *seen));
  }
  for (const auto& [id, unseen] : folds) {
    // The items are copied before their digest is deleted. When a message is in both, the target's
    // text stays; among older digests the lowest id is copied first and wins.
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "INSERT OR IGNORE INTO digest_item(digest_id, message_id, one_liner) "
                             "SELECT ?1, message_id, one_liner FROM digest_item WHERE "
                             "digest_id=?2",
                             target, id));
    if (unseen) {
      ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE digest SET seen_at=NULL WHERE id=?1", target));
    }
    ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM digest WHERE id=?1", id));
  }
  // The conversation being in the inbox is not enough: the message needs the INBOX label itself,
  // so one already taken out is not listed just because another in its thread is still there.
  ORVEL_TRY(auto st,
            sqlx::query(conn,
                        "SELECT m.id, c.one_liner, m.subject FROM v_message m "
                        "JOIN v_conv_index ci ON ci.conversation_id = m.conversation_id "
                        "JOIN classification c ON c.message_id = m.id "
                        "WHERE m.is_outgoing = 0 AND m.deleted_at IS NULL "
                        "AND ci.placement = 'bullshit' AND ci.in_inbox = 1 "
                        "AND c.category = 'bullshit' "
                        "AND EXISTS(SELECT 1 FROM v_message_labels_effective v JOIN v_label l ON "
                        "l.id = v.label_id WHERE v.message_id = m.id AND l.remote_id = 'INBOX') "
                        "AND NOT EXISTS(SELECT 1 FROM digest_item d WHERE d.digest_id = ?1 AND "
                        "d.message_id = m.id) "
                        "ORDER BY m.sent_at DESC LIMIT ?2",
                        target, kCandidateLimit));
  // Collected in full before put_item runs, since the query reads digest_item, the table being
  // filled.
  std::vector<std::pair<std::int64_t, std::string>> candidates;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    auto liner = sqlx::opt_text(st, 1);
    // A missing or blank one-liner is replaced by the subject, shortened to the text limit; any
    // other is stored as it stands.
    const bool blank = !liner || base::trim_unicode_space(*liner).empty();
    candidates.emplace_back(
        st.column_int64(0),
        blank ? db::short_text(sqlx::opt_text(st, 2).value_or(""), kTextLimit) : *liner);
  }
  for (const auto& [message, text] : candidates) {
    ORVEL_TRY_VOID(put_item(conn, target, message, text));
  }
  // New mail makes the digest unseen again, even if it was marked seen earlier that day.
  if (!candidates.empty()) {
    ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE digest SET seen_at=NULL WHERE id=?1", target));
    tx.changed(Topic::kThread);
  }
  ORVEL_TRY(auto count,
            sqlx::one_int(conn, "SELECT COUNT(*) FROM digest_item WHERE digest_id=?1", target));
  if (count.value_or(0) > 0) return std::optional(target);
  // A digest without items is not kept, whether it was just inserted or reused. As no archived row
  // remains for the date, a later call that day can start it afresh.
  ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM digest WHERE id=?1", target));
  return std::optional<std::int64_t>{};
}

// Without an id this reads the newest open digest; with one it also reads an archived digest.
Result<std::optional<DigestView>> get(const store::Connection& conn,
                                      const store::AccountFilter& filter,
                                      std::optional<std::int64_t> id) {
  std::optional<store::Statement> head;
  if (id) {
    ORVEL_TRY(head, sqlx::query(conn,
                                "SELECT id, day, seen_at IS NOT NULL, archived_at IS NOT NULL "
                                "FROM digest WHERE id=?1",
                                *id));
  } else {
    ORVEL_TRY(head, sqlx::query(conn,
                                "SELECT id, day, seen_at IS NOT NULL, archived_at IS NOT NULL "
                                "FROM digest WHERE archived_at IS NULL ORDER BY day DESC, id "
                                "DESC LIMIT 1"));
  }
  ORVEL_TRY(bool found, sqlx::step(*head));
  if (!found) return std::optional<DigestView>{};
  DigestView out;
  out.digest_id = head->column_int64(0);
  out.built_at = built_at(head->column_text(1));
  out.seen = head->column_int64(2) != 0;
  // Bound as ?2 below. An archived digest still lists messages whose conversation has left the
  // inbox, which is its normal state, while an open one hides them. A message without a row in
  // v_conv_index is listed either way, a deleted one never.
  const bool archived = head->column_int64(3) != 0;
  ORVEL_TRY(auto st,
            sqlx::query(conn,
                        "SELECT m.id, m.conversation_id, m.account_id, COALESCE(m.subject, ''), "
                        "d.one_liner, m.list_unsubscribe, m.list_unsubscribe_post, m.list_id "
                        "FROM digest_item d JOIN v_message m ON m.id = d.message_id "
                        "LEFT JOIN v_conv_index ci ON ci.conversation_id = m.conversation_id "
                        "WHERE d.digest_id = ?1 AND m.deleted_at IS NULL "
                        "AND (?2 OR ci.conversation_id IS NULL OR ci.in_inbox = 1) AND " +
                            filter.clause("m.account_id") + " ORDER BY m.sent_at DESC, m.id DESC",
                        out.digest_id, static_cast<std::int64_t>(archived)));
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    DigestEntry e;
    e.message_id = st.column_int64(0);
    e.thread_id = st.column_int64(1);
    e.account_id = st.column_int64(2);
    e.subject = st.column_text(3);
    e.one_liner = st.column_text(4);
    e.unsubscribe =
        unsubscribe_of(sqlx::opt_text(st, 5), sqlx::opt_text(st, 6), sqlx::opt_text(st, 7));
    out.items.push_back(std::move(e));
  }
  for (auto& e : out.items) {
    ORVEL_TRY(e.sender, db::sender_of(conn, e.message_id));
  }
  return std::optional(std::move(out));
}

// Built on get, so the count covers just the items shown under this filter. The text comes from
// the first entry, the most recently sent message, and stays unset when nothing is listed.
Result<std::optional<DigestHeadline>> headline(const store::Connection& conn,
                                               const store::AccountFilter& filter) {
  ORVEL_TRY(auto view, get(conn, filter, std::nullopt));
  if (!view) return std::optional<DigestHeadline>{};
  DigestHeadline out;
  out.digest_id = view->digest_id;
  out.count = static_cast<std::uint32_t>(view->items.size());
  if (!view->items.empty()) out.text = db::short_text(view->items.front().one_liner, kTextLimit);
  return std::optional(std::move(out));
}

// Unlike get, this does not look at the inbox state, and the order is unspecified; archive sorts
// the ids itself.
Result<std::vector<std::int64_t>> messages(const store::Connection& conn,
                                           const store::AccountFilter& filter, std::int64_t id) {
  return sqlx::ints(
      conn,
      "SELECT d.message_id FROM digest_item d JOIN v_message m ON m.id = d.message_id "
      "WHERE d.digest_id = ?1 AND m.deleted_at IS NULL AND " +
          filter.clause("m.account_id"),
      id);
}

// Requests the archiving of the digest's messages within the filter and leaves archived_at alone;
// on_mail_removed sets that. An unknown or already archived digest and one with no messages left
// both end in kNotFound.
Result<contract::actions::ActionResult> archive(store::WriteTx& tx,
                                                const store::AccountFilter& filter, std::int64_t id,
                                                std::int64_t now, kernel::ActionsApi& actions,
                                                const kernel::Caller& caller) {
  const auto& conn = tx.conn();
  ORVEL_TRY(bool open,
            sqlx::exists(conn, "SELECT 1 FROM digest WHERE id=?1 AND archived_at IS NULL", id));
  if (!open) return std::unexpected(ApiError{ErrorCode::kNotFound, "digest not found"});
  ORVEL_TRY(auto ids, messages(conn, filter, id));
  if (ids.empty()) return std::unexpected(ApiError{ErrorCode::kNotFound, "digest is empty"});
  std::sort(ids.begin(), ids.end());
  ORVEL_TRY(auto writable,
            sqlx::ints(conn,
                       "SELECT m.id FROM v_message m JOIN v_account a ON a.id = m.account_id "
                       "WHERE a.can_write <> 0 AND m.id IN (" +
                           id_list(ids) + ") ORDER BY m.id"));
  // Messages in read-only mailboxes are left out silently as long as one can be written: with 5
  // messages of which 2 are read-only, the action covers 3. The error is for the case where none
  // remains.
  if (writable.empty()) {
    return std::unexpected(ApiError{ErrorCode::kReadOnlyAccount,
                                    "every message of the digest is in a read-only mailbox"});
  }
  contract::actions::ActionRequest request;
  request.kind = contract::actions::kind::Archive{};
  contract::actions::target::Messages target;
  for (auto m : writable) target.message_ids.emplace_back(m);
  request.target = std::move(target);
  // Holds the time as well as the id, so a repeat with the same now has the same key while a later
  // request gets a new one. Digest 12 at 1000 gives "digest:12:archive:1000".
  request.idempotency_key = "digest:" + std::to_string(id) + ":archive:" + std::to_string(now);
  return actions.apply(tx, caller, request);
}

// Works on archived digests too, and replaces an earlier seen time. Zero changed rows means that
// the id does not exist.
Result<void> mark_seen(store::WriteTx& tx, std::int64_t id, std::int64_t now) {
  ORVEL_TRY(auto n, sqlx::change(tx.conn(), "UPDATE digest SET seen_at=?2 WHERE id=?1", id, now));
  if (n == 0) return std::unexpected(ApiError{ErrorCode::kNotFound, "digest not found"});
  tx.changed(Topic::kThread);
  return {};
}

// Message ids take precedence: conversations are looked at only when messages is empty. Archived
// digests are left as they are.
Result<void> on_mail_removed(store::WriteTx& tx, std::span<const std::int64_t> messages,
                             std::span<const std::int64_t> conversations, std::int64_t now,
                             kernel::EffectLog& log) {
  std::string selector;
  if (!messages.empty()) {
    selector = "d.message_id IN (" + id_list(messages) + ")";
  } else if (!conversations.empty()) {
    selector = "d.message_id IN (SELECT id FROM v_message WHERE conversation_id IN (" +
               id_list(conversations) + "))";
  } else {
    return {};
  }
  const auto& conn = tx.conn();
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT d.digest_id, d.message_id, d.one_liner FROM digest_item "
                                 "d JOIN digest g ON g.id = d.digest_id WHERE g.archived_at IS "
                                 "NULL AND " +
                                     selector + " ORDER BY d.digest_id, d.message_id"));
  struct Item {
    std::int64_t message;
    std::string text;
  };
  // Grouped before any change, since the loop below edits the tables the query reads; each digest
  // is then decided on as a whole.
  std::map<std::int64_t, std::vector<Item>> by_digest;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    by_digest[st.column_int64(0)].push_back({st.column_int64(1), st.column_text(2)});
  }
  for (const auto& [digest, items] : by_digest) {
    std::vector<std::int64_t> ids;
    for (const auto& i : items) ids.push_back(i.message);
    // Counts the items that stay visible in the inbox once the given messages are gone. Of 3 items
    // with 2 removed, a third still in the inbox gives 1, so two rows are deleted; if it has left
    // the inbox too, the count is 0 and the digest is archived.
    ORVEL_TRY(auto others,
              sqlx::one_int(conn,
                            "SELECT COUNT(*) FROM digest_item d JOIN v_message m ON m.id = "
                            "d.message_id JOIN v_conv_index ci ON ci.conversation_id = "
                            "m.conversation_id WHERE d.digest_id = ?1 AND m.deleted_at IS NULL "
                            "AND ci.in_inbox = 1 AND d.message_id NOT IN (" +
                                id_list(ids) + ")",
                            digest));
    if (others.value_or(0) > 0) {
      for (const auto& i : items) {
        ORVEL_TRY_VOID(sqlx::run(conn,
                                 "DELETE FROM digest_item WHERE digest_id=?1 AND message_id=?2",
                                 digest, i.message));
        // The key is "digest:message", such as "7:42", which revert splits at the colon. The old
        // text is logged as a JSON string; the replace handler swaps invalid UTF-8 for a
        // substitute character, where the default would throw.
        log.push(
            {std::string(kEntity), std::to_string(digest) + ":" + std::to_string(i.message), "item",
             nlohmann::json(i.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
             std::nullopt});
      }
    } else {
      // The items stay in place here, so the archived digest can still be read. An existing seen
      // time is kept; an unseen digest counts as seen from now.
      ORVEL_TRY_VOID(sqlx::run(conn,
                               "UPDATE digest SET archived_at=?2, seen_at=COALESCE(seen_at, ?2) "
                               "WHERE id=?1",
                               digest, now));
      // The earlier value is the JSON text null, because the query above selected open digests
      // only.
      log.push({std::string(kEntity), std::to_string(digest), "archived_at", std::string("null"),
                std::to_string(now)});
    }
  }
  if (!by_digest.empty()) tx.changed(Topic::kThread);
  return {};
}

// Undoes one entry logged by on_mail_removed. A malformed key, an unreadable earlier value or an
// unknown field is skipped and reported as success.
Result<void> revert(store::WriteTx& tx, std::string_view key, std::string_view field,
                    std::optional<std::string_view> before) {
  const auto& conn = tx.conn();
  if (field == "item") {
    const auto colon = key.find(':');
    if (colon == std::string_view::npos) return {};
    const auto digest = base::parse_decimal_i64(key.substr(0, colon));
    const auto message = base::parse_decimal_i64(key.substr(colon + 1));
    if (!digest || !message || !before) return {};
    // Text that is no valid JSON becomes a null value and is then dropped by the string test.
    const auto text = contract::parse_json(*before).value_or(nlohmann::json());
    if (!text.is_string()) return {};
    ORVEL_TRY(
        bool own_open,
        sqlx::exists(conn, "SELECT 1 FROM digest WHERE id=?1 AND archived_at IS NULL", *digest));
    // The item goes back to its own digest if that is still open, otherwise to the newest open
    // one, into which ensure may have folded the rest. With none open, its own digest is reopened.
    std::optional<std::int64_t> into;
    if (own_open) {
      into = *digest;
    } else {
      ORVEL_TRY(auto open, current(conn));
      if (open) {
        into = open->id;
      } else {
        ORVEL_TRY(auto n,
                  sqlx::change(conn, "UPDATE digest SET archived_at=NULL WHERE id=?1", *digest));
        // Zero rows means the digest has been deleted; into then stays empty and the item is
        // dropped.
        if (n > 0) into = *digest;
      }
    }
    if (!into) return {};
    ORVEL_TRY_VOID(put_item(conn, *into, *message, text.get_ref<const std::string&>()));
    tx.changed(Topic::kThread);
    return {};
  }
  if (field == "archived_at") {
    const auto digest = base::parse_decimal_i64(key);
    if (!digest) return {};
    // Left empty when there is no earlier value, which writes NULL and so opens the digest again.
    std::optional<std::int64_t> value;
    if (before) {
      value = contract::json_i64(contract::parse_json(*before).value_or(nlohmann::json()));
    }
    ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE digest SET archived_at=?2 WHERE id=?1", *digest, value));
    tx.changed(Topic::kThread);
  }
  return {};
}

}  // namespace orvel::triage::digest
