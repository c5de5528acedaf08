// The contact model: merge chains, confirmations, single fields, provenance and the
// preference order that picks a participant's contact.
#include "orvel/people/contacts.h"

#include <nlohmann/json.hpp>

#include "internal.h"
#include "orvel/base/log.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/json_int.h"
#include "orvel/store/connection.h"
#include "sqlx.h"

namespace orvel::people {
namespace detail {

// Reads and writes contact rows and answers which contact stands for a participant. Merged
// contacts stay in the table and point to their successor, so root follows these links, and the
// participant lookup ends in it too. Field names become SQL text through one fixed enumeration.
// Changes go through a write transaction, which is also told which contacts and senders were
// affected; a new write path has to do the same.
std::string dump(const nlohmann::json& value) {
  // Invalid UTF-8 is replaced by the Unicode replacement character; the default handler would
  // throw. The output is compact, and non-ASCII text is not escaped.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Keeps two cases apart: a missing contact or NULL text gives the default value, while text that
// does not parse also sets unreadable. Neither is an error.
Result<Provenance> read_provenance_checked(const store::Connection& conn, std::int64_t contact) {
  ORVEL_TRY(auto text,
            sqlx::one_text(conn, "SELECT provenance_json FROM contact WHERE id=?1", contact));
  Provenance out;
  if (!text) return out;
  auto parsed = contract::parse_json(*text);
  if (!parsed) {
    out.unreadable = true;
    return out;
  }
  out.value = std::move(*parsed);
  return out;
}

std::vector<std::string> all_manual_fields() { return {"name", "company", "title", "notes"}; }

void warn_unreadable_provenance(std::int64_t contact) {
  log::warn("orvel_people::contacts", "unreadable contact provenance kept; fields left as set",
            {{"contact", contact}});
}

// Confirmed addresses come first, then the lower id. The card keeps this order, so it decides
// which address serves as its fallback.
Result<std::vector<std::int64_t>> contact_participants(const store::Connection& conn,
                                                       std::int64_t contact) {
  return sqlx::ints(conn,
                    "SELECT participant_id FROM contact_address WHERE contact_id=?1 "
                    "ORDER BY confirmed DESC, participant_id",
                    contact);
}

}  // namespace detail

namespace contacts {
namespace {
// Bounds the reads in root, so that contacts merged into each other in a circle cannot loop
// forever.
constexpr int kMaxChain = 32;
}  // namespace

std::string_view column(Field field) {
  switch (field) {
    case Field::kName:
      return "name";
    case Field::kCompany:
      return "company";
    case Field::kTitle:
      return "title";
    case Field::kNotes:
      return "notes";
    case Field::kMergedInto:
      return "merged_into";
  }
  return "name";
}

// Searches through column(), so both directions agree on the names. A new field needs a case there
// and an entry in this list; without the entry its name is rejected.
Result<Field> parse_field(std::string_view name) {
  for (Field f :
       {Field::kName, Field::kCompany, Field::kTitle, Field::kNotes, Field::kMergedInto}) {
    if (column(f) == name) return f;
  }
  return std::unexpected(ApiError(ErrorCode::kInternal, "unknown contact field"));
}

// With 5 merged into 9 and 9 into 12, three reads give 12; an unmerged contact gives itself. A
// missing contact gives an empty result, also when a link in the middle of the chain points to it.
Result<std::optional<std::int64_t>> root(const store::Connection& conn, std::int64_t contact) {
  std::int64_t current = contact;
  for (int reads = 0; reads < kMaxChain; ++reads) {
    ORVEL_TRY(auto st, sqlx::query(conn, "SELECT merged_into FROM contact WHERE id=?1", current));
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return std::optional<std::int64_t>{};
    if (st.is_null(0)) return std::optional<std::int64_t>(current);
    current = st.column_int64(0);
  }
  // A chain longer than the reads allowed ends at the contact the last read named.
  return std::optional<std::int64_t>(current);
}

// An empty result means the address is not linked to the contact, which differs from a link with
// both flags false.
Result<std::optional<Confirmation>> confirmation(const store::Connection& conn,
                                                 std::int64_t contact, std::int64_t participant) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT google_confirmed, user_confirmed FROM contact_address "
                                 "WHERE contact_id=?1 AND participant_id=?2",
                                 contact, participant));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<Confirmation>{};
  return std::optional<Confirmation>(
      Confirmation{st.column_int64(0) != 0, st.column_int64(1) != 0});
}

