// The History screen's reading of the journal: entries, what each action acted on, the
// settings a patch changed, and the journal page with its hidden rows.
#include "orvel/actions/history.h"

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "orvel/actions/db.h"
#include "orvel/actions/remote_jobs.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/codec.h"
#include "orvel/core/relay.h"
#include "orvel/store/connection.h"
#include "orvel/store/rev.h"
#include "stmt.h"

namespace orvel::actions {
namespace {

namespace kind = contract::actions::kind;
namespace target = contract::actions::target;
using contract::actions::ActedOn;
using contract::actions::ActionInfo;
using contract::actions::SettingChange;

// What the journal shows at most per entry.
constexpr std::size_t kShownConversations = 20;
// Bounds the index lookups in acted_on separately from the entries shown, because conversations
// the caller may not see use up lookups without filling the list.
constexpr std::size_t kLookedUpConversations = 200;
constexpr std::size_t kShownPeople = 20;
// A settings patch that touches nothing but this key is left out of the journal page; see
// layout_only.
constexpr std::string_view kRailOnly = "layout.railExpanded";

// Only tests for blankness: text that passes keeps its outer spaces, unlike the result of trimmed
// below.
std::optional<std::string> not_blank(std::optional<std::string> text) {
  if (!text || base::trim_unicode_space(*text).empty()) return std::nullopt;
  return text;
}

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = base::trim_unicode_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The list keeps each conversation at its first mention.
struct ConversationList {
  // The vector keeps the order and the set finds repeats, so both must change together through
  // add. Adding 7, 3, 7 leaves 7, 3.
  std::vector<std::int64_t> ids;
  std::set<std::int64_t> seen;
  void add(std::int64_t id) {
    if (seen.insert(id).second) ids.push_back(id);
  }
};

// One draft row as read by draft_of. The recipient lists stay raw JSON text here and are parsed
// only in recipients.
struct DraftFacts {
  std::int64_t account = 0;
  std::optional<std::int64_t> conversation;
  std::optional<std::string> subject;
  std::string to_json;
  std::string cc_json;
  std::optional<std::string> remote_message_id;
};

// A draft that no longer exists gives an empty optional, not an error, so journal entries that
// outlive their draft can still be shown.
Result<std::optional<DraftFacts>> draft_of(const store::Connection& conn,
                                           const contract::ids::DraftId& id) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT account_id, conversation_id, subject, to_json, cc_json, "
                                 "remote_message_id FROM v_draft WHERE id = ?1",
                                 id.to_string()));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<DraftFacts>{};
  return DraftFacts{st.column_int64(0), sqlx::opt_int(st, 1), sqlx::opt_text(st, 2),
                    st.column_text(3),  st.column_text(4),    sqlx::opt_text(st, 5)};
}

// A query that finds nothing leaves the list as it is; only a failing query is an error.
Result<void> add_one(const store::Connection& conn, ConversationList& list, std::string_view sql,
                     std::int64_t arg) {
  ORVEL_TRY(auto found, sqlx::one_int(conn, sql, arg));
  if (found) list.add(*found);
  return {};
}

// Covers the targets that lead straight to conversations. Other targets, such as senders and
// contacts, add nothing here and get their conversations from from_kind or from_effects.
Result<void> from_target(const store::Connection& conn, const journal::ActionRow& row,
                         ConversationList& list) {
  if (const auto* t = std::get_if<target::Threads>(&row.target)) {
    for (const auto& id : t->thread_ids) list.add(id.value());
  } else if (const auto* m = std::get_if<target::Messages>(&row.target)) {
    for (const auto& id : m->message_ids) {
      ORVEL_TRY_VOID(
          add_one(conn, list, "SELECT conversation_id FROM v_message WHERE id = ?1", id.value()));
    }
  } else if (const auto* d = std::get_if<target::Draft>(&row.target)) {
    ORVEL_TRY(auto draft, draft_of(conn, d->draft_id));
    if (!draft) return {};
    // The draft's own conversation wins. Without one, the remote id is matched to a stored
    // message, within the draft's account because the lookup pairs both values.
    if (draft->conversation) {
      list.add(*draft->conversation);
    } else if (draft->remote_message_id) {
      ORVEL_TRY(auto sent, sqlx::one_int(conn,
                                         "SELECT conversation_id FROM v_message WHERE account_id = "
                                         "?1 AND remote_id = ?2",
                                         draft->account, *draft->remote_message_id));
      if (sent) list.add(*sent);
    }
  }
  return {};
}

