// Google contacts: the stored remote rows become contacts of source 'google', refreshed when
// they change, their addresses confirmed and withdrawn, demoted when the row is gone; and
// the fold of one contact into another that runs without a user action.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal.h"
#include "orvel/base/log.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/codec.h"
#include "orvel/people/contacts.h"
#include "orvel/store/connection.h"
#include "sqlx.h"

namespace orvel::people::contacts {
namespace {

using nlohmann::json;

// The keys of a stored payload besides "names", so that an import's "name" can stand in
// for a missing "names".
struct LegacyNames {
  // Only tested for null. Any other value, even an empty list, means that "name" is ignored.
  contract::AnyValue names;
  contract::AnyValue name;
};

ORVEL_CONTRACT_TYPE(LegacyNames) {
  using contract::Presence;
  // Built on the first call and kept, since the function hands out a reference that must outlive
  // it.
  static const contract::TypeInfo info =
      contract::RecordBuilder<LegacyNames>("LegacyNames")
          .field("names", &LegacyNames::names, Presence::kDefaulted)
          .field("name", &LegacyNames::name, Presence::kDefaulted)
          .unpublished()
          .build();
  return info;
}

// All or nothing: one element that is not a string rejects the whole list, so ["a", 1] gives
// nullopt rather than "a". An empty array is a valid, empty list.
std::optional<std::vector<std::string>> string_list(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : value) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The provenance's remote key, read only from valid JSON so that one damaged row cannot
// fail every statement that looks for a Google contact.
constexpr std::string_view kRemoteOf =
    "CASE WHEN json_valid(provenance_json) THEN json_extract(provenance_json, '$.remote') END";

}  // namespace

// Stored by the contact sync: both lists default to empty, the organization is optional and
// keys of any other name are skipped.
ORVEL_CONTRACT_TYPE(RemotePayload) {
  using contract::Presence;
  static const contract::TypeInfo info =
      contract::RecordBuilder<RemotePayload>("RemotePayload")
          .field("names", &RemotePayload::names, Presence::kDefaulted)
          .field("emails", &RemotePayload::emails, Presence::kDefaulted)
          .field("organization", &RemotePayload::organization, Presence::kOptional)
          .unpublished()
          .build();
  return info;
}

// Returns nullopt only when the text cannot be read as a payload. {"name":["A"]} yields the names
// "A", while {"names":[],"name":["A"]} keeps its empty list.
std::optional<RemotePayload> read_remote_payload(std::string_view text) {
  auto read = contract::from_text<RemotePayload>(text);
  if (!read) return std::nullopt;
  if (read->names.empty()) {
    // The contacts import stores the names under "name"; without this the Google names
    // would never reach the address book. Only an object without "names" takes them.
    if (auto legacy = contract::from_text<LegacyNames>(text); legacy && legacy->names.is_null()) {
      // A "name" that is no list of strings is ignored: the payload still counts as readable, just
      // without names.
      if (auto names = string_list(legacy->name.json())) read->names = std::move(*names);
    }
  }
  return std::move(*read);
}

namespace {

// Takes the Google name and company into the contact, except the fields the user set by hand.
Result<void> refresh_remote_fields(store::WriteTx& tx, std::int64_t contact,
                                   const std::optional<std::string>& name,
                                   const std::optional<std::string>& company,
                                   const std::vector<std::string>& manual) {
  const auto& conn = tx.conn();
  for (Field f : {Field::kName, Field::kCompany}) {
    const auto& fresh = f == Field::kName ? name : company;
    const std::string col(column(f));
    // A value Google does not supply never clears the column; the contact keeps what it has.
    if (!fresh || std::find(manual.begin(), manual.end(), col) != manual.end()) continue;
    ORVEL_TRY(auto current, read_field(conn, contact, f));
    // Skipping an equal value leaves updated_at alone and records no write, so syncing the same
    // row again does not make the contact look edited.
    if (current && current->is_string() && current->get<std::string>() == *fresh) continue;
    ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE contact SET " + col + "=?2, updated_at=?3 WHERE id=?1",
                             contact, *fresh, tx.now()));
    ORVEL_TRY_VOID(db::non_action_write(conn, "contact", std::to_string(contact), col));
  }
  return {};
}

