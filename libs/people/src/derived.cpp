// Derived contacts: every participant mail brings in gets a contact (a Google contact that
// lists it, another written form of its Gmail mailbox, or a new derived contact), and the
// derived contacts of one Gmail mailbox fold together.
#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "internal.h"
#include "orvel/core/addressing.h"
#include "orvel/people/contacts.h"
#include "orvel/store/connection.h"
#include "sqlx.h"

namespace orvel::people::contacts {
namespace {

// Gmail delivers both domains to the same mailbox, so an address under one has a twin under the
// other.
constexpr std::string_view kGmail = "gmail.com";
constexpr std::string_view kGmailAlias = "googlemail.com";

// Google contacts by address, for the writer only. Matching a new participant against every
// stored Google contact would read all their payloads inside sync's write transaction, once
// per new sender. This connection keeps a private in-memory index instead: temporary
// triggers keep it in step with the contacts this connection writes (the single writer
// writes them all), and a write by any other connection, seen through data_version, makes
// it rebuild. Nothing of it reaches the database file.
constexpr std::string_view kRemoteEmailIndex =
    "CREATE TEMP TABLE IF NOT EXISTS people_remote_email("
    "address TEXT NOT NULL, remote_contact_id INTEGER NOT NULL, "
    "PRIMARY KEY(address, remote_contact_id)) WITHOUT ROWID;"
    "CREATE TEMP TABLE IF NOT EXISTS people_remote_email_state(data_version INTEGER NOT NULL);"
    "CREATE TEMP TRIGGER IF NOT EXISTS people_remote_email_insert AFTER INSERT ON "
    "main.remote_contact BEGIN INSERT OR IGNORE INTO people_remote_email "
    "SELECT orvel_fold(e.value), NEW.id FROM json_each(CASE WHEN json_valid(NEW.payload_json) "
    "THEN NEW.payload_json ELSE '{}' END, '$.emails') e WHERE e.type = 'text'; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS people_remote_email_update AFTER UPDATE OF payload_json "
    "ON main.remote_contact BEGIN DELETE FROM people_remote_email WHERE "
    "remote_contact_id = OLD.id; INSERT OR IGNORE INTO people_remote_email "
    "SELECT orvel_fold(e.value), NEW.id FROM json_each(CASE WHEN json_valid(NEW.payload_json) "
    "THEN NEW.payload_json ELSE '{}' END, '$.emails') e WHERE e.type = 'text'; END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS people_remote_email_delete AFTER DELETE ON "
    "main.remote_contact BEGIN DELETE FROM people_remote_email WHERE "
    "remote_contact_id = OLD.id; END;";

// Makes the index usable for the next lookup. The first call on a connection creates the tables
// and triggers and then fills them; later calls return early while the stored version still
// matches, and otherwise refill from remote_contact.
Result<void> fresh_remote_email_index(const store::Connection& conn) {
  // SQLite changes this value when another connection commits, but not for this connection's own
  // writes. The triggers cover those, so an equal value means the index has missed nothing.
  ORVEL_TRY(auto version, sqlx::one_int(conn, "PRAGMA data_version"));
  ORVEL_TRY(auto exists, sqlx::one_int(conn,
                                       "SELECT count(*) FROM sqlite_temp_master WHERE "
                                       "name='people_remote_email_state'"));
  if (exists.value_or(0) != 0) {
    ORVEL_TRY(auto built,
              sqlx::one_int(conn, "SELECT data_version FROM temp.people_remote_email_state"));
    // Both sides are optionals. An empty state table leaves `built` empty, which counts as stale
    // and leads to a refill.
    if (built && built == version) return {};
  } else if (auto made = conn.exec(kRemoteEmailIndex); !made) {
    return std::unexpected(db::sql(made.error()));
  }
  // Clearing first drops the addresses of contacts that another connection deleted or changed; the
  // insert alone would only add. Payloads that are not valid JSON are read as '{}' and so add no
  // address.
  ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM temp.people_remote_email"));
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "INSERT OR IGNORE INTO temp.people_remote_email "
                           "SELECT orvel_fold(e.value), rc.id FROM main.remote_contact rc, "
                           "json_each(CASE WHEN json_valid(rc.payload_json) THEN "
                           "rc.payload_json ELSE '{}' END, '$.emails') e "
                           "WHERE e.type = 'text'"));
  // The version is stored last, after the refill has succeeded, and the delete keeps the table at
  // one row. Recording it earlier would let a failed refill pass for a current index.
  ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM temp.people_remote_email_state"));
  return sqlx::run(conn, "INSERT INTO temp.people_remote_email_state VALUES (?1)",
                   version.value_or(0));
}