// Handles the two kinds whose conversations are found through their own data: a knowledge edit
// through the message or source it names, and a permanent delete through its remote jobs.
Result<void> from_kind(const store::Connection& conn, const journal::ActionRow& row,
                       ConversationList& list) {
  namespace fl = contract::types::flows;
  if (const auto* k = std::get_if<kind::KnowledgeUpsert>(&row.kind)) {
    std::optional<std::int64_t> message;
    if (const auto* add = std::get_if<fl::KnowledgeEditAddSource>(&k->edit)) {
      message = add->message_id.value();
    } else if (const auto* rate = std::get_if<fl::KnowledgeEditRate>(&k->edit)) {
      message = rate->message_id.value();
    } else if (const auto* rm = std::get_if<fl::KnowledgeEditRemoveSource>(&k->edit)) {
      return add_one(conn, list, "SELECT conversation_id FROM v_knowledge_source WHERE id = ?1",
                     rm->knowledge_source_id.value());
    }
    // The message's own row is asked first. If it gives no conversation, the latest knowledge
    // source recorded for that message does, so the entry keeps its conversation after the message
    // row is gone.
    if (message) {
      return add_one(conn, list,
                     "SELECT COALESCE((SELECT conversation_id FROM v_message WHERE id = ?1),\n"
                     "(SELECT conversation_id FROM v_knowledge_source WHERE message_id = ?1 ORDER "
                     "BY id DESC LIMIT 1))",
                     *message);
    }
    return {};
  }
  if (std::holds_alternative<kind::DeleteForever>(row.kind)) {
    // A job whose payload does not read lists no messages (json_each of NULL is empty).
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT m.conversation_id FROM remote_job j, "
                                   "json_each(CASE WHEN json_valid(j.payload_json) THEN "
                                   "j.payload_json END, '$.messages') e\n"
                                   "JOIN v_message m ON m.id = e.value\n"
                                   "WHERE j.action_id = ?1 GROUP BY m.conversation_id ORDER BY "
                                   "MIN(j.id), MIN(e.key)",
                                   row.id.to_string()));
    // Grouping gives each conversation the place of its earliest job and the lowest position in
    // the payload's list. Messages that v_message no longer returns drop out of the join.
    ORVEL_TRY(auto ids, sqlx::ints(st));
    for (auto id : ids) list.add(id);
  }
  return {};
}

// Finds conversations through the recorded effects, in order of their lowest ord. For conversation
// effects the key is the conversation id itself; for message effects the id is the part before the
// first colon, so "42:7" leads to message 42 and then to its conversation, and a key without a
// colon is used whole.
Result<void> from_effects(const store::Connection& conn, const journal::ActionRow& row,
                          ConversationList& list) {
  ORVEL_TRY(auto st,
            sqlx::query(conn,
                        "SELECT conv FROM (\n"
                        "SELECT CAST(e.entity_key AS INTEGER) AS conv, MIN(e.ord) AS o FROM "
                        "action_effect e\n"
                        "WHERE e.action_id = ?1 AND e.entity IN ('conversation_state', "
                        "'otp_auto_archive') GROUP BY conv\n"
                        "UNION ALL\n"
                        "SELECT m.conversation_id AS conv, MIN(e.ord) AS o FROM action_effect e\n"
                        "JOIN v_message m ON m.id = CAST(CASE WHEN instr(e.entity_key, ':') > 0\n"
                        "THEN substr(e.entity_key, 1, instr(e.entity_key, ':') - 1) ELSE "
                        "e.entity_key END AS INTEGER)\n"
                        "WHERE e.action_id = ?1 AND e.entity IN ('message_label', 'rsvp') GROUP "
                        "BY m.conversation_id)\n"
                        "ORDER BY o",
                        row.id.to_string()));
  ORVEL_TRY(auto ids, sqlx::ints(st));
  // The two halves of the UNION ALL can both name the same conversation; add drops the repeat.
  for (auto id : ids) list.add(id);
  return {};
}