// Confirms each Google address on the target contact and folds the derived contacts that
// held it.
Result<void> confirm_remote_emails(store::WriteTx& tx, std::int64_t account, std::int64_t target,
                                   const std::vector<std::string>& emails) {
  const auto& conn = tx.conn();
  for (const auto& email : emails) {
    ORVEL_TRY(auto participant, participant_for_email(conn, email));
    // An address that has no participant yet is passed over. The full list is walked on each
    // upsert, so it is confirmed on a later one, once the participant exists.
    if (!participant) continue;
    ORVEL_TRY(auto row, confirmation(conn, target, *participant));
    // An address already confirmed by Google needs no write, but the search for derived contacts
    // below still runs and catches one that appeared since the last sync.
    if (!row || !row->google) {
      // On an existing link only the Google flag and the account change; user_confirmed stays. The
      // update branch does not set the confirmed column, so sync_confirmed has to follow.
      ORVEL_TRY_VOID(sqlx::run(
          conn,
          "INSERT INTO contact_address(contact_id, participant_id, confirmed, source_account_id, "
          "google_confirmed) VALUES(?1, ?2, 1, ?3, 1) ON CONFLICT(contact_id, participant_id) DO "
          "UPDATE SET google_confirmed=1, source_account_id=COALESCE(excluded.source_account_id, "
          "source_account_id)",
          target, *participant, account));
      ORVEL_TRY_VOID(sync_confirmed(tx, target, *participant));
      tx.touch_sender(*participant);
      detail::changed_contact(tx, target);
    }
    // The ids are listed before folding starts, since fold_into changes merged_into, which this
    // query filters on. The target is excluded because it can itself be a derived contact, when
    // the Google contact was merged into one, and must not be folded into itself.
    ORVEL_TRY(auto derived,
              sqlx::ints(conn,
                         "SELECT c.id FROM contact c JOIN contact_address ca ON ca.contact_id=c.id "
                         "WHERE ca.participant_id=?1 AND c.source='derived' AND c.merged_into IS "
                         "NULL AND c.id<>?2",
                         *participant, target));
    for (std::int64_t d : derived) ORVEL_TRY_VOID(fold_into(tx, d, target));
  }
  return {};
}

}  // namespace

