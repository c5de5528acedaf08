// The Teach AI lane's candidate messages: unrated mail from people of the last 30 days and
// every rated message, newest first, paged by (sent time, id). The two kinds are read by
// two ordered arms of one statement, so that neither the window nor the rated rows make a
// page scan the whole mailbox.
#include <algorithm>
#include <limits>
#include <string>

#include "orvel/base/expected.h"
#include "orvel/base/saturating.h"
#include "orvel/core/gate.h"
#include "orvel/flows/knowledge_source.h"
#include "orvel/flows/store.h"
#include "orvel/store/connection.h"
#include "sqlx.h"

namespace orvel::flows::knowledge_source {
namespace {

constexpr std::int64_t kCandidateWindowMs = 2'592'000'000;  // 30 days

// A message from people: incoming, downloaded, not list or automated mail, no never-AI
// sender or domain, no one-time code or invitation, in a live inbox conversation. Header
// values are trimmed of Unicode white space. They are lower-cased only to be compared with
// ASCII words, and the one character beside A-Z whose lower case is an ASCII letter is the
// KELVIN SIGN (U+212A, k); so lower() with that one replacement gives the Unicode answer
// and, unlike a full lower-casing, cannot fail on header bytes that are not UTF-8. Domain
// rows are keyed by the registrable domain, else the literal one.
constexpr const char* kFromPeople =
    "m.is_outgoing = 0 AND m.deleted_at IS NULL AND m.body_state = 'raw' AND "
    "orvel_trim(COALESCE(m.list_id, '')) = '' AND orvel_trim(COALESCE(m.list_unsubscribe, '')) "
    "= '' AND replace(lower(orvel_trim(COALESCE(m.precedence, ''))), char(8490), 'k') NOT IN "
    "('bulk', 'list', 'junk') AND (orvel_trim(COALESCE(m.auto_submitted, '')) = '' OR "
    "lower(substr(m.auto_submitted, 1, 2)) = 'no') AND NOT EXISTS (SELECT 1 FROM v_sender_policy "
    "sp WHERE sp.participant_id = "
    "m.from_participant AND sp.never_ai <> 0) AND NOT EXISTS (SELECT 1 FROM v_domain_policy dp "
    "WHERE dp.domain = COALESCE(p.registrable_domain, p.domain) AND dp.never_ai <> 0) AND NOT "
    "EXISTS (SELECT 1 FROM "
    "v_extraction e WHERE e.message_id = m.id AND e.kind IN ('otp', 'magic_link', 'invite')) AND "
    "EXISTS (SELECT 1 FROM v_conv_index ci WHERE ci.conversation_id = m.conversation_id AND "
    "ci.in_inbox = 1 AND ci.placement NOT IN ('trash', 'spam', 'blocked', 'snoozed', "
    "'ai_spam', 'out'))";

constexpr const char* kCandidateColumns =
    "SELECT m.id, m.conversation_id, m.account_id, m.from_participant, p.value_norm, "
    "m.from_name, COALESCE(m.subject, ''), COALESCE(m.snippet, ''), m.sent_at, ks.id ";

struct Position {
  std::int64_t sent_at = 0;
  std::int64_t id = 0;
};

// None where the cursor does not read: the first page has no bound at all, since a stand-in
// of the largest key would pass over mail that has it.
std::optional<Position> position_of(const std::optional<std::string>& cursor) {
  if (!cursor) return std::nullopt;
  const auto colon = cursor->find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto sent = db::decimal(std::string_view(*cursor).substr(0, colon));
  const auto id = db::decimal(std::string_view(*cursor).substr(colon + 1));
  if (!sent || !id) return std::nullopt;
  return Position{*sent, *id};
}

// The statement for the filter; ?1 ?2 the position, ?3 the window's start, ?4 the limit.
// The account test is kept off the indexes (unary plus) so that the unrated arm walks the
// inbound order and the rated arm starts from its few source rows; neither sorts a mailbox.
std::string candidate_sql(KnowledgeCandidateFilter filter, const std::string& accounts,
                          bool positioned) {
  const std::string after =
      " AND +m.account_id IN (" + accounts + ")" +
      (positioned ? " AND (m.sent_at, m.id) < (?1, ?2)" : " AND ?1 IS NULL AND ?2 IS NULL");
  // Unrated mail from people of the window, read along the message order.
  const std::string unrated =
      std::string(kCandidateColumns) +
      "FROM v_message m LEFT JOIN v_participant p ON p.id = m.from_participant "
      "LEFT JOIN knowledge_source ks ON ks.message_id = m.id WHERE "
      "ks.id IS NULL AND m.sent_at >= ?3" +
      after + " AND " + kFromPeople;
  // Rated messages of any age, read from the few source rows.
  std::string rated =
      std::string(kCandidateColumns) +
      "FROM knowledge_source ks CROSS JOIN v_message m ON m.id = ks.message_id LEFT JOIN "
      "v_participant p ON p.id = m.from_participant WHERE 1" +
      after;
  if (filter == KnowledgeCandidateFilter::kIn) rated += " AND ks.verdict = 'in'";
  if (filter == KnowledgeCandidateFilter::kNot) rated += " AND ks.verdict = 'not'";
  const std::string order = " ORDER BY 9 DESC, 1 DESC LIMIT ?4";
  switch (filter) {
    case KnowledgeCandidateFilter::kUnrated:
      return unrated + order;
    case KnowledgeCandidateFilter::kIn:
    case KnowledgeCandidateFilter::kNot:
      return rated + order;
    case KnowledgeCandidateFilter::kAll:
      break;
  }
  return unrated + " UNION ALL " + rated + order;
}

struct CandidateRow {
  KnowledgeCandidate item;
  std::optional<std::int64_t> source;
};

}  // namespace

Result<contract::wire::Page<KnowledgeCandidate>> candidates(
    const ::orvel::store::Connection& conn, const kernel::Caller& caller,
    KnowledgeCandidateFilter filter, const std::optional<std::string>& cursor,
    std::optional<std::uint32_t> limit, std::int64_t now) {
  const std::size_t page_size =
      std::clamp<std::uint32_t>(limit.value_or(kCandidatePage), 1, kCandidatePageMax);
  const std::int64_t batch = static_cast<std::int64_t>(2 * page_size + 1);
  std::string accounts = "SELECT id FROM v_account";
  if (caller.accounts) {
    accounts.clear();
    for (const auto a : *caller.accounts) {
      if (!accounts.empty()) accounts += ',';
      accounts += std::to_string(a.value());
    }
    if (accounts.empty()) accounts = "NULL";
  }
  const std::string first_sql = candidate_sql(filter, accounts, false);
  const std::string next_sql = candidate_sql(filter, accounts, true);
  std::optional<Position> pos = position_of(cursor);
  std::vector<CandidateRow> rows;
  bool ended = false;
  for (int query = 0; query < kCandidateQueries && rows.size() < page_size; ++query) {
    const std::optional<std::int64_t> at = pos ? std::optional(pos->sent_at) : std::nullopt;
    const std::optional<std::int64_t> below = pos ? std::optional(pos->id) : std::nullopt;
    ORVEL_TRY(auto st, sqlx::query(conn, pos ? next_sql : first_sql, at, below,
                                   base::sat_sub(now, kCandidateWindowMs), batch));
    std::int64_t returned = 0;
    for (;;) {
      ORVEL_TRY(bool more, sqlx::step(st));
      if (!more) break;
      ++returned;
      if (rows.size() >= page_size) continue;  // counted, not examined
      pos = Position{st.column_int64(8), st.column_int64(0)};
      const auto source = sqlx::opt_int(st, 9);
      const auto address = sqlx::opt_text(st, 4);
      if (!source && address && core::gate::is_noreply_address(*address)) continue;
      CandidateRow row;
      row.source = source;
      row.item.message_id = ids::MessageId(st.column_int64(0));
      row.item.thread_id = ids::ThreadId(st.column_int64(1));
      row.item.account_id = ids::AccountId(st.column_int64(2));
      if (const auto participant = sqlx::opt_int(st, 3); participant && address) {
        row.item.from = contract::types::common::AddressRef{sqlx::opt_text(st, 5), *address,
                                                            ids::ParticipantId(*participant)};
      }
      row.item.subject = st.column_text(6);
      row.item.snippet = st.column_text(7);
      row.item.sent_at = Ts(st.column_int64(8));
      rows.push_back(std::move(row));
    }
    if (rows.size() < page_size && returned < batch) {
      ended = true;
      break;
    }
  }
  contract::wire::Page<KnowledgeCandidate> page;
  if (!ended && pos) {
    page.next_cursor = std::to_string(pos->sent_at) + ":" + std::to_string(pos->id);
  }
  std::vector<std::int64_t> rated;
  for (const auto& row : rows) {
    if (row.source) rated.push_back(*row.source);
  }
  ORVEL_TRY(auto kept, sources(conn, caller, rated, now));
  for (auto& row : rows) {
    ORVEL_TRY(const auto counted,
              sqlx::one_int(conn,
                            "SELECT count(*) FROM knowledge_item WHERE (source_message_id = ?1 OR "
                            "source_id = ?2) AND NOT (tier = 'current' AND valid_until IS NOT "
                            "NULL AND valid_until <= ?3)",
                            row.item.message_id.value(), row.source, now));
    const std::int64_t facts = counted.value_or(0);
    row.item.facts = facts >= 0 && facts <= std::numeric_limits<std::uint32_t>::max()
                         ? static_cast<std::uint32_t>(facts)
                         : 0;
    if (row.source) {
      for (auto& s : kept) {
        if (s.knowledge_source_id.value() == *row.source) row.item.source = s;
      }
    }
    page.items.push_back(std::move(row.item));
  }
  return page;
}

}  // namespace orvel::flows::knowledge_source