// confirmed is derived: the larger of the two flags. The last WHERE condition limits the update to
// a row whose value differs, so the change count tells whether to notify. With google 0, user 1
// and confirmed 0, the first call sets 1 and returns true; a second returns false and touches
// nothing.
Result<bool> sync_confirmed(store::WriteTx& tx, std::int64_t contact, std::int64_t participant) {
  ORVEL_TRY(auto n, sqlx::change(tx.conn(),
                                 "UPDATE contact_address SET confirmed = MAX(google_confirmed, "
                                 "user_confirmed) WHERE contact_id=?1 AND participant_id=?2 AND "
                                 "confirmed <> MAX(google_confirmed, user_confirmed)",
                                 contact, participant));
  if (n == 0) return false;
  tx.touch_sender(participant);
  detail::changed_contact(tx, contact);
  return true;
}

Result<std::optional<nlohmann::json>> read_field(const store::Connection& conn,
                                                 std::int64_t contact, Field field) {
  // The column comes from the fixed enumeration, never from input.
  const std::string sql = "SELECT " + std::string(column(field)) + ", typeof(" +
                          std::string(column(field)) + ") FROM contact WHERE id=?1";
  ORVEL_TRY(auto st, sqlx::query(conn, sql, contact));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<nlohmann::json>{};
  const std::string type = st.column_text(1);
  if (type == "text") return std::optional<nlohmann::json>(nlohmann::json(st.column_text(0)));
  if (type == "integer") return std::optional<nlohmann::json>(nlohmann::json(st.column_int64(0)));
  // NULL and other column types end here, so an unset field and a missing contact look the same to
  // the caller.
  return std::optional<nlohmann::json>{};
}

// The value's JSON kind picks the bound type: null clears the column, whole numbers and strings
// are stored as such. Another kind, such as an array, is refused before anything is written.
Result<void> write_field(store::WriteTx& tx, std::int64_t contact, Field field,
                         const nlohmann::json& value) {
  const std::string sql =
      "UPDATE contact SET " + std::string(column(field)) + "=?2, updated_at=?3 WHERE id=?1";
  if (value.is_null()) {
    ORVEL_TRY_VOID(sqlx::run(tx.conn(), sql, contact, sqlx::kNull, tx.now()));
  } else if (const auto n = contract::json_whole_i64(value)) {
    ORVEL_TRY_VOID(sqlx::run(tx.conn(), sql, contact, *n, tx.now()));
  } else if (value.is_string()) {
    ORVEL_TRY_VOID(sqlx::run(tx.conn(), sql, contact, value.get<std::string>(), tx.now()));
  } else {
    return std::unexpected(ApiError(ErrorCode::kInternal, "unsupported contact value"));
  }
  return touch_contact(tx, contact);
}

// Changes no row itself. It marks each linked address as well as the contact, since a sender's
// data can depend on its contact.
Result<void> touch_contact(store::WriteTx& tx, std::int64_t contact) {
  ORVEL_TRY(auto participants, detail::contact_participants(tx.conn(), contact));
  for (std::int64_t p : participants) tx.touch_sender(p);
  detail::changed_contact(tx, contact);
  return {};
}