// The names of the first people of a senders or contacts target.
template <class Id>
Result<std::vector<std::string>> names(const store::Connection& conn, const std::vector<Id>& ids,
                                       std::string_view sql) {
  std::vector<std::string> out;
  // The cap applies to the ids looked up, not to the names found. If 3 of the first 20 ids have no
  // usable name, 17 names come back and later ids are not tried, which is why callers take their
  // count from the target.
  for (std::size_t i = 0; i < ids.size() && i < kShownPeople; ++i) {
    ORVEL_TRY(auto name, sqlx::one_text(conn, sql, ids[i].value()));
    if (name && !base::trim_unicode_space(*name).empty()) out.push_back(std::move(*name));
  }
  return out;
}

// The draft's To and Cc recipients, each once; a list that does not read is skipped.
void recipients(const DraftFacts& draft, std::vector<std::string>& people, std::uint64_t& count) {
  // Repeats are judged by the text shown, the name or else the address, across To and Cc together.
  // Two addresses under one name therefore count once.
  std::set<std::string> taken;
  for (const std::string* list : {&draft.to_json, &draft.cc_json}) {
    auto parsed = contract::from_text<std::vector<contract::types::common::AddressInput>>(*list);
    if (!parsed) continue;
    for (const auto& a : *parsed) {
      auto name = trimmed(a.name);
      std::string shown = name ? *name : a.address;
      if (base::trim_unicode_space(shown).empty() || !taken.insert(shown).second) continue;
      // Only the shown list is capped; the count goes on. With 25 distinct recipients, 20 are
      // listed and the count grows by 25.
      if (people.size() < kShownPeople) people.push_back(shown);
      ++count;
    }
  }
}

bool layout_only(const journal::ActionRow& row) {
  const auto* patch = std::get_if<kind::SettingsPatch>(&row.kind);
  // all_of is true for an empty list, so without this check a patch with no changes would be
  // hidden as well.
  if (!patch || patch->patch.changes.empty()) return false;
  // One change to another key is enough to keep the whole entry visible.
  return std::ranges::all_of(patch->patch.changes,
                             [](const SettingChange& c) { return c.key == kRailOnly; });
}

// A single account beyond the caller's filter hides the whole row, since an entry describes all of
// its accounts at once. A row that names no account is not outside.
bool outside(const journal::ActionRow& row, const store::AccountFilter& caller) {
  return std::ranges::any_of(row.account_ids,
                             [&](const auto& a) { return !caller.allows(a.value()); });
}

// Builds the full entry for both the page and the single lookup. It does not check whether the
// caller may see the row, so callers must test outside() first; the filter passed on here only
// thins out the conversations listed.
Result<ActionInfo> entry_of(const store::Connection& conn, const journal::ActionRow& row,
                            const store::AccountFilter& caller, std::int64_t now) {
  ORVEL_TRY(auto info, journal::info(conn, row, now));
  ORVEL_TRY(info.acted_on, acted_on::acted_on(conn, row, [&caller](std::int64_t account) {
              return caller.allows(account);
            }));
  ORVEL_TRY(info.settings_before, acted_on::settings_before(conn, row));
  return info;
}

}  // namespace

