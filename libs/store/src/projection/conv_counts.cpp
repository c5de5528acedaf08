// The navigation tallies: as the projection rewrites a conversation's row it takes the
// conversation out of what it was last counted under and adds it where it now belongs, so
// reading a count costs the same whatever the size of the mailbox.
#include <charconv>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "orvel/base/expected.h"
#include "orvel/store/mailbox_tallies.h"
#include "projection/conv_index_internal.h"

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

// read_state takes these columns by position, so the order here and there must agree.
constexpr const char* kReadStateSql =
    "SELECT account_id, placement, flags, snoozed, has_outgoing, label_ids FROM "
    "conv_count_state WHERE conversation_id = ?1";

// Packs the row's booleans into one number, the first in bit 0. Inbox, unread and attachments give
// 1 + 2 + 128 = 131. The order is stored data: it must match the shifts in kFreshStatesSql and the
// place of kUnreadBit, or a rebuild would count conversations under other flags than the
// projection does.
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

// The set is sorted, so equal sets give equal texts: {12, 3} is written "3,12". count_drift relies
// on this when it compares label lists as text. An empty set gives an empty string.
std::string join_ids(const std::set<std::int64_t>& ids) {
  std::string out;
  for (std::int64_t id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

// Accepts the ids in any order and drops duplicates; a part that does not start with a number is
// skipped. Empty text gives an empty set.
std::set<std::int64_t> split_ids(std::string_view text) {
  std::set<std::int64_t> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view part = text.substr(0, comma);
    std::int64_t id = 0;
    if (std::from_chars(part.data(), part.data() + part.size(), id).ec == std::errc()) {
      out.insert(id);
    }
    // Must come before the prefix is removed: npos + 1 wraps to 0, which would remove nothing and
    // loop for ever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Every conversation's tally state afresh from conv_index and the messages' effective
// labels.
constexpr std::string_view kFreshStatesSql =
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
    "  ON m.id = v.message_id) GROUP BY c) e ON e.c = ci.conversation_id";

// Every tally recomputed from conv_index and the messages' effective labels.
std::string rebuild_counts_sql() {
  // The order of the statements matters: conv_count and label_count are both summed from
  // conv_count_state, so that table is filled first. In the label sum, (flags >> 1) & 1 picks the
  // unread bit: flags 3 gives 1, flags 5 gives 0.
  return std::string(
             "DELETE FROM conv_count_state;\n"
             "DELETE FROM conv_count;\n"
             "DELETE FROM label_count;\n"
             "INSERT INTO conv_count_state(conversation_id, account_id, placement, flags, "
             "snoozed,\n"
             "  has_outgoing, label_ids)\n") +
         std::string(kFreshStatesSql) +
         ";\n"
         "INSERT INTO conv_count(account_id, placement, flags, snoozed, has_outgoing, n)\n"
         "SELECT account_id, placement, flags, snoozed, has_outgoing, COUNT(*) FROM "
         "conv_count_state\n"
         "GROUP BY account_id, placement, flags, snoozed, has_outgoing;\n"
         "INSERT INTO label_count(label_id, total, unread)\n"
         "SELECT e.label_id, COUNT(*), SUM((s.flags >> 1) & 1) FROM (SELECT DISTINCT "
         "m.conversation_id\n"
         "  AS c, v.label_id FROM v_message_labels_effective v JOIN message m ON m.id = "
         "v.message_id) e\n"
         "  JOIN conv_count_state s ON s.conversation_id = e.c GROUP BY e.label_id;";
}

// Bit 1 of flag_bits, the place of `unread`; the rebuild's SQL reads the same bit with a shift.
constexpr std::int64_t kUnreadBit = 2;

// What the conversation was last counted under, or nothing when it has not been counted.
// move_counts takes exactly this out of the tallies, so it must be the stored state and not one
// computed anew.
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
  // Ends the read before the caller goes on to change the same row.
  st.reset();
  return out;
}

// Adds `delta` conversations under the state's combination.
void add_combination(detail::PendingTallies& pending, const detail::CountState& s,
                     std::int64_t delta) {
  // A combination seen for the first time starts from 0. Moves of many conversations add up here,
  // so one flush writes each combination once.
  pending.combinations[{s.account_id, s.placement, s.flags, s.snoozed, s.has_outgoing}] += delta;
}

// Moves the conversation between the label tallies: out of the labels it no longer carries,
// into the new ones, and for the labels it keeps only when its unread flag changed. A label
// it keeps as it was is not written: taking one off and adding it back rewrote the row with
// the value it held.
void move_labels(detail::PendingTallies& pending, const std::optional<detail::CountState>& before,
                 const std::optional<detail::CountState>& next) {
  // For each label, the change in its total and the change in its unread count.
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> deltas;
  const auto take = [&](const std::optional<detail::CountState>& s, std::int64_t delta) {
    if (!s) return;
    // An unread conversation moves both numbers, a read one just the total.
    const std::int64_t unread = (s->flags & kUnreadBit) != 0 ? delta : 0;
    for (std::int64_t label : s->label_ids) {
      auto& [total, unread_total] = deltas[label];
      total += delta;
      unread_total += unread;
    }
  };
  // Say an unread conversation under labels 1 and 2 becomes a read one under 2 and 3. Label 1 gets
  // (-1, -1), label 2 gets (0, -1) and label 3 gets (1, 0). Had it stayed unread, label 2 would
  // come to (0, 0) and be skipped below.
  take(before, -1);
  take(next, 1);
  for (const auto& [label, delta] : deltas) {
    if (delta.first == 0 && delta.second == 0) continue;
    auto& [total, unread] = pending.labels[label];
    total += delta.first;
    unread += delta.second;
  }
}

// Writes the conversation's counted state; `before` tells whether its row is there.
std::expected<void, StoreError> put_state(const Connection& conn, std::int64_t conversation_id,
                                          const std::optional<detail::CountState>& before,
                                          const detail::CountState& next) {
  const std::string labels = join_ids(next.label_ids);
  // The row known present is overwritten in place: a replacement deleted and inserted it.
  ORVEL_TRY(auto put, bound(conn,
                            before ? "UPDATE conv_count_state SET account_id = ?2, placement = ?3, "
                                     "flags = ?4, snoozed = ?5, has_outgoing = ?6, label_ids = ?7 "
                                     "WHERE conversation_id = ?1"
                                   : "INSERT INTO conv_count_state(conversation_id, account_id, "
                                     "placement, flags, snoozed, has_outgoing, label_ids) "
                                     "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                            {conversation_id, next.account_id, std::string_view(next.placement),
                             next.flags, std::int64_t{next.snoozed},
                             std::int64_t{next.has_outgoing}, std::string_view(labels)}));
  return put.run();
}

}  // namespace