Result<std::int64_t> insert_contact(store::WriteTx& tx, const std::optional<std::string>& name,
                                    const std::optional<std::string>& company,
                                    std::string_view source, const nlohmann::json& provenance) {
  const std::string device = db::device_id(tx.conn());
  ORVEL_TRY_VOID(sqlx::run(tx.conn(),
                           "INSERT INTO contact(name, company, source, provenance_json, "
                           "device_id, updated_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                           name, company, source, detail::dump(provenance), device, tx.now()));
  // Read straight after the insert, because a further insert on this connection would replace the
  // value.
  const std::int64_t id = tx.conn().last_insert_rowid();
  detail::changed_contact(tx, id);
  return id;
}

// Drops the unreadable flag, so broken text looks like absent provenance here;
// read_provenance_checked tells them apart.
Result<nlohmann::json> read_provenance(const store::Connection& conn, std::int64_t contact) {
  ORVEL_TRY(auto p, detail::read_provenance_checked(conn, contact));
  return std::move(p.value);
}

// Tolerates odd shapes: without an object holding a manual array the list is empty, and non-string
// entries are skipped, so an array of name and 7 gives just name.
std::vector<std::string> manual_fields(const nlohmann::json& provenance) {
  std::vector<std::string> out;
  if (!provenance.is_object()) return out;
  auto found = provenance.find("manual");
  if (found == provenance.end() || !found->is_array()) return out;
  for (const auto& e : *found) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// The address is compared as given with value_norm, so it must already be in normalised form.
Result<std::optional<std::int64_t>> participant_for_email(const store::Connection& conn,
                                                          std::string_view address) {
  return sqlx::one_int(conn, "SELECT id FROM v_participant WHERE kind='email' AND value_norm=?1",
                       address);
}

Result<std::optional<std::int64_t>> contact_for_participant_in(const store::Connection& conn,
                                                               const store::AccountFilter& accounts,
                                                               std::int64_t participant) {
  // Most participants have one contact or none: the order below only chooses among several,
  // and the sender's own name it weighs costs two reads of their mail, one per message synced.
  ORVEL_TRY(auto candidates, sqlx::ints(conn,
                                        "SELECT c.id FROM contact_address ca JOIN contact c ON "
                                        "c.id = ca.contact_id WHERE ca.participant_id=?1 LIMIT 2",
                                        participant));
  if (candidates.empty()) return std::optional<std::int64_t>{};
  if (candidates.size() == 1) return root(conn, candidates.front());
  // The name the participant itself last used, within the group of its newest message in
  // an allowed account.
  std::optional<std::string> own_name;
  ORVEL_TRY(auto group,
            sqlx::one_int(conn,
                          "SELECT a.context_group_id FROM v_message m JOIN v_account a ON a.id = "
                          "m.account_id WHERE m.from_participant=?1 AND m.deleted_at IS NULL AND " +
                              accounts.clause("m.account_id") +
                              " ORDER BY m.sent_at DESC, m.id DESC LIMIT 1",
                          participant));
  if (group) {
    ORVEL_TRY(own_name,
              sqlx::one_text(conn,
                             "SELECT orvel_trim(m.from_name) FROM v_message m JOIN v_account a ON "
                             "a.id = m.account_id WHERE m.from_participant=?1 AND m.deleted_at IS "
                             "NULL AND a.context_group_id=?2 AND "
                             "orvel_trim(COALESCE(m.from_name, '')) <> '' "
                             "ORDER BY m.sent_at DESC, m.id DESC LIMIT 1",
                             participant, *group));
  }
  // Earlier keys outweigh all later ones: an unmerged contact beats a merged one even if the
  // latter's name was set by hand. Next come a hand-set name, the user's confirmation, any
  // confirmation and a name equal to the sender's own. After that fewer addresses win, so a
  // contact with one beats one with six. Without an own name the name test is 0 for all and
  // decides nothing.
  ORVEL_TRY(auto chosen,
            sqlx::one_int(
                conn,
                "SELECT c.id FROM contact_address ca JOIN contact c ON c.id = ca.contact_id "
                "WHERE ca.participant_id=?1 ORDER BY "
                "(c.merged_into IS NULL) DESC, "
                "(c.source = 'manual' OR CASE WHEN json_valid(c.provenance_json) AND "
                "json_type(c.provenance_json, '$.manual') = 'array' THEN EXISTS(SELECT 1 FROM "
                "json_each(c.provenance_json, '$.manual') e WHERE e.value = 'name') ELSE 0 END) "
                "DESC, ca.user_confirmed DESC, ca.confirmed DESC, "
                "(?2 IS NOT NULL AND c.name IS NOT NULL AND orvel_fold(orvel_trim(c.name)) = "
                "orvel_fold(?2)) DESC, "
                "(SELECT COUNT(*) FROM contact_address x WHERE x.contact_id = c.id) ASC, "
                "c.updated_at DESC, c.id DESC, (c.source = 'google') DESC LIMIT 1",
                participant, own_name));
  if (!chosen) return std::optional<std::int64_t>{};
  return root(conn, *chosen);
}

}  // namespace contacts
}  // namespace orvel::people
