// The contact card and the visibility tests of contacts and of their Google metadata.
#include "orvel/people/card.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "internal.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/operation.h"
#include "orvel/contract/types/people.h"
#include "orvel/contract/types/query.h"
#include "orvel/core/addressing.h"
#include "orvel/core/relay.h"
#include "orvel/people/contacts.h"
#include "orvel/people/visibility.h"
#include "orvel/store/connection.h"
#include "orvel/store/names.h"
#include "sqlx.h"

namespace orvel::people {
namespace detail {

// Fills one contact's card from SQL reads, encodes it as JSON, and decides whether a caller
// limited to some accounts may see the contact and its Google metadata. resolve turns the input
// into a contact id, build fills a card for such an id, and to_json encodes it. build first
// narrows the contact's addresses to the visible ones; the steps that read mail then work from
// that list, so their order matters. The first failing read ends the build, and no partial card is
// returned.
Result<std::optional<std::string>> relay_neutral_name(const store::Connection& conn,
                                                      std::int64_t participant) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT value_norm, registrable_domain, display_name_seen FROM "
                                 "v_participant WHERE id = ?1 AND kind = 'email'",
                                 participant));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<std::string>{};
  const std::string address = st.column_text(0);
  const auto domain = sqlx::opt_text(st, 1);
  const auto display = sqlx::opt_text(st, 2);
  return core::relay::relay_name(
      address, domain ? std::optional<std::string_view>(*domain) : std::nullopt,
      display ? std::optional<std::string_view>(*display) : std::nullopt);
}

}  // namespace detail

