// Contact edits (fields set by hand) and the journaled contactMerge: its effect, the revert
// writers undo calls, and the unfolding of confirmations a fold carried further.
#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "internal.h"
#include "orvel/actions/actions.h"
#include "orvel/actions/selection.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/json_int.h"
#include "orvel/contract/types/people.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/kernel/effects.h"
#include "orvel/people/contacts.h"
#include "orvel/store/connection.h"
#include "sqlx.h"

namespace orvel::people::contacts {
namespace {

using nlohmann::json;

// Shared by update and apply_merge for the case where root() finds no contact behind a given id,
// so both report it with the same code and text.
ApiError not_found() { return {ErrorCode::kNotFound, "contact not found"}; }

// Counts UTF-8 code points rather than bytes by skipping continuation bytes (binary 10xxxxxx). A
// two-byte letter such as C3 A9 counts once, so a length limit is equally generous to Cyrillic and
// Latin text.
std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Turns a field value into the JSON text kept in an effect entry. A missing value and a JSON null
// both become nullopt, which revert_contact reads back as null. A string keeps its JSON quotes,
// because the revert parses the text as JSON.
std::optional<std::string> effect_text(const std::optional<json>& value) {
  if (!value || value->is_null()) return std::nullopt;
  return detail::dump(*value);
}

// Missing, non-string and whitespace-only notes are treated alike. A false result therefore
// guarantees a string, which is what lets apply_merge call get<std::string>() afterwards.
bool blank(const std::optional<json>& v) {
  return !v || !v->is_string() || base::trim_unicode_space(v->get<std::string>()).empty();
}

}  // namespace

// Applies a hand edit to the root of the given contact and returns that root's id, which can
// differ from the id passed in when the contact was merged. Edited columns are added to the
// provenance "manual" list. There is no EffectLog here, so these edits leave no entries for the
// revert functions below.
Result<std::int64_t> update(store::WriteTx& tx,
                            const contract::types::people::ContactUpdateInput& in) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto r, root(conn, in.contact_id.value()));
  if (!r) return std::unexpected(not_found());
  const std::int64_t id = *r;
  ORVEL_TRY(auto provenance, detail::read_provenance_checked(conn, id));
  std::vector<std::string> manual;
  if (provenance.unreadable) {
    // The lost list may have named any field: keep them all protected from other writers.
    detail::warn_unreadable_provenance(id);
    manual = detail::all_manual_fields();
  } else if (provenance.value.is_object()) {
    // Starting from the names already recorded means the list can grow in this call but not
    // shrink: fields edited earlier stay marked even if this input leaves them alone.
    manual = manual_fields(provenance.value);
  }

  struct Pending {
    Field field;
    json value;
  };
  // Values are collected and checked before the first write, so an over-long title is rejected
  // before an accepted name from the same input has touched the row.
  std::vector<Pending> pending;
  const std::pair<const contract::wire::Patch<std::string>*, Field> patches[] = {
      {&in.display_name, Field::kName},
      {&in.company, Field::kCompany},
      {&in.title, Field::kTitle},
      {&in.notes, Field::kNotes}};
  for (const auto& [patch, field] : patches) {
    // A kept field is skipped entirely: neither its column nor its place in the manual list
    // changes. A cleared field does go through, as null, and so counts as a manual edit too.
    if (patch->is_keep()) continue;
    if (patch->is_clear()) {
      pending.push_back({field, nullptr});
      continue;
    }
    std::string text(base::trim_unicode_space(patch->value));
    // The limit is applied after trimming and in code points: a name of exactly 200 passes, 201
    // fails the whole update.
    const std::size_t limit = field == Field::kNotes ? 10000 : 200;
    if (chars(text) > limit) {
      return std::unexpected(ApiError(ErrorCode::kValidationFailed, "contact field too long"));
    }
    // Text that is empty after trimming is stored as null, the same result as an explicit clear,
    // so a field edited here does not end up holding an empty string.
    pending.push_back({field, text.empty() ? json(nullptr) : json(std::move(text))});
  }
  for (const auto& p : pending) {
    ORVEL_TRY_VOID(write_field(tx, id, p.field, p.value));
    const std::string col(column(p.field));
    // Reports the column as written outside an action, using the same entity, key and column
    // naming that set_field_journaled puts into its log entries.
    ORVEL_TRY_VOID(db::non_action_write(conn, "contact", std::to_string(id), col));
    if (std::find(manual.begin(), manual.end(), col) == manual.end()) manual.push_back(col);
  }
  // A readable object is copied whole so that its other keys survive, among them "folded", which
  // unfold_confirmation depends on. An unreadable one is replaced by a fresh object holding just
  // the manual list.
  json out =
      provenance.value.is_object() && !provenance.unreadable ? provenance.value : json::object();
  if (out.is_object()) out["manual"] = manual;
  if (!provenance.value.is_object() && !provenance.unreadable) out = provenance.value;
  ORVEL_TRY_VOID(
      sqlx::run(conn, "UPDATE contact SET provenance_json=?2 WHERE id=?1", id, detail::dump(out)));
  return id;
}

