// Which name stands for an address: the contact's name set by hand or confirmed, the name
// the person uses in their own From lines, or the relay-aware display the caller resolved.
#include "orvel/store/names.h"

#include "engine/statement_cache.h"
#include "orvel/base/expected.h"
#include "orvel/base/unicode_space.h"
#include "orvel/core/relay.h"
#include "orvel/store/bigrams.h"
#include "orvel/store/sql_value.h"

namespace orvel::store::names {

namespace {

using orvel::store::detail::bound;
using orvel::store::detail::opt_text;
using orvel::store::detail::Param;

// The accounts of the asked account's context group; empty for an absent account.
#define ORVEL_GROUP_OF(param)                                                             \
  "(SELECT g.id FROM account g WHERE g.context_group_id = (SELECT context_group_id FROM " \
  "account WHERE id = " param "))"

// Picks one name among the unmerged contacts holding the address. ?3 = 1 shuts out derived and ai
// names unless set by hand. A google contact counts only if it, or a google contact merged into
// it, matches a remote contact of account ?2, so without an account none does. Ranking goes by
// hand-set, user-confirmed, confirmed, agreement with the newest own From name, fewest addresses,
// then latest update: between two unconfirmed contacts, the one matching the From name wins even
// if it holds more addresses. The CASE tests keep malformed provenance away from JSON functions
// that would raise an error.
constexpr const char* kContactNameSql =
    "WITH own(n) AS (SELECT orvel_trim(m.from_name) FROM message m WHERE m.from_participant = ?1 "
    "AND m.deleted_at IS NULL AND trim(COALESCE(m.from_name, '')) <> '' AND "
    "orvel_trim(m.from_name) <> '' AND m.account_id IN "
    ORVEL_GROUP_OF("?2") " ORDER BY m.sent_at DESC, m.id DESC LIMIT 1), "
    "cand AS (SELECT c.id, orvel_trim(c.name) AS name, c.source, c.updated_at, ca.user_confirmed, "
    "ca.confirmed, (c.source = 'manual' OR CASE WHEN json_valid(c.provenance_json) THEN "
    "json_type(c.provenance_json, '$.manual') = 'array' AND EXISTS (SELECT 1 FROM "
    "json_each(c.provenance_json, '$.manual') j WHERE j.type = 'text' AND j.value = 'name') "
    "ELSE 0 END) "
    "AS by_hand, (SELECT COUNT(*) FROM v_contact_address x WHERE x.contact_id = c.id) AS "
    "addresses FROM v_contact_address ca JOIN v_contact c ON c.id = ca.contact_id WHERE "
    "ca.participant_id = ?1 AND c.merged_into IS NULL AND orvel_trim(COALESCE(c.name, '')) <> '') "
    "SELECT name FROM cand WHERE (?3 = 0 OR source NOT IN ('derived', 'ai') OR by_hand) AND "
    "(source <> 'google' OR EXISTS (SELECT 1 FROM v_contact g JOIN v_remote_contact rc ON "
    "rc.account_id = ?2 WHERE (g.id = cand.id OR g.merged_into = cand.id) AND g.source = "
    "'google' AND CASE WHEN json_valid(g.provenance_json) THEN json_extract(g.provenance_json, "
    "'$.remote') END = 'google:' || rc.account_id || ':' || rc.remote_id)) ORDER BY by_hand DESC, "
    "user_confirmed DESC, confirmed DESC, COALESCE(orvel_fold(name) = orvel_fold((SELECT n FROM own)), 0) "
    "DESC, addresses ASC, updated_at DESC, id DESC LIMIT 1";

// A From name equal to a non-empty seen name is itself non-empty; saying so lets the walk
// over the person's messages take the index of named ones.
constexpr const char* kSeenMatchesSql =
    "SELECT orvel_trim(p.display_name_seen) FROM participant p WHERE p.id = ?1 AND "
    "orvel_trim(COALESCE(p.display_name_seen, '')) <> '' AND (EXISTS (SELECT 1 FROM message m WHERE "
    "m.from_participant = p.id AND m.deleted_at IS NULL AND trim(COALESCE(m.from_name, '')) <> "
    "'' AND m.account_id IN " ORVEL_GROUP_OF("?2")
    " AND orvel_fold(orvel_trim(m.from_name)) = orvel_fold(orvel_trim(p.display_name_seen))) OR EXISTS (SELECT 1 FROM "
    "v_received_archive r WHERE r.participant_id = p.id AND r.account_id IN " ORVEL_GROUP_OF("?2")
    " AND orvel_fold(orvel_trim(r.from_name)) = orvel_fold(orvel_trim(p.display_name_seen))))";

// The plain trim test looks redundant beside orvel_trim, but it is the condition that people_facts
// also states when it names the index of named messages. The second test drops names that
// orvel_trim leaves empty. Equal sending times are settled by the higher id.
constexpr const char* kNewestFromSql =
    "SELECT orvel_trim(m.from_name) FROM message m WHERE m.from_participant = ?1 AND "
    "m.deleted_at IS NULL AND trim(COALESCE(m.from_name, '')) <> '' AND "
    "orvel_trim(m.from_name) <> '' AND m.account_id IN " ORVEL_GROUP_OF(
        "?2") " ORDER BY m.sent_at DESC, m.id DESC LIMIT 1";

// The fallback for people whose named messages are no longer in the message table but left a row
// in the archive view. The same account group limits it, so without an account it finds nothing.
constexpr const char* kNewestArchivedSql =
    "SELECT orvel_trim(r.from_name) FROM v_received_archive r WHERE r.participant_id = ?1 AND "
    "orvel_trim(COALESCE(r.from_name, '')) <> '' AND r.account_id IN " ORVEL_GROUP_OF(
        "?2") " ORDER BY r.sent_at DESC LIMIT 1";
#undef ORVEL_GROUP_OF

// An absent account becomes an empty parameter; comparisons with it match no row, which is how the
// group and google conditions come out empty.
Param account_param(std::optional<std::int64_t> account) {
  return account ? Param(*account) : Param();
}

// Reads the first row only. No row, a NULL and an empty string all come back as none, so callers
// can go on to their next source with a plain test of the result.
std::expected<std::optional<std::string>, StoreError> one_text(
    const Connection& conn, const char* sql, std::initializer_list<Param> params) {
  ORVEL_TRY(auto st, bound(conn, sql, params));
  ORVEL_TRY(bool row, st.step());
  std::optional<std::string> out = row ? opt_text(st, 0) : std::nullopt;
  st.reset();
  if (out && out->empty()) out.reset();
  return out;
}

// The text without white space at either end (Unicode white space: names are typed and
// seen with no-break and wide spaces); none when nothing else is left.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view kept = base::trim_unicode_space(*text);
  if (kept.empty()) return std::nullopt;
  return std::string(kept);
}

struct ParticipantRow {
  std::string value_norm;
  std::optional<std::string> seen;
  std::optional<std::string> domain;
};

// An unknown id gives none rather than an error; each caller decides what that means for its own
// result.
std::expected<std::optional<ParticipantRow>, StoreError> participant(const Connection& conn,
                                                                     std::int64_t id) {
  ORVEL_TRY(auto st, bound(conn,
                           "SELECT value_norm, display_name_seen, registrable_domain FROM "
                           "participant WHERE id = ?1",
                           {id}));
  ORVEL_TRY(bool row, st.step());
  std::optional<ParticipantRow> out;
  if (row) out = ParticipantRow{st.column_text(0), opt_text(st, 1), opt_text(st, 2)};
  st.reset();
  return out;
}

// The view borrows the string, so the optional passed in must outlive every use of the result.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (text) return std::string_view(*text);
  return std::nullopt;
}