// Returns the contact that now stands for the remote row: the root if its own contact was merged,
// otherwise that contact. It is nullopt when the row is gone, or when the payload is unreadable
// and no contact exists for it yet. The steps run in a set order: create or refresh the contact,
// confirm its addresses, store the new address list, then withdraw what left the list.
Result<std::optional<std::int64_t>> upsert_remote(store::WriteTx& tx, std::int64_t remote_row) {
  const auto& conn = tx.conn();
  std::int64_t account = 0;
  std::string remote_id;
  std::string payload_text;
  {
    ORVEL_TRY(auto st,
              sqlx::query(conn,
                          "SELECT account_id, remote_id, payload_json FROM v_remote_contact "
                          "WHERE id=?1",
                          remote_row));
    ORVEL_TRY(bool found, sqlx::step(st));
    if (!found) return std::optional<std::int64_t>{};
    account = st.column_int64(0);
    remote_id = st.column_text(1);
    payload_text = st.column_text(2);
  }

  auto payload = read_remote_payload(payload_text);
  if (!payload) {
    // Read as empty, the payload would withdraw every confirmation the contact has.
    log::warn("orvel_people::contacts", "unreadable remote contact payload skipped",
              {{"remote_contact", remote_row}, {"account", account}});
    ORVEL_TRY(auto existing, sqlx::one_int(conn,
                                           "SELECT id FROM contact WHERE source='google' AND " +
                                               std::string(kRemoteOf) + "=?1",
                                           "google:" + std::to_string(account) + ":" + remote_id));
    if (!existing) return std::optional<std::int64_t>{};
    // A skipped payload changes nothing, but the caller still learns which contact the row belongs
    // to, with merges followed.
    ORVEL_TRY(auto r, root(conn, *existing));
    return std::optional<std::int64_t>(r.value_or(*existing));
  }

  // For account 2 and remote id c7 this is "google:2:c7". prune_remote builds the same form in SQL
  // to find contacts whose row is gone, so the two must stay identical or it would demote contacts
  // that still have their row.
  const std::string key = "google:" + std::to_string(account) + ":" + remote_id;
  // The first name that is not blank after trimming wins: "  " followed by " A " gives "A". If all
  // are blank the name stays unset, and an existing contact keeps its own.
  std::optional<std::string> name;
  for (const auto& n : payload->names) {
    auto t = base::trim_unicode_space(n);
    if (!t.empty()) {
      name.emplace(t);
      break;
    }
  }
  std::optional<std::string> company;
  if (payload->organization) {
    auto t = base::trim_unicode_space(*payload->organization);
    if (!t.empty()) company.emplace(t);
  }
  std::vector<std::string> emails;
  // Lower-cased as participants keep their addresses (beyond ASCII), so that each matches its
  // participant rather than leaving a derived contact beside the Google one.
  for (const auto& e : payload->emails) {
    emails.push_back(base::unicode_lower(base::trim_unicode_space(e), base::IllFormedUtf8::kKeep));
  }
  // Sorting puts duplicates side by side, as std::unique needs, and gives a fixed order, so that
  // Google listing the same addresses in another order does not count as a change against the
  // stored list.
  std::sort(emails.begin(), emails.end());
  emails.erase(std::unique(emails.begin(), emails.end()), emails.end());

  ORVEL_TRY(auto existing, sqlx::one_int(conn,
                                         "SELECT id FROM contact WHERE source='google' AND " +
                                             std::string(kRemoteOf) + "=?1",
                                         key));
  std::int64_t contact = 0;
  detail::Provenance provenance;
  if (!existing) {
    ORVEL_TRY(contact, insert_contact(tx, name, company, "google", json{{"remote", key}}));
    // Mirrors what was just inserted. It holds no "emails" yet, so the previous list below is
    // empty and nothing is withdrawn for a new contact.
    provenance.value = json{{"remote", key}};
  } else {
    contact = *existing;
    ORVEL_TRY(provenance, detail::read_provenance_checked(conn, contact));
    // When the provenance cannot be read, there is no telling what the user set, so all fields
    // count as manual and the refresh writes nothing.
    std::vector<std::string> manual =
        provenance.unreadable ? detail::all_manual_fields() : manual_fields(provenance.value);
    if (provenance.unreadable) detail::warn_unreadable_provenance(contact);
    ORVEL_TRY_VOID(refresh_remote_fields(tx, contact, name, company, manual));
  }

  ORVEL_TRY(auto target_root, root(conn, contact));
  // Name and company are refreshed on the Google contact itself, but its addresses are confirmed
  // on the contact it was merged into, if any.
  const std::int64_t target = target_root.value_or(contact);

  // A missing or malformed stored list counts as empty, so no confirmation is withdrawn on its
  // account.
  std::vector<std::string> previous;
  if (provenance.value.is_object()) {
    if (auto it = provenance.value.find("emails"); it != provenance.value.end()) {
      if (auto list = string_list(*it)) previous = std::move(*list);
    }
  }

  ORVEL_TRY_VOID(confirm_remote_emails(tx, account, target, emails));

  // Must come before the withdrawals below: clear_google_confirmation reads this stored list and
  // keeps an address that is still in it. If the list goes from a and b to b alone, a is cleared
  // only because the row already says b. The json() call stores an array rather than a quoted
  // string.
  if (emails != previous && !provenance.unreadable) {
    ORVEL_TRY_VOID(
        sqlx::run(conn,
                  "UPDATE contact SET provenance_json=json_set(COALESCE(provenance_json, "
                  "'{}'), '$.emails', json(?2)) WHERE id=?1",
                  contact, detail::dump(json(emails))));
  }
  for (const auto& gone : previous) {
    if (std::find(emails.begin(), emails.end(), gone) != emails.end()) continue;
    ORVEL_TRY(auto participant, participant_for_email(conn, gone));
    if (!participant) continue;
    // The flag may sit on the contact from before a merge and on the target from after it, so both
    // are cleared. When they are the same contact, the second call finds nothing left to change.
    ORVEL_TRY_VOID(clear_google_confirmation(tx, contact, *participant));
    ORVEL_TRY_VOID(clear_google_confirmation(tx, target, *participant));
  }
  return std::optional<std::int64_t>(target);
}

// Brings each stored row of the account into the contacts, then prunes. The result is the number
// of contacts demoted by the pruning, not the number of rows merged; the first failing row ends
// the run before anything is pruned.
Result<std::uint64_t> merge_remote(store::WriteTx& tx, std::int64_t account) {
  ORVEL_TRY(auto rows,
            sqlx::ints(tx.conn(), "SELECT id FROM v_remote_contact WHERE account_id=?1 ORDER BY id",
                       account));
  for (std::int64_t id : rows) ORVEL_TRY_VOID(upsert_remote(tx, id));
  return prune_remote(tx, account);
}

