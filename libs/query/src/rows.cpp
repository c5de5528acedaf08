// Thread rows from conv_index entries, completed from the conversation's messages.
#include "orvel/query/rows.h"

#include <algorithm>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "db.h"
#include "orvel/base/expected.h"
#include "orvel/contract/codec.h"
#include "orvel/core/relay.h"
#include "orvel/extract/subject.h"
#include "orvel/store/names.h"
#include "orvel/store/projection.h"
#include "participants.h"
#include "suggestion.h"
#include "text.h"

namespace orvel::query::rows {

namespace {

using contract::types::query::AiChip;
using contract::types::query::ThreadRowPlacement;
using db::StoreResult;
namespace ids = contract::ids;

struct IndexRow {
  std::int64_t conversation_id = 0;
  std::int64_t account_id = 0;
  std::int64_t cluster_id = 0;
  std::int64_t last_message_at = 0;
  bool unread = false;
  bool starred = false;
  bool pinned = false;
  std::string placement;
  bool has_attachments = false;
  bool has_pending_intent = false;
  std::optional<std::int64_t> pending_suggestion_id;
  std::optional<std::string> subject;
  std::optional<std::string> snippet;
  std::int64_t message_count = 0;
  std::string badges_json;
  std::int64_t rev = 0;
  bool in_inbox = false;
};

StoreResult<std::optional<IndexRow>> index_row(const store::Connection& conn, std::int64_t id,
                                               const store::AccountFilter& filter) {
  ORVEL_TRY(auto st,
            db::bound(conn,
                      "SELECT ci.conversation_id, ci.account_id, ci.cluster_id, "
                      "ci.last_message_at, ci.unread, ci.starred, ci.pinned, ci.placement, "
                      "ci.has_attachments, ci.has_pending_intent, ci.pending_suggestion_id, "
                      "ci.subject, ci.snippet, ci.message_count, ci.badges_json, ci.rev, "
                      "ci.in_inbox FROM conv_index ci WHERE ci.conversation_id = ?1 AND " +
                          filter.clause("ci.account_id"),
                      {id}));
  ORVEL_TRY(bool found, st.step());
  if (!found) return std::nullopt;
  IndexRow r;
  r.conversation_id = st.column_int64(0);
  r.account_id = st.column_int64(1);
  r.cluster_id = st.column_int64(2);
  r.last_message_at = st.column_int64(3);
  r.unread = st.column_int64(4) != 0;
  r.starred = st.column_int64(5) != 0;
  r.pinned = st.column_int64(6) != 0;
  r.placement = st.column_text(7);
  r.has_attachments = st.column_int64(8) != 0;
  r.has_pending_intent = st.column_int64(9) != 0;
  r.pending_suggestion_id = db::opt_int(st, 10);
  r.subject = db::opt_text(st, 11);
  r.snippet = db::opt_text(st, 12);
  r.message_count = st.column_int64(13);
  r.badges_json = st.column_text(14);
  r.rev = st.column_int64(15);
  r.in_inbox = st.column_int64(16) != 0;
  return r;
}

// Folds the cluster's visible copies into the row's accounts and flags.
StoreResult<void> fold_cluster(const store::Connection& conn, const IndexRow& index,
                               const store::AccountFilter& filter, ThreadRow& row) {
  ORVEL_TRY(auto st, db::bound(conn,
                               "SELECT account_id, MAX(unread), MAX(starred), MAX(pinned) FROM "
                               "conv_index ci WHERE ci.cluster_id = ?1 AND " +
                                   filter.clause("ci.account_id") +
                                   " GROUP BY account_id ORDER BY account_id",
                               {index.cluster_id}));
  std::vector<ids::AccountId> accounts;
  for (;;) {
    ORVEL_TRY(bool more, st.step());
    if (!more) break;
    accounts.emplace_back(st.column_int64(0));
    row.unread = row.unread || st.column_int64(1) != 0;
    row.starred = row.starred || st.column_int64(2) != 0;
    row.pinned = row.pinned || st.column_int64(3) != 0;
  }
  if (!accounts.empty()) row.account_ids = std::move(accounts);
  return {};
}

StoreResult<std::optional<AiChip>> chip(const store::Connection& conn, std::int64_t suggestion_id,
                                        const core::time::TimeZone& tz, std::int64_t now) {
  ORVEL_TRY(auto st, db::bound(conn,
                               "SELECT kind, params_json, why, draft_id FROM suggestion WHERE id "
                               "= ?1 AND status = 'pending'",
                               {suggestion_id}));
  ORVEL_TRY(bool found, st.step());
  if (!found) return std::nullopt;
  const std::string kind = st.column_text(0);
  const auto action = suggestion::action_object(db::opt_text(st, 1));
  const auto why = db::opt_text(st, 2);
  const auto draft = suggestion::draft_id(db::opt_text(st, 3));
  const auto chip_kind = suggestion::chip_kind(kind, action, draft.has_value());
  if (!chip_kind) return std::nullopt;
  AiChip out;
  out.suggestion_id = ids::SuggestionId(suggestion_id);
  out.kind = *chip_kind;
  out.why = sql::clean_why(why.value_or(""));
  out.draft_id = draft;
  if (*chip_kind == contract::types::query::AiChipKind::kSnooze) {
    if (auto until = suggestion::snooze_until(conn, action, tz, now)) {
      out.snooze_until = contract::wire::Ts(*until);
    }
  }
  return out;
}

StoreResult<std::optional<std::string>> one_liner(const store::Connection& conn, std::int64_t id) {
  ORVEL_TRY(auto st, db::bound(conn,
                               "SELECT c.one_liner FROM message m JOIN classification c ON "
                               "c.message_id = m.id WHERE m.conversation_id = ?1 AND "
                               "m.deleted_at IS NULL AND m.is_outgoing = 0 ORDER BY m.sent_at "
                               "DESC, m.id DESC LIMIT 1",
                               {id}));
  ORVEL_TRY(bool found, st.step());
  if (!found || st.is_null(0)) return std::nullopt;
  std::string text = sql::clean_why(st.column_text(0));
  if (text.empty()) return std::nullopt;
  return text;
}

StoreResult<std::optional<ids::DraftId>> open_draft(const store::Connection& conn,
                                                    std::int64_t id) {
  ORVEL_TRY(auto st, db::bound(conn,
                               "SELECT id FROM draft WHERE conversation_id = ?1 AND state IN "
                               "('editing','ai_proposed') ORDER BY updated_at DESC LIMIT 1",
                               {id}));
  ORVEL_TRY(bool found, st.step());
  if (!found) return std::nullopt;
  return suggestion::draft_id(db::opt_text(st, 0));
}

StoreResult<std::vector<ids::LabelId>> label_ids(const store::Connection& conn, std::int64_t id) {
  // The effective labels spelled out per conversation: the shared view cannot narrow to
  // one conversation before it unites its two halves.
  ORVEL_TRY(auto st,
            db::bound(conn,
                      "SELECT ml.label_id FROM message m JOIN message_label ml ON ml.message_id = "
                      "m.id WHERE m.conversation_id = ?1 AND m.deleted_at IS NULL AND NOT EXISTS "
                      "(SELECT 1 FROM label_intent li WHERE li.message_id = ml.message_id AND "
                      "li.label_id = ml.label_id AND li.desired = 0 AND li.state IN "
                      "('pending','in_flight','delivered')) UNION SELECT li.label_id FROM "
                      "message m JOIN label_intent li ON li.message_id = m.id WHERE "
                      "m.conversation_id = ?1 AND m.deleted_at IS NULL AND li.desired = 1 AND "
                      "li.state IN ('pending','in_flight','delivered') ORDER BY 1",
                      {id}));
  ORVEL_TRY(auto values, db::ints(st));
  std::vector<ids::LabelId> out;
  out.reserve(values.size());
  for (auto v : values) out.emplace_back(v);
  return out;
}

// The stored word as the row's placement; a word the row does not know reads "none".
ThreadRowPlacement placement_of(const std::string& word) {
  auto placement = contract::from_value<ThreadRowPlacement>(nlohmann::json(word));
  return placement.value_or(ThreadRowPlacement::kNone);
}

std::string display_subject(const std::optional<std::string>& stored) {
  std::string collapsed = text::collapse_space(stored.value_or(""));
  std::string base = extract::subject::base_subject(collapsed);
  return base.empty() ? collapsed : base;
}

std::vector<contract::enums::Badge> badges_of(const IndexRow& index) {
  auto badges = store::projection::parse_badges(index.badges_json)
                    .value_or(std::vector<contract::enums::Badge>{});
  if (index.placement == "trash" || index.placement == "spam" || index.placement == "ai_spam") {
    std::erase_if(badges, [](const contract::enums::Badge& b) {
      return std::holds_alternative<contract::enums::badge::NewSender>(b);
    });
  }
  return badges;
}

StoreResult<ThreadRow> build(const store::Connection& conn, const IndexRow& index,
                             const store::AccountFilter& filter, bool unified,
                             const core::time::TimeZone& tz, std::int64_t now) {
  ThreadRow row;
  row.thread_id = ids::ThreadId(index.conversation_id);
  row.cluster_id = ids::ThreadId(index.cluster_id);
  row.account_ids = {ids::AccountId(index.account_id)};
  row.unread = index.unread;
  row.starred = index.starred;
  row.pinned = index.pinned;
  if (unified) ORVEL_TRY_VOID(fold_cluster(conn, index, filter, row));
  row.badges = badges_of(index);
  row.placement = placement_of(index.placement);
  row.subject = display_subject(index.subject);
  row.snippet = sql::snippet_line(index.snippet.value_or(""), index.subject.value_or(""));
  ORVEL_TRY(row.participants, participants::of_conversation(conn, index.conversation_id));
  row.message_count = index.message_count >= 0 && index.message_count <= 4'294'967'295
                          ? static_cast<std::uint32_t>(index.message_count)
                          : 0;
  row.has_attachment = index.has_attachments;
  row.has_pending_intent = index.has_pending_intent;
  row.last_message_at = contract::wire::Ts(index.last_message_at);
  if (index.pending_suggestion_id) {
    ORVEL_TRY(row.ai_chip, chip(conn, *index.pending_suggestion_id, tz, now));
  }
  ORVEL_TRY(row.one_liner, one_liner(conn, index.conversation_id));
  ORVEL_TRY(row.draft_id, open_draft(conn, index.conversation_id));
  ORVEL_TRY(row.label_ids, label_ids(conn, index.conversation_id));
  row.rev = contract::wire::Rev(index.rev);
  const bool out_of_list =
      index.placement == "trash" || index.placement == "spam" || index.placement == "out";
  if (!index.in_inbox && !out_of_list) row.archived = true;
  if (index.last_message_at < 1) row.stub = true;
  return row;
}

}  // namespace

ApiResult<std::vector<ThreadRow>> rows_for(const store::Connection& conn,
                                           std::span<const std::int64_t> ids,
                                           const store::AccountFilter& filter, bool unified,
                                           const core::time::TimeZone& tz, std::int64_t now) {
  return db::mapped([&]() -> StoreResult<std::vector<ThreadRow>> {
    std::vector<ThreadRow> out;
    out.reserve(ids.size());
    for (std::int64_t id : ids) {
      ORVEL_TRY(auto index, index_row(conn, id, filter));
      if (!index) continue;
      ORVEL_TRY(auto row, build(conn, *index, filter, unified, tz, now));
      out.push_back(std::move(row));
    }
    return out;
  }());
}

}  // namespace orvel::query::rows