namespace card {
namespace {

using nlohmann::json;

ApiError not_found() { return {ErrorCode::kNotFound, "contact not found"}; }

// Clamps, since a plain cast would keep just the low 32 bits: -3 becomes 0, and 5000000000 becomes
// 4294967295 rather than 705032704.
std::uint32_t saturate(std::int64_t n) {
  if (n < 0) return 0;
  if (n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(n);
}

// An absent time counts as unknown, not as zero, so it gives way to the other side: empty and 40
// give 40, 40 and 25 give 25, and two empty values stay empty.
std::optional<std::int64_t> earlier(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}
std::optional<std::int64_t> later(std::optional<std::int64_t> a, std::optional<std::int64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

struct Figures {
  std::int64_t count = 0;
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> last;
};

// Expects a query whose columns are count, minimum and maximum, in that order. An aggregate over
// no rows still returns one row, with NULL times that become empty values here.
Result<Figures> figures(const store::Connection& conn, const std::string& sql) {
  ORVEL_TRY(auto st, sqlx::query(conn, sql));
  ORVEL_TRY(bool row, sqlx::step(st));
  Figures out;
  if (row) {
    // A sum over no rows is NULL in SQLite, unlike COUNT, so NULL is read as 0.
    out.count = st.is_null(0) ? 0 : st.column_int64(0);
    out.first = sqlx::opt_int(st, 1);
    out.last = sqlx::opt_int(st, 2);
  }
  return out;
}

// The newest From name of the addresses, within the context group of each address's
// newest row in an allowed account; person-via-service names are passed over.
Result<std::optional<std::string>> name_from(const store::Connection& conn,
                                             const store::AccountFilter& accounts,
                                             const std::vector<ParticipantInfo>& people,
                                             bool archive) {
  // Two queries run per address: the first takes the context group from the newest row in an
  // allowed account, the second the newest non-blank name in that group. They are separate because
  // the newest row may have a blank name; an older row of the group saying Ann then still supplies
  // it.
  const std::string group_sql =
      archive
          ? "SELECT a.context_group_id FROM received_archive r2 JOIN v_account a ON a.id = "
            "r2.account_id WHERE r2.participant_id=?1 AND " +
                accounts.clause("r2.account_id") + " ORDER BY r2.sent_at DESC LIMIT 1"
          : "SELECT a.context_group_id FROM v_message m2 JOIN v_account a ON a.id = m2.account_id "
            "WHERE m2.from_participant=?1 AND m2.deleted_at IS NULL AND " +
                accounts.clause("m2.account_id") + " ORDER BY m2.sent_at DESC, m2.id DESC LIMIT 1";
  const std::string name_sql =
      archive
          ? "SELECT orvel_trim(r.from_name) FROM received_archive r JOIN v_account a ON a.id = "
            "r.account_id WHERE r.participant_id=?1 AND a.context_group_id=?2 AND "
            "orvel_trim(COALESCE(r.from_name, '')) <> '' ORDER BY r.sent_at DESC LIMIT 1"
          : "SELECT orvel_trim(m.from_name) FROM v_message m JOIN v_account a ON a.id = "
            "m.account_id "
            "WHERE m.from_participant=?1 AND m.deleted_at IS NULL AND a.context_group_id=?2 "
            "AND orvel_trim(COALESCE(m.from_name, '')) <> '' ORDER BY m.sent_at DESC, m.id DESC "
            "LIMIT 1";
  for (const auto& p : people) {
    if (core::relay::is_relay_address(p.address)) continue;
    ORVEL_TRY(auto group, sqlx::one_int(conn, group_sql, p.participant_id));
    if (!group) continue;
    ORVEL_TRY(auto name, sqlx::one_text(conn, name_sql, p.participant_id, *group));
    if (!name || name->empty()) continue;
    // A name that splits as person via service rules out this address altogether: the loop moves
    // to the next address and does not try an older name of the same one.
    if (core::relay::split_via(*name)) continue;
    // The first address with a usable name ends the search, so the order of people decides between
    // addresses; newest holds within one address.
    return name;
  }
  return std::optional<std::string>{};
}

struct Pair {
  std::int64_t participant = 0;
  std::int64_t account = 0;
  std::int64_t at = 0;
  std::int64_t message = 0;
};

// Expects both queries to return participant, account, time and message id in that order. The
// callers cut each to its newest 50, which is enough: a row outside its own top 50 cannot be in
// the top 50 of both together.
Result<std::vector<Pair>> pairs(const store::Connection& conn, const std::string& live,
                                const std::string& archived) {
  std::vector<Pair> out;
  for (const std::string* sql : {&live, &archived}) {
    ORVEL_TRY(auto st, sqlx::query(conn, *sql));
    for (;;) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      out.push_back(
          {st.column_int64(0), st.column_int64(1), st.column_int64(2), st.column_int64(3)});
    }
  }
  // Newest first, then the higher message id. Archived rows carry 0 as id, so at equal times a
  // stored message with a positive id comes ahead of an archived one.
  std::stable_sort(out.begin(), out.end(), [](const Pair& a, const Pair& b) {
    if (a.at != b.at) return a.at > b.at;
    return a.message > b.message;
  });
  if (out.size() > 50) out.resize(50);
  return out;
}

// Tests an alias that is pasted into SQL text, where a name cannot be bound as a parameter. ASCII
// letters, digits and underscore pass unless a digit comes first: c and c_2 pass, while c.id, 2c
// and an empty alias fail.
bool plain_identifier(std::string_view alias) {
  if (alias.empty()) return false;
  for (char c : alias) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return !(alias.front() >= '0' && alias.front() <= '9');
}

}  // namespace

// A contact id is followed through its merges; a participant id goes through the preference order
// of contacts first. When both are given, the contact id decides. Visibility of the result is not
// tested here; build and visible_contact do that.
Result<std::int64_t> resolve(const store::Connection& conn, const store::AccountFilter& accounts,
                             const contract::types::people::ContactGetInput& in) {
  std::optional<std::int64_t> found;
  if (in.contact_id) {
    ORVEL_TRY(found, contacts::root(conn, in.contact_id->value()));
  } else if (in.participant_id) {
    ORVEL_TRY(found,
              contacts::contact_for_participant_in(conn, accounts, in.participant_id->value()));
  } else {
    return std::unexpected(
        ApiError(ErrorCode::kValidationFailed, "contactId or participantId is required"));
  }
  if (!found) return std::unexpected(not_found());
  return *found;
}

// One visible address is enough. Under a limited filter a contact without addresses is hidden;
// with all accounts the answer is true without a read, even for an id that does not exist.
Result<bool> visible_contact(const store::Connection& conn, const store::AccountFilter& accounts,
                             std::int64_t contact) {
  if (accounts.is_all()) return true;
  ORVEL_TRY(auto people, detail::contact_participants(conn, contact));
  for (std::int64_t p : people) {
    ORVEL_TRY(bool seen, gate::visible(conn, accounts, p));
    if (seen) return true;
  }
  return false;
}

// Gives an SQL condition for a query that knows the contact table by alias. Under a limited filter
// a Google contact passes when it, or a contact merged directly into it, is tied to a remote
// contact of an allowed account. The tie is a text key: account 3 and remote id r7 give
// google:3:r7, which must equal the remote entry of the provenance.
std::string meta_visible_sql(const store::AccountFilter& accounts, std::string_view alias) {
  if (accounts.is_all()) return "1";
  // A rejected alias turns the condition false for every row, so the metadata is hidden and the
  // text does not reach the query.
  if (!plain_identifier(alias)) return "0";
  const std::string a(alias);
  // json_extract raises an error on malformed JSON and would fail the whole query, so CASE asks
  // json_valid first. Unreadable provenance then yields NULL, which equals no key and so grants
  // nothing.
  return "(" + a +
         ".source <> 'google' OR EXISTS(SELECT 1 FROM contact k JOIN v_remote_contact rc "
         "ON 'google:' || rc.account_id || ':' || rc.remote_id = CASE WHEN "
         "json_valid(k.provenance_json) THEN json_extract(k.provenance_json, '$.remote') END "
         "WHERE (k.id = " +
         a + ".id OR k.merged_into = " + a + ".id) AND k.source = 'google' AND " +
         accounts.clause("rc.account_id") + "))";
}

Result<bool> meta_visible(const store::Connection& conn, const store::AccountFilter& accounts,
                          std::int64_t contact) {
  if (accounts.is_all()) return true;
  ORVEL_TRY(auto seen,
            sqlx::one_int(
                conn, "SELECT " + meta_visible_sql(accounts, "c") + " FROM contact c WHERE c.id=?1",
                contact));
  return seen.value_or(0) != 0;
}

namespace {

// The name the card shows: the contact's own when trusted, else the latest name seen in mail.
Result<void> read_display_name(const store::Connection& conn, const store::AccountFilter& accounts,
                               std::int64_t contact, const std::optional<std::string>& name,
                               ContactCard& card) {
  // Trusted means that the source is neither derived nor ai, or that the provenance lists name
  // among its manual fields. A derived contact called J. Doe gives way to Jane Doe seen in mail,
  // but stays J. Doe once name is in that list.
  ORVEL_TRY(auto trusted,
            sqlx::one_int(conn,
                          "SELECT (source NOT IN ('derived', 'ai') OR source = 'manual' OR CASE "
                          "WHEN json_valid(provenance_json) AND json_type(provenance_json, "
                          "'$.manual') = 'array' THEN EXISTS(SELECT 1 FROM "
                          "json_each(provenance_json, '$.manual') e WHERE e.value = 'name') ELSE "
                          "0 END) FROM contact WHERE id=?1",
                          contact));
  std::optional<std::string> shown;
  if (!name || trusted.value_or(0) == 0) {
    // Stored mail is asked first and the archive when that gives nothing, so an archived name
    // loses even if it is newer.
    ORVEL_TRY(shown, name_from(conn, accounts, card.participants, false));
    if (!shown) {
      ORVEL_TRY(shown, name_from(conn, accounts, card.participants, true));
    }
  }
  if (!shown && name) shown = name;
  if (!shown) {
    for (const auto& p : card.participants) {
      if (p.name) {
        shown = p.name;
        break;
      }
    }
  }
  // front() needs at least one participant; build ensures it by returning not found when no
  // address is visible.
  card.display_name = shown.value_or(card.participants.front().address);
  return {};
}

// The sender settings over all the contact's addresses: any one VIP, blocked or kept from AI
// marks the whole card.
Result<void> read_sender_policy(const store::Connection& conn, const std::string& list,
                                ContactCard& card) {
  {
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT vip, blocked, never_ai, image_policy, "
                                   "gate_decision FROM v_sender WHERE participant_id IN (" +
                                       list + ") ORDER BY participant_id"));
    bool approved = false;
    for (;;) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      card.vip = card.vip || st.column_int64(0) != 0;
      card.never_ai = card.never_ai || st.column_int64(2) != 0;
      const std::string decision = st.column_text(4);
      card.blocked = card.blocked || st.column_int64(1) != 0 || decision == "blocked";
      approved = approved || decision == "approved";
      // Rows come in participant id order, so the first address with a recognised policy sets it;
      // an unknown text is passed over and a later address may still set it.
      if (!card.image_policy && !st.is_null(3)) {
        std::string policy = st.column_text(3);
        if (policy == "always" || policy == "primary_only" || policy == "never") {
          card.image_policy = std::move(policy);
        }
      }
    }
    // Blocked outranks approved: with one address approved and another blocked, the card says
    // blocked. The verdict waits until all rows are read, as a later row can still block.
    card.gate_decision = card.blocked ? "blocked" : approved ? "approved" : "none";
  }
  return {};
}