namespace journal {

// Fills the part of an entry that comes from the journal row and its effects; entry_of adds
// acted_on and settings_before afterwards.
Result<ActionInfo> info(const store::Connection& conn, const ActionRow& row, std::int64_t now) {
  ActionInfo out;
  out.action_id = row.id;
  out.kind = row.kind;
  out.origin = row.origin;
  // The cast carries the status over by number, so the two enums must number their states alike.
  out.status = static_cast<contract::actions::ActionStatus>(row.status);
  out.created_at = contract::wire::Ts(row.created_at);
  out.why = row.why;
  out.summary_key = summary_key(row.kind);
  // Offered only where action.undo would take it; undo actions are shown as final.
  using journal::ActionStatus;
  const bool open = row.status == ActionStatus::kApplied ||
                    row.status == ActionStatus::kPartiallyUndone ||
                    row.status == ActionStatus::kPartiallyFailed;
  // All conditions must hold, and the deadline itself is already too late: with a deadline of
  // 1000, an action is undoable at 999 but not at 1000.
  out.undoable = open && row.undo_class != "none" && !row.undo_of && row.undo_deadline &&
                 now < *row.undo_deadline;
  // Asked last, so rows that are already final skip this lookup. A true answer withdraws the undo
  // even though the deadline has not passed.
  if (out.undoable) {
    ORVEL_TRY(bool sent, remote_jobs::unsubscribe_sent(conn, row.id.to_string()));
    out.undoable = !sent;
  }
  if (row.undo_deadline) out.undo_deadline = contract::wire::Ts(*row.undo_deadline);
  out.account_ids = row.account_ids;
  // Senders and contacts are counted as named, whatever effects they left.
  std::uint64_t targets = 0;
  if (const auto* s = std::get_if<target::Senders>(&row.target)) {
    targets = s->participant_ids.size();
  } else if (const auto* c = std::get_if<target::Contacts>(&row.target)) {
    targets = c->contact_ids.size();
  } else {
    // Effects are counted by distinct key, so two effects on key "42" make one target. An action
    // without effects counts 0.
    ORVEL_TRY(auto n, sqlx::one_int(conn,
                                    "SELECT COUNT(DISTINCT entity_key) FROM action_effect WHERE "
                                    "action_id=?1",
                                    row.id.to_string()));
    targets = static_cast<std::uint64_t>(std::max<std::int64_t>(n.value_or(0), 0));
  }
  out.target_count = history::count32(targets);
  out.reverts = row.undo_of;
  if (row.error_code) {
    // A stored code that does not parse leaves error_code unset and does not fail the entry.
    if (auto code = db::parse_code(*row.error_code))
      out.error_code = contract::error::wire_name(*code);
  }
  return out;
}

}  // namespace journal