// Tells whether a lookup is worth running. Without facts the answer is yes and the query decides.
// With facts, an id that was not in the list given to people_facts looks the same as one with
// nothing to find, so the facts must cover each participant asked about.
bool may_have(const PeopleFacts* people, const std::set<std::int64_t> PeopleFacts::*held,
              std::int64_t participant) {
  return people == nullptr || (people->*held).contains(participant);
}

std::expected<std::optional<std::string>, StoreError> strict_contact_name(
    const Connection& conn, std::optional<std::int64_t> account_id, std::int64_t participant_id,
    const PeopleFacts* people) {
  if (!may_have(people, &PeopleFacts::with_contact, participant_id)) return std::nullopt;
  return contact_name(conn, account_id, participant_id, true);
}

// Tries the seen name first, but only if a From line within the account's group still carries it,
// then the newest named message, then the archive. With "Support Team" seen and a latest mail
// signed "support", the result stays "Support Team" as long as one live message in the group uses
// it.
std::expected<std::optional<std::string>, StoreError> own_from_name_of(
    const Connection& conn, std::optional<std::int64_t> account_id, std::int64_t participant_id,
    const PeopleFacts* people) {
  const Param account = account_param(account_id);
  if (may_have(people, &PeopleFacts::with_seen, participant_id)) {
    ORVEL_TRY(auto seen, one_text(conn, kSeenMatchesSql, {participant_id, account}));
    if (seen) return seen;
  }
  if (may_have(people, &PeopleFacts::with_named, participant_id)) {
    ORVEL_TRY(auto newest, one_text(conn, kNewestFromSql, {participant_id, account}));
    if (newest) return newest;
  }
  if (!may_have(people, &PeopleFacts::with_archive, participant_id)) return std::nullopt;
  return one_text(conn, kNewestArchivedSql, {participant_id, account});
}

}  // namespace

