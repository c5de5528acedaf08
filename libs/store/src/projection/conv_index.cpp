// Projecting conversations into the thread index: one row per conversation with a live
// message, recomputed whole on every touch (only its changed columns rewritten) and stamped
// with the revision; a removed row leaves a conv_gone tombstone so that clients catching up
// learn it is gone.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "orvel/base/expected.h"
#include "orvel/contract/codec.h"
#include "orvel/core/view.h"
#include "projection/conv_index_internal.h"

namespace orvel::store::projection {

namespace {

using orvel::store::Statement;
using orvel::store::detail::all_ints;
using orvel::store::detail::bound;
using orvel::store::detail::one_int;
using orvel::store::detail::Param;
using orvel::store::detail::stored_equals;

// The columns of a row in the order of its statement parameters (?1 is the conversation).
constexpr std::array<std::string_view, 27> kColumns = {"conversation_id",
                                                       "account_id",
                                                       "cluster_id",
                                                       "last_message_at",
                                                       "last_inbound_at",
                                                       "in_inbox",
                                                       "unread",
                                                       "starred",
                                                       "placement",
                                                       "urgent",
                                                       "vip",
                                                       "pinned",
                                                       "tracked",
                                                       "snoozed_until",
                                                       "returned_flag",
                                                       "has_attachments",
                                                       "has_otp",
                                                       "has_invite",
                                                       "has_draft",
                                                       "has_pending_intent",
                                                       "pending_suggestion_id",
                                                       "from_participant",
                                                       "subject",
                                                       "snippet",
                                                       "message_count",
                                                       "badges_json",
                                                       "rev"};
constexpr std::size_t kRevParam = kColumns.size() - 1;

std::string upsert_sql() {
  std::string names, values, updates;
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    const std::string column(kColumns[i]);
    names += (i ? ", " : "") + column;
    values += (i ? ", ?" : "?") + std::to_string(i + 1);
    if (i > 0) updates += (i > 1 ? ", " : "") + column + " = excluded." + column;
  }
  return "INSERT INTO conv_index(" + names + ") VALUES(" + values +
         ") ON CONFLICT(conversation_id) DO UPDATE SET " + updates;
}

std::string select_sql() {
  std::string names;
  for (std::size_t i = 1; i < kRevParam; ++i)
    names += (i > 1 ? ", " : "") + std::string(kColumns[i]);
  return "SELECT " + names + " FROM conv_index WHERE conversation_id = ?1";
}

// The UPDATE of the changed columns and the revision, or none when the row is absent. An
// update names only what changed: the engine rewrites the entries of every index over a
// column the statement sets, equal or not, and each rewritten index page is one more page
// encrypted, logged and synced at commit.
std::expected<std::optional<std::string>, StoreError> narrow_update(
    const Connection& conn, const std::array<Param, kColumns.size()>& values) {
  static const std::string kSelect = select_sql();
  ORVEL_TRY(auto st, bound(conn, kSelect, {values[0]}));
  ORVEL_TRY(bool row, st.step());
  if (!row) return std::nullopt;
  std::string sql = "UPDATE conv_index SET ";
  for (std::size_t i = 1; i < kRevParam; ++i) {
    if (stored_equals(st, static_cast<int>(i - 1), values[i])) continue;
    sql += std::string(kColumns[i]) + " = ?" + std::to_string(i + 1) + ", ";
  }
  st.reset();
  return sql + "rev = ?" + std::to_string(kRevParam + 1) + " WHERE conversation_id = ?1";
}

std::optional<std::int64_t> ts_value(const std::optional<orvel::contract::wire::Ts>& ts) {
  if (ts) return ts->value();
  return std::nullopt;
}

template <class Id>
std::optional<std::int64_t> id_value(const std::optional<Id>& id) {
  if (id) return id->value();
  return std::nullopt;
}

Param text_or_null(const std::optional<std::string>& text) {
  return text ? Param(std::string_view(*text)) : Param();
}

// The row and, when `counted` is given, what the navigation tallies count it under.
std::expected<std::optional<StoredRow>, StoreError> compute(
    const Connection& conn, std::int64_t conversation_id, std::int64_t now, detail::PassMemo* pass,
    std::optional<detail::CountState>* counted = nullptr) {
  std::set<std::int64_t> label_ids;
  ORVEL_TRY(auto facts, detail::gather(conn, conversation_id, now, pass,
                                       counted != nullptr ? &label_ids : nullptr));
  if (!facts || facts->messages.empty()) return std::nullopt;
  auto stored =
      StoredRow::from(orvel::core::effective::compute(*facts, orvel::contract::wire::Ts(now)));
  if (counted != nullptr) {
    const bool any_outgoing =
        std::ranges::any_of(facts->messages, [](const auto& m) { return m.is_outgoing; });
    ORVEL_TRY(*counted, detail::count_state(conn, stored, std::move(label_ids), any_outgoing));
  }
  return stored;
}

// `maybe_stored` false: the conversation is known to have no row, which is not read first.
std::expected<void, StoreError> write_row(const Connection& conn, const StoredRow& stored, Rev rev,
                                          bool maybe_stored) {
  const ConvIndexRow& r = stored.row;
  ORVEL_TRY(std::string badges, badges_json(r.badges));
  const std::int64_t id = r.conversation_id.value();
  const std::array<Param, kColumns.size()> values = {
      id,
      r.account_id.value(),
      r.cluster_id.value_or(id),
      r.last_message_at.value(),
      ts_value(r.last_inbound_at),
      r.in_inbox,
      r.unread,
      r.starred,
      stored.placement,
      r.urgent,
      r.vip,
      r.pinned,
      r.tracked,
      ts_value(r.snoozed_until),
      stored.returned_flag ? Param(*stored.returned_flag) : Param(),
      r.has_attachments,
      r.has_otp,
      r.has_invite,
      r.has_draft,
      r.has_pending_intent,
      id_value(r.pending_suggestion_id),
      id_value(r.from_participant),
      text_or_null(r.subject),
      text_or_null(r.snippet),
      static_cast<std::int64_t>(r.message_count),
      std::string_view(badges),
      rev.value()};
  static const std::string kUpsert = upsert_sql();
  std::optional<std::string> update;
  if (maybe_stored) {
    ORVEL_TRY(update, narrow_update(conn, values));
  }
  ORVEL_TRY(auto st, bound(conn, update ? std::string_view(*update) : std::string_view(kUpsert),
                           std::span<const Param>(values)));
  ORVEL_TRY_VOID(st.run());
  // A tombstone is written only where the row is removed: a row that was there has none.
  if (update) return {};
  ORVEL_TRY(auto gone, bound(conn, "DELETE FROM conv_gone WHERE conversation_id = ?1", {id}));
  return gone.run();
}

std::expected<Projected, StoreError> project(const Connection& conn, std::int64_t conversation_id,
                                             std::int64_t now, Rev rev, detail::PassMemo* pass) {
  std::optional<detail::CountState> counted;
  ORVEL_TRY(auto row, compute(conn, conversation_id, now, pass, &counted));
  ORVEL_TRY(const bool was_counted,
            detail::move_counts(conn, conversation_id, counted,
                                pass != nullptr ? &pass->tallies : nullptr));
  if (row) {
    ORVEL_TRY_VOID(write_row(conn, *row, rev, was_counted));
    return Projected{true, row->row.account_id.value()};
  }
  ORVEL_TRY(auto old_account,
            one_int(conn, "SELECT account_id FROM conv_index WHERE conversation_id = ?1",
                    {conversation_id}));
  ORVEL_TRY(auto del,
            bound(conn, "DELETE FROM conv_index WHERE conversation_id = ?1", {conversation_id}));
  ORVEL_TRY_VOID(del.run());
  if (!old_account) return Projected{};
  ORVEL_TRY(auto gone,
            bound(conn,
                  "INSERT INTO conv_gone(conversation_id, account_id, rev) VALUES(?1, ?2, ?3) ON "
                  "CONFLICT(conversation_id) DO UPDATE SET account_id = excluded.account_id, rev "
                  "= excluded.rev",
                  {conversation_id, *old_account, rev.value()}));
  ORVEL_TRY_VOID(gone.run());
  return Projected{true, *old_account};
}

// Adds every id the query yields for each of `from` (bound as ?1) to `into`.
std::expected<void, StoreError> add_each(const Connection& conn, const char* sql,
                                         const std::set<std::int64_t>& from,
                                         std::set<std::int64_t>& into) {
  for (std::int64_t id : from) {
    ORVEL_TRY(auto found, all_ints(conn, sql, {id}));
    into.insert(found.begin(), found.end());
  }
  return {};
}

// The senders a touched conversation names and, for those of its messages that are live,
// whether one has a copy elsewhere, read in one pass over its messages. A conversation
// without such a message is its cluster alone: remembered, so the walk is not asked again.
std::expected<void, StoreError> scan_touched(const Connection& conn, std::int64_t conversation_id,
                                             std::set<std::int64_t>& senders,
                                             detail::ClusterMemo& memo) {
  ORVEL_TRY(auto st, bound(conn,
                           "SELECT from_participant, logical_id IS NOT NULL AND deleted_at IS NULL "
                           "FROM message WHERE conversation_id = ?1",
                           {conversation_id}));
  bool linked = false;
  for (;;) {
    ORVEL_TRY(bool row, st.step());
    if (!row) break;
    if (!st.is_null(0)) senders.insert(st.column_int64(0));
    linked = linked || st.column_int64(1) != 0;
  }
  st.reset();
  if (!linked) memo.emplace(conversation_id, std::vector<std::int64_t>{conversation_id});
  return {};
}

// Steps 1 to 4 of a finish: rare senders, their conversations, whole accounts, clusters.
// A sender is rare with at most two live messages; each is asked once, however many of the
// touched conversations' messages it wrote.
std::expected<void, StoreError> widen(const Connection& conn, ChangeRecord& record,
                                      detail::ClusterMemo& memo) {
  std::set<std::int64_t> senders;
  for (std::int64_t id : record.touched_conversations) {
    ORVEL_TRY_VOID(scan_touched(conn, id, senders, memo));
  }
  for (std::int64_t sender : senders) {
    ORVEL_TRY(auto seen, one_int(conn,
                                 "SELECT COUNT(*) FROM (SELECT 1 FROM message x WHERE "
                                 "x.from_participant = ?1 AND x.deleted_at IS NULL LIMIT 3)",
                                 {sender}));
    if (seen.value_or(0) <= 2) record.touched_senders.insert(sender);
  }
  // Two lookups rather than a UNION, whose temporary table cost more than the few rows: the
  // set takes each conversation once.
  ORVEL_TRY_VOID(add_each(conn, "SELECT conversation_id FROM message WHERE from_participant = ?1",
                          record.touched_senders, record.touched_conversations));
  ORVEL_TRY_VOID(add_each(conn,
                          "SELECT conversation_id FROM conv_index WHERE from_participant = ?1",
                          record.touched_senders, record.touched_conversations));
  ORVEL_TRY_VOID(add_each(conn, "SELECT id FROM conversation WHERE account_id = ?1",
                          record.touched_accounts, record.touched_conversations));
  std::set<std::int64_t> peers;
  ORVEL_TRY_VOID(add_each(conn,
                          "SELECT conversation_id FROM conv_index WHERE cluster_id = (SELECT "
                          "cluster_id FROM conv_index WHERE conversation_id = ?1)",
                          record.touched_conversations, peers));
  for (std::int64_t id : record.touched_conversations) {
    ORVEL_TRY(auto members, detail::cluster_members(conn, id, &memo));
    peers.insert(members.begin(), members.end());
  }
  record.touched_conversations.insert(peers.begin(), peers.end());
  return {};
}

}  // namespace