// Contacts whose remote row is gone are kept and become derived ones, losing their remote key and
// the Google confirmations that no other Google contact backs.
Result<std::uint64_t> prune_remote(store::WriteTx& tx, std::int64_t account) {
  const auto& conn = tx.conn();
  const std::string remote_of =
      "CASE WHEN json_valid(c.provenance_json) THEN json_extract(c.provenance_json, '$.remote') "
      "END";
  // The colon before the wildcard keeps accounts apart: "google:1:%" does not match a key starting
  // with "google:12:". A contact whose provenance is not valid JSON yields NULL in both tests and
  // is therefore not selected.
  ORVEL_TRY(auto gone,
            sqlx::ints(conn,
                       // The keys of the remote rows are built once, not per contact.
                       "SELECT c.id FROM contact c WHERE c.source = 'google' AND " + remote_of +
                           " LIKE ?2 AND " + remote_of +
                           " NOT IN (SELECT 'google:' || rc.account_id || ':' || rc.remote_id "
                           "FROM v_remote_contact rc WHERE rc.account_id = ?1)",
                       account, "google:" + std::to_string(account) + ":%"));
  std::uint64_t demoted = 0;
  for (std::int64_t c : gone) {
    // The addresses this contact listed as Google's own, needed for the root below, which may also
    // hold addresses from elsewhere.
    ORVEL_TRY(auto listed,
              sqlx::ints(conn,
                         "SELECT pp.id FROM contact k, json_each(CASE WHEN "
                         "json_valid(k.provenance_json) THEN k.provenance_json ELSE '{}' END, "
                         "'$.emails') e JOIN v_participant pp ON pp.kind = 'email' AND "
                         "pp.value_norm = e.value WHERE k.id = ?1",
                         c));
    // The source has to change before any confirmation is cleared. The "emails" list stays in the
    // provenance, and clear_google_confirmation would keep those addresses for as long as the
    // contact counted as a Google one.
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "UPDATE contact SET source='derived', "
                             "provenance_json=json_remove(COALESCE(provenance_json, '{}'), "
                             "'$.remote'), updated_at=?2 WHERE id=?1",
                             c, tx.now()));
    ORVEL_TRY(auto own, detail::contact_participants(conn, c));
    for (std::int64_t p : own) ORVEL_TRY_VOID(clear_google_confirmation(tx, c, p));
    ORVEL_TRY(auto r, root(conn, c));
    // A merged contact had its addresses confirmed on the root, so they are withdrawn there as
    // well, limited to those it listed.
    if (r && *r != c) {
      for (std::int64_t p : listed) ORVEL_TRY_VOID(clear_google_confirmation(tx, *r, p));
    }
    ORVEL_TRY_VOID(touch_contact(tx, c));
    ++demoted;
  }
  return demoted;
}

// Withdraws Google's confirmation of one address unless a Google contact, either this one or one
// merged into it, still lists it. If contacts 5 and 8 are both merged into 3 and list the same
// address, dropping it from 5 leaves it confirmed on 3 because of 8. The user's own confirmation
// is not touched.
Result<void> clear_google_confirmation(store::WriteTx& tx, std::int64_t contact,
                                       std::int64_t participant) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto kept,
            sqlx::one_int(conn,
                          "SELECT EXISTS(SELECT 1 FROM contact k, json_each(CASE WHEN "
                          "json_valid(k.provenance_json) THEN k.provenance_json ELSE '{}' END, "
                          "'$.emails') e JOIN v_participant pp ON pp.id = ?2 WHERE (k.id = ?1 OR "
                          "k.merged_into = ?1) AND k.source = 'google' AND e.value = "
                          "pp.value_norm)",
                          contact, participant));
  if (kept.value_or(0) != 0) return {};
  ORVEL_TRY(auto n, sqlx::change(conn,
                                 "UPDATE contact_address SET google_confirmed=0 WHERE "
                                 "contact_id=?1 AND participant_id=?2 AND google_confirmed=1",
                                 contact, participant));
  // Zero rows means the flag was not set or the link does not exist, so nothing needs to be
  // brought in line.
  if (n > 0) {
    ORVEL_TRY_VOID(sync_confirmed(tx, contact, participant));
    tx.touch_sender(participant);
  }
  return {};
}