// Mail to and from the contact, stored and archived.
Result<void> read_stats(const store::Connection& conn, const store::AccountFilter& accounts,
                        const std::string& list, ContactCard& card) {
  ORVEL_TRY(auto sent,
            figures(conn, "SELECT " + std::string(detail::kSentCountSum) +
                              ", MIN(first_at), MAX(last_at) FROM v_sent_recipient WHERE "
                              "participant_id IN (" +
                              list + ") AND " + accounts.clause("account_id")));
  // The unary plus on account_id keeps SQLite from using an index on that column for this
  // condition, which favours a lookup by from_participant and does not change the result.
  ORVEL_TRY(auto live, figures(conn,
                               "SELECT COUNT(*), MIN(m.sent_at), MAX(m.sent_at) FROM "
                               "v_message m WHERE m.from_participant IN (" +
                                   list + ") AND m.deleted_at IS NULL AND " +
                                   accounts.clause("+m.account_id")));
  ORVEL_TRY(auto archived, figures(conn,
                                   "SELECT COUNT(*), MIN(ra.sent_at), MAX(ra.sent_at) FROM "
                                   "received_archive ra WHERE ra.participant_id IN (" +
                                       list + ") AND " + accounts.clause("ra.account_id")));
  card.stats.sent_count = saturate(sent.count);
  card.stats.received_count = saturate(live.count + archived.count);
  card.stats.first_seen = earlier(sent.first, earlier(live.first, archived.first));
  card.stats.last_seen = later(sent.last, later(live.last, archived.last));
  return {};
}