StoredRow StoredRow::from(const ConvIndexRow& row) {
  return StoredRow{row, orvel::core::view::name(row.placement),
                   orvel::core::effective::returned_flag_text(row.returned_flag)};
}

namespace detail {

std::expected<std::vector<std::int64_t>, StoreError> cluster_members(const Connection& conn,
                                                                     std::int64_t conversation_id,
                                                                     ClusterMemo* memo) {
  if (memo != nullptr) {
    if (auto it = memo->find(conversation_id); it != memo->end()) return it->second;
  }
  // Most conversations share no logical message with another: the recursive walk (and its
  // sort) would only find the conversation itself.
  ORVEL_TRY(auto linked, one_int(conn,
                                 "SELECT EXISTS(SELECT 1 FROM message WHERE conversation_id = ?1 "
                                 "AND logical_id IS NOT NULL AND deleted_at IS NULL)",
                                 {conversation_id}));
  if (linked.value_or(0) == 0) {
    std::vector<std::int64_t> alone = {conversation_id};
    if (memo != nullptr) memo->emplace(conversation_id, alone);
    return alone;
  }
  ORVEL_TRY(auto members,
            all_ints(conn,
                     "WITH RECURSIVE comp(cid) AS (SELECT ?1 UNION SELECT m2.conversation_id FROM "
                     "comp JOIN message m1 ON m1.conversation_id = comp.cid AND m1.logical_id IS "
                     "NOT NULL AND m1.deleted_at IS NULL JOIN message m2 ON m2.logical_id = "
                     "m1.logical_id AND m2.deleted_at IS NULL) SELECT cid FROM comp ORDER BY cid",
                     {conversation_id}));
  if (memo != nullptr) memo->emplace(conversation_id, members);
  return members;
}

}  // namespace detail