// The Google contacts that list `address` (lower-cased), in id order.
Result<std::vector<std::int64_t>> remote_contacts_listing(const store::Connection& conn,
                                                          const std::string& address) {
  // The check runs before each lookup because another connection may have written since the last
  // one. When nothing changed it costs only a few small reads.
  ORVEL_TRY_VOID(fresh_remote_email_index(conn));
  return sqlx::ints(conn,
                    "SELECT remote_contact_id FROM temp.people_remote_email WHERE address=?1 "
                    "ORDER BY remote_contact_id",
                    address);
}

Result<bool> has_address(const store::Connection& conn, std::int64_t participant) {
  ORVEL_TRY(auto any, sqlx::one_int(conn,
                                    "SELECT EXISTS(SELECT 1 FROM contact_address WHERE "
                                    "participant_id=?1)",
                                    participant));
  return any.value_or(0) != 0;
}

}  // namespace

// Gives a participant its contact, trying the cheapest answer first: an address already linked,
// then the Google contacts that list the address, then ensure_derived(). The result holds an id
// only when a new derived contact was made; an empty result covers a missing participant, an
// existing link and a match with a Google contact alike.
Result<std::optional<std::int64_t>> on_participant(store::WriteTx& tx, std::int64_t participant,
                                                   std::int64_t account) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto st,
            sqlx::query(conn, "SELECT value_norm FROM v_participant WHERE id=?1", participant));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<std::int64_t>{};
  const std::string address = st.column_text(0);
  // The address has been copied out, so the read can end here, before the writes that follow.
  st.reset();
  ORVEL_TRY(bool linked, has_address(conn, participant));
  if (linked) return std::optional<std::int64_t>{};
  ORVEL_TRY(auto remotes, remote_contacts_listing(conn, address));
  // More than one Google contact may list the address, and each is upserted, in id order.
  for (std::int64_t id : remotes) ORVEL_TRY_VOID(upsert_remote(tx, id));
  // Every listed row exists (the index follows the table), so each found its row: the address
  // is a Google contact's even when a payload did not read and the upsert made no contact.
  if (!remotes.empty()) return std::optional<std::int64_t>{};
  return ensure_derived(tx, participant, account);
}