namespace detail {

// Builds the state that move_counts compares with the stored one. `any_outgoing` spares the query
// for conversations known to have no outgoing message; when it is true, the query still decides,
// since drafts and deleted messages do not count.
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

// Brings the tallies from the stored state to `next`; no `next` means the conversation is gone.
// Answers whether it had been counted before. With `pending`, the deltas wait there while the
// state row is written at once, so the caller has to flush them in the same transaction. Otherwise
// the state would claim a count that the tallies do not hold.
std::expected<bool, StoreError> move_counts(const Connection& conn, std::int64_t conversation_id,
                                            const std::optional<CountState>& next,
                                            PendingTallies* pending) {
  ORVEL_TRY(auto before, read_state(conn, conversation_id));
  // Also covers a conversation that was not counted and is not to be.
  if (before == next) return before.has_value();
  const bool columns_moved = !before || !next || before->account_id != next->account_id ||
                             before->placement != next->placement || before->flags != next->flags ||
                             before->snoozed != next->snoozed ||
                             before->has_outgoing != next->has_outgoing;
  // Label tallies depend on the labels and the unread bit alone. Starring an unread conversation
  // takes flags from 2 to 6: it moves between combinations, and no label row is written.
  const bool labels_moved = !before || !next || before->label_ids != next->label_ids ||
                            (before->flags & kUnreadBit) != (next->flags & kUnreadBit);
  PendingTallies own;
  PendingTallies& moves = pending != nullptr ? *pending : own;
  if (columns_moved) {
    if (before) add_combination(moves, *before, -1);
    if (next) add_combination(moves, *next, 1);
  }
  if (labels_moved) move_labels(moves, before, next);
  // With no collector from the caller, the deltas are written straight away.
  if (pending == nullptr) ORVEL_TRY_VOID(flush_tallies(conn, own));
  if (!next) {
    ORVEL_TRY(auto del, bound(conn, "DELETE FROM conv_count_state WHERE conversation_id = ?1",
                              {conversation_id}));
    ORVEL_TRY_VOID(del.run());
  } else {
    // `before` chooses between update and insert, so it must still describe the table; nothing
    // above writes to conv_count_state.
    ORVEL_TRY_VOID(put_state(conn, conversation_id, before, *next));
  }
  return before.has_value();
}

// Adds the collected deltas to the stored tallies and empties `pending` at the end. On an error
// `pending` keeps all its deltas although some may already be written, so the transaction has to
// be undone before they are used again.
std::expected<void, StoreError> flush_tallies(const Connection& conn, PendingTallies& pending) {
  for (const auto& [key, delta] : pending.combinations) {
    const auto& [account, placement, flags, snoozed, has_outgoing] = key;
    // excluded.n is the delta: a row holding 5 with a delta of -1 becomes 4. A row that comes down
    // to 0 stays in the table, and count_drift treats it like a missing one.
    ORVEL_TRY(auto st, bound(conn,
                             "INSERT INTO conv_count(account_id, placement, flags, snoozed, "
                             "has_outgoing, n) VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON "
                             "CONFLICT(account_id, placement, flags, snoozed, has_outgoing) DO "
                             "UPDATE SET n = n + excluded.n",
                             {account, std::string_view(placement), flags, std::int64_t{snoozed},
                              std::int64_t{has_outgoing}, delta}));
    ORVEL_TRY_VOID(st.run());
  }
  for (const auto& [label, delta] : pending.labels) {
    // A label deleted since it was counted has no row left to take from.
    ORVEL_TRY(auto st, bound(conn,
                             "INSERT INTO label_count(label_id, total, unread) SELECT ?1, ?2, ?3 "
                             "WHERE EXISTS (SELECT 1 FROM label WHERE id = ?1) ON "
                             "CONFLICT(label_id) DO UPDATE SET total = total + excluded.total, "
                             "unread = unread + excluded.unread",
                             {label, delta.first, delta.second}));
    ORVEL_TRY_VOID(st.run());
  }
  pending = PendingTallies{};
  return {};
}

}  // namespace detail

