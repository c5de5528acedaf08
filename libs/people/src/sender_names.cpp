/*
 * Keeps contact names in step with the names people really put on their mail. follow() takes one
 * participant's seen name through a row of checks and writes it to the contact only when every
 * check passes. repair() does this once for the whole store: it first corrects a participant's
 * seen name that no message bears out, then hands that participant to follow(). Both test names
 * with sent_with() and work on the caller's write transaction.
 */
#include "orvel/people/sender_names.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal.h"
#include "orvel/people/contacts.h"
#include "orvel/store/connection.h"
#include "orvel/store/mailbox.h"
#include "orvel/store/meta.h"
#include "sqlx.h"

namespace orvel::people::sender_names {
namespace {

// Whether one of the participants sent mail under the name. Names in mail may carry white
// space beyond ASCII (a no-break space), which the engine's trim() would keep.
Result<bool> sent_with(const store::Connection& conn, const std::vector<std::int64_t>& people,
                       std::string_view name) {
  // The engine's lower() folds only A to Z, so "ANNA" matches "Anna" while "ÉVA" and "éva" count
  // as two names.
  const std::string trimmed(base::trim_unicode_space(name));
  for (std::int64_t p : people) {
    ORVEL_TRY(auto hit,
              sqlx::one_int(conn,
                            "SELECT EXISTS(SELECT 1 FROM v_message WHERE from_participant "
                            "= ?1 AND lower(orvel_trim(from_name)) = lower(?2))",
                            p, trimmed));
    if (hit.value_or(0) != 0) return true;
  }
  return false;
}

}  // namespace

// True means the contact was renamed. Each false comes before the first write, so it leaves the
// store as it was.
Result<bool> follow(store::WriteTx& tx, std::int64_t participant) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto relay, detail::relay_neutral_name(conn, participant));
  if (relay) return false;
  ORVEL_TRY(auto seen,
            sqlx::one_text(conn, "SELECT display_name_seen FROM v_participant WHERE id = ?1",
                           participant));
  if (!seen) return false;
  const std::string candidate(base::trim_unicode_space(*seen));
  if (candidate.empty()) return false;
  // The seen name alone is no proof: it must stand on a message from this participant.
  ORVEL_TRY(bool used, sent_with(conn, {participant}, candidate));
  if (!used) return false;
  ORVEL_TRY(auto contact,
            contacts::contact_for_participant_in(conn, store::AccountFilter::all(), participant));
  if (!contact) return false;
  std::optional<std::string> current;
  std::string source;
  {
    // The statement leaves scope with this block, before the UPDATE of the same table. A contact
    // merged into another gives no row.
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT name, source FROM contact WHERE id = ?1 AND "
                                   "merged_into IS NULL",
                                   *contact));
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return false;
    current = sqlx::opt_text(st, 0);
    source = st.column_text(1);
  }
  // Names from other sources are not this function's to change.
  if (source != "ai" && source != "derived") return false;
  ORVEL_TRY(auto provenance, detail::read_provenance_checked(conn, *contact));
  if (provenance.unreadable) {
    // The lost list may have held the owner's own name: never overwrite it.
    detail::warn_unreadable_provenance(*contact);
    return false;
  }
  const auto manual = contacts::manual_fields(provenance.value);
  if (std::find(manual.begin(), manual.end(), "name") != manual.end()) return false;
  if (current && !current->empty()) {
    // A difference in ASCII case alone is no new name: "anna lee" is not rewritten to "Anna Lee".
    if (base::ascii_iequals(*current, candidate)) return false;
    // The current name stays while any address of the contact has sent mail under it. Otherwise a
    // contact whose two addresses sign differently would change its name each time the other one
    // was followed.
    ORVEL_TRY(auto people, sqlx::ints(conn,
                                      "SELECT participant_id FROM contact_address WHERE "
                                      "contact_id = ?1",
                                      *contact));
    ORVEL_TRY(bool kept, sent_with(conn, people, *current));
    if (kept) return false;
  }
  ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE contact SET name = ?2, updated_at = ?3 WHERE id = ?1",
                           *contact, candidate, tx.now()));
  ORVEL_TRY_VOID(db::non_action_write(conn, "contact", std::to_string(*contact), "name"));
  ORVEL_TRY_VOID(contacts::touch_contact(tx, *contact));
  return true;
}

Result<std::optional<Repaired>> repair(store::WriteTx& tx) {
  const auto& conn = tx.conn();
  // An empty optional means the repair ran earlier; a value with zero counts means it ran now and
  // changed nothing.
  ORVEL_TRY_MAP(bool done, store::meta::has(conn, kRepairedKey), db::sql);
  if (done) return std::optional<Repaired>{};
  ORVEL_TRY(
      auto candidates,
      sqlx::ints(conn,
                 "SELECT p.id FROM v_participant p WHERE p.kind = 'email' AND EXISTS(SELECT 1 "
                 "FROM v_message m WHERE m.from_participant = p.id AND "
                 "orvel_trim(COALESCE(m.from_name, '')) <> '') ORDER BY p.id"));
  Repaired out;
  for (std::int64_t p : candidates) {
    ORVEL_TRY(auto relay, detail::relay_neutral_name(conn, p));
    if (relay) continue;
    ORVEL_TRY(auto seen,
              sqlx::one_text(conn, "SELECT display_name_seen FROM v_participant WHERE id = ?1", p));
    bool keep = false;
    if (seen && !base::trim_unicode_space(*seen).empty()) {
      // A seen name that no message carries is replaced below by the one on the newest named
      // message.
      ORVEL_TRY(keep, sent_with(conn, {p}, *seen));
    }
    if (!keep) {
      ORVEL_TRY(
          auto latest,
          sqlx::one_text(conn,
                         "SELECT orvel_trim(from_name) FROM v_message WHERE from_participant = ?1 "
                         "AND orvel_trim(COALESCE(from_name, '')) <> '' ORDER BY sent_at DESC, id "
                         "DESC LIMIT 1",
                         p));
      if (latest) {
        ORVEL_TRY_VOID_MAP(store::mailbox::set_participant_name(conn, p, *latest), db::sql);
        tx.touch_sender(p);
        ++out.participants;
      }
    }
    // Runs after the seen name is corrected, because follow() reads it back from the store. It
    // also runs when the name was kept, since the contact may still differ.
    ORVEL_TRY(bool renamed, follow(tx, p));
    if (renamed) ++out.contacts;
  }
  // Marked last: an error above returns before this line, so the key is not set by a run that
  // stopped halfway.
  ORVEL_TRY_VOID_MAP(store::meta::mark(conn, kRepairedKey), db::sql);
  return std::optional<Repaired>(out);
}

}  // namespace orvel::people::sender_names