// Links the participant to the contact of another written form of its Gmail mailbox, or makes a
// derived contact for it. It does not look at Google contacts; on_participant() does that before
// calling. The link test is repeated here because backfill_derived() calls this directly, with a
// list that earlier rounds may have overtaken.
Result<std::optional<std::int64_t>> ensure_derived(store::WriteTx& tx, std::int64_t participant,
                                                   std::optional<std::int64_t> account) {
  const auto& conn = tx.conn();
  ORVEL_TRY(bool linked, has_address(conn, participant));
  if (linked) return std::optional<std::int64_t>{};
  ORVEL_TRY(
      auto address,
      sqlx::one_text(conn, "SELECT value_norm FROM v_participant WHERE id=?1 AND kind='email'",
                     participant));
  if (address) {
    const auto at = address->rfind('@');
    const std::string_view domain =
        at == std::string::npos ? std::string_view() : std::string_view(*address).substr(at + 1);
    // Other domains skip the search for other forms, since dots and "+" tags may tell their
    // mailboxes apart. A participant that is not an email address has no `address` and goes
    // straight to a contact of its own.
    if (at != std::string::npos && (domain == kGmail || domain == kGmailAlias)) {
      const std::string local = address->substr(0, at);
      const std::string base = local.substr(0, local.find('+'));
      std::string bare = base;
      bare.erase(std::remove(bare.begin(), bare.end(), '.'), bare.end());
      std::vector<std::string> candidates;
      for (const std::string* part :
           std::initializer_list<const std::string*>{&local, &base, &bare}) {
        for (std::string_view d : {kGmail, kGmailAlias}) {
          std::string c = *part + "@" + std::string(d);
          if (c == *address) continue;
          if (std::find(candidates.begin(), candidates.end(), c) != candidates.end()) continue;
          candidates.push_back(std::move(c));
        }
      }
      const std::string key = core::addressing::mailbox_key(*address);
      for (const auto& c : candidates) {
        // The candidates are only guesses at the text. The mailbox key decides whether one names
        // the same mailbox, and it is the same key that alias_groups() groups by.
        if (core::addressing::mailbox_key(c) != key) continue;
        ORVEL_TRY(auto other, participant_for_email(conn, c));
        if (!other) continue;
        ORVEL_TRY(auto contact,
                  contact_for_participant_in(conn, store::AccountFilter::all(), *other));
        // A form that was seen but has no contact is passed over, so a later candidate can still
        // supply one. The first that has a contact wins.
        if (!contact) continue;
        // The address is added as unconfirmed, and OR IGNORE lets an existing link stand.
        ORVEL_TRY_VOID(
            sqlx::run(conn,
                      "INSERT OR IGNORE INTO contact_address(contact_id, participant_id, "
                      "confirmed, source_account_id) VALUES(?1, ?2, 0, ?3)",
                      *contact, participant, account));
        ORVEL_TRY_VOID(touch_contact(tx, *contact));
        // Empty although a link was made: the result reports only new contacts, and
        // backfill_derived() counts by it.
        return std::optional<std::int64_t>{};
      }
    }
  }
  // A participant that is gone (swept since the caller listed it) ends here: a contact made
  // for it would hold an address that names no one.
  std::optional<std::string> name;
  {
    ORVEL_TRY(auto st, sqlx::query(conn, "SELECT display_name_seen FROM v_participant WHERE id=?1",
                                   participant));
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return std::optional<std::int64_t>{};
    name = sqlx::opt_text(st, 0);
  }
  // The contact and its address are separate inserts in the caller's transaction. If the second
  // fails the error goes up, and the caller must not commit, or a contact without an address would
  // remain.
  ORVEL_TRY(auto id, insert_contact(tx, name, std::nullopt, "derived", nlohmann::json::object()));
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "INSERT INTO contact_address(contact_id, participant_id, confirmed, "
                           "source_account_id) VALUES(?1, ?2, 0, ?3)",
                           id, participant, account));
  tx.touch_sender(participant);
  return std::optional<std::int64_t>(id);
}

// Lists the participants that sent at least one message and have no contact address. People seen
// only as recipients are left out.
Result<std::vector<DerivedDue>> derived_backlog(const store::Connection& conn) {
  ORVEL_TRY(auto senders,
            sqlx::ints(conn,
                       "SELECT p.id FROM v_participant p WHERE NOT EXISTS (SELECT 1 FROM "
                       "contact_address ca WHERE ca.participant_id=p.id) AND EXISTS (SELECT 1 FROM "
                       "v_message m WHERE m.from_participant=p.id)"));
  std::vector<DerivedDue> out;
  out.reserve(senders.size());
  for (std::int64_t p : senders) {
    // With no ORDER BY this is whichever of the sender's messages SQLite reaches first, so a
    // sender known to several accounts is filed under one of them with no promise as to which.
    ORVEL_TRY(auto account,
              sqlx::one_int(
                  conn, "SELECT account_id FROM v_message WHERE from_participant=?1 LIMIT 1", p));
    out.push_back({p, account});
  }
  return out;
}

// The list is read in full before the first write, so linking addresses cannot disturb the query
// that finds them. The count covers new contacts only, not participants attached to an existing
// one.
Result<std::uint64_t> backfill_derived(store::WriteTx& tx) {
  ORVEL_TRY(auto due, derived_backlog(tx.conn()));
  std::uint64_t made = 0;
  for (const auto& d : due) {
    ORVEL_TRY(auto created, ensure_derived(tx, d.participant, d.account));
    if (created) ++made;
  }
  return made;
}