// The script first empties the three tables and opens no transaction of its own. Run it inside
// one, or a reader could see the tallies empty or half filled.
std::expected<void, StoreError> rebuild_counts(const Connection& conn) {
  return conn.exec(rebuild_counts_sql());
}

// The message groups contain one another: `listed` counts all, `headers` those in state metadata
// or raw, `bodies` the raw ones. With 3 raw, 5 metadata and 10 others that gives 18, 8 and 3. The
// sums are coalesced because a sum over no rows is NULL, so an account without messages answers
// zeros.
std::expected<MailboxTallies, StoreError> mailbox_tallies(const Connection& conn,
                                                          std::int64_t account) {
  ORVEL_TRY(auto st, conn.prepare("SELECT COALESCE(sum(n), 0),"
                                  " COALESCE(sum(n) FILTER (WHERE body_state IN ('metadata', "
                                  "'raw')), 0),"
                                  " COALESCE(sum(n) FILTER (WHERE body_state = 'raw'), 0),"
                                  " (SELECT COALESCE(sum(n), 0) FROM conv_count"
                                  " WHERE account_id = ?1)"
                                  " FROM message_count WHERE account_id = ?1"));
  ORVEL_TRY_VOID(st.bind(1, account));
  ORVEL_TRY(const bool row, st.step());
  if (!row) return MailboxTallies{};
  return MailboxTallies{.listed = st.column_int64(0),
                        .headers = st.column_int64(1),
                        .bodies = st.column_int64(2),
                        .threads = st.column_int64(3)};
}

