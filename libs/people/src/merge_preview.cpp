/*
 * Describes what a merge of several contacts would bring together, without writing anything. The
 * preview resolves the requested ids to root contacts, gathers the participants visible under the
 * account filter, and builds one entry per participant from live messages, sent recipients and the
 * two archives. Names are collected before an address is judged a service address, because the
 * judgement may rest on them. The same name and address test is also offered for a single
 * participant over all accounts, and a separate step turns a finished preview into JSON.
 */
#include "orvel/people/merge_preview.h"

#include <algorithm>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "internal.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/operation.h"
#include "orvel/contract/types/people.h"
#include "orvel/contract/types/query.h"
#include "orvel/core/gate.h"
#include "orvel/people/card.h"
#include "orvel/people/contacts.h"
#include "orvel/people/enrich.h"
#include "orvel/people/policy.h"
#include "orvel/people/visibility.h"
#include "orvel/store/connection.h"
#include "orvel/store/names.h"
#include "sqlx.h"

namespace orvel::people::merge_preview {
namespace {

using nlohmann::json;

// The names an address was seen with: From lines, recipient rows and both archives.
std::string names_sql(const store::AccountFilter& accounts, bool by_recency) {
  // UNION ALL keeps repeated sightings, so COUNT(*) ranks a name by how often it was seen over the
  // four sources together. Spellings that fold alike form one group and MIN settles on one of
  // them. ?2 is the address itself, which drops names that only repeat it. The recency tie-break
  // applies between names seen equally often.
  return "SELECT MIN(nm) FROM (SELECT orvel_trim(m.from_name) AS nm, m.sent_at AS at FROM "
         "v_message m "
         "WHERE m.from_participant = ?1 AND m.deleted_at IS NULL AND " +
         accounts.clause("m.account_id") +
         " UNION ALL SELECT orvel_trim(r.name), m.sent_at FROM v_message_recipient r JOIN "
         "v_message m ON "
         "m.id = r.message_id WHERE r.participant_id = ?1 AND m.deleted_at IS NULL AND " +
         accounts.clause("m.account_id") +
         " UNION ALL SELECT orvel_trim(ra.from_name), ra.sent_at FROM received_archive ra WHERE "
         "ra.participant_id = ?1 AND " +
         accounts.clause("ra.account_id") +
         " UNION ALL SELECT orvel_trim(sa.name), sa.sent_at FROM sent_archive sa WHERE "
         "sa.participant_id = ?1 AND " +
         accounts.clause("sa.account_id") +
         ") WHERE nm IS NOT NULL AND nm <> '' AND orvel_fold(nm) <> orvel_fold(?2) GROUP BY "
         "orvel_fold(nm) "
         "ORDER BY COUNT(*) DESC" +
         (by_recency ? ", MAX(at) DESC" : "") + " LIMIT 5";
}

// Returns at most five names, commonest first. The stored name of the address is a fallback and is
// not mixed with names found by the query.
Result<std::vector<std::string>> names_of(const store::Connection& conn,
                                          const store::AccountFilter& accounts, bool by_recency,
                                          std::int64_t participant, const store::AddressRef& ref) {
  std::vector<std::string> names;
  {
    ORVEL_TRY(auto st,
              sqlx::query(conn, names_sql(accounts, by_recency), participant, ref.address));
    for (;;) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      names.push_back(st.column_text(0));
    }
  }
  // The fallback passes through the same kind of filter as the query: trimmed, not blank, and not
  // merely the address in another letter case.
  if (names.empty() && ref.name) {
    const std::string seen(base::trim_unicode_space(*ref.name));
    if (!seen.empty() && !base::ascii_iequals(seen, ref.address)) names.push_back(seen);
  }
  return names;
}

// The address is tested first and can decide alone. Names count only when it does not, and then a
// single name that is not a role name makes the answer false.
bool service_address(std::string_view address, const std::vector<std::string>& names) {
  // The last '@' splits the address, so "a@b"@c has the local part "a@b" with its quotes. Without
  // an '@' the whole text is taken as the local part.
  const auto at = address.rfind('@');
  const std::string_view local = at == std::string_view::npos ? address : address.substr(0, at);
  if (enrich::is_role_local(local) || core::gate::is_noreply_address(address)) return true;
  // all_of is true for an empty list, so without the emptiness test an address nobody named would
  // pass as a service address.
  return !names.empty() && std::all_of(names.begin(), names.end(), [](const std::string& n) {
    return enrich::is_role_name(n);
  });
}

// Clamps instead of wrapping: -1 becomes 0 and 4294967296 becomes 4294967295, where a plain cast
// would give 4294967295 and 0.
std::uint32_t saturate(std::int64_t n) {
  if (n < 0) return 0;
  return n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(n);
}

// The contact id is only copied into the entry as a label; the queries go by participant. A failed
// read fails the entry as a whole.
Result<MergeAddress> address_entry(const store::Connection& conn,
                                   const store::AccountFilter& accounts, std::int64_t contact,
                                   std::int64_t participant) {
  MergeAddress out;
  out.contact_id = contact;
  out.participant_id = participant;
  auto ref = store::names::address_ref(conn, participant);
  if (!ref) return std::unexpected(db::sql(ref.error()));
  out.address = ref->address;
  ORVEL_TRY(out.names, names_of(conn, accounts, true, participant, *ref));

  std::int64_t received = 0;
  std::optional<std::int64_t> first;
  std::optional<std::int64_t> last;
  // Adds one source's count and widens the shared time range. With live messages from 100 to 300
  // and archived ones from 50 to 200, first ends at 50 and last at 300.
  auto fold = [&](const std::string& sql, std::int64_t& count) -> Result<void> {
    ORVEL_TRY(auto st, sqlx::query(conn, sql, participant));
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return {};
    // An aggregate such as SUM gives NULL when no rows match, which counts as zero here.
    count += st.is_null(0) ? 0 : st.column_int64(0);
    // A source without times leaves the bounds found so far untouched.
    if (auto f = sqlx::opt_int(st, 1)) first = first ? std::min(*first, *f) : *f;
    if (auto l = sqlx::opt_int(st, 2)) last = last ? std::max(*last, *l) : *l;
    return {};
  };
  // The unary plus keeps SQLite from using an index for the account term, leaving the sender term
  // to drive the search.
  ORVEL_TRY_VOID(
      fold("SELECT COUNT(*), MIN(m.sent_at), MAX(m.sent_at) FROM v_message m WHERE "
           "m.from_participant = ?1 AND m.deleted_at IS NULL AND " +
               accounts.clause("+m.account_id"),
           received));
  ORVEL_TRY_VOID(
      fold("SELECT COUNT(*), MIN(ra.sent_at), MAX(ra.sent_at) FROM received_archive ra "
           "WHERE ra.participant_id = ?1 AND " +
               accounts.clause("ra.account_id"),
           received));
  // Sent mail has its own count but shares first and last with received mail, so first_seen may be
  // the time of a message sent to the address.
  std::int64_t sent = 0;
  ORVEL_TRY_VOID(
      fold("SELECT " + std::string(detail::kSentCountSum) +
               ", MIN(first_at), MAX(last_at) FROM v_sent_recipient WHERE participant_id = ?1 "
               "AND " +
               accounts.clause("account_id"),
           sent));
  // Clamped only after the 64-bit sums are complete, so live and archived counts are added at full
  // width.
  out.received_count = saturate(received);
  out.sent_count = saturate(sent);
  out.first_seen = first;
  out.last_seen = last;

  // A conversation qualifies when the participant wrote in it or received an outgoing message.
  // Being a fellow recipient of someone else's incoming message is not enough. The text is shared
  // by the next two queries, so both use one definition.
  const std::string conversations =
      "SELECT m.conversation_id FROM v_message m WHERE m.deleted_at IS NULL AND " +
      accounts.clause("m.account_id") +
      " AND (m.from_participant = ?1 OR (m.is_outgoing = 1 AND EXISTS(SELECT 1 FROM "
      "v_message_recipient r WHERE r.message_id = m.id AND r.participant_id = ?1)))";
  // The archives are asked as well, since an account may hold only archived mail with this
  // address. UNION removes duplicate accounts and ORDER BY 1 returns them ascending.
  ORVEL_TRY(out.account_ids,
            sqlx::ints(conn,
                       "SELECT account_id FROM v_conversation WHERE id IN (" + conversations +
                           ") UNION SELECT account_id FROM v_sent_recipient WHERE "
                           "participant_id = ?1 AND " +
                           accounts.clause("account_id") +
                           " UNION SELECT account_id FROM received_archive WHERE "
                           "participant_id = ?1 AND " +
                           accounts.clause("account_id") +
                           " UNION SELECT account_id FROM sent_archive WHERE "
                           "participant_id = ?1 AND " +
                           accounts.clause("account_id") + " ORDER BY 1",
                       participant));
  // The conversation id breaks ties between equal times, which keeps the five examples stable
  // between calls.
  ORVEL_TRY(auto recent, sqlx::ints(conn,
                                    "SELECT conversation_id FROM v_conv_index WHERE "
                                    "conversation_id IN (" +
                                        conversations +
                                        ") ORDER BY last_message_at DESC, conversation_id DESC "
                                        "LIMIT 5",
                                    participant));
  for (std::int64_t c : recent) {
    ORVEL_TRY(auto row, rows::thread_row(conn, c));
    // A conversation without a thread row is skipped and not replaced, so there may be fewer than
    // five examples.
    if (row) out.examples.push_back(std::move(*row));
  }
  // Must follow the reading of out.names; with an empty list only the address would be judged.
  out.role = service_address(out.address, out.names);
  return out;
}

}  // namespace

