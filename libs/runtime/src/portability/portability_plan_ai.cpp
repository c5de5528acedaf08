// The import plan of the AI results: classifications, to-dos, events and translations, each
// compared with the stored one; the newer side wins and the user's own decisions stand.
#include <cmath>
#include <utility>

#include "orvel/base/expected.h"
#include "portability_planner.h"

namespace orvel::runtime::portability::planning {

// ---- AI results ----

Result<void> Planner::ai_classifications(Counts& c) {
  // Each row goes through the same steps: find the account and message here, read the stored
  // result, build the change, then choose added, updated or unchanged. A row that finds no message
  // is counted and skipped, while a failed query ends the whole plan.
  for (const auto& row : doc_.ai_classifications) {
    const auto account = r_.account(row.account);
    ORVEL_TRY(auto m, r_.message(row.account, row.message));
    if (!account || !m) {
      c.add(Outcome::kUnresolved);
      continue;
    }
    struct Local {
      std::string decided_by;
      // Tells whether a model's result is stored with the classification. A decision by "vip",
      // "rule" or "gate" can stand without one.
      bool has_model = false;
      bool same = false;
      std::int64_t created_at = 0;
    };
    // Stays empty when the query returns no row, which later means "added".
    std::optional<Local> local;
    ORVEL_TRY_VOID(each(
        conn_,
        "SELECT category, urgent, decided_by, model, prompt_version, one_liner, "
        "created_at FROM classification WHERE message_id = ?1",
        [&](const Statement& st) -> Result<void> {
          Local l;
          l.decided_by = st.column_text(2);
          auto model = Sqlx::opt_text(st, 3);
          l.has_model = model.has_value();
          // Only these six fields decide whether the results are the same. A row that differs just
          // in confidence, scores, reason or `needs_reply` is treated as equal, even when it is
          // newer.
          l.same = st.column_text(0) == row.category && (st.column_int64(1) != 0) == row.urgent &&
                   l.decided_by == row.decided_by && model == row.model &&
                   same(Sqlx::opt_int(st, 4), row.prompt_version) &&
                   same(Sqlx::opt_text(st, 5), row.one_liner);
          l.created_at = st.column_int64(6);
          local = std::move(l);
          return {};
        },
        m->first));
    // Built in full before the choice below, since adding and updating both need it. The ids are
    // the local ones, never those of the document.
    op::PutAiClassification o;
    o.account = *account;
    o.message = m->first;
    o.conversation = m->second;
    o.category = row.category;
    o.urgent = row.urgent;
    o.confidence = row.confidence;
    if (row.scores) o.scores = row.scores->json();
    o.why = row.why;
    o.needs_reply = row.needs_reply;
    o.decided_by = row.decided_by;
    o.model = row.model;
    o.prompt_version = row.prompt_version;
    o.one_liner = row.one_liner;
    o.created_at = row.created_at;
    o.outputs = row.outputs;
    for (const auto& e : row.extractions) {
      o.extractions.push_back({e.expires_at, e.kind, e.data.json(), e.trusted});
    }
    if (!local) {
      planned(c, Outcome::kAdded, std::move(o));
      continue;
    }
    const auto& d = local->decided_by;
    // The user's own decision stands whatever the dates and the model say.
    if (d == "user") {
      c.add(Outcome::kUnchanged);
    } else if (d == "vip" || d == "rule" || d == "gate") {
      // A model's result is already stored beside the decision, and it stays even when the
      // document's is newer.
      if (local->has_model) {
        c.add(Outcome::kUnchanged);
      } else {
        // Fills in the missing model result and tells the writer to leave the decision itself in
        // place.
        o.replace = false;
        planned(c, Outcome::kUpdated, std::move(o));
      }
    } else if (!local->has_model || (!local->same && row.created_at > local->created_at)) {
      // A model's result replaces a stored one that is different and older: with 100 stored, a row
      // from 150 wins and a row from 100 does not. If no model is stored, the row wins whatever
      // its date.
      planned(c, Outcome::kUpdated, std::move(o));
    } else {
      c.add(Outcome::kUnchanged);
    }
  }
  return {};
}

// A stored confidence compared as the document would read it back.
bool Planner::same_confidence(const std::optional<double>& local,
                              const std::optional<double>& doc) {
  // Two missing values are equal; a missing one and a present one are not.
  if (!local || !doc) return !local && !doc;
  // JSON has no infinity or NaN: `dump` would write null, and reading that back as a double would
  // throw. Such a value is therefore compared directly, and NaN equals nothing.
  if (!std::isfinite(*local)) return *local == *doc;
  return Json::parse(Json(*local).dump()).get<double>() == *doc;
}

Result<void> Planner::ai_todos(Counts& c) {
  for (const auto& row : doc_.ai_todos) {
    const auto account = r_.account(row.account);
    ORVEL_TRY(auto m, r_.message(row.account, row.message));
    if (!account || !m) {
      c.add(Outcome::kUnresolved);
      continue;
    }
    op::UpsertTodo o{std::nullopt, *account,  m->first,   m->second,      row.text,
                     row.due_at,   row.owner, row.status, row.confidence, row.created_at};
    struct Local {
      Id id = 0;
      bool same = false;
      // Marks the one kind of stored to-do that a row may overwrite: still open and with a
      // confidence.
      bool open_with_confidence = false;
    };
    std::optional<Local> local;
    // A to-do is recognised by its message and its exact text. A row with other wording is
    // therefore a new to-do, and among duplicates the lowest id is taken.
    ORVEL_TRY_VOID(each(
        conn_,
        "SELECT id, due_at, owner, status, confidence FROM todo WHERE "
        "message_id = ?1 AND text = ?2 ORDER BY id LIMIT 1",
        [&](const Statement& st) -> Result<void> {
          std::optional<double> confidence;
          if (!st.is_null(4)) confidence = st.column_double(4);
          const std::string status = st.column_text(3);
          local = Local{st.column_int64(0),
                        same(Sqlx::opt_int(st, 1), row.due_at) && st.column_text(2) == row.owner &&
                            status == row.status && same_confidence(confidence, row.confidence),
                        status == "open" && confidence.has_value()};
          return {};
        },
        m->first, row.text));
    if (local) o.id = local->id;
    // The stored to-do stands if it is the same, no longer open, or without a confidence. Stored
    // as "open" with 0.8 and another due date, it is updated; stored as "done", it is not. Dates
    // of creation play no part.
    settle(c, local.has_value(), local && (local->same || !local->open_with_confidence),
           std::move(o));
  }
  return {};
}

// `ref` holds the calendar's remote id and then the event's. The event is looked up within that
// calendar and account, because a remote id alone need not be unique here. The result is empty if
// there is no such event.
Result<OptId> Planner::calendar_event(Id account, const TextPair& ref) const {
  return Sqlx::one_int(conn_,
                       "SELECT e.id FROM calendar_event e JOIN calendar k ON k.id = e.calendar_id "
                       "WHERE e.remote_id = ?1 AND k.account_id = ?2 AND k.remote_id = ?3 "
                       "ORDER BY e.id LIMIT 1",
                       ref.second, account, ref.first);
}

// The stored event a row matches: the one a source message already links, else the same
// title at the same start in the same thread (all its sources then added); and the
// sources not linked yet.
Result<std::pair<OptId, std::vector<op::EventSource>>> Planner::matching_ai_event(
    Id account, OptId conversation, const AiEventRow& row,
    const std::vector<op::EventSource>& resolved) const {
  OptId match;
  std::vector<op::EventSource> fresh;
  // The first linked source in document order names the event. With A unlinked, B linked to event
  // 7 and C linked to event 9, the match is 7 and only A is fresh; C keeps its link to 9.
  for (const auto& s : resolved) {
    ORVEL_TRY(auto linked, Sqlx::one_int(conn_,
                                         "SELECT ai_event_id FROM calendar_ai_event_source WHERE "
                                         "message_id = ?1",
                                         s.message));
    if (!linked) {
      fresh.push_back(s);
    } else if (!match) {
      match = linked;
    }
  }
  if (!match) {
    // `IS` instead of `=` for the thread, since an event without a thread has NULL there and `=
    // NULL` is never true in SQL.
    ORVEL_TRY(match, Sqlx::one_int(conn_,
                                   "SELECT id FROM calendar_ai_event WHERE account_id = ?1 AND "
                                   "thread_id IS ?2 AND starts_at = ?3 AND title = ?4 ORDER BY "
                                   "id LIMIT 1",
                                   account, conversation, row.starts_at, row.title));
    fresh = resolved;
  }
  return std::pair(match, std::move(fresh));
}

// An event's stored fields, as the plan compares them and keeps the local ones.
Result<op::UpsertAiEvent> Planner::stored_ai_event(Id id) const {
  // Only the queried fields are filled; id, account and sources keep their defaults. An id without
  // a row would give empty fields with `updated_at` 0, so call it with an id that was just
  // matched.
  op::UpsertAiEvent local_fields;
  ORVEL_TRY_VOID(each(
      conn_,
      "SELECT title, starts_at, ends_at, all_day, location, status, notes, "
      "updated_at FROM calendar_ai_event WHERE id = ?1",
      [&](const Statement& st) -> Result<void> {
        local_fields.title = st.column_text(0);
        local_fields.starts_at = st.column_int64(1);
        local_fields.ends_at = Sqlx::opt_int(st, 2);
        local_fields.all_day = st.column_int64(3) != 0;
        local_fields.location = Sqlx::opt_text(st, 4);
        local_fields.status = st.column_text(5);
        local_fields.notes = Sqlx::opt_text(st, 6);
        local_fields.updated_at = st.column_int64(7);
        return {};
      },
      id));
  return local_fields;
}

Result<void> Planner::ai_events(Counts& c) {
  for (const auto& row : doc_.ai_events) {
    const auto account = r_.account(row.account);
    if (!account) {
      c.add(Outcome::kUnresolved);
      continue;
    }
    // Stays empty both when the row names no thread and when the named one is not here. The
    // sources can still carry the event in that case.
    OptId conversation;
    if (row.thread) {
      ORVEL_TRY(conversation, r_.conversation(row.account, *row.thread));
    }
    std::vector<op::EventSource> resolved;
    for (const auto& s : row.sources) {
      ORVEL_TRY(auto m, r_.message(row.account, s.message));
      // A source whose message is not here is dropped without a count of its own.
      if (m) resolved.push_back({m->first, m->second, s.added_at});
    }
    // An event needs at least one message or a thread in this database; otherwise nothing here
    // would tie it to the mail.
    if (resolved.empty() && !conversation) {
      c.add(Outcome::kUnresolved);
      continue;
    }
    ORVEL_TRY(auto matched, matching_ai_event(*account, conversation, row, resolved));
    auto& [match, fresh] = matched;
    op::UpsertAiEvent o;
    o.account = *account;
    o.conversation = conversation;
    o.title = row.title;
    o.starts_at = row.starts_at;
    o.ends_at = row.ends_at;
    o.all_day = row.all_day;
    o.location = row.location;
    o.status = row.status;
    if (row.event) {
      // May come back empty. The event is then planned without the link to a calendar entry.
      ORVEL_TRY(o.calendar_event, calendar_event(*account, *row.event));
    }
    if (row.match) o.match = row.match->json();
    o.created_at = row.created_at;
    o.updated_at = row.updated_at;
    o.dismissed_at = row.dismissed_at;
    o.notes = row.notes;
    o.details_at = row.details_at;
    // Links that are already stored are left out, so a repeated import has no source to add.
    o.sources = fresh;
    if (!match) {
      planned(c, Outcome::kAdded, std::move(o));
      continue;
    }
    o.id = match;
    bool equal = false;
    bool keep_local = false;
    ORVEL_TRY(const op::UpsertAiEvent local_fields, stored_ai_event(*match));
    // `equal` covers the content the user sees. The calendar link, `match` and the other dates are
    // not compared, so a difference in them alone is not a reason to update.
    equal = local_fields.title == row.title && local_fields.starts_at == row.starts_at &&
            local_fields.ends_at == row.ends_at && local_fields.all_day == row.all_day &&
            local_fields.location == row.location && local_fields.status == row.status &&
            local_fields.notes == row.notes;
    const bool dismissed = local_fields.status == "dismissed";
    // A dismissed event keeps its stored content even against a newer row, so an import does not
    // bring it back. On equal dates the local side also wins.
    keep_local = dismissed || local_fields.updated_at >= row.updated_at;
    // When the stored side wins or the content is equal, only a fresh source is a reason to write.
    // Stored at 200 against a row from 100: with one fresh source it is an update that keeps the
    // local content, with none it is unchanged. A row from 300 with another title updates either
    // way, unless it would reopen a dismissed event.
    const bool update = (dismissed && row.status != "dismissed") || equal ||
                                local_fields.updated_at >= row.updated_at
                            ? !fresh.empty()
                            : true;
    if (!update) {
      c.add(Outcome::kUnchanged);
      continue;
    }
    // Runs after the row's values were set, and replaces them field by field. What is not listed
    // here, such as `match`, `details_at` and the calendar link, still comes from the row.
    if (keep_local) {
      o.title = local_fields.title;
      o.starts_at = local_fields.starts_at;
      o.ends_at = local_fields.ends_at;
      o.all_day = local_fields.all_day;
      o.location = local_fields.location;
      o.status = local_fields.status;
      o.notes = local_fields.notes;
      o.updated_at = local_fields.updated_at;
    }
    planned(c, Outcome::kUpdated, std::move(o));
  }
  return {};
}

Result<void> Planner::ai_translations(Counts& c) {
  for (const auto& row : doc_.ai_translations) {
    // No separate account check is needed here: the lookup takes the account's name from the row,
    // and the change itself holds only the message id.
    ORVEL_TRY(auto m, r_.message(row.account, row.message));
    if (!m) {
      c.add(Outcome::kUnresolved);
      continue;
    }
    // Whether the stored pairs are the same, and when they were made. Empty if this message has no
    // translation into that language.
    std::optional<std::pair<bool, std::int64_t>> local;
    ORVEL_TRY_VOID(each(
        conn_,
        "SELECT pairs_json, created_at FROM translation WHERE message_id = ?1 "
        "AND lang = ?2",
        [&](const Statement& st) -> Result<void> {
          auto pairs = parse_stored_json(Sqlx::opt_text(st, 0));
          // Stored pairs that give no JSON count as different, which leaves the decision to the
          // dates.
          local = {pairs && same_json(*pairs, row.pairs.json()), st.column_int64(1)};
          return {};
        },
        m->first, row.lang));
    op::PutTranslation o{m->first,  row.lang,        row.pairs.json(),
                         row.model, row.source_lang, row.created_at};
    // The stored translation stands if its pairs are the same or it is at least as new. Made at
    // 100, it gives way to different pairs from 101 but not to those from 100. Model and source
    // language are not compared.
    settle(c, local.has_value(), local && (local->first || local->second >= row.created_at),
           std::move(o));
  }
  return {};
}

}  // namespace orvel::runtime::portability::planning