// Answers for a whole page of participants in one query what would otherwise take several lookups
// for each. The flags ignore the account, so they are wider than the lookups they guard: a set
// flag may still lead to no name, while a missing one spares a query that would find nothing.
std::expected<PeopleFacts, StoreError> people_facts(const Connection& conn,
                                                    std::span<const std::int64_t> participants) {
  PeopleFacts out;
  if (participants.empty()) return out;
  std::string ids = "[";
  for (std::int64_t id : participants) {
    // A size above 1 means that an id already follows the bracket: 4 and 9 give "[4,9]", with no
    // comma in front of the first.
    if (ids.size() > 1) ids += ',';
    ids += std::to_string(id);
  }
  ids += ']';
  // Each flag is what the matching lookup needs to find anything at all. The named test reads
  // only the named messages' index: the owner's own mail carries no From name, and walking
  // all of it for each page of rows cost milliseconds.
  ORVEL_TRY(auto st,
            bound(conn,
                  "SELECT j.value, EXISTS (SELECT 1 FROM v_contact_address ca WHERE "
                  "ca.participant_id = j.value), EXISTS (SELECT 1 FROM v_received_archive r WHERE "
                  "r.participant_id = j.value), COALESCE(trim(p.display_name_seen), '') <> '', "
                  "EXISTS (SELECT 1 FROM message m INDEXED BY message_from_named WHERE "
                  "m.from_participant = j.value AND m.deleted_at IS NULL AND "
                  "trim(COALESCE(m.from_name, '')) <> '') FROM (SELECT "
                  "DISTINCT value FROM json_each(?1)) j LEFT JOIN participant p ON p.id = "
                  "j.value",
                  {std::string_view(ids)}));
  for (;;) {
    ORVEL_TRY(bool row, st.step());
    if (!row) break;
    const std::int64_t id = st.column_int64(0);
    // Ids without a participant row still arrive here through the LEFT JOIN, with their seen flag
    // 0. An id that ends up in none of the sets needs no name lookup at all.
    if (st.column_int64(1) != 0) out.with_contact.insert(id);
    if (st.column_int64(2) != 0) out.with_archive.insert(id);
    if (st.column_int64(3) != 0) out.with_seen.insert(id);
    if (st.column_int64(4) != 0) out.with_named.insert(id);
  }
  st.reset();
  return out;
}

// Uses the seen name as stored, without asking contacts or messages. For an unknown participant
// the reference carries the id alone, so the caller gets a value and not an error.
std::expected<AddressRef, StoreError> address_ref(const Connection& conn,
                                                  std::int64_t participant_id) {
  ORVEL_TRY(auto p, participant(conn, participant_id));
  AddressRef ref;
  ref.participant_id = orvel::contract::ids::ParticipantId(participant_id);
  if (p) {
    ref.address = p->value_norm;
    ref.name = p->seen;
  }
  return ref;
}

// strict leaves out names that were derived or made by AI, unless the name was set by hand.
// Without an account, google contacts and the agreement with the person's own From name play no
// part.
std::expected<std::optional<std::string>, StoreError> contact_name(
    const Connection& conn, std::optional<std::int64_t> account_id, std::int64_t participant_id,
    bool strict) {
  return one_text(conn, kContactNameSql,
                  {participant_id, account_param(account_id), strict ? 1 : 0});
}

std::expected<std::optional<std::string>, StoreError> own_from_name(
    const Connection& conn, std::optional<std::int64_t> account_id, std::int64_t participant_id) {
  return own_from_name_of(conn, account_id, participant_id, nullptr);
}

// Order of sources: relay display, strict contact name, the caller's display, then the person's
// own From lines. Passing facts only saves queries; null runs them all.
std::expected<std::optional<std::string>, StoreError> sender_name(
    const Connection& conn, std::optional<std::int64_t> account_id, std::int64_t participant_id,
    const SenderFacts& facts, const PeopleFacts* people) {
  // The relay test must come first: a relay address can stand for many senders, so a contact or an
  // older From name found for it could belong to someone else. The display is returned as given,
  // even when it is absent.
  if (orvel::core::relay::relay_name(facts.address, view_of(facts.domain),
                                     view_of(facts.from_name))) {
    return facts.display;
  }
  ORVEL_TRY(auto contact, strict_contact_name(conn, account_id, participant_id, people));
  if (contact) return contact;
  // Trimming only tests for content here; the display itself goes back unchanged, with any outer
  // white space.
  if (trimmed(facts.display)) return facts.display;
  return own_from_name_of(conn, account_id, participant_id, people);
}