namespace acted_on {

// The order of the three steps sets the order shown: conversations named by the target come first,
// then those from the kind, and the effects add only what is still missing.
Result<std::vector<std::int64_t>> conversations(const store::Connection& conn,
                                                const journal::ActionRow& row) {
  ConversationList list;
  ORVEL_TRY_VOID(from_target(conn, row, list));
  ORVEL_TRY_VOID(from_kind(conn, row, list));
  ORVEL_TRY_VOID(from_effects(conn, row, list));
  // A member of a local object is not moved on return by itself; without std::move the vector
  // would be copied.
  return std::move(list.ids);
}

// Gives the counts and a short sample of what the action touched. The counts cover everything,
// while the lists are capped and the conversations are filtered through visible, so a count may
// exceed the length of its list.
Result<std::optional<ActedOn>> acted_on(const store::Connection& conn,
                                        const journal::ActionRow& row,
                                        const std::function<bool(std::int64_t)>& visible) {
  ORVEL_TRY(auto ids, conversations(conn, row));
  ActedOn out;
  std::uint64_t people = 0;
  if (const auto* s = std::get_if<target::Senders>(&row.target)) {
    // orvel_trim, not the engine's TRIM: a name of only no-break or other Unicode spaces is
    // blank and shows the address.
    ORVEL_TRY(out.people,
              names(conn, s->participant_ids,
                    "SELECT COALESCE(NULLIF(orvel_trim(display_name_seen), ''), value_norm) FROM "
                    "v_participant WHERE id = ?1"));
    // Counted from the target, because names stops at its cap and skips people without a usable
    // name.
    people = s->participant_ids.size();
  } else if (const auto* c = std::get_if<target::Contacts>(&row.target)) {
    ORVEL_TRY(out.people,
              names(conn, c->contact_ids,
                    "SELECT COALESCE(NULLIF(orvel_trim(c.name), ''), (SELECT p.value_norm "
                    "FROM v_contact_address ca\n"
                    "JOIN v_participant p ON p.id = ca.participant_id WHERE "
                    "ca.contact_id = c.id ORDER BY p.id LIMIT 1))\n"
                    "FROM v_contact c WHERE c.id = ?1"));
    people = c->contact_ids.size();
  } else if (const auto* d = std::get_if<target::Draft>(&row.target)) {
    ORVEL_TRY(auto draft, draft_of(conn, d->draft_id));
    if (draft) {
      // Here the count comes from the parsed recipients, not from the target, which names only the
      // draft.
      recipients(*draft, out.people, people);
      out.draft_subject = trimmed(draft->subject);
    }
  }
  // An empty optional means there is nothing to show. A draft with no recipients and no
  // conversation still gets an entry if it has a subject.
  if (ids.empty() && people == 0 && !out.draft_subject) return std::optional<ActedOn>{};
  out.conversation_count = history::count32(ids.size());
  out.people_count = history::count32(people);
  // A permanent delete reports its counts only. This return has to stay after the counts are set
  // and before the lookup of subjects and senders.
  if (std::holds_alternative<kind::DeleteForever>(row.kind)) return out;
  // With 500 conversations at most 200 are looked up, and the loop ends sooner once 20 are listed.
  // The caller then sees a count of 500 with 20 entries or fewer.
  const std::size_t looked = std::min(ids.size(), kLookedUpConversations);
  for (std::size_t i = 0; i < looked && out.conversations.size() < kShownConversations; ++i) {
    ORVEL_TRY(auto account,
              sqlx::one_int(conn, "SELECT account_id FROM v_conv_index WHERE conversation_id = ?1",
                            ids[i]));
    // A conversation without an index row has no account to test, so it is skipped like one the
    // caller may not see. Neither changes conversation_count.
    if (!account || !visible(*account)) continue;
    contract::actions::ActedOnConversation entry;
    entry.thread_id = ids[i];
    entry.account_id = *account;
    ORVEL_TRY(entry.subject, history::conversation_label(conn, ids[i]));
    ORVEL_TRY(entry.sender, history::conversation_sender(conn, ids[i]));
    out.conversations.push_back(std::move(entry));
  }
  return out;
}

// An empty optional means the action was no settings patch; an empty vector means it was one but
// left no usable setting effects.
Result<std::optional<std::vector<SettingChange>>> settings_before(const store::Connection& conn,
                                                                  const journal::ActionRow& row) {
  if (!std::holds_alternative<kind::SettingsPatch>(row.kind)) {
    return std::optional<std::vector<SettingChange>>{};
  }
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT entity_key, before_json FROM action_effect WHERE "
                                 "action_id = ?1 AND entity = 'setting' ORDER BY ord",
                                 row.id.to_string()));
  std::vector<SettingChange> out;
  for (;;) {
    ORVEL_TRY(bool more, sqlx::step(st));
    if (!more) break;
    const std::string key = st.column_text(0);
    // The setting's key is what follows the last bar, so "x|y|layout.railExpanded" gives
    // "layout.railExpanded". The part before it may contain bars, but the setting key itself must
    // not. Keys without a bar are skipped.
    const auto bar = key.rfind('|');
    if (bar == std::string::npos) continue;
    SettingChange change;
    change.key = key.substr(bar + 1);
    // The value stays unset when the earlier text is absent, does not parse or is JSON null. The
    // change is listed all the same, so the reader still learns which setting was touched.
    if (auto before = sqlx::opt_text(st, 1)) {
      // The stored-text reader with its nesting budget: the value is copied and written out
      // again by recursive code, so a damaged deep one would overflow the stack.
      auto parsed = contract::parse_json(*before);
      if (parsed && !parsed->is_null()) change.value = contract::AnyValue(std::move(*parsed));
    }
    out.push_back(std::move(change));
  }
  return std::optional<std::vector<SettingChange>>(std::move(out));
}

}  // namespace acted_on

