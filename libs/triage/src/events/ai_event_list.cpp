// AI calendar events after intake: the mode of calendar AI from mail, the listing with the
// status computed at read time, the model's answer applied, dismissal and its undo, erasure;
// and intake itself, which the classify commit runs.
#include <algorithm>
#include <variant>

#include <nlohmann/json.hpp>

#include "orvel/base/unicode_space.h"
#include "orvel/contract/codec.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/ai_event_details.h"
#include "orvel/triage/ai_events.h"
#include "orvel/triage/eligibility.h"
#include "stmt.h"

namespace orvel::triage::ai_events {

namespace {

using contract::enums::Topic;

// The column order is the contract with ai_event_row, which reads by position, so a column added
// or moved here must change there too. The text stops at WHERE and each query appends its own
// condition and order.
constexpr std::string_view kAiRowColumns =
    "SELECT id, account_id, thread_id, title, starts_at, ends_at, all_day, location, status, "
    "event_id, notes FROM calendar_ai_event WHERE ";

ApiError ai_event_not_found() { return ApiError(ErrorCode::kNotFound, "event not found"); }

// Positions 0 to 10 follow kAiRowColumns. The status stays the stored word here; event_of_row
// turns it into the status that callers see.
Row ai_event_row(const store::Statement& st) {
  Row r;
  r.id = st.column_int64(0);
  r.account_id = st.column_int64(1);
  r.thread_id = sqlx::opt_int(st, 2);
  r.title = st.column_text(3);
  r.starts_at = st.column_int64(4);
  r.ends_at = sqlx::opt_int(st, 5);
  r.all_day = st.column_int64(6) != 0;
  r.location = sqlx::opt_text(st, 7);
  r.status = st.column_text(8);
  r.event_id = sqlx::opt_int(st, 9);
  r.notes = sqlx::opt_text(st, 10);
  return r;
}

// Binds ?2 only when b is given, so the SQL must name as many parameters as the call passes: list
// uses both for its time window, get passes the id alone. The first failing step ends the read and
// returns the error instead of a partial list.
Result<std::vector<Row>> ai_event_rows(const store::Connection& conn, const std::string& sql,
                                       std::int64_t a, std::optional<std::int64_t> b) {
  ORVEL_TRY(auto st, b ? sqlx::bound(conn, sql, sqlx::Cache::kFresh, a, *b)
                       : sqlx::bound(conn, sql, sqlx::Cache::kFresh, a));
  std::vector<Row> out;
  while (true) {
    ORVEL_TRY(const bool row, sqlx::step(st));
    if (!row) break;
    out.push_back(ai_event_row(st));
  }
  return out;
}

// Notes made of white space alone count as missing, so event_of_row leaves them out of the answer.
bool ai_event_blank(const std::optional<std::string>& text) {
  return !text || base::trim_unicode_space(*text).empty();
}

// The newest calendar event, not cancelled, created from the event or from one of the threads.
Result<std::optional<std::int64_t>> ai_event_created_as(const store::Connection& conn,
                                                        std::int64_t id,
                                                        const std::vector<std::int64_t>& threads) {
  // The link stored on the calendar event itself is the stronger evidence, so the threads are
  // searched only when it gives nothing. COALESCE keeps rows with a NULL status, which a bare
  // comparison with 'cancelled' would drop.
  ORVEL_TRY(auto direct,
            sqlx::one_int(conn,
                          "SELECT max(id) FROM v_calendar_event WHERE ai_event_id = ?1 "
                          "AND COALESCE(status, '') <> 'cancelled'",
                          id));
  if (direct) return direct;
  // The threads are tried in the given order and the first one with a live calendar event ends the
  // search. With threads 7 and 9 holding events 40 and 55, the answer is 40.
  for (const auto thread : threads) {
    // The remote thread id is compared together with the account of the calendar, so an equal
    // remote id in another account does not count as the same conversation.
    ORVEL_TRY(auto by_thread,
              sqlx::one_int(conn,
                            "SELECT max(e.id) FROM v_calendar_event e\n"
                            "JOIN v_conversation c ON c.remote_id = e.orvel_thread\n"
                            "JOIN v_calendar k ON k.id = e.calendar_id AND k.account_id = "
                            "c.account_id\n"
                            "WHERE c.id = ?1 AND COALESCE(e.status, '') <> 'cancelled'",
                            thread));
    if (by_thread) return by_thread;
  }
  return std::optional<std::int64_t>{};
}

}  // namespace

AiEventMode mode(const store::Connection& conn) {
  const nlohmann::json enabled = db::setting_for(conn, std::nullopt, "ai.enabled");
  if (enabled.is_boolean() && !enabled.get<bool>()) return AiEventMode::kOff;
  const nlohmann::json from_mail = db::setting_for(conn, std::nullopt, "calendar.ai.fromMail");
  // Only the two exact words change the mode. A missing value, another type or an unknown word all
  // end in kSuggest.
  if (from_mail.is_string()) {
    const auto& word = from_mail.get_ref<const std::string&>();
    if (word == "off") return AiEventMode::kOff;
    if (word == "create") return AiEventMode::kCreate;
  }
  return AiEventMode::kSuggest;
}

// Builds the answer for one row and works out its status without writing it back. A stored linked,
// confirmed or dismissed stands as it is; anything else is checked again on each read, first for a
// calendar event created from it, then for one that judge matches. A proposed row can therefore
// read as confirmed today and as proposed again once that calendar event is cancelled.
Result<AiEvent> event_of_row(const store::Connection& conn, const Row& row,
                             const core::time::TimeZone& zone) {
  AiEvent out;
  out.ai_event_id = contract::ids::AiEventId(row.id);
  out.account_id = contract::ids::AccountId(row.account_id);
  out.title = row.title;
  out.starts_at = contract::wire::Ts(row.starts_at);
  if (row.ends_at) out.ends_at = contract::wire::Ts(*row.ends_at);
  out.all_day = row.all_day;
  out.location = row.location;
  if (row.thread_id) out.thread_id = contract::ids::ThreadId(*row.thread_id);

  // Letters come oldest first, with the message id breaking ties, so letters.back() is the newest
  // one. Both the matching and the sender below depend on this order.
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT s.message_id, s.thread_id FROM calendar_ai_event_source "
                                 "s JOIN v_message m ON m.id = s.message_id\n"
                                 "WHERE s.ai_event_id = ?1\n"
                                 "ORDER BY COALESCE(m.sent_at, m.internal_at, 0), s.message_id",
                                 row.id));
  std::vector<std::int64_t> letters;
  std::vector<std::int64_t> threads;
  while (true) {
    ORVEL_TRY(const bool more, sqlx::step(st));
    if (!more) break;
    letters.push_back(st.column_int64(0));
    const std::int64_t thread = st.column_int64(1);
    if (std::ranges::find(threads, thread) == threads.end()) threads.push_back(thread);
  }
  // The source threads are copied out before the row's own thread may be added to the local list,
  // so the answer names only threads that letters came from.
  for (const auto t : threads) out.source_thread_ids.emplace_back(t);
  for (const auto m : letters) out.source_message_ids.emplace_back(m);

  out.status = AiEventStatus::kProposed;
  const auto as_event = [](std::optional<std::int64_t> id) {
    return id ? std::optional<contract::ids::EventId>(*id) : std::nullopt;
  };
  out.event_id = as_event(row.event_id);
  // These three words are final at read time. For them the stored event_id, set just above, is the
  // one returned.
  if (row.status == "linked" || row.status == "confirmed" || row.status == "dismissed") {
    out.status = row.status == "linked"      ? AiEventStatus::kLinked
                 : row.status == "confirmed" ? AiEventStatus::kConfirmed
                                             : AiEventStatus::kDismissed;
  } else {
    // The row's own thread takes part in the search even when none of its letters belongs to it,
    // for instance when the event has no letters left.
    if (row.thread_id && std::ranges::find(threads, *row.thread_id) == threads.end()) {
      threads.push_back(*row.thread_id);
    }
    ORVEL_TRY(const auto created, ai_event_created_as(conn, row.id, threads));
    if (created) {
      out.status = AiEventStatus::kConfirmed;
      out.event_id = as_event(created);
    } else if (!letters.empty()) {
      // The newest letter supplies the people for the comparison. If it was deleted or no longer
      // holds a meeting with a time, letter gives nothing and the event stays proposed.
      ORVEL_TRY(auto newest, letter(conn, letters.back()));
      if (newest) {
        ORVEL_TRY(const auto accounts, group_accounts(conn, row.account_id));
        const auto [start, end] = day_bounds(row.starts_at, zone);
        ORVEL_TRY(const auto found, calendar_candidates(conn, accounts, start, end));
        // The stored title and start replace those of the letter, so the event is compared as it
        // is listed. People, thread and sending time remain the letter's.
        newest->title = row.title;
        newest->starts_at = row.starts_at;
        const auto verdict = judge(*newest, found, same_day(zone));
        // Only a firm match links the event. A close call (Ask) or no match (New) leaves it
        // proposed, and no question for the model is stored from here.
        if (const auto* m = std::get_if<Matched>(&verdict);
            m != nullptr && found[m->index].kind == CandidateKind::kCalendarEvent) {
          out.status = AiEventStatus::kLinked;
          out.event_id = contract::ids::EventId(found[m->index].id);
        }
      }
    }
  }
  if (!letters.empty()) {
    ORVEL_TRY(auto sender, db::sender_of(conn, letters.back()));
    out.sender = std::move(sender);
  }
  if (!ai_event_blank(row.notes)) out.notes = row.notes;
  return out;
}

