// The navigation tallies: as the projection rewrites a conversation's row it takes the
// conversation out of what it was last counted under and adds it where it now belongs, so
// reading a count costs the same whatever the size of the mailbox.
#include <charconv>
#include <string>

#include "conv_index_internal.h"
#include "orvel/base/expected.h"

namespace orvel::store::projection {

namespace {

using orvel::store::detail::bound;
using orvel::store::detail::one_bool;
using orvel::store::detail::Param;
using orvel::store::detail::run_cached;

// A live outgoing message that is no draft, as the sent lists test it.
constexpr const char* kHasOutgoingSql =
    "SELECT EXISTS (SELECT 1 FROM message m WHERE m.conversation_id = ?1 AND m.deleted_at IS "
    "NULL AND m.is_outgoing = 1 AND NOT EXISTS (SELECT 1 FROM message_label ml JOIN label l ON "
    "l.id = ml.label_id WHERE ml.message_id = m.id AND l.role = 'draft'))";

// read_state reads these columns by position, 0 for account_id to 5 for label_ids, so the order
// here and the indexes there must change together.
constexpr const char* kReadStateSql =
    "SELECT account_id, placement, flags, snoozed, has_outgoing, label_ids FROM "
    "conv_count_state WHERE conversation_id = ?1";

// Packs the booleans into one integer, the place in the list being the bit number.
// kRebuildCountsSql builds the same value with its own shifts, and kUnreadBit relies on unread
// being second, so a reordered entry would make moved and rebuilt tallies disagree and stored rows
// mean something else. New flags belong at the end, in both places. A conversation that is in the
// inbox, unread and has a draft gives 1 + 2 + 1024 = 1027.
std::int64_t flag_bits(const ConvIndexRow& r) {
  const bool bits[] = {r.in_inbox, r.unread,     r.starred,   r.pinned,
                       r.vip,      r.urgent,     r.tracked,   r.has_attachments,
                       r.has_otp,  r.has_invite, r.has_draft, r.has_pending_intent};
  std::int64_t out = 0;
  for (std::size_t i = 0; i < std::size(bits); ++i) {
    if (bits[i]) out |= std::int64_t{1} << i;
  }
  return out;
}

// The set iterates in ascending order, so equal sets give equal text: 12 and 3 become "3,12". The
// rebuild's group_concat promises no order, which does no harm because split_ids turns the text
// back into a set before states are compared.
std::string join_ids(const std::set<std::int64_t>& ids) {
  std::string out;
  for (std::int64_t id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

std::set<std::int64_t> split_ids(std::string_view text) {
  std::set<std::int64_t> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view part = text.substr(0, comma);
    std::int64_t id = 0;
    // A part that yields no number, or one too large for 64 bits, is skipped and not reported:
    // "7,,9" gives 7 and 9.
    if (std::from_chars(part.data(), part.data() + part.size(), id).ec == std::errc()) {
      out.insert(id);
    }
    // Must come before the remove_prefix: npos + 1 wraps to 0, so the last part would be parsed
    // again without end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Every tally recomputed from conv_index and the messages' effective labels.
constexpr const char* kRebuildCountsSql =
    "DELETE FROM conv_count_state;\n"
    "DELETE FROM conv_count;\n"
    "DELETE FROM label_count;\n"
    "INSERT INTO conv_count_state(conversation_id, account_id, placement, flags, snoozed,\n"
    "  has_outgoing, label_ids)\n"
    "SELECT ci.conversation_id, ci.account_id, ci.placement,\n"
    "  ci.in_inbox | (ci.unread << 1) | (ci.starred << 2) | (ci.pinned << 3) | (ci.vip << 4) |\n"
    "    (ci.urgent << 5) | (ci.tracked << 6) | (ci.has_attachments << 7) | (ci.has_otp << 8) |\n"
    "    (ci.has_invite << 9) | (ci.has_draft << 10) | (ci.has_pending_intent << 11),\n"
    "  ci.snoozed_until IS NOT NULL,\n"
    "  EXISTS (SELECT 1 FROM message m WHERE m.conversation_id = ci.conversation_id AND\n"
    "    m.deleted_at IS NULL AND m.is_outgoing = 1 AND NOT EXISTS (SELECT 1 FROM message_label "
    "ml\n"
    "    JOIN label l ON l.id = ml.label_id WHERE ml.message_id = m.id AND l.role = 'draft')),\n"
    "  COALESCE(e.ids, '')\n"
    "FROM conv_index ci LEFT JOIN (SELECT c, group_concat(label_id, ',') AS ids FROM (SELECT\n"
    "  DISTINCT m.conversation_id AS c, v.label_id FROM v_message_labels_effective v JOIN message "
    "m\n"
    "  ON m.id = v.message_id) GROUP BY c) e ON e.c = ci.conversation_id;\n"
    "INSERT INTO conv_count(account_id, placement, flags, snoozed, has_outgoing, n)\n"
    "SELECT account_id, placement, flags, snoozed, has_outgoing, COUNT(*) FROM conv_count_state\n"
    "GROUP BY account_id, placement, flags, snoozed, has_outgoing;\n"
    "INSERT INTO label_count(label_id, total, unread)\n"
    "SELECT e.label_id, COUNT(*), SUM((s.flags >> 1) & 1) FROM (SELECT DISTINCT m.conversation_id\n"
    "  AS c, v.label_id FROM v_message_labels_effective v JOIN message m ON m.id = v.message_id) "
    "e\n"
    "  JOIN conv_count_state s ON s.conversation_id = e.c GROUP BY e.label_id;";

// Bit 1 of flag_bits, the unread flag.
constexpr std::int64_t kUnreadBit = 2;

// An empty optional means the conversation is not counted yet, which is distinct from a failed
// read.
std::expected<std::optional<detail::CountState>, StoreError> read_state(
    const Connection& conn, std::int64_t conversation_id) {
  ORVEL_TRY(auto st, bound(conn, kReadStateSql, {conversation_id}));
  ORVEL_TRY(bool row, st.step());
  std::optional<detail::CountState> out;
  if (row) {
    out = detail::CountState{st.column_int64(0),      st.column_text(1),
                             st.column_int64(2),      st.column_int64(3) != 0,
                             st.column_int64(4) != 0, split_ids(st.column_text(5))};
  }
  // After a hit the statement still stands on its row; the reset ends that read before move_counts
  // writes to the same table.
  st.reset();
  return out;
}

// Adds `delta` (1 or -1) conversations under the state's combination and labels.
std::expected<void, StoreError> add(const Connection& conn, const detail::CountState& s,
                                    std::int64_t delta, bool columns, bool labels) {
  if (columns) {
    ORVEL_TRY(auto st, bound(conn,
                             "INSERT INTO conv_count(account_id, placement, flags, snoozed, "
                             "has_outgoing, n) VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON "
                             "CONFLICT(account_id, placement, flags, snoozed, has_outgoing) DO "
                             "UPDATE SET n = n + excluded.n",
                             {s.account_id, std::string_view(s.placement), s.flags,
                              std::int64_t{s.snoozed}, std::int64_t{s.has_outgoing}, delta}));
    ORVEL_TRY_VOID(st.run());
  }
  if (!labels) return {};
  // A conversation counts once per label, and towards unread only if it is unread itself. Taking
  // out one with flags 3 changes total and unread by -1 each; with flags 1 only total changes.
  const std::int64_t unread = (s.flags & kUnreadBit) != 0 ? delta : 0;
  for (std::int64_t label : s.label_ids) {
    // A label deleted since it was counted has no row left to take from.
    ORVEL_TRY(auto st, bound(conn,
                             "INSERT INTO label_count(label_id, total, unread) SELECT ?1, ?2, ?3 "
                             "WHERE EXISTS (SELECT 1 FROM label WHERE id = ?1) ON "
                             "CONFLICT(label_id) DO UPDATE SET total = total + excluded.total, "
                             "unread = unread + excluded.unread",
                             {label, delta, unread}));
    ORVEL_TRY_VOID(st.run());
  }
  return {};
}

}  // namespace

namespace detail {

// Works out the state to be counted without writing anything. Passing any_outgoing as false skips
// the query and records no outgoing message, so it must be certain; true only asks for the check,
// which still leaves out drafts and deleted messages.
std::expected<std::optional<CountState>, StoreError> count_state(const Connection& conn,
                                                                 const StoredRow& stored,
                                                                 std::set<std::int64_t> label_ids,
                                                                 bool any_outgoing) {
  const ConvIndexRow& r = stored.row;
  bool has_outgoing = false;
  if (any_outgoing) {
    ORVEL_TRY(has_outgoing, one_bool(conn, kHasOutgoingSql, {r.conversation_id.value()}));
  }
  return CountState{r.account_id.value(), std::string(stored.placement),
                    flag_bits(r),         r.snoozed_until.has_value(),
                    has_outgoing,         std::move(label_ids)};
}

// Takes the conversation out under the state stored at the last count, not under its current row,
// then adds it under `next` and stores that; an empty `next` removes it. The stored state must
// match what the tallies contain. An error can return after some statements have run, so the
// caller needs a transaction around the call to keep them in step.
std::expected<void, StoreError> move_counts(const Connection& conn, std::int64_t conversation_id,
                                            const std::optional<CountState>& next) {
  ORVEL_TRY(auto before, read_state(conn, conversation_id));
  // Also ends the case where both are empty, so below here a missing `next` implies a `before`.
  if (before == next) return {};
  const bool columns_moved = !before || !next || before->account_id != next->account_id ||
                             before->placement != next->placement || before->flags != next->flags ||
                             before->snoozed != next->snoozed ||
                             before->has_outgoing != next->has_outgoing;
  // Of the flags only unread touches label_count: starring a conversation moves conv_count alone.
  // Going from flags 3 to 1 under label 7 takes 1 from total and unread, then gives 1 back to
  // total only.
  const bool labels_moved = !before || !next || before->label_ids != next->label_ids ||
                            (before->flags & kUnreadBit) != (next->flags & kUnreadBit);
  if (before) ORVEL_TRY_VOID(add(conn, *before, -1, columns_moved, labels_moved));
  // With the stored state gone, a repeated removal finds nothing to subtract.
  if (!next) {
    ORVEL_TRY(auto del, bound(conn, "DELETE FROM conv_count_state WHERE conversation_id = ?1",
                              {conversation_id}));
    return del.run();
  }
  ORVEL_TRY_VOID(add(conn, *next, 1, columns_moved, labels_moved));
  // A named local, so that the view bound below still has its text when the statement runs.
  const std::string labels = join_ids(next->label_ids);
  ORVEL_TRY(auto put, bound(conn,
                            "INSERT OR REPLACE INTO conv_count_state(conversation_id, account_id, "
                            "placement, flags, snoozed, has_outgoing, label_ids) VALUES(?1, ?2, "
                            "?3, ?4, ?5, ?6, ?7)",
                            {conversation_id, next->account_id, std::string_view(next->placement),
                             next->flags, std::int64_t{next->snoozed},
                             std::int64_t{next->has_outgoing}, std::string_view(labels)}));
  return put.run();
}

}  // namespace detail

// Recomputes the states first, since both tallies are then derived from them; conv_index must be
// up to date beforehand. Combinations that moves had brought down to 0 disappear.
std::expected<void, StoreError> rebuild_counts(const Connection& conn) {
  return conn.exec(kRebuildCountsSql);
}

}  // namespace orvel::store::projection