std::expected<std::optional<ConvFacts>, StoreError> gather(const Connection& conn,
                                                           std::int64_t conversation_id,
                                                           std::int64_t now) {
  return detail::gather(conn, conversation_id, now);
}

std::expected<std::optional<StoredRow>, StoreError> compute_row(const Connection& conn,
                                                                std::int64_t conversation_id,
                                                                std::int64_t now) {
  return compute(conn, conversation_id, now, nullptr);
}

std::expected<Projected, StoreError> project_one(const Connection& conn,
                                                 std::int64_t conversation_id, std::int64_t now,
                                                 Rev rev) {
  return project(conn, conversation_id, now, rev, nullptr);
}

std::expected<std::vector<std::int64_t>, StoreError> cluster_members(const Connection& conn,
                                                                     std::int64_t conversation_id) {
  return detail::cluster_members(conn, conversation_id);
}

std::expected<ChangeSet, StoreError> finish(WriteTx& tx, Rev rev) {
  ChangeRecord record = tx.take_record();
  // The blob count is still needed after commit for the checkpoint pacing.
  tx.add_blob_bytes(record.blob_bytes);
  if (tx.context().thread_index) {
    const Connection& conn = tx.conn();
    detail::PassMemo pass;
    ORVEL_TRY_VOID(widen(conn, record, pass.clusters));
    for (std::int64_t id : record.touched_conversations) {
      ORVEL_TRY(auto projected, project(conn, id, tx.now(), rev, &pass));
      if (projected.changed) record.accounts.insert(projected.account_id);
      ORVEL_TRY(auto expired, detail::expire_stale_suggestions(conn, id, tx.now()));
      if (expired.empty()) continue;
      ORVEL_TRY(auto again, project(conn, id, tx.now(), rev, &pass));
      if (again.changed) record.accounts.insert(again.account_id);
      record.topics.insert(Topic::kSuggestion);
      for (std::int64_t s : expired) record.ids[Topic::kSuggestion].insert(std::to_string(s));
    }
    // The tallies the pass moved, each combination and label written once.
    ORVEL_TRY_VOID(detail::flush_tallies(conn, pass.tallies));
  }
  if (!record.touched_conversations.empty()) record.topics.insert(Topic::kThread);
  ChangeSet change;
  change.rev = rev;
  change.topics = std::move(record.topics);
  change.threads = std::move(record.touched_conversations);
  change.accounts = std::move(record.accounts);
  change.ids = std::move(record.ids);
  change.cause = record.cause;
  return change;
}

std::expected<std::string, StoreError> badges_json(
    const std::vector<orvel::contract::enums::Badge>& badges) {
  auto text = orvel::contract::to_text(badges);
  if (!text) return std::unexpected(StoreError::json("badge list: " + text.error().message));
  return std::move(*text);
}

std::optional<std::vector<orvel::contract::enums::Badge>> parse_badges(std::string_view text) {
  auto parsed = orvel::contract::from_text<std::vector<orvel::contract::enums::Badge>>(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace orvel::store::projection