// The window takes starts from `from` up to but not including `to`, so adjoining windows do not
// show an event twice. Rows come ordered by start and then id, and that order is kept in the
// answer.
Result<std::vector<AiEvent>> list(const store::Connection& conn, const store::AccountFilter& filter,
                                  std::int64_t from, std::int64_t to, bool include_all,
                                  const core::time::TimeZone& zone) {
  std::vector<AiEvent> out;
  // With the mode off the list is empty rather than an error, even when include_all is set.
  if (mode(conn) == AiEventMode::kOff) return out;
  std::string sql(kAiRowColumns);
  sql += "starts_at >= ?1 AND starts_at < ?2 ";
  if (!include_all) sql += "AND status = 'proposed'";
  sql += " AND " + filter.clause("account_id") + " ORDER BY starts_at, id";
  ORVEL_TRY(const auto rows, ai_event_rows(conn, sql, from, to));
  for (const auto& row : rows) {
    ORVEL_TRY(auto event, event_of_row(conn, row, zone));
    // The SQL condition can only test the stored word. A row stored as proposed may come back
    // confirmed or linked from event_of_row, so the computed status is tested again before the
    // event is listed as new.
    if (include_all || event.status == AiEventStatus::kProposed) out.push_back(std::move(event));
  }
  return out;
}

