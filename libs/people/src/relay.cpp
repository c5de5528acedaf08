/*
 * Works out which addresses and contacts belong to a relay service rather than a person, and runs
 * a pass, guarded by a stored marker, that corrects names saved earlier. A contact is relay-only
 * when each of its addresses has a neutral name, and it then takes the neutral name of the first
 * one. The pass runs inside the caller's write transaction in a fixed order: participants' seen
 * names, then unconfirmed links, then contact names. The last step judges a contact by its
 * addresses, so it must come after the links are split.
 */
#include "orvel/people/relay.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal.h"
#include "orvel/contract/codec.h"
#include "orvel/core/relay.h"
#include "orvel/people/contacts.h"
#include "orvel/store/connection.h"
#include "orvel/store/mailbox.h"
#include "orvel/store/meta.h"
#include "sqlx.h"

namespace orvel::people::relay {
namespace {

// A document that is no object, a missing path or a value that is no array gives an empty list,
// and elements that are not strings are skipped: {"manual":["name",3]} read at /manual gives just
// "name".
std::vector<std::string> texts_at(const nlohmann::json& doc,
                                  const nlohmann::json::json_pointer& at) {
  std::vector<std::string> out;
  if (!doc.is_object() || !doc.contains(at)) return out;
  const auto& list = doc.at(at);
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

bool holds(const std::vector<std::string>& list, std::string_view field) {
  return std::find(list.begin(), list.end(), field) != list.end();
}

}  // namespace

Result<std::optional<std::string>> neutral_name(const store::Connection& conn,
                                                std::int64_t participant) {
  return detail::relay_neutral_name(conn, participant);
}

// One address without a neutral name is enough to return nullopt, as is having no address at all.
// With participants 4 and 9 named "A" and "B" the result is "A", the lowest participant id, so the
// answer does not depend on row order.
Result<std::optional<std::string>> relay_only_name(const store::Connection& conn,
                                                   std::int64_t contact) {
  ORVEL_TRY(auto addresses, sqlx::ints(conn,
                                       "SELECT participant_id FROM contact_address WHERE "
                                       "contact_id = ?1 ORDER BY participant_id",
                                       contact));
  if (addresses.empty()) return std::optional<std::string>{};
  std::optional<std::string> first;
  for (std::int64_t p : addresses) {
    ORVEL_TRY(auto name, neutral_name(conn, p));
    if (!name) return std::optional<std::string>{};
    if (!first) first = std::move(name);
  }
  return first;
}

// Returns true only when a column was written. A missing contact, an unreadable provenance and a
// contact with nothing to correct all return false, and fields listed under "manual" are left as
// they are.
Result<bool> repair_contact_name(store::WriteTx& tx, std::int64_t contact,
                                 const std::string& name) {
  const auto& conn = tx.conn();
  std::optional<std::string> stored;
  std::optional<std::string> text;
  {
    ORVEL_TRY(auto st, sqlx::query(conn, "SELECT name, provenance_json FROM contact WHERE id = ?1",
                                   contact));
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return false;
    stored = sqlx::opt_text(st, 0);
    text = sqlx::opt_text(st, 1);
  }
  // Stays null when the contact has no provenance; both lists below are then empty, so the name
  // may be replaced but company and title are left alone.
  nlohmann::json doc;
  if (text) {
    auto parsed = contract::parse_json(*text);
    if (!parsed) {
      // The lost list may have named any field as the owner's: all stay as they are.
      detail::warn_unreadable_provenance(contact);
      return false;
    }
    doc = std::move(*parsed);
  }
  const auto manual = texts_at(doc, nlohmann::json::json_pointer("/manual"));
  const auto enriched = texts_at(doc, nlohmann::json::json_pointer("/enriched/fields"));
  const std::string key = std::to_string(contact);
  bool changed = false;
  // A NULL name differs from any given name, so it is filled in here too.
  if (stored != name && !holds(manual, "name")) {
    ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE contact SET name = ?2, updated_at = ?3 WHERE id = ?1",
                             contact, name, tx.now()));
    ORVEL_TRY_VOID(db::non_action_write(conn, "contact", key, "name"));
    changed = true;
  }
  // With enriched fields company and title, and title also listed as manual, only company is
  // cleared.
  for (std::string_view column : {"company", "title"}) {
    if (!holds(enriched, column) || holds(manual, column)) continue;
    const std::string col(column);
    // A column name cannot be a bound parameter, so it is joined into the text; it comes only from
    // the two literals above. The IS NOT NULL test keeps n at 0 for an empty column, which then
    // counts as no change.
    ORVEL_TRY(auto n, sqlx::change(conn,
                                   "UPDATE contact SET " + col +
                                       " = NULL, updated_at = ?2 WHERE "
                                       "id = ?1 AND " +
                                       col + " IS NOT NULL",
                                   contact, tx.now()));
    if (n > 0) {
      ORVEL_TRY_VOID(db::non_action_write(conn, "contact", key, col));
      changed = true;
    }
  }
  if (!changed) return false;
  // The whole "enriched" entry goes, not just its field list, while "manual" and the other keys
  // are kept.
  if (!enriched.empty() && doc.is_object()) {
    doc.erase("enriched");
    ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE contact SET provenance_json = ?2 WHERE id = ?1", contact,
                             detail::dump(doc)));
  }
  // The contact's senders now show another name: their conversations are named again.
  ORVEL_TRY_VOID(contacts::touch_contact(tx, contact));
  return true;
}