// Marks an address of a contact as confirmed by the user and logs what is needed to undo it. The
// account is stored when a new row is inserted; an existing row keeps the source account it has.
Result<void> user_confirm(store::WriteTx& tx, std::int64_t contact, std::int64_t participant,
                          std::optional<std::int64_t> account, kernel::EffectLog& log) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto row, confirmation(conn, contact, participant));
  const std::string key = std::to_string(contact) + ":" + std::to_string(participant);
  if (!row) {
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "INSERT INTO contact_address(contact_id, participant_id, confirmed, "
                             "source_account_id, user_confirmed) VALUES(?1, ?2, 1, ?3, 1)",
                             contact, participant, account));
    // The absent "before" says that no row existed, while the "0" logged further down says a row
    // existed without the user flag. revert_contact_address picks between removing the row and
    // resetting the flag on this difference, so the two must stay distinct.
    log.push({"contact_address", key, "user_confirmed", std::nullopt, "1"});
  } else if (row->user) {
    // Already confirmed by the user, so nothing is written or logged. An entry here would let the
    // undo of a later merge take away a confirmation that was there before it.
    return {};
  } else {
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "UPDATE contact_address SET user_confirmed=1 WHERE contact_id=?1 AND "
                             "participant_id=?2",
                             contact, participant));
    log.push({"contact_address", key, "user_confirmed", "0", "1"});
  }
  ORVEL_TRY_VOID(sync_confirmed(tx, contact, participant));
  tx.touch_sender(participant);
  return {};
}

// Writes one field and logs its old and new value. The old value has to be read before the write,
// and an unchanged value produces no entry; writing null to an empty field counts as unchanged.
Result<void> set_field_journaled(store::WriteTx& tx, std::int64_t contact, Field field,
                                 const json& value, kernel::EffectLog& log) {
  ORVEL_TRY(auto current, read_field(tx.conn(), contact, field));
  const json before = current ? *current : json(nullptr);
  if (before == value) return {};
  ORVEL_TRY_VOID(write_field(tx, contact, field, value));
  log.push({"contact", std::to_string(contact), std::string(column(field)), effect_text(current),
            effect_text(value)});
  return {};
}