Result<Preview> preview(const store::Connection& conn, const store::AccountFilter& accounts,
                        const contract::types::people::ContactMergePreviewInput& in) {
  // The limit is checked before any read and on the raw list, so repeated ids count towards the
  // 50.
  if (in.from.empty() || in.from.size() > 50) {
    return std::unexpected(
        ApiError(ErrorCode::kValidationFailed, "merge preview needs 1\u201350 other contacts"));
  }
  Preview out;
  std::vector<std::int64_t> roots;
  std::optional<std::int64_t> into_root;
  // Unresolved ids are counted per request entry, so one unknown id given twice adds two to
  // missing. Ids sharing a root are kept once: with 9 already merged into 7, the request 7, 9, 12
  // gives roots 7, 12.
  auto add = [&](std::int64_t id, bool is_into) -> Result<void> {
    ORVEL_TRY(auto r, contacts::root(conn, id));
    if (!r) {
      ++out.missing;
      return {};
    }
    if (is_into) into_root = r;
    if (std::find(roots.begin(), roots.end(), *r) == roots.end()) roots.push_back(*r);
    return {};
  };
  // The survivor goes first so that its root leads the list and its addresses come first in the
  // result.
  ORVEL_TRY_VOID(add(in.into.value(), true));
  for (const auto& f : in.from) ORVEL_TRY_VOID(add(f.value(), false));

  // A participant linked to two of the contacts is listed under the first one only.
  std::set<std::int64_t> reported;
  for (std::int64_t contact : roots) {
    ORVEL_TRY(auto people, detail::contact_participants(conn, contact));
    std::vector<std::int64_t> kept;
    for (std::int64_t p : people) {
      if (reported.contains(p)) continue;
      ORVEL_TRY(bool seen, gate::visible(conn, accounts, p));
      if (seen) kept.push_back(p);
    }
    // Nothing kept can mean hidden, already reported or no participants at all. Only a contact
    // that is itself not visible counts as missing.
    if (kept.empty()) {
      ORVEL_TRY(bool visible, card::visible_contact(conn, accounts, contact));
      if (!visible) ++out.missing;
      continue;
    }
    for (std::int64_t p : kept) {
      reported.insert(p);
      ORVEL_TRY(auto entry, address_entry(conn, accounts, contact, p));
      out.addresses.push_back(std::move(entry));
    }
  }
  // Past this return the list has at least one entry, which front() and the all_of below rely on.
  if (out.addresses.empty()) {
    return std::unexpected(ApiError(ErrorCode::kNotFound, "contact not found"));
  }
  // The requested survivor may have no entry of its own. If root 7 contributed none and the first
  // entry belongs to 12, into becomes 12.
  const bool into_reported =
      into_root && std::any_of(out.addresses.begin(), out.addresses.end(),
                               [&](const MergeAddress& a) { return a.contact_id == *into_root; });
  out.into = into_reported ? *into_root : out.addresses.front().contact_id;
  out.organisation = std::all_of(out.addresses.begin(), out.addresses.end(),
                                 [](const MergeAddress& a) { return a.role; });
  return out;
}