// Copies the addresses and the fields worth keeping to the target, then points the folded contact
// at it. The folded contact is not deleted and keeps its own address rows.
Result<void> fold_into(store::WriteTx& tx, std::int64_t folded, std::int64_t into) {
  const auto& conn = tx.conn();
  struct Row {
    std::int64_t participant;
    std::int64_t google;
    std::int64_t user;
    std::optional<std::int64_t> account;
  };
  std::vector<Row> rows;
  {
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT participant_id, google_confirmed, user_confirmed, "
                                   "source_account_id FROM contact_address WHERE contact_id=?1",
                                   folded));
    for (;;) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      rows.push_back(
          {st.column_int64(0), st.column_int64(1), st.column_int64(2), sqlx::opt_int(st, 3)});
    }
  }
  // Participants whose user confirmation the target gains only through this fold. The check has to
  // precede the insert below, after which the target would hold the flag in either case.
  std::vector<std::int64_t> moved;
  for (const auto& r : rows) {
    if (r.user == 1) {
      ORVEL_TRY(auto there, confirmation(conn, into, r.participant));
      if (!there || !there->user) moved.push_back(r.participant);
    }
    // MAX lets a flag be gained but never lost: a target confirmed only by the user, joined with a
    // row confirmed only by Google, ends with both. An existing link keeps its own source account.
    ORVEL_TRY_VOID(sqlx::run(
        conn,
        "INSERT INTO contact_address(contact_id, participant_id, confirmed, source_account_id, "
        "google_confirmed, user_confirmed) VALUES(?1, ?2, MAX(?3, ?4), ?5, ?3, ?4) ON "
        "CONFLICT(contact_id, participant_id) DO UPDATE SET "
        "google_confirmed=MAX(google_confirmed, excluded.google_confirmed), "
        "user_confirmed=MAX(user_confirmed, excluded.user_confirmed)",
        into, r.participant, r.google, r.user, r.account));
    ORVEL_TRY_VOID(sync_confirmed(tx, into, r.participant));
    tx.touch_sender(r.participant);
  }

  ORVEL_TRY(auto from_prov, detail::read_provenance_checked(conn, folded));
  ORVEL_TRY(auto into_prov, detail::read_provenance_checked(conn, into));
  const auto from_manual = manual_fields(from_prov.value);
  auto into_manual = manual_fields(into_prov.value);
  if (into_prov.unreadable) detail::warn_unreadable_provenance(into);
  auto has = [](const std::vector<std::string>& list, std::string_view f) {
    return std::find(list.begin(), list.end(), f) != list.end();
  };
  bool wrote = false;
  for (Field f : {Field::kName, Field::kCompany, Field::kTitle, Field::kNotes}) {
    const std::string col(column(f));
    // Name, company and title cross only when set by hand on the folded contact, so a derived name
    // does not replace the target's. Notes cross without that mark.
    if (f != Field::kNotes && !has(from_manual, col)) continue;
    // An unreadable provenance of the target stands for every field set by hand.
    if (into_prov.unreadable || has(into_manual, col)) continue;
    ORVEL_TRY(auto value, read_field(conn, folded, f));
    if (!value) continue;
    if (f == Field::kNotes) {
      ORVEL_TRY(auto mine, read_field(conn, into, f));
      // Notes fill a gap only; the target's own notes are never overwritten.
      if (mine) continue;
    }
    ORVEL_TRY_VOID(write_field(tx, into, f, *value));
    ORVEL_TRY_VOID(db::non_action_write(conn, "contact", std::to_string(into), col));
    // A field set by hand stays marked that way on the target, so that a later Google refresh does
    // not overwrite a carried name or company. Notes take the mark only if they had it on the
    // folded contact.
    if (f != Field::kNotes || has(from_manual, col)) {
      if (!has(into_manual, col)) into_manual.push_back(col);
    }
    wrote = true;
  }
  bool changed = false;
  // An unreadable provenance is left as stored, so neither list is written over it.
  if (into_prov.value.is_object() && !into_prov.unreadable) {
    if (wrote) {
      into_prov.value["manual"] = into_manual;
      changed = true;
    }
    if (!moved.empty()) {
      // Remembers where each gained confirmation came from, by participant id: participant 7 taken
      // over from contact 12 is stored as {"folded":{"7":12}}. Entries from earlier folds stay, as
      // only a value that is no object is replaced.
      auto& folds = into_prov.value["folded"];
      if (!folds.is_object()) folds = json::object();
      for (std::int64_t p : moved) folds[std::to_string(p)] = folded;
      changed = true;
    }
  }
  if (changed) {
    ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE contact SET provenance_json=?2 WHERE id=?1", into,
                             detail::dump(into_prov.value)));
  }
  // From here on the folded contact no longer passes the merged_into IS NULL test in
  // confirm_remote_emails, so it is not folded a second time.
  ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE contact SET merged_into=?2 WHERE id=?1", folded, into));
  ORVEL_TRY_VOID(db::non_action_write(conn, "contact", std::to_string(folded), "merged_into"));
  detail::changed_contact(tx, into);
  return {};
}

}  // namespace orvel::people::contacts