// Works out how the stored tallies differ from fresh ones and writes nothing; apply_count_drift
// does the repair. The result holds the wanted values, not differences, so it is right only for
// the revision it was measured at.
std::expected<CountDrift, StoreError> count_drift(const Connection& conn) {
  using Key = std::tuple<std::int64_t, std::string, std::int64_t, bool, bool>;
  CountDrift drift;
  // Taken before the tables are read, so that a change made after this point shows as a different
  // revision when the drift is applied.
  ORVEL_TRY(drift.rev, rev::current(conn));

  // Fresh and counted states side by side in conversation order; the fresh tallies are
  // summed on the way.
  std::map<Key, std::int64_t> combinations;
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> labels;
  // The merge below depends on both queries having the same ascending order.
  ORVEL_TRY(auto fresh,
            conn.prepare(std::string(kFreshStatesSql) + " ORDER BY ci.conversation_id"));
  ORVEL_TRY(auto counted, conn.prepare("SELECT conversation_id, account_id, placement, flags, "
                                       "snoozed, has_outgoing, label_ids FROM conv_count_state "
                                       "ORDER BY conversation_id"));
  auto read = [](Statement& st) -> std::expected<std::optional<CountDrift::State>, StoreError> {
    ORVEL_TRY(bool row, st.step());
    if (!row) return std::optional<CountDrift::State>{};
    // The label list goes through a set and back because group_concat promises no order: "12,3"
    // and "3,12" would otherwise look like a difference.
    return CountDrift::State{st.column_int64(0),
                             st.column_int64(1),
                             st.column_text(2),
                             st.column_int64(3),
                             st.column_int64(4) != 0,
                             st.column_int64(5) != 0,
                             join_ids(split_ids(st.column_text(6)))};
  };
  // Leaves the conversation id out; the loop compares it before it asks.
  const auto same = [](const CountDrift::State& a, const CountDrift::State& b) {
    return a.account_id == b.account_id && a.placement == b.placement && a.flags == b.flags &&
           a.snoozed == b.snoozed && a.has_outgoing == b.has_outgoing && a.label_ids == b.label_ids;
  };
  ORVEL_TRY(auto f, read(fresh));
  ORVEL_TRY(auto c, read(counted));
  // With fresh conversations 1, 2, 4 and counted ones 1, 3, 4: 1 is compared, 2 has no counted row
  // and is reported in `states`, 3 has no fresh row and is reported as stale, 4 is compared. The
  // side with the smaller id moves on, and on a match both do.
  while (f || c) {
    if (c && (!f || c->conversation_id < f->conversation_id)) {
      drift.stale_states.push_back(c->conversation_id);
      ORVEL_TRY(c, read(counted));
      continue;
    }
    // The tallies are summed before the state is moved into the drift further down. Each fresh
    // state is counted, whether or not its stored row agrees.
    ++combinations[Key{f->account_id, f->placement, f->flags, f->snoozed, f->has_outgoing}];
    for (std::int64_t label : split_ids(f->label_ids)) {
      auto& [total, unread] = labels[label];
      ++total;
      if ((f->flags & kUnreadBit) != 0) ++unread;
    }
    // Worked out before *f is moved from, since it is needed again afterwards.
    const bool matched = c && c->conversation_id == f->conversation_id;
    if (!matched || !same(*f, *c)) drift.states.push_back(std::move(*f));
    if (matched) {
      ORVEL_TRY(c, read(counted));
    }
    ORVEL_TRY(f, read(fresh));
  }

  ORVEL_TRY(auto stored, conn.prepare("SELECT account_id, placement, flags, snoozed, "
                                      "has_outgoing, n FROM conv_count"));
  for (;;) {
    ORVEL_TRY(bool row, stored.step());
    if (!row) break;
    Key key{stored.column_int64(0), stored.column_text(1), stored.column_int64(2),
            stored.column_int64(3) != 0, stored.column_int64(4) != 0};
    auto it = combinations.find(key);
    // A stored combination that no conversation has should be 0. A row that already says 0 is
    // therefore no drift; any other number is reported with n = 0, which the repair takes as a
    // deletion.
    const std::int64_t want = it == combinations.end() ? 0 : it->second;
    if (want != stored.column_int64(5)) {
      drift.combinations.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key),
                                    std::get<3>(key), std::get<4>(key), want});
    }
    // What remains in the map after the loop has no stored row at all and is reported whole.
    if (it != combinations.end()) combinations.erase(it);
  }
  for (auto& [key, n] : combinations) {
    drift.combinations.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key),
                                  std::get<3>(key), std::get<4>(key), n});
  }

  ORVEL_TRY(auto stored_labels, conn.prepare("SELECT label_id, total, unread FROM label_count"));
  for (;;) {
    ORVEL_TRY(bool row, stored_labels.step());
    if (!row) break;
    const std::int64_t label = stored_labels.column_int64(0);
    auto it = labels.find(label);
    const auto want = it == labels.end() ? std::pair<std::int64_t, std::int64_t>{0, 0} : it->second;
    // Both numbers are compared together, and one difference is enough to report the label with
    // both wanted values. A label that no conversation carries wants (0, 0).
    if (want != std::pair{stored_labels.column_int64(1), stored_labels.column_int64(2)}) {
      drift.labels.push_back({label, want.first, want.second});
    }
    if (it != labels.end()) labels.erase(it);
  }
  for (const auto& [label, tally] : labels) {
    drift.labels.push_back({label, tally.first, tally.second});
  }
  return drift;
}