// Looks at names from all accounts, so the answer can differ from the role shown in a preview
// limited to some accounts.
Result<bool> is_service_participant(const store::Connection& conn, std::int64_t participant) {
  auto ref = store::names::address_ref(conn, participant);
  if (!ref) return std::unexpected(db::sql(ref.error()));
  ORVEL_TRY(auto names, names_of(conn, store::AccountFilter::all(), false, participant, *ref));
  return service_address(ref->address, names);
}

// One example that cannot be encoded fails the whole conversion. Absent times are written as null,
// so the keys are present in each address.
Result<json> to_json(const Preview& preview) {
  auto opt = [](const std::optional<std::int64_t>& v) { return v ? json(*v) : json(nullptr); };
  json addresses = json::array();
  for (const auto& a : preview.addresses) {
    json examples = json::array();
    for (const auto& row : a.examples) {
      ORVEL_TRY(auto value, contract::encode_output(row));
      examples.push_back(std::move(value));
    }
    addresses.push_back({{"contactId", a.contact_id},
                         {"participantId", a.participant_id},
                         {"address", a.address},
                         {"names", a.names},
                         {"accountIds", a.account_ids},
                         {"receivedCount", a.received_count},
                         {"sentCount", a.sent_count},
                         {"firstSeen", opt(a.first_seen)},
                         {"lastSeen", opt(a.last_seen)},
                         {"examples", std::move(examples)},
                         {"role", a.role}});
  }
  return json{{"into", preview.into},
              {"addresses", std::move(addresses)},
              {"organisation", preview.organisation},
              {"missing", preview.missing}};
}

}  // namespace orvel::people::merge_preview