// The account filter is part of the lookup, so an event of an account outside it gives the same
// not-found error as an id that does not exist. Unlike list, this works with the mode off as well.
Result<AiEvent> get(const store::Connection& conn, const store::AccountFilter& filter,
                    std::int64_t id, const core::time::TimeZone& zone) {
  std::string sql(kAiRowColumns);
  sql += "id = ?1 AND " + filter.clause("account_id") + " ORDER BY starts_at, id";
  ORVEL_TRY(const auto rows, ai_event_rows(conn, sql, id, std::nullopt));
  if (rows.empty()) return std::unexpected(ai_event_not_found());
  return event_of_row(conn, rows.front(), zone);
}

// Reads the event, changes its row, marks the threads and the account as changed, then reads it
// again for the answer. The first reading is kept because a dismissed row no longer shows that a
// calendar event had been created from it.
Result<AiEventDismissOutput> dismiss(store::WriteTx& tx, const store::AccountFilter& filter,
                                     std::int64_t id, bool restore,
                                     const core::time::TimeZone& zone) {
  const auto& conn = tx.conn();
  // This read must come before the updates: they select by id alone, so it is what applies the
  // account filter and stops an unknown id before anything is written.
  ORVEL_TRY(const auto before, get(conn, filter, id, zone));
  // Undo acts only on a dismissed row and leaves any other status as it was. The status before the
  // dismissal is not stored, so the presence of event_id decides: a confirmed row with an event_id
  // comes back as linked.
  if (restore) {
    // An event that was linked to a calendar event goes back to linked, so that it is not
    // listed as new and offered for a second calendar event.
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "UPDATE calendar_ai_event SET status = CASE WHEN event_id IS NULL "
                             "THEN 'proposed' ELSE 'linked' END, dismissed_at = NULL, "
                             "updated_at = ?2 WHERE id = ?1 AND status = 'dismissed'",
                             id, tx.now()));
  } else {
    // No status is tested here, so dismissing an already dismissed event succeeds and renews
    // dismissed_at.
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "UPDATE calendar_ai_event SET status = 'dismissed', dismissed_at = "
                             "?2, updated_at = ?2 WHERE id = ?1",
                             id, tx.now()));
  }
  for (const auto thread : before.source_thread_ids) tx.touch_conversation(thread.value());
  if (before.thread_id) tx.touch_conversation(before.thread_id->value());
  tx.changed_account(before.account_id.value());
  tx.changed(Topic::kAccount);
  AiEventDismissOutput out;
  // Read through the same connection after the update, so the item carries the new status and
  // everything computed from it.
  ORVEL_TRY(out.item, get(conn, filter, id, zone));
  // The calendar event id comes from the first reading, because a confirmation found only at read
  // time is not in the row and the second reading would not have it. It is set on dismissal alone,
  // not on undo.
  if (before.status == AiEventStatus::kConfirmed && !restore) {
    out.provider_event_id = before.event_id;
  }
  return out;
}