// Merges the roots of the targeted contacts into the root of "into". Each change goes through a
// journaling helper, so the merge can be undone entry by entry. Merged contacts keep their own
// rows and addresses.
Result<void> apply_merge(store::WriteTx& tx, const actions::EffectCtx& ctx,
                         const actions::ResolvedTarget& target, std::int64_t into,
                         kernel::EffectLog& log) {
  const auto& conn = tx.conn();
  // An unset account list means no restriction. Otherwise the caller must hold every account
  // returned by all_accounts: with accounts 1, 2 and 3 and access to 1 and 2, the merge is refused
  // before anything is written.
  if (ctx.caller.accounts) {
    ORVEL_TRY(auto live, db::all_accounts(conn));
    for (std::int64_t a : live) {
      const auto& allowed = *ctx.caller.accounts;
      if (std::find(allowed.begin(), allowed.end(), contract::ids::AccountId(a)) == allowed.end()) {
        return std::unexpected(ApiError(ErrorCode::kPermissionDenied,
                                        "sender-scoped action needs access to all mailboxes"));
      }
    }
  }
  ORVEL_TRY(auto r, root(conn, into));
  if (!r) return std::unexpected(not_found());
  const std::int64_t survivor = *r;
  std::vector<std::int64_t> roots;
  bool other_named = false;
  for (const auto& t : target.contacts) {
    ORVEL_TRY(auto tr, root(conn, t.value()));
    if (!tr) return std::unexpected(not_found());
    if (t.value() != into) other_named = true;
    // Several targets may share a root, so each root is queued once. First-seen order is kept, and
    // it later decides whose name, company or title fills a gap.
    if (*tr != survivor && std::find(roots.begin(), roots.end(), *tr) == roots.end()) {
      roots.push_back(*tr);
    }
  }
  // Tells a repeat from a mistake. With into 5 and targets 5 and 9, where 9 already leads to 5,
  // the merge succeeds with no effects; with target 5 alone it is a validation error.
  if (roots.empty()) {
    if (other_named) return {};
    return std::unexpected(ApiError(ErrorCode::kValidationFailed, "nothing to merge"));
  }
  // Reads all rows into a vector before returning, so the select is finished by the time
  // user_confirm starts changing contact_address.
  auto addresses = [&](std::int64_t c)
      -> Result<std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>>> {
    std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> out;
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT participant_id, source_account_id FROM contact_address "
                                   "WHERE contact_id=?1",
                                   c));
    for (;;) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) return out;
      out.emplace_back(st.column_int64(0), sqlx::opt_int(st, 1));
    }
  };
  ORVEL_TRY(auto own, addresses(survivor));
  // The survivor's own addresses gain the user flag as well, not just the incoming ones. Those
  // that already have it pass through without a log entry.
  for (const auto& [p, a] : own) ORVEL_TRY_VOID(user_confirm(tx, survivor, p, a, log));
  for (std::int64_t s : roots) {
    ORVEL_TRY(auto theirs, addresses(s));
    for (const auto& [p, a] : theirs) ORVEL_TRY_VOID(user_confirm(tx, survivor, p, a, log));
    for (Field f : {Field::kName, Field::kCompany, Field::kTitle}) {
      // Read again for every merged root, so a value filled from the first root counts as the
      // survivor's own when the next is examined. A value already present is not overwritten.
      ORVEL_TRY(auto mine, read_field(conn, survivor, f));
      ORVEL_TRY(auto other, read_field(conn, s, f));
      if (!mine && other) ORVEL_TRY_VOID(set_field_journaled(tx, survivor, f, *other, log));
    }
    ORVEL_TRY(auto other_notes, read_field(conn, s, Field::kNotes));
    if (!blank(other_notes)) {
      ORVEL_TRY(auto my_notes, read_field(conn, survivor, Field::kNotes));
      const std::string theirs_text = other_notes->get<std::string>();
      if (!blank(my_notes)) {
        const std::string mine_text = my_notes->get<std::string>();
        // Notes are joined rather than chosen, unless the survivor's text already contains the
        // other. "Met in Oslo" and "likes tea" become two paragraphs; merging "Oslo" into the
        // first adds nothing.
        if (mine_text.find(theirs_text) == std::string::npos) {
          std::string joined = mine_text;
          joined.append("\n\n").append(theirs_text);
          ORVEL_TRY_VOID(
              set_field_journaled(tx, survivor, Field::kNotes, json(std::move(joined)), log));
        }
      } else {
        ORVEL_TRY_VOID(set_field_journaled(tx, survivor, Field::kNotes, json(theirs_text), log));
      }
    }
    ORVEL_TRY_VOID(set_field_journaled(tx, s, Field::kMergedInto, json(survivor), log));
  }
  return {};
}

// Undoes one entry from set_field_journaled. A logged "before" is parsed from JSON and written
// back; an absent one writes null, which for the merged_into field detaches the contact from its
// survivor.
Result<void> revert_contact(store::WriteTx& tx, std::string_view key, std::string_view field,
                            std::optional<std::string_view> before) {
  auto id = base::parse_decimal_i64(key);
  if (!id) return std::unexpected(ApiError(ErrorCode::kInternal, "bad contact key"));
  json value = nullptr;
  if (before) {
    if (auto parsed = contract::parse_json(*before)) value = std::move(*parsed);
  }
  ORVEL_TRY(auto f, parse_field(field));
  return write_field(tx, *id, f, value);
}

