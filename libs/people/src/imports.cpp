/*
 * Writes imported policies and contacts as plain SQL inside the caller's write transaction, so
 * committing or rolling back is left to the caller. Policies are upserted by participant or
 * domain, which lets an import be repeated, while contacts are inserted or updated by separate
 * calls. The functions that add hand-set field names and confirm addresses need a contact id, so a
 * new contact has to be inserted first.
 */
#include "orvel/people/imports.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "orvel/base/expected.h"
#include "orvel/contract/codec.h"
#include "orvel/store/api_error.h"
#include "orvel/store/sqlx.h"
#include "orvel/store/write_tx.h"

namespace orvel::people::imports {
namespace {

using Sqlx = store::Sqlx<&store::to_api_error>;

// The flags are stored as the integers 0 and 1, and the list queries compare them with 1.
std::int64_t flag(bool v) { return v ? 1 : 0; }

}  // namespace

// The imported row wins as a whole: for a known participant each column but the key is
// overwritten, with no merging of old and new values. The decision time comes from the import,
// while updated_at is the time of this transaction.
Result<void> put_sender_policy(store::WriteTx& tx, const SenderPolicy& o, std::string_view device) {
  return Sqlx::run(
      tx.conn(),
      "INSERT INTO sender_policy(participant_id, vip, blocked, gate_decision, route_view, "
      "never_ai, image_policy, decided_at, device_id, updated_at) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) ON CONFLICT(participant_id) DO UPDATE SET "
      "vip=excluded.vip, blocked=excluded.blocked, gate_decision=excluded.gate_decision, "
      "route_view=excluded.route_view, never_ai=excluded.never_ai, "
      "image_policy=excluded.image_policy, decided_at=excluded.decided_at, "
      "device_id=excluded.device_id, updated_at=excluded.updated_at",
      o.participant, flag(o.vip), flag(o.blocked), o.gate_decision, o.route, flag(o.never_ai),
      o.image_policy, o.decided_at, device, tx.now());
}

Result<void> put_domain_policy(store::WriteTx& tx, const DomainPolicy& o) {
  return Sqlx::run(tx.conn(),
                   "INSERT INTO domain_policy(domain, image_policy, never_ai) "
                   "VALUES(?1,?2,?3) ON CONFLICT(domain) DO UPDATE SET "
                   "image_policy=excluded.image_policy, never_ai=excluded.never_ai",
                   o.domain, o.image_policy, flag(o.never_ai));
}

// coalesce keeps the stored value where the input is NULL, so a field left out is unchanged and
// cannot be cleared this way. With a NULL name and the title "Editor", the name stays and the
// title is replaced. The device and time are set even when no other field changes.
Result<void> update_contact(store::WriteTx& tx, std::int64_t id, const ContactFields& o,
                            std::string_view device) {
  return Sqlx::run(tx.conn(),
                   "UPDATE contact SET name = coalesce(?2, name), company = "
                   "coalesce(?3, company), title = coalesce(?4, title), notes = "
                   "coalesce(?5, notes), device_id = ?6, updated_at = ?7 WHERE id = ?1",
                   id, o.name, o.company, o.title, o.notes, device, tx.now());
}

// Unlike the update, this stores absent fields as they come, since there is no earlier value to
// keep.
Result<std::int64_t> insert_contact(store::WriteTx& tx, const ContactFields& o,
                                    std::string_view device) {
  ORVEL_TRY_VOID(Sqlx::run(tx.conn(),
                           "INSERT INTO contact(name, company, title, notes, source, device_id, "
                           "updated_at) VALUES(?1,?2,?3,?4,'manual',?5,?6)",
                           o.name, o.company, o.title, o.notes, device, tx.now()));
  // Read straight after the insert, because the connection remembers just its latest row id and
  // another insert would replace it.
  return tx.conn().last_insert_rowid();
}

// Adds names to the "manual" list of the contact's provenance and keeps its other keys. A stored
// list of "name" joined with "title" and "name" becomes "name", "title": old entries stay first
// and repeats fall away.
Result<void> add_manual_fields(store::WriteTx& tx, std::int64_t id,
                               const std::vector<std::string>& manual) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto stored,
            Sqlx::one_text(conn, "SELECT provenance_json FROM contact WHERE id = ?1", id));
  // A stored text that is not a JSON object starts afresh rather than failing the import.
  std::optional<nlohmann::json> provenance;
  if (stored) {
    if (auto parsed = contract::parse_json(*stored)) provenance = std::move(*parsed);
  }
  // Covers an absent text, an unparsable one and valid JSON of another shape. Without the object
  // check, setting a key by name on an array or a number would throw.
  if (!provenance || !provenance->is_object()) provenance = nlohmann::json::object();
  std::vector<std::string> names;
  // A "manual" value that is not an array counts as empty, and entries that are not strings are
  // dropped when the list is written back.
  if (auto it = provenance->find("manual"); it != provenance->end() && it->is_array()) {
    for (const auto& n : *it) {
      if (n.is_string() && std::ranges::find(names, n.get<std::string>()) == names.end()) {
        names.push_back(n.get<std::string>());
      }
    }
  }
  for (const auto& n : manual) {
    if (std::ranges::find(names, n) == names.end()) names.push_back(n);
  }
  (*provenance)["manual"] = names;
  return Sqlx::run(conn, "UPDATE contact SET provenance_json = ?2 WHERE id = ?1", id,
                   provenance->dump());
}

// Ties the participant's address to the contact as confirmed by the user. Returns false and writes
// nothing when another contact that has not been merged away already holds the address; a row left
// on a merged contact does not stand in the way.
Result<bool> confirm_address(store::WriteTx& tx, std::int64_t contact, std::int64_t participant) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto taken, Sqlx::one_int(conn,
                                      "SELECT EXISTS(SELECT 1 FROM contact_address a JOIN "
                                      "contact c ON c.id = a.contact_id WHERE "
                                      "a.participant_id = ?1 AND a.contact_id != ?2 AND "
                                      "c.merged_into IS NULL)",
                                      participant, contact));
  if (taken.value_or(0) != 0) return false;
  // An existing row is raised to confirmed instead of failing the insert, so confirming the same
  // address twice is harmless.
  ORVEL_TRY_VOID(Sqlx::run(conn,
                           "INSERT INTO contact_address(contact_id, participant_id, confirmed, "
                           "user_confirmed) VALUES(?1,?2,1,1) ON CONFLICT DO UPDATE SET "
                           "confirmed = 1, user_confirmed = 1",
                           contact, participant));
  return true;
}

}  // namespace orvel::people::imports