// The latest conversations, the accounts that saw the contact and the identity usually used.
Result<void> read_threads_and_accounts(const store::Connection& conn,
                                       const store::AccountFilter& accounts,
                                       const std::string& list, ContactCard& card) {
  // Used as a subquery twice below: conversations holding a message from the contact or one the
  // owner sent to it. The brackets around the OR keep the account and deletion tests in force for
  // both halves.
  const std::string conversations =
      "SELECT m.conversation_id FROM v_message m WHERE m.deleted_at IS NULL AND " +
      accounts.clause("+m.account_id") + " AND (m.from_participant IN (" + list +
      ") OR (m.is_outgoing = 1 AND m.id IN (SELECT r.message_id FROM v_message_recipient r "
      "WHERE r.participant_id IN (" +
      list + "))))";
  ORVEL_TRY(auto recent, sqlx::ints(conn,
                                    "SELECT conversation_id FROM v_conv_index WHERE "
                                    "conversation_id IN (" +
                                        conversations +
                                        ") ORDER BY last_message_at DESC, conversation_id "
                                        "DESC LIMIT 20"));
  for (std::int64_t c : recent) {
    ORVEL_TRY(auto row, rows::thread_row(conn, c));
    if (row) card.recent_threads.push_back(std::move(*row));
  }
  // UNION drops duplicates, so an account found in several sources is listed once, in ascending
  // order. The archive tables keep an account in the list after its messages were trimmed.
  ORVEL_TRY(card.account_ids,
            sqlx::ints(conn, "SELECT account_id FROM v_conversation WHERE id IN (" + conversations +
                                 ") UNION SELECT account_id FROM v_sent_recipient WHERE "
                                 "participant_id IN (" +
                                 list + ") AND " + accounts.clause("account_id") +
                                 " UNION SELECT account_id FROM received_archive WHERE "
                                 "participant_id IN (" +
                                 list + ") AND " + accounts.clause("account_id") +
                                 " UNION SELECT account_id FROM sent_archive WHERE "
                                 "participant_id IN (" +
                                 list + ") AND " + accounts.clause("account_id") + " ORDER BY 1"));

  // Takes the identity with the most distinct messages sent to the contact, the latest use
  // breaking a tie. The key k makes a message count once: an archived one to two of the contact's
  // addresses has two rows with the same account and remote id. The prefixes m and a keep stored
  // ids and archive keys from colliding.
  ORVEL_TRY(
      card.usual_identity_id,
      sqlx::one_int(
          conn,
          "SELECT i.id FROM (SELECT 'm' || m.id AS k, m.account_id AS acc, m.from_participant "
          "AS fp, m.sent_at AS at FROM v_message m WHERE m.is_outgoing = 1 AND m.deleted_at "
          "IS NULL AND " +
              accounts.clause("+m.account_id") +
              " AND m.id IN (SELECT r.message_id FROM v_message_recipient r WHERE "
              "r.participant_id IN (" +
              list +
              ")) UNION ALL SELECT 'a' || sa.account_id || ':' || sa.remote_id, "
              "sa.account_id, sa.from_participant, sa.sent_at FROM sent_archive sa WHERE "
              "sa.participant_id IN (" +
              list + ") AND " + accounts.clause("sa.account_id") +
              ") s JOIN v_participant p ON p.id = s.fp JOIN v_identity i ON i.account_id = "
              "s.acc AND orvel_fold(i.address) = p.value_norm GROUP BY i.id ORDER BY "
              "COUNT(DISTINCT s.k) DESC, MAX(s.at) DESC LIMIT 1"));
  return {};
}