namespace history {

// A request for 0 becomes 1. journal_page relies on this: it tests for a full page only after
// adding an item, so a limit of 0 would never match.
std::uint32_t page_limit(std::optional<std::uint32_t> limit) {
  if (!limit) return kDefaultLimit;
  return std::clamp<std::uint32_t>(*limit, 1, kMaxLimit);
}

// Stops at the largest 32-bit value. A plain cast would wrap, turning 4294967296 into 0.
std::uint32_t count32(std::uint64_t n) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Reads the journal in batches of limit rows and filters them here, so it keeps reading until
// limit entries are visible or the journal ends. With limit 2 and batches (A hidden, B) and (C,
// D), the page holds B and C, and its cursor is C's seq because D remains.
Result<contract::wire::Page<ActionInfo>> journal_page(
    const store::Connection& conn, const contract::actions::ActionJournalInput& input,
    const store::AccountFilter& caller, std::int64_t now) {
  const std::uint32_t limit = page_limit(input.limit);
  std::optional<std::int64_t> cursor;
  if (input.cursor) cursor = base::parse_decimal_i64(*input.cursor);
  // No account list means no filter, while an empty list matches nothing and gives an empty page.
  std::optional<std::set<std::int64_t>> wanted;
  if (input.account_ids) {
    wanted.emplace();
    for (const auto& a : *input.account_ids) wanted->insert(a.value());
  }
  const auto since = input.since ? std::optional<std::int64_t>(input.since->value()) : std::nullopt;

  contract::wire::Page<ActionInfo> page;
  bool more = false;
  for (;;) {
    ORVEL_TRY(auto batch, journal::page(conn, input.origins, since, cursor, limit));
    bool full = false;
    for (std::size_t i = 0; i < batch.rows.size(); ++i) {
      const auto& row = batch.rows[i];
      if (layout_only(row)) continue;
      // The requested accounts need only one match, whereas outside() below demands that every
      // account be allowed. A row on accounts 1 and 2 passes a request for {1}, yet stays hidden
      // from a caller limited to {1}.
      if (wanted && std::ranges::none_of(row.account_ids, [&](const auto& a) {
            return wanted->contains(a.value());
          })) {
        continue;
      }
      if (outside(row, caller)) continue;
      ORVEL_TRY(auto info, entry_of(conn, row, caller, now));
      page.items.push_back(std::move(info));
      if (page.items.size() == limit) {
        // The cursor marks the last row delivered, not the end of the batch. Taking the batch's
        // next_seq here would lose the rows after this one, which have not been looked at yet.
        cursor = row.seq;
        // Says that rows remain, not that they are visible. If all of them are hidden, the next
        // page comes back empty and without a cursor.
        more = i + 1 < batch.rows.size() || batch.has_more;
        full = true;
        break;
      }
    }
    // Without a next_seq the loop could not advance, so it ends even if has_more is set.
    if (full || !batch.has_more || !batch.next_seq) break;
    cursor = batch.next_seq;
  }
  // The flag is set only on a full page, so a journal read to its end gives no cursor, whatever
  // position the loop last held.
  if (more && cursor) page.next_cursor = std::to_string(*cursor);
  // The revision only dates the page for the front end: a read of it that fails leaves
  // the page it goes with and answers revision 0.
  const auto rev = store::rev::current(conn);
  page.rev = rev ? *rev : contract::wire::Rev(0);
  return page;
}

// A missing row and one outside the caller's accounts get the same answer, so the caller cannot
// tell them apart. Layout-only rows are not filtered here and can still be fetched by id.
Result<ActionInfo> journal_entry(const store::Connection& conn, const contract::ids::ActionId& id,
                                 const store::AccountFilter& caller, std::int64_t now) {
  ORVEL_TRY(auto row, journal::get(conn, id));
  if (!row || outside(*row, caller)) {
    return std::unexpected(ApiError(contract::error::ErrorCode::kNotFound, "action not found"));
  }
  return entry_of(conn, *row, caller, now);
}

// The inner one-row SELECT with its LEFT JOIN yields a row even when the index has none, which
// lets COALESCE fall back to the newest message's subject. An indexed subject that is blank but
// not NULL does not fall back; not_blank turns it into no label.
Result<std::optional<std::string>> conversation_label(const store::Connection& conn,
                                                      std::int64_t conversation) {
  ORVEL_TRY(auto label,
            sqlx::one_text(conn,
                           "SELECT COALESCE(ci.subject, (SELECT m.subject FROM v_message m WHERE "
                           "m.conversation_id = ?1 ORDER BY m.sent_at DESC LIMIT 1)) FROM (SELECT "
                           "?1 AS id) x LEFT JOIN v_conv_index ci ON ci.conversation_id = x.id",
                           conversation));
  return not_blank(std::move(label));
}

Result<std::optional<std::string>> conversation_sender(const store::Connection& conn,
                                                       std::int64_t conversation) {
  // The newest received message, else the newest of any: each statement walks the
  // conversation's time index from its end and stops at the first live row, where one ordered
  // by direction first would sort every message of a long conversation.
  constexpr std::string_view kReceived =
      "SELECT m.from_name, p.display_name_seen, p.value_norm, p.registrable_domain FROM v_message "
      "m "
      "LEFT JOIN v_participant p ON p.id = m.from_participant WHERE m.conversation_id = ?1 AND "
      "m.deleted_at IS NULL AND m.is_outgoing = 0 ORDER BY m.sent_at DESC, m.id DESC LIMIT 1";
  // Used only when no live received message exists, as in a conversation of sent mail alone.
  constexpr std::string_view kAny =
      "SELECT m.from_name, p.display_name_seen, p.value_norm, p.registrable_domain FROM v_message "
      "m "
      "LEFT JOIN v_participant p ON p.id = m.from_participant WHERE m.conversation_id = ?1 AND "
      "m.deleted_at IS NULL ORDER BY m.is_outgoing ASC, m.sent_at DESC, m.id DESC LIMIT 1";
  ORVEL_TRY(auto st, sqlx::query(conn, kReceived, conversation));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) {
    // Assigns to the same st and row, so the column reads below work on whichever statement found
    // the message. The two queries must keep their columns in the same order.
    ORVEL_TRY(st, sqlx::query(conn, kAny, conversation));
    ORVEL_TRY(row, sqlx::step(st));
  }
  // Both queries skip deleted messages, so a conversation with none left has no sender.
  if (!row) return std::optional<std::string>{};
  auto from_name = sqlx::opt_text(st, 0);
  auto seen = sqlx::opt_text(st, 1);
  auto address = sqlx::opt_text(st, 2);
  auto domain = sqlx::opt_text(st, 3);
  // The joined participant may be absent, which leaves only the message's own from_name to work
  // with; a missing address is passed as empty text. If no display name results, the bare address
  // is the last resort, unless it is blank.
  auto shown = core::relay::sender_display(from_name, seen, address.value_or(""), domain);
  if (shown) return shown;
  return not_blank(std::move(address));
}

}  // namespace history
}  // namespace orvel::actions