// Tests the stored status only. It is also true for a proposed event with no open question;
// pending_for makes the narrower test for an "ask" list.
Result<bool> awaits_model(const store::Connection& conn, std::int64_t message) {
  ORVEL_TRY(const auto found,
            sqlx::one_int(conn,
                          "SELECT e.id FROM calendar_ai_event_source s JOIN calendar_ai_event e ON "
                          "e.id = s.ai_event_id WHERE s.message_id = ?1 AND e.status = 'proposed'",
                          message));
  return found.has_value();
}

// Gathers what the model needs to answer the question absorb stored. The result is empty when the
// mode is off, when the message has no open question or when its letter can't be read. A result
// without candidates is possible too, and callers must expect it.
Result<std::optional<Pending>> pending_for(const store::Connection& conn, std::int64_t message,
                                           const core::time::TimeZone& zone) {
  if (mode(conn) == AiEventMode::kOff) return std::optional<Pending>{};
  Pending out;
  nlohmann::json match;
  {
    // json_extract raises an error on malformed text, so CASE lets it run only after json_valid. A
    // row with broken or empty match_json is skipped instead of failing the query.
    ORVEL_TRY(auto st, sqlx::query(conn,
                                   "SELECT e.id, e.match_json FROM calendar_ai_event_source s "
                                   "JOIN calendar_ai_event e ON e.id = s.ai_event_id\n"
                                   "WHERE s.message_id = ?1 AND e.status = 'proposed' AND "
                                   "CASE WHEN json_valid(e.match_json) THEN "
                                   "json_extract(e.match_json, '$.ask') END IS NOT NULL",
                                   message));
    ORVEL_TRY(const bool found, sqlx::step(st));
    if (!found) return std::optional<Pending>{};
    out.event = st.column_int64(0);
    match = contract::parse_json(st.column_text(1)).value_or(nlohmann::json());
  }
  ORVEL_TRY(auto read, letter(conn, message));
  if (!read) return std::optional<Pending>{};
  out.letter = std::move(*read);

  std::vector<std::string> asked;
  // The list of keys is taken whole or not at all: one entry that is not a string leaves `asked`
  // empty, and then no candidates are gathered.
  if (match.is_object()) {
    const auto ask = match.find("ask");
    if (ask != match.end() && ask->is_array() &&
        std::ranges::all_of(*ask, [](const nlohmann::json& k) { return k.is_string(); })) {
      for (const auto& k : *ask) asked.push_back(k.get<std::string>());
    }
  }

  ORVEL_TRY(const bool eligible, eligibility::message_eligible(conn, message));
  ORVEL_TRY(const bool never, eligibility::addresses_never_ai(conn, out.letter.people));
  // Failing one of these tests does not end the function. The letter and its group are still
  // returned, with the candidate list left empty.
  if (eligible && !never && !asked.empty()) {
    ORVEL_TRY(const auto group, group_accounts(conn, out.letter.account));
    std::vector<std::int64_t> accounts;
    // Accounts of the group with AI switched off are removed before the search, so their events do
    // not reach the question.
    for (const auto a : group) {
      ORVEL_TRY(const bool on, eligibility::ai_on(conn, a));
      if (on) accounts.push_back(a);
    }
    const auto [start, end] = day_bounds(out.letter.starts_at, zone);
    ORVEL_TRY(auto found, calendar_candidates(conn, accounts, start, end));
    // The event the question is about is left out, otherwise it would be offered as a match for
    // itself.
    ORVEL_TRY(auto ai, ai_candidates(conn, accounts, start, end, out.letter.thread, out.event));
    for (auto& c : ai) found.push_back(std::move(c));
    for (auto& c : found) {
      // The candidates are searched afresh and the stored keys only narrow them. If "e12" and "a5"
      // were asked about and calendar event 12 has since been cancelled, only "a5" remains.
      if (std::ranges::find(asked, c.key()) == asked.end()) continue;
      ORVEL_TRY(const bool hidden, eligibility::addresses_never_ai(conn, c.people));
      if (hidden) continue;
      // An AI event carries text read from its letters, so each of them must be eligible. A single
      // ineligible letter withholds the whole candidate.
      if (c.kind == CandidateKind::kAiEvent) {
        ORVEL_TRY(const auto letters,
                  sqlx::ints(conn,
                             "SELECT message_id FROM calendar_ai_event_source WHERE ai_event_id "
                             "= ?1",
                             c.id));
        bool all = true;
        for (const auto m : letters) {
          ORVEL_TRY(const bool ok, eligibility::message_eligible(conn, m));
          if (!ok) {
            all = false;
            break;
          }
        }
        if (!all) continue;
      }
      out.candidates.push_back(std::move(c));
    }
  }
  ORVEL_TRY(const auto group,
            sqlx::one_int(conn, "SELECT context_group_id FROM v_account WHERE id = ?1",
                          out.letter.account));
  if (!group) return std::unexpected(db::sql(store::StoreError::query("account not found")));
  out.group = *group;
  return std::optional<Pending>(std::move(out));
}