namespace {

struct AliasRow {
  std::int64_t contact;
  std::string source;
  std::string address;
  // Counts the contact's addresses of every kind, not just the Gmail ones; fold_mailbox_aliases()
  // folds a contact only when this is 1.
  std::int64_t addresses;
};

// Contacts on Gmail addresses by the mailbox they name. A text without "@" has no domain:
// substr() from instr() 0 would read all of "gmail.com" as one.
Result<std::map<std::string, std::vector<AliasRow>>> alias_groups(const store::Connection& conn) {
  using Row = AliasRow;
  // Merged contacts are filtered out by the query, so a group holds only contacts that still stand
  // for themselves.
  std::map<std::string, std::vector<Row>> groups;
  {
    ORVEL_TRY(
        auto st,
        sqlx::query(conn,
                    "SELECT c.id, c.source, p.value_norm, (SELECT COUNT(*) FROM "
                    "contact_address x WHERE x.contact_id = c.id) FROM contact c JOIN "
                    "contact_address ca ON ca.contact_id = c.id JOIN v_participant p ON p.id = "
                    "ca.participant_id WHERE c.merged_into IS NULL AND p.kind = 'email' AND "
                    "instr(p.value_norm, '@') > 0 AND "
                    "substr(p.value_norm, instr(p.value_norm, '@') + 1) IN ('gmail.com', "
                    "'googlemail.com') ORDER BY c.id"));
    for (;;) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      Row r{st.column_int64(0), st.column_text(1), st.column_text(2), st.column_int64(3)};
      auto& group = groups[core::addressing::mailbox_key(r.address)];
      // One contact may hold two forms of the same mailbox. Rows come in contact id order, so its
      // repeats in a group are adjacent and comparing with the last entry is enough. Without this
      // a single contact would look like a pair of aliases.
      if (!group.empty() && group.back().contact == r.contact) continue;
      group.push_back(std::move(r));
    }
  }
  return groups;
}

}  // namespace

// True means only that two contacts share a mailbox. fold_mailbox_aliases() may still leave them
// alone, as it does when neither is derived.
Result<bool> has_mailbox_aliases(const store::Connection& conn) {
  ORVEL_TRY(auto groups, alias_groups(conn));
  return std::any_of(groups.begin(), groups.end(),
                     [](const auto& g) { return g.second.size() > 1; });
}

// Picks one survivor in each mailbox group and folds the plain derived contacts into it, returning
// how many were folded. The groups are a snapshot taken before the first fold.
Result<std::uint64_t> fold_mailbox_aliases(store::WriteTx& tx) {
  using Row = AliasRow;
  const auto& conn = tx.conn();
  ORVEL_TRY(auto groups, alias_groups(conn));
  std::uint64_t folded = 0;
  for (auto& [key, rows] : groups) {
    if (rows.size() < 2) continue;
    // The order puts the survivor first: contacts that are not derived, then gmail.com addresses,
    // then the lowest id. With derived contact 4 on googlemail.com, derived 7 on gmail.com and a
    // contact 9 from another source, the order is 9, 7, 4, so 7 and 4 fold into 9.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      const bool ad = a.source == "derived";
      const bool bd = b.source == "derived";
      if (ad != bd) return !ad;
      const bool ap = a.address.ends_with("@gmail.com");
      const bool bp = b.address.ends_with("@gmail.com");
      if (ap != bp) return ap;
      return a.contact < b.contact;
    });
    const std::int64_t survivor = rows.front().contact;
    for (std::size_t i = 1; i < rows.size(); ++i) {
      const auto& r = rows[i];
      // Only a derived contact with a single address is folded. One from another source, or one
      // that has gathered more addresses, stands for more than this mailbox and is kept.
      if (r.source != "derived" || r.addresses != 1 || r.contact == survivor) continue;
      // Both roots are read afresh because the snapshot may be out of date by now. A pair is
      // folded only while each contact is still its own root, which keeps a fold from landing on a
      // contact that was itself merged away.
      ORVEL_TRY(auto own_root, root(conn, r.contact));
      ORVEL_TRY(auto survivor_root, root(conn, survivor));
      if (own_root != r.contact || survivor_root != survivor) continue;
      ORVEL_TRY_VOID(fold_into(tx, r.contact, survivor));
      ++folded;
    }
  }
  return folded;
}

}  // namespace orvel::people::contacts