// Where and from which account to write: the latest exchange's address that takes mail.
Result<void> choose_write_to(const store::Connection& conn, const store::AccountFilter& accounts,
                             const std::string& list, ContactCard& card) {
  ORVEL_TRY(auto sent_pairs,
            pairs(conn,
                  "SELECT r.participant_id, m.account_id, m.sent_at, m.id FROM v_message m JOIN "
                  "v_message_recipient r ON r.message_id = m.id WHERE m.is_outgoing = 1 AND "
                  "m.deleted_at IS NULL AND " +
                      accounts.clause("+m.account_id") + " AND r.participant_id IN (" + list +
                      ") ORDER BY m.sent_at DESC, m.id DESC LIMIT 50",
                  "SELECT sa.participant_id, sa.account_id, sa.sent_at, 0 FROM sent_archive sa "
                  "WHERE sa.participant_id IN (" +
                      list + ") AND " + accounts.clause("sa.account_id") +
                      " ORDER BY sa.sent_at DESC LIMIT 50"));
  ORVEL_TRY(auto received_pairs,
            pairs(conn,
                  "SELECT m.from_participant, m.account_id, m.sent_at, m.id FROM v_message m WHERE "
                  "m.is_outgoing = 0 AND m.deleted_at IS NULL AND " +
                      accounts.clause("+m.account_id") + " AND m.from_participant IN (" + list +
                      ") ORDER BY m.sent_at DESC, m.id DESC LIMIT 50",
                  "SELECT ra.participant_id, ra.account_id, ra.sent_at, 0 FROM received_archive "
                  "ra WHERE ra.participant_id IN (" +
                      list + ") AND " + accounts.clause("ra.account_id") +
                      " ORDER BY ra.sent_at DESC LIMIT 50"));
  // Returns a pointer into card.participants, valid while that vector is unchanged, or null for an
  // id that is not on the card.
  auto address_of = [&](std::int64_t p) -> const std::string* {
    for (const auto& info : card.participants) {
      if (info.participant_id == p) return &info.address;
    }
    return nullptr;
  };
  // Sent exchanges are tried to the end before received ones, so an address the owner wrote to
  // last year beats one that wrote yesterday, provided it takes mail.
  for (const auto* list_of : {&sent_pairs, &received_pairs}) {
    if (card.write_to) break;
    for (const auto& pair : *list_of) {
      const std::string* address = address_of(pair.participant);
      if (address && !core::addressing::drops_mail(*address)) {
        card.write_to = *address;
        break;
      }
    }
  }
  if (!card.write_to) {
    for (const auto& p : card.participants) {
      if (!core::addressing::drops_mail(p.address)) {
        card.write_to = p.address;
        break;
      }
    }
  }
  // The account comes from the newest pair, sent before received, whether or not that pair's
  // address was chosen above. Without exchanges it stays empty.
  if (!sent_pairs.empty()) {
    card.write_account_id = sent_pairs.front().account;
  } else if (!received_pairs.empty()) {
    card.write_account_id = received_pairs.front().account;
  }
  return {};
}

}  // namespace