Result<void> revert_contact_address(store::WriteTx& tx, std::string_view key,
                                    std::string_view field,
                                    std::optional<std::string_view> before) {
  if (field != "user_confirmed" && field != "confirmed") {
    return std::unexpected(ApiError(ErrorCode::kInternal, "unknown contact_address field"));
  }
  const auto colon = key.find(':');
  std::optional<std::int64_t> contact;
  std::optional<std::int64_t> participant;
  if (colon != std::string_view::npos) {
    contact = base::parse_decimal_i64(key.substr(0, colon));
    participant = base::parse_decimal_i64(key.substr(colon + 1));
  }
  // A key without a colon and a key with a non-decimal half both leave an optional empty, so this
  // one test covers them. "12:34" gives contact 12 and participant 34.
  if (!contact || !participant) {
    return std::unexpected(ApiError(ErrorCode::kInternal, "bad contact_address key"));
  }
  const auto& conn = tx.conn();
  if (before) {
    auto v = base::parse_decimal_i64(base::ascii_trim(*before));
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "UPDATE contact_address SET user_confirmed=?3 WHERE contact_id=?1 AND "
                             "participant_id=?2",
                             *contact, *participant, std::int64_t{v && *v != 0 ? 1 : 0}));
  } else {
    // No earlier value means the logged change created the row, so it is deleted unless
    // google_confirmed holds it. A row that stays loses its user flag in the next statement, which
    // matches nothing after a delete.
    ORVEL_TRY_VOID(
        sqlx::run(conn,
                  "DELETE FROM contact_address WHERE contact_id=?1 AND participant_id=?2 "
                  "AND google_confirmed=0",
                  *contact, *participant));
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "UPDATE contact_address SET user_confirmed=0 WHERE contact_id=?1 AND "
                             "participant_id=?2",
                             *contact, *participant));
  }
  ORVEL_TRY_VOID(sync_confirmed(tx, *contact, *participant));
  tx.touch_sender(*participant);
  detail::changed_contact(tx, *contact);
  // Must follow the flag change above, because the unfolding stops at once while the contact's own
  // row is still confirmed by the user.
  return unfold_confirmation(tx, *contact, *participant);
}

// Follows merged_into upwards and withdraws the confirmation from each contact it was carried to.
// The "folded" object in a parent's provenance maps a participant id to the contact the
// confirmation came from.
Result<void> unfold_confirmation(store::WriteTx& tx, std::int64_t contact,
                                 std::int64_t participant) {
  const auto& conn = tx.conn();
  std::int64_t c = contact;
  // The cap ends the walk even if the merged_into links were to form a loop.
  for (int round = 0; round < 16; ++round) {
    ORVEL_TRY(auto row, confirmation(conn, c, participant));
    if (row && row->user) return {};
    ORVEL_TRY(auto merged, sqlx::one_int(conn, "SELECT merged_into FROM contact WHERE id=?1", c));
    if (!merged) return {};
    const std::int64_t n = *merged;
    ORVEL_TRY(auto provenance, detail::read_provenance_checked(conn, n));
    if (provenance.unreadable || !provenance.value.is_object()) return {};
    auto folds = provenance.value.find("folded");
    if (folds == provenance.value.end() || !folds->is_object()) return {};
    const std::string pkey = std::to_string(participant);
    auto entry = folds->find(pkey);
    // The parent's row is withdrawn when the entry names this child. If 9 records participant 34
    // as coming from 7, undoing 7 removes it from 9; if it names 8, the confirmation rests on
    // another contact and stays.
    if (entry == folds->end() || contract::json_i64(*entry) != c) return {};
    // Edits the provenance in place through the iterator, so the dump below already lacks the
    // entry. Left behind, it would describe a carried confirmation that no longer exists.
    folds->erase(pkey);
    ORVEL_TRY_VOID(sqlx::run(conn, "UPDATE contact SET provenance_json=?2 WHERE id=?1", n,
                             detail::dump(provenance.value)));
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "UPDATE contact_address SET user_confirmed=0 WHERE contact_id=?1 AND "
                             "participant_id=?2",
                             n, participant));
    ORVEL_TRY_VOID(
        sqlx::run(conn,
                  "DELETE FROM contact_address WHERE contact_id=?1 AND participant_id=?2 "
                  "AND google_confirmed=0",
                  n, participant));
    ORVEL_TRY_VOID(sync_confirmed(tx, n, participant));
    tx.touch_sender(participant);
    detail::changed_contact(tx, n);
    // The parent may itself have been merged and its confirmation carried on, so the next round
    // treats it as the child.
    c = n;
  }
  return {};
}

void register_merge_hook(kernel::EffectRegistry& registry) {
  registry.add_hook(
      contract::actions::ActionKindTag::kContactMerge, std::string(kRegistrar),
      [](store::WriteTx& tx, const actions::EffectCtx& ctx, const actions::ResolvedTarget& target,
         const contract::actions::ActionKind& kind, kernel::EffectLog& log) -> Result<void> {
        const auto* merge = std::get_if<contract::actions::kind::ContactMerge>(&kind);
        if (!merge) return {};
        return apply_merge(tx, ctx, target, merge->into.value(), log);
      });
}

// The names registered here must equal the entity names that user_confirm and set_field_journaled
// push into the log.
void register_reverts(kernel::EffectRegistry& registry) {
  registry.register_revert("contact", std::string(kRegistrar), &revert_contact);
  registry.register_revert("contact_address", std::string(kRegistrar), &revert_contact_address);
}

}  // namespace orvel::people::contacts
