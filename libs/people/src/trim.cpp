/*
 * Builds the SQL that copies people's details out of stored messages into two archive tables, and
 * re-homes or removes contact data when an account goes. Both archive functions build one INSERT
 * ... SELECT and run it per message id, so the filtering happens in SQL, and a message that fails
 * the WHERE clause simply adds no row. The account erasure is a fixed sequence in which several id
 * lists are read before the delete that would destroy the evidence for them. All writes go through
 * the caller's write transaction, and the first error returns at once.
 */
#include "orvel/people/trim.h"

#include <algorithm>
#include <set>

#include "internal.h"
#include "orvel/people/contacts.h"
#include "orvel/store/ai_gate.h"
#include "orvel/store/connection.h"
#include "sqlx.h"

namespace orvel::people {

// lower() folds ASCII only; of the capitals beyond it, only the Kelvin sign lowers into one of
// the precedence words.
std::string detail::automated_mail_sql(std::string_view alias) {
  // The COALESCE calls keep the result at 0 or 1 when a header is NULL. A present auto_submitted
  // counts unless it starts with "no": "auto-replied" gives 1, "No" gives 0.
  const std::string m(alias);
  return "(orvel_trim(COALESCE(" + m + ".list_id, '')) <> '' OR orvel_trim(COALESCE(" + m +
         ".list_unsubscribe, '')) <> '' OR replace(lower(orvel_trim(COALESCE(" + m +
         ".precedence, ''))), char(8490), 'k') IN ('bulk', 'list', 'junk') OR "
         "(orvel_trim(COALESCE(" +
         m + ".auto_submitted, '')) <> '' AND lower(orvel_trim(" + m +
         ".auto_submitted)) NOT LIKE 'no%'))";
}

namespace trim {
namespace {

constexpr std::string_view kRoleOrder =
    "CASE %s.role WHEN 'to' THEN 0 WHEN 'cc' THEN 1 WHEN 'bcc' THEN 2 ELSE 3 END";

// Fills the single %s with a table alias, so the same ranking serves the outer query (r) and the
// name subquery (r2).
std::string role_order(std::string_view alias) {
  std::string out(kRoleOrder);
  out.replace(out.find("%s"), 2, alias);
  return out;
}

// A recipient's name is trimmed of white space beyond ASCII too (a no-break space), which the
// engine's trim() would keep.
std::string sent_sql(bool restricted) {
  // The name is looked up across all of the person's rows on the message, apart from the row that
  // wins. Someone in "to" without a name and in "cc" as "Ann" is stored with role "to" and name
  // "Ann".
  std::string sql =
      "INSERT OR IGNORE INTO sent_archive(account_id, remote_id, participant_id, role, name, "
      "from_participant, rfc_message_id, draft, sent_at, internal_at, archived_at) "
      "SELECT m.account_id, m.remote_id, r.participant_id, r.role, "
      "(SELECT orvel_trim(r2.name) FROM v_message_recipient r2 WHERE r2.message_id = m.id AND "
      "r2.participant_id = r.participant_id AND orvel_trim(COALESCE(r2.name, '')) <> '' "
      "ORDER BY " +
      role_order("r2") +
      ", r2.ord LIMIT 1), m.from_participant, m.rfc_message_id, EXISTS(SELECT 1 FROM "
      "v_message_label ml JOIN v_label l ON l.id = ml.label_id WHERE ml.message_id = m.id AND "
      "l.role = 'draft'), m.sent_at, m.internal_at, ?3 FROM v_message m JOIN v_message_recipient r "
      "ON r.message_id = m.id WHERE m.id = ?1 AND m.is_outgoing = 1 AND m.from_participant IS NOT "
      "NULL AND m.deleted_at IS NULL";
  // A NULL cut-off lets every recipient through. With one set, older messages keep only recipients
  // who have a confirmed contact address. Without this clause ?2 is absent from the text, yet ?3
  // keeps the parameter numbering at three, so the caller binds the same values either way.
  if (restricted) {
    sql +=
        " AND (?2 IS NULL OR m.internal_at >= ?2 OR EXISTS(SELECT 1 FROM contact_address ca "
        "WHERE ca.participant_id = r.participant_id AND ca.confirmed = 1))";
  }
  // The first row of a person wins: its strongest role, then its first place.
  sql += " ORDER BY " + role_order("r") + ", r.ord";
  return sql;
}

std::string received_sql(bool restricted) {
  const std::string junk_label = store::ai_gate::junk_label_sql("m");
  const std::string junk_place =
      "EXISTS(SELECT 1 FROM v_conv_index ci WHERE ci.conversation_id = m.conversation_id AND "
      "ci.placement IN ('spam', 'ai_spam', 'trash'))";
  // REPLACE, unlike the IGNORE used for sent mail, lets a second run refresh the junk flags after
  // a message has moved. The personal and automated columns are separate tests, not opposites: an
  // auto-reply with no list or precedence header sets both.
  std::string sql =
      "INSERT OR REPLACE INTO received_archive(account_id, remote_id, participant_id, from_name, "
      "sent_at, internal_at, junk, personal, automated) SELECT m.account_id, m.remote_id, "
      "m.from_participant, m.from_name, m.sent_at, m.internal_at, (" +
      junk_label + " OR " + junk_place +
      "), (m.list_id IS NULL AND m.list_unsubscribe IS NULL AND COALESCE(m.precedence, '') NOT "
      "IN ('bulk', 'list', 'junk')), " +
      detail::automated_mail_sql("m") +
      " FROM v_message m WHERE m.id = ?1 AND m.is_outgoing = 0 AND m.from_participant IS NOT NULL "
      "AND m.deleted_at IS NULL";
  // There is no time limit here: the sender must have a confirmed address or have been written to
  // at least once.
  if (restricted) {
    sql +=
        " AND (EXISTS(SELECT 1 FROM contact_address ca WHERE ca.participant_id = "
        "m.from_participant AND ca.confirmed = 1) OR EXISTS(SELECT 1 FROM v_sent_recipient sr "
        "WHERE sr.participant_id = m.from_participant AND sr.count > 0))";
  }
  return sql;
}

}  // namespace

Result<std::uint64_t> archive_sent(store::WriteTx& tx, std::span<const std::int64_t> message_ids,
                                   bool restricted, std::optional<std::int64_t> cut_off) {
  if (message_ids.empty()) return 0;
  // One run per id, in the order given, of one statement from the connection's cache.
  const auto sql = sent_sql(restricted);
  // Adds up the statements' change counts, not messages: one message can yield a row for each of
  // its recipients.
  std::uint64_t total = 0;
  for (const auto id : message_ids) {
    ORVEL_TRY(auto n, sqlx::change(tx.conn(), sql, id, cut_off, tx.now()));
    total += static_cast<std::uint64_t>(n);
  }
  return total;
}

Result<std::uint64_t> archive_received(store::WriteTx& tx,
                                       std::span<const std::int64_t> message_ids, bool restricted) {
  if (message_ids.empty()) return 0;
  const auto sql = received_sql(restricted);
  std::uint64_t total = 0;
  for (const auto id : message_ids) {
    ORVEL_TRY(auto n, sqlx::change(tx.conn(), sql, id));
    total += static_cast<std::uint64_t>(n);
  }
  return total;
}

}  // namespace trim

namespace erase {
namespace {

// The smallest other account that knows the participant.
Result<std::optional<std::int64_t>> other_account(const store::Connection& conn,
                                                  std::int64_t participant, std::int64_t account) {
  // MIN over no rows gives NULL, which stands for no other account. With accounts 2, 5 and 7
  // knowing the person, erasing 2 yields 5. The erased account is filtered out, so its own
  // leftover messages and archive rows do not affect the answer.
  return sqlx::one_int(
      conn,
      "SELECT MIN(a) FROM (SELECT account_id AS a FROM v_message WHERE from_participant = ?1 AND "
      "deleted_at IS NULL UNION SELECT account_id FROM v_sent_recipient WHERE participant_id = ?1 "
      "UNION SELECT account_id FROM received_archive WHERE participant_id = ?1 UNION SELECT "
      "account_id FROM sent_archive WHERE participant_id = ?1 UNION SELECT m.account_id FROM "
      "v_message_recipient r JOIN v_message m ON m.id = r.message_id WHERE r.participant_id = ?1 "
      "AND "
      "m.deleted_at IS NULL) WHERE a <> ?2",
      participant, account);
}

}  // namespace

Result<void> erase_account(store::WriteTx& tx, std::int64_t account) {
  const auto& conn = tx.conn();
  // The colon before the wildcard keeps account 1 from matching the contacts of account 12.
  const std::string pattern = "google:" + std::to_string(account) + ":%";
  // json_extract raises an error on malformed JSON, so the CASE turns such provenance into NULL
  // instead of failing the whole erasure. The text expects the contact table under the alias c.
  const std::string remote_of =
      "CASE WHEN json_valid(c.provenance_json) THEN json_extract(c.provenance_json, '$.remote') "
      "END";
  // Addresses to hand over: every one the account sourced on a contact not from Google, and
  // every user-confirmed one unless it sits on one of the account's own Google contacts,
  // which must end without addresses. A user confirmation is the owner's word about a
  // person and must not vanish with the account that first saw the address.
  std::vector<std::pair<std::int64_t, std::int64_t>> handed;
  {
    // Rows are gathered first because the updates below change the very column this query filters
    // on. COALESCE matters inside the NOT: a NULL remote would make the condition NULL and drop a
    // user-confirmed address from the hand-over.
    ORVEL_TRY(auto st,
              sqlx::query(conn,
                          "SELECT ca.contact_id, ca.participant_id FROM contact_address ca JOIN "
                          "contact c ON c.id = ca.contact_id WHERE ca.source_account_id=?1 AND "
                          "(c.source <> 'google' OR (ca.user_confirmed = 1 AND NOT (c.source = "
                          "'google' AND COALESCE(" +
                              remote_of + ", '') LIKE ?2)))",
                          account, pattern));
    for (;;) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      handed.emplace_back(st.column_int64(0), st.column_int64(1));
    }
  }
  for (const auto& [c, p] : handed) {
    ORVEL_TRY(auto other, other_account(conn, p, account));
    if (!other) continue;
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "UPDATE contact_address SET source_account_id=?3 WHERE contact_id=?1 "
                             "AND participant_id=?2",
                             c, p, *other));
  }
  // Contacts whose every address still belongs to this account. This must follow the hand-over,
  // which rescues some, and precede the delete, after which they would look like contacts that
  // never had an address. IS NOT also counts a NULL source as different, so such an address keeps
  // its contact alive.
  ORVEL_TRY(auto lonely,
            sqlx::ints(conn,
                       "SELECT c.id FROM contact c WHERE EXISTS(SELECT 1 FROM contact_address ca "
                       "WHERE ca.contact_id = c.id) AND NOT EXISTS(SELECT 1 FROM contact_address "
                       "ca WHERE ca.contact_id = c.id AND ca.source_account_id IS NOT ?1)",
                       account));
  // People whose contact data may change, read while their address rows still exist. UNION drops
  // duplicates, so each is handled once at the end.
  ORVEL_TRY(auto tied,
            sqlx::ints(conn,
                       "SELECT participant_id FROM contact_address WHERE source_account_id=?1 "
                       "UNION SELECT ca.participant_id FROM contact_address ca JOIN contact c ON "
                       "c.id = ca.contact_id WHERE c.source = 'google' AND " +
                           remote_of + " LIKE ?2",
                       account, pattern));
  ORVEL_TRY_VOID(
      sqlx::run(conn, "DELETE FROM contact_address WHERE source_account_id=?1", account));
  // Runs after the delete to find this account's Google contacts left with no address, including
  // those that never had one and so are not in the lonely list.
  ORVEL_TRY(auto bare,
            sqlx::ints(conn,
                       "SELECT c.id FROM contact c WHERE c.source = 'google' AND " + remote_of +
                           " LIKE ?1 AND NOT EXISTS(SELECT 1 FROM contact_address ca WHERE "
                           "ca.contact_id = c.id)",
                       pattern));
  // The two lists can overlap: lonely 3, 8 and bare 8, 9 give 3, 8, 9.
  std::vector<std::int64_t> doomed = lonely;
  for (std::int64_t id : bare) {
    if (std::find(doomed.begin(), doomed.end(), id) == doomed.end()) doomed.push_back(id);
  }
  if (!doomed.empty()) {
    const std::string list = comma_list(doomed);
    // Contacts merged into a doomed one are detached first, so that none is left pointing at a
    // deleted row.
    ORVEL_TRY_VOID(
        sqlx::run(conn, "UPDATE contact SET merged_into=NULL WHERE merged_into IN (" + list + ")"));
    ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM contact WHERE id IN (" + list + ")"));
  }
  // Comes after the deletions, so the derived contacts are worked out against what remains. The
  // sender is touched even when no other account knows the person.
  for (std::int64_t p : tied) {
    ORVEL_TRY(auto other, other_account(conn, p, account));
    if (other) ORVEL_TRY_VOID(contacts::ensure_derived(tx, p, other));
    tx.touch_sender(p);
  }
  tx.changed(contract::enums::Topic::kContact);
  return {};
}

}  // namespace erase
}  // namespace orvel::people