// Writes the measured values over the stored ones. Answers false, with nothing written, when the
// revision has moved since the measurement; the caller then needs a new one. True means that the
// drift was applied, even if it was empty.
std::expected<bool, StoreError> apply_count_drift(WriteTx& tx, const CountDrift& drift) {
  const Connection& conn = tx.conn();
  ORVEL_TRY(Rev now, rev::current(conn));
  // The values are absolute. Written after another change, they would wipe out the deltas which
  // that change had added.
  if (now != drift.rev) return false;
  for (const auto& s : drift.states) {
    ORVEL_TRY(auto st, bound(conn,
                             "INSERT OR REPLACE INTO conv_count_state(conversation_id, account_id, "
                             "placement, flags, snoozed, has_outgoing, label_ids) VALUES(?1, ?2, "
                             "?3, ?4, ?5, ?6, ?7)",
                             {s.conversation_id, s.account_id, std::string_view(s.placement),
                              s.flags, std::int64_t{s.snoozed}, std::int64_t{s.has_outgoing},
                              std::string_view(s.label_ids)}));
    ORVEL_TRY_VOID(st.run());
  }
  // States counted for conversations that conv_index no longer has.
  for (std::int64_t conversation : drift.stale_states) {
    ORVEL_TRY(auto st, bound(conn, "DELETE FROM conv_count_state WHERE conversation_id = ?1",
                             {conversation}));
    ORVEL_TRY_VOID(st.run());
  }
  for (const auto& c : drift.combinations) {
    // The list must be filled in its own declaration: its elements then live as long as `key`
    // does. A braced list assigned later would be gone before it was bound.
    const std::initializer_list<Param> key = {c.account_id, std::string_view(c.placement), c.flags,
                                              std::int64_t{c.snoozed},
                                              std::int64_t{c.has_outgoing}};
    // Zero stands for a combination that should not exist, so its row is removed and not kept at
    // 0.
    if (c.n == 0) {
      ORVEL_TRY(auto st, bound(conn,
                               "DELETE FROM conv_count WHERE account_id = ?1 AND placement = ?2 "
                               "AND flags = ?3 AND snoozed = ?4 AND has_outgoing = ?5",
                               key));
      ORVEL_TRY_VOID(st.run());
      continue;
    }
    ORVEL_TRY(auto st, bound(conn,
                             "INSERT OR REPLACE INTO conv_count(account_id, placement, flags, "
                             "snoozed, has_outgoing, n) VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                             {c.account_id, std::string_view(c.placement), c.flags,
                              std::int64_t{c.snoozed}, std::int64_t{c.has_outgoing}, c.n}));
    ORVEL_TRY_VOID(st.run());
  }
  for (const auto& l : drift.labels) {
    // As with combinations, a label that counts nothing loses its row.
    if (l.total == 0 && l.unread == 0) {
      ORVEL_TRY(auto st, bound(conn, "DELETE FROM label_count WHERE label_id = ?1", {l.label_id}));
      ORVEL_TRY_VOID(st.run());
      continue;
    }
    ORVEL_TRY(auto st, bound(conn,
                             "INSERT OR REPLACE INTO label_count(label_id, total, unread) "
                             "VALUES(?1, ?2, ?3)",
                             {l.label_id, l.total, l.unread}));
    ORVEL_TRY_VOID(st.run());
  }
  // A run that found nothing wrong does not mark the transaction as changed.
  if (!drift.empty()) tx.mark_changed();
  return true;
}

}  // namespace orvel::store::projection
