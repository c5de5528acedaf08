// Thread rows from conv_index entries, completed from the conversation's messages.
#include "orvel/query/rows.h"
#include "orvel/base/unicode_space.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db.h"
#include "orvel/base/expected.h"
#include "orvel/contract/codec.h"
#include "orvel/extract/subject.h"
#include "orvel/store/projection.h"
#include "participants.h"
#include "suggestion.h"

namespace orvel::query::rows {

namespace {

using contract::types::query::AiChip;
using contract::types::query::ThreadRowPlacement;
using db::StoreResult;
namespace ids = contract::ids;

// One row of v_conv_index, held as plain values so that it outlives the statement it was read
// from. The optional fields keep NULL apart from zero or empty text; build decides what each one
// becomes in the finished row.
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

// The column order is a contract with index_of, which reads by position: a column added or moved
// here has to be moved there too. The text ends in "AND ", so it is only valid once a condition is
// appended, which index_rows does with the account clause.
constexpr const char* kIndexColumns =
    "SELECT ci.conversation_id, ci.account_id, ci.cluster_id, ci.last_message_at, ci.unread, "
    "ci.starred, ci.pinned, ci.placement, ci.has_attachments, ci.has_pending_intent, "
    "ci.pending_suggestion_id, ci.subject, ci.snippet, ci.message_count, ci.badges_json, ci.rev, "
    "ci.in_inbox FROM v_conv_index ci WHERE ci.conversation_id IN (SELECT value FROM "
    "json_each(?1)) AND ";

// Flags are stored as integers, and any value other than zero reads as true.
IndexRow index_of(const store::Statement& st) {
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

// The index rows of the ids the filter lets through.
StoreResult<std::map<std::int64_t, IndexRow>> index_rows(const store::Connection& conn,
                                                         std::span<const std::int64_t> ids,
                                                         const store::AccountFilter& filter) {
  // "+" keeps the account test from steering the lookup away from the ids.
  ORVEL_TRY(auto st,
            db::bound(conn, kIndexColumns + filter.clause("+ci.account_id"), {db::id_array(ids)}));
  // Keyed by conversation because the query promises no order; rows_for uses this map to put the
  // rows back into the order of the requested ids.
  std::map<std::int64_t, IndexRow> out;
  for (;;) {
    ORVEL_TRY(bool more, st.step());
    if (!more) break;
    IndexRow row = index_of(st);
    out.emplace(row.conversation_id, std::move(row));
  }
  return out;
}

// The visible copies of each cluster: account, and the flags OR-ed over its copies there.
struct CopyFlags {
  std::int64_t account_id = 0;
  bool unread = false;
  bool starred = false;
  bool pinned = false;
};
using Clusters = std::map<std::int64_t, std::vector<CopyFlags>>;

// One result row per cluster and account, so several copies in one account collapse into one
// entry; MAX over the flags acts as OR. Copies in an account with unread 0 and 1 give unread true.
// The ordering makes the account list of a unified row ascending. The filter applies here again
// because a cluster can reach into accounts other than that of the index row.
StoreResult<Clusters> cluster_copies(const store::Connection& conn,
                                     std::span<const std::int64_t> clusters,
                                     const store::AccountFilter& filter) {
  ORVEL_TRY(auto st, db::bound(conn,
                               "SELECT ci.cluster_id, account_id, MAX(unread), MAX(starred), "
                               "MAX(pinned) FROM v_conv_index ci WHERE ci.cluster_id IN (SELECT "
                               "value FROM json_each(?1)) AND " +
                                   filter.clause("+ci.account_id") +
                                   " GROUP BY ci.cluster_id, account_id ORDER BY ci.cluster_id, "
                                   "account_id",
                               {db::id_array(clusters)}));
  Clusters out;
  for (;;) {
    ORVEL_TRY(bool more, st.step());
    if (!more) break;
    out[st.column_int64(0)].push_back(CopyFlags{st.column_int64(1), st.column_int64(2) != 0,
                                                st.column_int64(3) != 0, st.column_int64(4) != 0});
  }
  return out;
}

// Folds the cluster's visible copies into the row's accounts and flags.
void fold_cluster(const std::vector<CopyFlags>& copies, ThreadRow& row) {
  // Without copies the row keeps the account and flags of its own index entry.
  if (copies.empty()) return;
  // The list starts out holding the index entry's own account, which is normally among the copies
  // as well, so it is cleared to avoid listing that account twice. The flags are not reset: they
  // are OR-ed onto the row's own values.
  row.account_ids.clear();
  for (const auto& copy : copies) {
    row.account_ids.emplace_back(copy.account_id);
    row.unread = row.unread || copy.unread;
    row.starred = row.starred || copy.starred;
    row.pinned = row.pinned || copy.pinned;
  }
}

struct SuggestionRow {
  std::string kind;
  std::optional<std::string> params_json;
  std::optional<std::string> why;
  std::optional<std::string> draft_id;
};

// The index may still name a suggestion that is no longer pending. Such an id is simply absent
// from the result, and build then leaves the row without a chip.
StoreResult<std::map<std::int64_t, SuggestionRow>> pending_suggestions(
    const store::Connection& conn, std::span<const std::int64_t> ids) {
  std::map<std::int64_t, SuggestionRow> out;
  if (ids.empty()) return out;
  ORVEL_TRY(auto st,
            db::bound(conn,
                      "SELECT id, kind, params_json, why, draft_id FROM v_suggestion WHERE "
                      "id IN (SELECT value FROM json_each(?1)) AND status = 'pending'",
                      {db::id_array(ids)}));
  for (;;) {
    ORVEL_TRY(bool more, st.step());
    if (!more) break;
    out.emplace(st.column_int64(0), SuggestionRow{st.column_text(1), db::opt_text(st, 2),
                                                  db::opt_text(st, 3), db::opt_text(st, 4)});
  }
  return out;
}

// Gives no chip when the suggestion's kind, action and draft do not add up to a chip kind. The
// parsed action serves twice: to choose the kind and, for a snooze, to work out the time.
std::optional<AiChip> chip(const store::Connection& conn, std::int64_t suggestion_id,
                           const SuggestionRow& s, const core::time::TimeZone& tz,
                           std::int64_t now) {
  const auto action = suggestion::action_object(s.params_json);
  const auto draft = suggestion::draft_id(s.draft_id);
  const auto chip_kind = suggestion::chip_kind(s.kind, action, draft.has_value());
  if (!chip_kind) return std::nullopt;
  AiChip out;
  out.suggestion_id = ids::SuggestionId(suggestion_id);
  out.kind = *chip_kind;
  out.why = sql::clean_why(s.why.value_or(""));
  out.draft_id = draft;
  if (*chip_kind == contract::types::query::AiChipKind::kSnooze) {
    // A snooze whose time cannot be worked out still yields a chip, only without snooze_until.
    if (auto until = suggestion::snooze_until(conn, action, tz, now)) {
      out.snooze_until = contract::wire::Ts(*until);
    }
  }
  return out;
}

// The classifier's line of the newest inbound message that has a classification.
std::optional<std::string> one_liner(const std::vector<participants::MessageFacts>& messages) {
  // Relies on the messages being ordered newest first. Outgoing and unclassified messages are
  // passed over.
  for (const auto& m : messages) {
    if (m.is_outgoing != 0 || !m.classified) continue;
    // The first classified inbound message settles the answer even when its line is absent or
    // empty after cleaning. The search does not go on to an older message, whose line would
    // describe an earlier state of the conversation.
    if (!m.one_liner) return std::nullopt;
    std::string text = sql::clean_why(*m.one_liner);
    if (text.empty()) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

// The newest open draft of each conversation.
StoreResult<std::map<std::int64_t, std::optional<std::string>>> open_drafts(
    const store::Connection& conn, std::span<const std::int64_t> ids) {
  ORVEL_TRY(auto st, db::bound(conn,
                               "SELECT conversation_id, id FROM v_draft WHERE conversation_id IN "
                               "(SELECT value FROM json_each(?1)) AND state IN "
                               "('editing','ai_proposed') ORDER BY conversation_id, updated_at "
                               "DESC",
                               {db::id_array(ids)}));
  std::map<std::int64_t, std::optional<std::string>> out;
  for (;;) {
    ORVEL_TRY(bool more, st.step());
    if (!more) break;
    // Rows come newest first within each conversation, and emplace does nothing when the key
    // exists, so the first draft wins. Assigning with [] here would leave the oldest one instead.
    out.emplace(st.column_int64(0), db::opt_text(st, 1));
  }
  return out;
}

// The effective labels of each conversation's live messages, ascending: the provider's
// labels of each message, less those a live intent removes, with those one adds, for the
// messages the page has already read. The rule of v_message_labels_effective, applied here
// to the few live intents read once rather than through the view, which for each message
// reads its row again in both halves and looks up an intent for each of its labels.
StoreResult<std::map<std::int64_t, std::vector<ids::LabelId>>> label_ids(
    const store::Connection& conn, const participants::Conversations& conversations) {
  // Serves two purposes: it tells which messages belong to the page, and it leads from a message
  // to the conversation its labels are collected under.
  std::map<std::int64_t, std::int64_t> conversation_of;
  for (const auto& [conversation, facts] : conversations) {
    for (const auto& m : facts) {
      conversation_of.emplace(m.id, conversation);
    }
  }
  // Keyed by message and label; a value of 0 removes the label and 1 adds it. For provider labels
  // 3 and 7 with intents 7 to 0 and 9 to 1, the message ends up with 3 and 9.
  std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> intents;  // desired
  // Live intents are few whatever the mailbox holds: all of them read through their state,
  // those of the page's messages kept, rather than looked up message by message.
  ORVEL_TRY(auto live, db::bound(conn,
                                 "SELECT li.message_id, li.label_id, li.desired FROM "
                                 "v_label_overlay li",
                                 {}));
  for (;;) {
    ORVEL_TRY(bool more, live.step());
    if (!more) break;
    if (!conversation_of.contains(live.column_int64(0))) continue;
    intents[{live.column_int64(0), live.column_int64(1)}] = live.column_int64(2);
  }
  std::map<std::int64_t, std::vector<std::int64_t>> labels;
  // Reached through the page's few conversations rather than each of their many messages
  // (one key list to unpack per conversation, not per message); rows of messages the page
  // did not read are passed over here.
  std::vector<std::int64_t> conversation_ids;
  for (const auto& entry : conversations) conversation_ids.push_back(entry.first);
  // In SQLite, CROSS JOIN fixes the join order, so the messages of the listed conversations are
  // found first and their labels looked up from there.
  ORVEL_TRY(auto st, db::bound(conn,
                               "SELECT ml.message_id, ml.label_id FROM v_message m CROSS JOIN "
                               "v_message_label ml ON ml.message_id = m.id WHERE m.conversation_id "
                               "IN (SELECT value FROM json_each(?1))",
                               {db::id_array(conversation_ids)}));
  for (;;) {
    ORVEL_TRY(bool more, st.step());
    if (!more) break;
    const std::int64_t message = st.column_int64(0);
    const auto conversation = conversation_of.find(message);
    if (conversation == conversation_of.end()) continue;
    const std::int64_t label = st.column_int64(1);
    auto intent = intents.find({message, label});
    // Only removal is applied in this pass. An intent that adds a label may have no provider row
    // to meet here, so additions are made in a separate pass over the intents.
    if (intent != intents.end() && intent->second == 0) continue;
    labels[conversation->second].push_back(label);
  }
  for (const auto& [key, desired] : intents) {
    // The [] lookup on conversation_of cannot insert a stray entry, since intents were kept only
    // for messages already in that map.
    if (desired == 1) labels[conversation_of[key.first]].push_back(key.second);
  }
  std::map<std::int64_t, std::vector<ids::LabelId>> out;
  for (auto& [conversation, list] : labels) {
    std::sort(list.begin(), list.end());
    // Duplicates arise when several messages of a conversation carry the same label, or when an
    // intent adds one the provider already has. std::unique removes only neighbouring equals, so
    // the sort has to come first. Labels 9, 3, 9 become 3, 9.
    list.erase(std::unique(list.begin(), list.end()), list.end());
    auto& row = out[conversation];
    for (std::int64_t label : list) row.emplace_back(label);
  }
  return out;
}

// The stored word as the row's placement; a word the row does not know reads "none".
ThreadRowPlacement placement_of(const std::string& word) {
  auto placement = contract::from_value<ThreadRowPlacement>(nlohmann::json(word));
  return placement.value_or(ThreadRowPlacement::kNone);
}

// The subject as the row shows it; `echo` holds the forms the preview strips, which are
// the same texts unless the subject holds invisible characters.
std::string display_subject(const std::optional<std::string>& stored,
                            const sql::SubjectEcho& echo) {
  // A subject whose base form is empty falls back to its fuller text, here and in the branch
  // below, so that the row does not go blank while there is something to show.
  if (!echo.had_invisible) return echo.base.empty() ? echo.cleaned : echo.base;
  // With invisible characters present the echo's texts differ from the stored subject, so the
  // shown form is derived again from the stored text, with only its whitespace collapsed first.
  std::string collapsed = base::collapse_unicode_space(stored.value_or(""));
  std::string base = extract::subject::base_subject(collapsed);
  return base.empty() ? collapsed : base;
}

// Most rows of a page carry one of a few badge texts: each distinct text is parsed once.
using BadgeTexts = std::map<std::string, std::vector<contract::enums::Badge>, std::less<>>;

// The parsed map belongs to the caller and lasts for one page. Text that does not parse is
// remembered as an empty list, so the row has no badges and the page does not fail.
std::vector<contract::enums::Badge> badges_of(const IndexRow& index, BadgeTexts& parsed) {
  auto known = parsed.find(index.badges_json);
  if (known == parsed.end()) {
    known = parsed
                .emplace(index.badges_json, store::projection::parse_badges(index.badges_json)
                                                .value_or(std::vector<contract::enums::Badge>{}))
                .first;
  }
  // This has to be a copy: the erase below depends on the row's placement, while the cached list
  // is shared by rows with the same badge text. Erasing in the cache would take the new-sender
  // badge from a later inbox row as well.
  auto badges = known->second;
  if (index.placement == "trash" || index.placement == "spam" || index.placement == "ai_spam") {
    std::erase_if(badges, [](const contract::enums::Badge& b) {
      return std::holds_alternative<contract::enums::badge::NewSender>(b);
    });
  }
  return badges;
}

// What a page's rows read besides their index rows, each in one statement for the page.
struct PageFacts {
  Clusters clusters;
  participants::Conversations messages;
  participants::Recipients recipients;
  std::map<std::int64_t, SuggestionRow> suggestions;
  std::map<std::int64_t, std::optional<std::string>> drafts;
  std::map<std::int64_t, std::vector<ids::LabelId>> labels;
};

// The order of the reads matters: recipients and labels are both worked out from the messages, so
// messages_of has to come before them. Any failing read ends the whole page with that error.
StoreResult<PageFacts> page_facts(const store::Connection& conn,
                                  const std::vector<const IndexRow*>& page,
                                  const store::AccountFilter& filter, bool unified) {
  std::vector<std::int64_t> conversations;
  std::vector<std::int64_t> clusters;
  std::vector<std::int64_t> suggestions;
  for (const IndexRow* index : page) {
    conversations.push_back(index->conversation_id);
    clusters.push_back(index->cluster_id);
    if (index->pending_suggestion_id) suggestions.push_back(*index->pending_suggestion_id);
  }
  PageFacts facts;
  if (unified) {
    ORVEL_TRY(facts.clusters, cluster_copies(conn, clusters, filter));
  }
  ORVEL_TRY(facts.messages, participants::messages_of(conn, conversations));
  std::vector<std::int64_t> sent;
  for (const auto& [conversation, messages] : facts.messages) {
    // Recipients are fetched only for conversations where sent_only picks out a message; the
    // others add nothing to that query.
    if (const auto* outgoing = participants::sent_only(messages)) sent.push_back(outgoing->id);
  }
  ORVEL_TRY(facts.recipients, participants::recipients_of(conn, sent));
  ORVEL_TRY(facts.suggestions, pending_suggestions(conn, suggestions));
  ORVEL_TRY(facts.drafts, open_drafts(conn, conversations));
  ORVEL_TRY(facts.labels, label_ids(conn, facts.messages));
  return facts;
}

// Looks up without inserting, which operator[] could not do on a const map. A missing key gives a
// reference to one shared empty value per map type; otherwise the reference points into the map,
// so the map must outlive its use.
template <class Map>
const typename Map::mapped_type& entry_of(const Map& map, std::int64_t key) {
  static const typename Map::mapped_type kNone{};
  auto found = map.find(key);
  return found == map.end() ? kNone : found->second;
}

// Fills one row from its index entry and the facts already read for the page. The connection is
// needed only for the chip's snooze time; participants come through the shared names object, and
// their lookup can make the build fail.
StoreResult<ThreadRow> build(const store::Connection& conn, const IndexRow& index,
                             const PageFacts& facts, participants::Names& names,
                             BadgeTexts& badge_texts, bool unified, const core::time::TimeZone& tz,
                             std::int64_t now) {
  ThreadRow row;
  row.thread_id = ids::ThreadId(index.conversation_id);
  row.cluster_id = ids::ThreadId(index.cluster_id);
  row.account_ids = {ids::AccountId(index.account_id)};
  row.unread = index.unread;
  row.starred = index.starred;
  row.pinned = index.pinned;
  // Must follow the three flag assignments above, because folding ORs into them; assigning
  // afterwards would undo what the other copies contributed.
  if (unified) fold_cluster(entry_of(facts.clusters, index.cluster_id), row);
  row.badges = badges_of(index, badge_texts);
  row.placement = placement_of(index.placement);
  // Computed once and used for both subject and snippet, so the preview strips the same subject
  // forms that the row was built from.
  const sql::SubjectEcho echo = sql::subject_echo(index.subject.value_or(""));
  row.subject = display_subject(index.subject, echo);
  row.snippet = sql::snippet_line(index.snippet.value_or(""), echo);
  const auto& messages = entry_of(facts.messages, index.conversation_id);
  ORVEL_TRY(row.participants, participants::of_conversation(names, messages, facts.recipients));
  // The stored count is a signed 64-bit value and the row's field has 32 unsigned bits. A value
  // outside that range becomes 0 instead of wrapping: 4294967296 gives 0, as does -1.
  row.message_count = index.message_count >= 0 && index.message_count <= 4'294'967'295
                          ? static_cast<std::uint32_t>(index.message_count)
                          : 0;
  row.has_attachment = index.has_attachments;
  row.has_pending_intent = index.has_pending_intent;
  row.last_message_at = contract::wire::Ts(index.last_message_at);
  // The id alone is not enough for a chip: the suggestion must also have been found among the
  // pending ones.
  if (index.pending_suggestion_id) {
    auto found = facts.suggestions.find(*index.pending_suggestion_id);
    if (found != facts.suggestions.end()) {
      row.ai_chip = chip(conn, found->first, found->second, tz, now);
    }
  }
  row.one_liner = one_liner(messages);
  if (auto draft = facts.drafts.find(index.conversation_id); draft != facts.drafts.end()) {
    row.draft_id = suggestion::draft_id(draft->second);
  }
  row.label_ids = entry_of(facts.labels, index.conversation_id);
  row.rev = contract::wire::Rev(index.rev);
  const bool out_of_list =
      index.placement == "trash" || index.placement == "spam" || index.placement == "out";
  // Archived is derived, not stored: a conversation outside the inbox counts as archived unless
  // its placement already says it lies elsewhere. One with in_inbox false and placement "trash" is
  // therefore not marked.
  if (!index.in_inbox && !out_of_list) row.archived = true;
  // A last message time of zero or below marks a row that has no real message time yet.
  if (index.last_message_at < 1) row.stub = true;
  return row;
}

}  // namespace

// Rows come back in the order of the given ids. Ids that are unknown or belong to a filtered
// account are left out without an error, so the result can be shorter than the input. The lambda
// gathers store errors, which db::mapped converts once at the end.
ApiResult<std::vector<ThreadRow>> rows_for(const store::Connection& conn,
                                           std::span<const std::int64_t> ids,
                                           const store::AccountFilter& filter, bool unified,
                                           const core::time::TimeZone& tz, std::int64_t now) {
  return db::mapped([&]() -> StoreResult<std::vector<ThreadRow>> {
    std::vector<ThreadRow> out;
    out.reserve(ids.size());
    ORVEL_TRY(auto indexed, index_rows(conn, ids, filter));
    // Holds pointers into the indexed map, so that map must stay alive and keep its entries until
    // the last row is built.
    std::vector<const IndexRow*> page;
    page.reserve(ids.size());
    for (std::int64_t id : ids) {
      // An id given twice yields its row twice: for 5, 9, 5 with 9 hidden by the filter, the page
      // holds 5 and 5.
      auto found = indexed.find(id);
      if (found != indexed.end()) page.push_back(&found->second);
    }
    if (page.empty()) return out;
    ORVEL_TRY(auto facts, page_facts(conn, page, filter, unified));
    participants::Names names(conn);
    // Senders and recipients of the whole page are collected, repeats included, and announced to
    // names before the first row is built, so the people are known together instead of row by row.
    std::vector<std::int64_t> people;
    for (const auto& [conversation, messages] : facts.messages) {
      for (const auto& m : messages) {
        if (m.from) people.push_back(*m.from);
      }
    }
    for (const auto& [message, recipients] : facts.recipients) {
      for (const auto& r : recipients) people.push_back(r.participant);
    }
    ORVEL_TRY_VOID(names.expect(people));
    BadgeTexts badge_texts;
    for (const IndexRow* index : page) {
      ORVEL_TRY(auto row, build(conn, *index, facts, names, badge_texts, unified, tz, now));
      out.push_back(std::move(row));
    }
    return out;
  }());
}

}  // namespace orvel::query::rows