// Applies the model's answer in one of three ways: the event stays on its own, is linked to a
// calendar event, or is merged into another AI event and deleted. In each case match_json is
// replaced on the surviving row, which drops its "ask" list, so pending_for stops finding that
// question.
Result<void> settle(store::WriteTx& tx, std::int64_t id, const std::optional<std::string>& key,
                    std::span<const Candidate> candidates) {
  const auto& conn = tx.conn();
  const Candidate* chosen = nullptr;
  if (key) {
    // The key must belong to one of the candidates passed in. An unknown key is handled like no
    // key at all, so an answer outside the list can't link or merge anything.
    const auto it =
        std::ranges::find_if(candidates, [&](const Candidate& c) { return c.key() == *key; });
    if (it != candidates.end()) chosen = &*it;
  }
  // The thread must be read first, because the merge below deletes the row that holds it.
  ORVEL_TRY(const auto thread, event_thread(conn, id));
  const std::int64_t now = tx.now();
  if (chosen == nullptr) {
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "UPDATE calendar_ai_event SET match_json = '{\"by\":\"new\"}', "
                             "updated_at = ?2 WHERE id = ?1",
                             id, now));
  } else if (chosen->kind == CandidateKind::kCalendarEvent) {
    // A dismissed event keeps that status but still receives the event_id. If it is restored
    // later, dismiss finds the id and brings it back as linked rather than proposed.
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "UPDATE calendar_ai_event SET status = CASE WHEN status = "
                             "'dismissed' THEN status ELSE 'linked' END, event_id = ?2, "
                             "match_json = '{\"by\":\"model\"}', updated_at = ?3 WHERE id = ?1",
                             id, chosen->id, now));
  } else {
    // An empty result means the event is gone. Returning here keeps the chosen event from being
    // changed for a merge that can't take place.
    ORVEL_TRY(const auto dismissed,
              sqlx::one_int(
                  conn, "SELECT status = 'dismissed' FROM calendar_ai_event WHERE id = ?1", id));
    if (!dismissed) return std::unexpected(db::sql(store::StoreError::query("no such event")));
    // The letters move to the chosen event before the old row is deleted, so none of them is left
    // pointing at a deleted event.
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "UPDATE calendar_ai_event_source SET ai_event_id = ?2 WHERE "
                             "ai_event_id = ?1",
                             id, chosen->id));
    // A dismissal carries over only to a chosen event that is still proposed; a linked or
    // confirmed one keeps its status. Both CASE expressions see the status from before the update,
    // so dismissed_at and status change together.
    ORVEL_TRY_VOID(sqlx::run(conn,
                             "UPDATE calendar_ai_event SET match_json = '{\"by\":\"model\"}', "
                             "updated_at = ?2,\n"
                             "  dismissed_at = CASE WHEN ?3 AND status = 'proposed' THEN ?2 ELSE "
                             "dismissed_at END,\n"
                             "  status = CASE WHEN ?3 AND status = 'proposed' THEN 'dismissed' "
                             "ELSE status END\n"
                             "WHERE id = ?1",
                             chosen->id, now, *dismissed != 0 ? 1 : 0));
    ORVEL_TRY_VOID(sqlx::run(conn, "DELETE FROM calendar_ai_event WHERE id = ?1", id));
  }
  if (thread) tx.touch_conversation(*thread);
  return {};
}