// Shows the contact with exactly this id: merged_into is not followed here, so a caller wanting
// the end of a merge chain passes the result of resolve. The participants must be filled in before
// the helpers run, as they take addresses and fallback names from them.
Result<ContactCard> build(const store::Connection& conn, const store::AccountFilter& accounts,
                          std::int64_t contact) {
  ContactCard card;
  card.contact_id = contact;
  std::optional<std::string> name;
  std::string source;
  {
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT name, company, title, notes, source FROM contact "
                                   "WHERE id=?1",
                                   contact));
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return std::unexpected(not_found());
    name = sqlx::opt_text(st, 0);
    card.company = sqlx::opt_text(st, 1);
    card.title = sqlx::opt_text(st, 2);
    card.notes = sqlx::opt_text(st, 3);
    source = st.column_text(4);
  }
  ORVEL_TRY(auto all_ids, detail::contact_participants(conn, contact));
  std::vector<std::int64_t> ids;
  for (std::int64_t p : all_ids) {
    ORVEL_TRY(bool seen, gate::visible(conn, accounts, p));
    if (seen) ids.push_back(p);
  }
  // A contact that exists but has no visible address, or no address at all, gets the same answer
  // as a missing id.
  if (ids.empty()) return std::unexpected(not_found());
  ORVEL_TRY(bool meta, meta_visible(conn, accounts, contact));
  // This has to happen before read_display_name: with name cleared, that step falls back to names
  // from mail or to the address.
  if (!meta) {
    name.reset();
    card.company.reset();
    card.title.reset();
    card.notes.reset();
  }
  for (std::int64_t p : ids) {
    auto ref = store::names::address_ref(conn, p);
    if (!ref) return std::unexpected(db::sql(ref.error()));
    card.participants.push_back({p, ref->address, ref->name});
  }
  // The mail and policy queries use just these visible ids, so a hidden address adds nothing to
  // counts, threads or flags.
  const std::string list = comma_list(ids);

  ORVEL_TRY_VOID(read_display_name(conn, accounts, contact, name, card));
  ORVEL_TRY_VOID(read_sender_policy(conn, list, card));
  ORVEL_TRY(
      auto merged,
      sqlx::one_int(conn, "SELECT EXISTS(SELECT 1 FROM contact WHERE merged_into=?1)", contact));
  // Google outranks merged, which outranks manual: a manual contact that absorbed another shows
  // merged, not local.
  if (source == "google") {
    card.source = "google";
  } else if (merged.value_or(0) != 0) {
    card.source = "merged";
  } else if (source == "manual") {
    card.source = "local";
  } else {
    card.source = "mail";
  }

  ORVEL_TRY_VOID(read_stats(conn, accounts, list, card));
  ORVEL_TRY_VOID(read_threads_and_accounts(conn, accounts, list, card));
  card.no_reply =
      std::all_of(card.participants.begin(), card.participants.end(),
                  [](const auto& p) { return core::addressing::drops_mail(p.address); });

  ORVEL_TRY_VOID(choose_write_to(conn, accounts, list, card));
  return card;
}

// Empty optionals up to the stats are written as null, while noReply, writeTo and writeAccountId
// are left out of the object when unset.
Result<json> to_json(const ContactCard& card) {
  auto opt = [](const auto& v) -> json {
    if (!v) return nullptr;
    // The parentheses matter: braces around a single value can build a one-element array instead.
    return json(*v);
  };
  json participants = json::array();
  for (const auto& p : card.participants) {
    participants.push_back(
        {{"participantId", p.participant_id}, {"address", p.address}, {"name", opt(p.name)}});
  }
  json threads = json::array();
  for (const auto& row : card.recent_threads) {
    ORVEL_TRY(auto value, contract::encode_output(row));
    threads.push_back(std::move(value));
  }
  json out = json::object();
  out["contactId"] = card.contact_id;
  out["displayName"] = card.display_name;
  out["participants"] = std::move(participants);
  out["company"] = opt(card.company);
  out["title"] = opt(card.title);
  out["notes"] = opt(card.notes);
  out["usualIdentityId"] = opt(card.usual_identity_id);
  out["vip"] = card.vip;
  out["blocked"] = card.blocked;
  out["neverAi"] = card.never_ai;
  out["imagePolicy"] = opt(card.image_policy);
  out["gateDecision"] = card.gate_decision;
  out["source"] = card.source;
  out["stats"] = {{"sentCount", card.stats.sent_count},
                  {"receivedCount", card.stats.received_count},
                  {"firstSeen", opt(card.stats.first_seen)},
                  {"lastSeen", opt(card.stats.last_seen)}};
  out["recentThreads"] = std::move(threads);
  out["accountIds"] = card.account_ids;
  if (card.no_reply) out["noReply"] = true;
  if (card.write_to) out["writeTo"] = *card.write_to;
  if (card.write_account_id) out["writeAccountId"] = *card.write_account_id;
  return out;
}

}  // namespace card
}  // namespace orvel::people