// Returns nullopt when the marker is already set, otherwise the counts of what was corrected,
// which may all be zero.
Result<std::optional<Repaired>> repair(store::WriteTx& tx) {
  const auto& conn = tx.conn();
  ORVEL_TRY_MAP(bool done, store::meta::has(conn, kRepairedKey), db::sql);
  if (done) return std::optional<Repaired>{};
  Repaired out;
  // Seen names: a relay address shows its service, never its last sender.
  struct Seen {
    std::int64_t id;
    std::string address;
    std::optional<std::string> domain, name;
  };
  // Rows are collected before any name is written, because SQLite does not define whether a
  // running SELECT sees rows changed under it.
  std::vector<Seen> seen;
  {
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT id, value_norm, registrable_domain, display_name_seen "
                                   "FROM v_participant WHERE kind = 'email'"));
    for (;;) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      seen.push_back(
          {st.column_int64(0), st.column_text(1), sqlx::opt_text(st, 2), sqlx::opt_text(st, 3)});
    }
  }
  for (const auto& p : seen) {
    const auto neutral = core::relay::relay_name(
        p.address, p.domain ? std::optional<std::string_view>(*p.domain) : std::nullopt,
        p.name ? std::optional<std::string_view>(*p.name) : std::nullopt);
    // No neutral name means the address is no relay; an equal one needs no write and is not
    // counted.
    if (!neutral || p.name == neutral) continue;
    ORVEL_TRY_VOID_MAP(store::mailbox::set_participant_name(conn, p.id, *neutral), db::sql);
    tx.touch_sender(p.id);
    ++out.participants;
  }
  // Links nobody confirmed that mixed a relay address into a person's contact.
  struct Link {
    std::int64_t contact, participant;
    std::optional<std::int64_t> account;
  };
  std::vector<Link> links;
  {
    // Only contacts with more than one address can mix a relay with a person, so single-address
    // contacts are left out.
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT ca.contact_id, ca.participant_id, ca.source_account_id "
                                   "FROM contact_address ca WHERE ca.user_confirmed = 0 AND "
                                   "ca.google_confirmed = 0 AND (SELECT COUNT(*) FROM "
                                   "contact_address o WHERE o.contact_id = ca.contact_id) > 1"));
    for (;;) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      links.push_back({st.column_int64(0), st.column_int64(1), sqlx::opt_int(st, 2)});
    }
  }
  for (const auto& link : links) {
    ORVEL_TRY(auto neutral, neutral_name(conn, link.participant));
    if (!neutral) continue;
    // A contact made up of relay addresses alone keeps its links. As only links with a neutral
    // name are removed, a mixed contact keeps at least the address that made it mixed.
    ORVEL_TRY(auto only, relay_only_name(conn, link.contact));
    if (only) continue;
    // The link is deleted first, so that the participant no longer belongs to this contact when
    // ensure_derived runs for it.
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "DELETE FROM contact_address WHERE contact_id = ?1 AND "
                             "participant_id = ?2",
                             link.contact, link.participant));
    ORVEL_TRY(auto made, contacts::ensure_derived(tx, link.participant, link.account));
    (void)made;
    tx.touch_sender(link.participant);
    detail::changed_contact(tx, link.contact);
    ++out.links;
  }
  // Contacts the system named: a relay-only one takes its service's name.
  ORVEL_TRY(auto ids, sqlx::ints(conn,
                                 "SELECT id FROM contact WHERE merged_into IS NULL AND source IN "
                                 "('derived', 'ai') ORDER BY id"));
  for (std::int64_t id : ids) {
    ORVEL_TRY(auto name, relay_only_name(conn, id));
    if (!name) continue;
    ORVEL_TRY(bool changed, repair_contact_name(tx, id, *name));
    if (changed) ++out.contacts;
  }
  // Marked last: an error in any step above returns before this line, so the marker is not set for
  // an incomplete pass.
  ORVEL_TRY_VOID_MAP(store::meta::mark(conn, kRepairedKey), db::sql);
  return std::optional<Repaired>(out);
}

}  // namespace orvel::people::relay