// Letters are deleted first because they are found through the event rows; in the other order the
// subquery would find nothing and the letters would remain.
Result<void> erase_account(const store::Connection& conn, std::int64_t account) {
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "DELETE FROM calendar_ai_event_source WHERE ai_event_id IN (SELECT id "
                           "FROM calendar_ai_event WHERE account_id = ?1)",
                           account));
  return sqlx::run(conn, "DELETE FROM calendar_ai_event WHERE account_id = ?1", account);
}

// Files one letter under an event: the one it already belongs to, one that judge matches, or a new
// one. The result is empty when the message holds no usable meeting, and nothing is written then.
Result<std::optional<std::int64_t>> absorb(store::WriteTx& tx, std::int64_t message,
                                           const core::time::TimeZone& zone) {
  const auto& conn = tx.conn();
  ORVEL_TRY(const auto read, letter(conn, message));
  if (!read) return std::optional<std::int64_t>{};
  const Letter& l = *read;
  const std::int64_t now = tx.now();
  // A message that is already filed is not judged again. Running intake twice therefore refreshes
  // its event through join instead of creating a second one.
  ORVEL_TRY(auto event, sqlx::one_int(conn,
                                      "SELECT ai_event_id FROM calendar_ai_event_source WHERE "
                                      "message_id = ?1",
                                      message));
  if (event) {
    ORVEL_TRY_VOID(join(tx, *event, l, "thread", now));
  } else {
    ORVEL_TRY(const auto found, candidates(conn, l, zone, std::nullopt));
    const auto verdict = judge(l, found, same_day(zone));
    if (const auto* m = std::get_if<Matched>(&verdict)) {
      const Candidate& c = found[m->index];
      if (c.kind == CandidateKind::kCalendarEvent) {
        // The matched calendar event may itself have been created from an AI event. That record
        // then takes the letter; otherwise a new one is created as linked, which keeps the letter
        // out of the list of new events.
        ORVEL_TRY(event, event_of_calendar(conn, c.id));
        if (event) {
          ORVEL_TRY_VOID(join(tx, *event, l, m->rule, now));
        } else {
          ORVEL_TRY(event, create(tx, l, AiEventStatus::kLinked, c.id, {{"by", m->rule}}, now));
        }
      } else {
        // ai_candidates does not look at the status, and join does not change it. A further letter
        // about a dismissed event is thus added to it quietly and does not bring it back as new.
        event = c.id;
        ORVEL_TRY_VOID(join(tx, *event, l, m->rule, now));
      }
    } else if (const auto* ask = std::get_if<Ask>(&verdict)) {
      // Indexes hold only for this one list, so keys are stored for pending_for to compare later.
      // With candidates e12, e13 and a5, the indexes 0 and 2 become ["e12","a5"].
      nlohmann::json keys = nlohmann::json::array();
      for (const auto i : ask->indexes) keys.push_back(found[i].key());
      ORVEL_TRY(event, create(tx, l, AiEventStatus::kProposed, std::nullopt, {{"ask", keys}}, now));
    } else {
      ORVEL_TRY(event, create(tx, l, AiEventStatus::kProposed, std::nullopt, {{"by", "new"}}, now));
    }
  }
  // Each branch above has either set the event or returned an error, so it can be dereferenced
  // here.
  ORVEL_TRY_VOID(ai_event_details::apply_template(tx, *event, message));
  tx.touch_conversation(l.thread);
  return event;
}

}  // namespace orvel::triage::ai_events