// Unlike sender_name, this puts the name given on the message last, after the contact and the
// person's own From lines. For an unknown participant the trimmed given name is all there is.
std::expected<std::optional<std::string>, StoreError> recipient_name(
    const Connection& conn, std::optional<std::int64_t> account_id, std::int64_t participant_id,
    std::optional<std::string> given, const PeopleFacts* people) {
  given = trimmed(given);
  ORVEL_TRY(auto p, participant(conn, participant_id));
  if (!p) return given;
  if (orvel::core::relay::is_relay_address(p->value_norm)) {
    // On a relay address a given name that looks like a person is dropped, even if neither the
    // seen name nor the relay's own name can replace it and the result is none.
    if (given && !orvel::core::relay::looks_like_person(*given)) return given;
    if (auto seen = trimmed(p->seen)) return seen;
    return orvel::core::relay::relay_name(p->value_norm, view_of(p->domain), std::nullopt);
  }
  ORVEL_TRY(auto contact, strict_contact_name(conn, account_id, participant_id, people));
  if (contact) return contact;
  ORVEL_TRY(auto own, own_from_name_of(conn, account_id, participant_id, people));
  if (own) return own;
  return given;
}

// folded must already be folded the way orvel_fold does it, because it is compared as it stands.
// The result is either a list, possibly empty, or none; none comes straight from the bigram lookup
// and must not be read as "no sender matches".
std::expected<std::optional<std::vector<std::int64_t>>, StoreError> senders_named(
    const Connection& conn, std::string_view folded) {
  ORVEL_TRY(auto held, bigrams::holding(conn, "sender_name_bigram", "participant_id", folded));
  if (!held || held->empty()) return held;
  // Sharing every pair of letters does not prove containment: "ab bc" holds both pairs of "abc"
  // but not the text itself. The lookup therefore only narrows the candidates, and instr makes the
  // decision.
  const std::string ids = id_array(*held);
  // Folded names hold no upper-case letter, so containment is the LIKE of an address search.
  return detail::all_ints(
      conn,
      "SELECT DISTINCT participant_id FROM sender_name WHERE participant_id "
      "IN (SELECT value FROM json_each(?1)) AND instr(orvel_fold(name), ?2) > 0",
      {ids, folded});
}

// Differs from recipient_name in one step: a derived or AI contact name is accepted here and beats
// the given name, though it still comes after a strict contact name and the person's own From
// lines.
std::expected<std::optional<std::string>, StoreError> compose_recipient_name(
    const Connection& conn, std::optional<std::int64_t> account_id, std::int64_t participant_id,
    std::optional<std::string> given) {
  ORVEL_TRY(auto p, participant(conn, participant_id));
  if (p && !orvel::core::relay::is_relay_address(p->value_norm)) {
    ORVEL_TRY(auto strict, contact_name(conn, account_id, participant_id, true));
    if (strict) return strict;
    ORVEL_TRY(auto own, own_from_name(conn, account_id, participant_id));
    if (own) return own;
    ORVEL_TRY(auto loose, contact_name(conn, account_id, participant_id, false));
    if (loose) return loose;
  }
  // Relay addresses and unknown participants come straight here. For others the strict and own
  // lookups have already found nothing, so what is left is the given name, trimmed.
  return recipient_name(conn, account_id, participant_id, std::move(given));
}

// Takes the From name of the participant's newest live message in this conversation, blank or not,
// and passes it with the seen name to the relay-aware display. An unknown participant gives none;
// a participant without a message here still gets a reference.
std::expected<std::optional<AddressRef>, StoreError> conversation_sender(
    const Connection& conn, std::int64_t conversation_id, std::int64_t participant_id) {
  ORVEL_TRY(auto p, participant(conn, participant_id));
  if (!p) return std::nullopt;
  ORVEL_TRY(auto st, bound(conn,
                           "SELECT m.from_name FROM message m WHERE m.conversation_id = ?1 AND "
                           "m.from_participant = ?2 AND m.deleted_at IS NULL ORDER BY m.sent_at "
                           "DESC, m.id DESC LIMIT 1",
                           {conversation_id, participant_id}));
  ORVEL_TRY(bool row, st.step());
  std::optional<std::string> from_name = row ? opt_text(st, 0) : std::nullopt;
  st.reset();
  ORVEL_TRY(auto account,
            orvel::store::detail::one_int(conn, "SELECT account_id FROM conversation WHERE id = ?1",
                                          {conversation_id}));
  // The fields are filled by position: display, address, From name, domain. The last two are both
  // optional strings, so swapping them would compile and quietly feed the wrong value to the relay
  // test.
  SenderFacts facts{orvel::core::relay::sender_display(view_of(from_name), view_of(p->seen),
                                                       p->value_norm, view_of(p->domain)),
                    p->value_norm, from_name, p->domain};
  ORVEL_TRY(auto name, sender_name(conn, account, participant_id, facts));
  AddressRef ref;
  ref.participant_id = orvel::contract::ids::ParticipantId(participant_id);
  ref.address = p->value_norm;
  ref.name = std::move(name);
  return ref;
}

}  // namespace orvel::store::names
