// The user's own addresses and the list row of a conversation, read from its conv_index row.
#include <algorithm>

#include "engine/statement_cache.h"
#include "orvel/base/expected.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/store/names.h"
#include "orvel/store/projection.h"

namespace orvel::store {

namespace {

using orvel::store::detail::bound;

using Placement = orvel::contract::types::query::ThreadRowPlacement;

// The match is exact and case-sensitive. A text outside the table, the empty one included, gives
// kNone rather than an error, so a row with an unknown placement still loads. thread_row tests the
// stored text itself for its archived rule, not this result.
Placement placement_of(std::string_view text) {
  static constexpr std::pair<std::string_view, Placement> kPlacements[] = {
      {"trash", Placement::kTrash},
      {"spam", Placement::kSpam},
      {"blocked", Placement::kBlocked},
      {"gated", Placement::kGated},
      {"snoozed", Placement::kSnoozed},
      {"aside", Placement::kAside},
      {"primary", Placement::kPrimary},
      {"other", Placement::kOther},
      {"notifications", Placement::kNotifications},
      {"deliveries", Placement::kDeliveries},
      {"paper_trail", Placement::kPaperTrail},
      {"bullshit", Placement::kBullshit},
      {"ai_spam", Placement::kAiSpam},
      {"out", Placement::kOut},
  };
  for (const auto& [name, placement] : kPlacements) {
    if (name == text) return placement;
  }
  return Placement::kNone;
}

}  // namespace

namespace own {

namespace {

// Each row: an address and whether it came from "account.extraAddresses" (typed by the user,
// so trimmed as well). Lower-casing is the full Unicode mapping, the one participant
// addresses are normalised with, so an own address with a non-ASCII capital still matches.
std::expected<std::vector<std::string>, StoreError> lowered_addresses(
    const Connection& conn, const char* sql, std::initializer_list<detail::Param> p) {
  ORVEL_TRY(auto st, bound(conn, sql, p));
  std::vector<std::string> out;
  for (;;) {
    ORVEL_TRY(bool row, st.step());
    if (!row) break;
    // kept is only a view into text, so text has to stay alive until the lower-cased copy is made.
    const std::string text = st.column_text(0);
    const std::string_view kept =
        st.column_int64(1) != 0 ? base::trim_unicode_space(text) : std::string_view(text);
    std::string lowered = base::unicode_lower(kept, base::IllFormedUtf8::kKeep);
    // A typed entry of spaces alone trims to nothing and is dropped here, so the result holds no
    // empty address.
    if (!lowered.empty()) out.push_back(std::move(lowered));
  }
  st.reset();
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

// The text elements of a valid "account.extraAddresses" list, flagged as typed; read raw as
// one part of a union, which the settings reader, one value at a time, cannot join. A lone
// text is no list (json_each would answer it as its own element).
#define ORVEL_EXTRA_ADDRESSES(scope_condition)                                         \
  "SELECT j.value, 1 FROM setting s, json_each(s.value_json) j WHERE " scope_condition \
  " AND s.key = 'account.extraAddresses' AND CASE WHEN json_valid(s.value_json) THEN " \
  "json_type(s.value_json) = 'array' ELSE 0 END AND j.type = 'text'"

// The one bound id serves all three branches. In the last one SQLite joins it to text, so account
// 7 reads the setting whose scope is 'account:7'. An account with no rows gives an empty list, not
// an error.
std::expected<std::vector<std::string>, StoreError> own_addresses(const Connection& conn,
                                                                  std::int64_t account_id) {
  return lowered_addresses(
      conn,
      "SELECT address, 0 FROM v_identity WHERE account_id = ?1 "
      "UNION ALL SELECT address, 0 FROM account WHERE id = ?1 UNION ALL " ORVEL_EXTRA_ADDRESSES(
          "s.scope = 'account:' || ?1"),
      {account_id});
}

// The prefix 'account:' has 8 characters, so the id starts at character 9: 'account:7' gives 7.
// The IN test leaves out settings whose account no longer has a row.
std::expected<std::vector<std::string>, StoreError> all_own_addresses(const Connection& conn) {
  return lowered_addresses(
      conn,
      "SELECT address, 0 FROM account UNION ALL SELECT address, 0 FROM v_identity UNION "
      "ALL " ORVEL_EXTRA_ADDRESSES("substr(s.scope, 1, 8) = 'account:' AND CAST(substr(s.scope, "
                                   "9) AS INTEGER) IN (SELECT id FROM account)"),
      {});
}
#undef ORVEL_EXTRA_ADDRESSES

}  // namespace own

namespace rows {

// A conversation without a conv_index row gives nullopt, which is not an error. The column numbers
// below follow the order of the SELECT list, so a column added in the middle shifts each number
// after it.
std::expected<std::optional<ThreadRow>, StoreError> thread_row(const Connection& conn,
                                                               std::int64_t conversation_id) {
  namespace ids = orvel::contract::ids;
  ORVEL_TRY(auto st,
            bound(conn,
                  "SELECT conversation_id, cluster_id, account_id, COALESCE(subject, ''), "
                  "COALESCE(snippet, ''), message_count, unread, starred, pinned, "
                  "has_attachments, has_pending_intent, last_message_at, placement, badges_json, "
                  "rev, from_participant, in_inbox FROM conv_index WHERE conversation_id = ?1",
                  {conversation_id}));
  ORVEL_TRY(bool found, st.step());
  if (!found) return std::nullopt;
  ThreadRow row;
  row.thread_id = ids::ThreadId(st.column_int64(0));
  row.cluster_id = ids::ThreadId(st.column_int64(1));
  row.account_ids = {ids::AccountId(st.column_int64(2))};
  row.subject = st.column_text(3);
  row.snippet = st.column_text(4);
  const std::int64_t count = st.column_int64(5);
  // A count that does not fit 32 unsigned bits becomes 0 instead of wrapping: -1 and 4294967296
  // both give 0, while 4294967295 is kept.
  row.message_count = count >= 0 && count <= 4'294'967'295 ? static_cast<std::uint32_t>(count) : 0;
  row.unread = st.column_int64(6) != 0;
  row.starred = st.column_int64(7) != 0;
  row.pinned = st.column_int64(8) != 0;
  row.has_attachment = st.column_int64(9) != 0;
  row.has_pending_intent = st.column_int64(10) != 0;
  const std::int64_t last = st.column_int64(11);
  row.last_message_at = orvel::contract::wire::Ts(last);
  const std::string placement = st.column_text(12);
  row.placement = placement_of(placement);
  // Badges that do not parse become an empty list, so they do not cost the caller the row.
  row.badges = projection::parse_badges(st.column_text(13))
                   .value_or(std::vector<orvel::contract::enums::Badge>{});
  row.rev = orvel::contract::wire::Rev(st.column_int64(14));
  const auto from = detail::opt_int(st, 15);
  const bool in_inbox = st.column_int64(16) != 0;
  // The columns are gone after the reset, so each has been copied out by now. The sender lookups
  // below then run with this statement no longer in the middle of a read.
  st.reset();
  // Archived means outside the inbox and not in trash, spam or out. With in_inbox 0, "primary" is
  // archived and "out" is not.
  if (!in_inbox && placement != "trash" && placement != "spam" && placement != "out") {
    row.archived = true;
  }
  if (last <= 0) row.stub = true;
  if (from) {
    // The sender as this conversation knows it comes first, and the plain address is the fallback.
    // A null from_participant skips both and leaves participants empty, so the list never holds
    // more than one entry.
    ORVEL_TRY(auto sender, names::conversation_sender(conn, conversation_id, *from));
    if (!sender) {
      ORVEL_TRY(sender, names::address_ref(conn, *from));
    }
    row.participants.push_back(std::move(*sender));
  }
  return row;
}

}  // namespace rows

}  // namespace orvel::store
