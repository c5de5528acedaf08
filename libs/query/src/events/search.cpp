// Calendar events found by the words of a mail search: plain containment of every word in
// the event's texts, events still to come first, one hit per recurring series, six at most.
#include <algorithm>
#include <string>
#include <utility>

#include "../db.h"
#include "event_rows.h"
#include "orvel/base/expected.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/text.h"

namespace orvel::query::events {

namespace {

constexpr std::size_t kEventHits = 6;

// search and match_text read columns by their position in this list, so a column put in the middle
// shifts the numbers in both. The description is cut to its first 4000 characters, and a word
// further in is not found. The text stops at "WHERE " because search appends the account clause
// and the start test.
constexpr std::string_view kSearchedEventsHead =
    "SELECT e.id, e.calendar_id, c.account_id, c.color, COALESCE(e.title,''), e.starts_at, "
    "e.ends_at, e.all_day,\n"
    "e.location, substr(e.description, 1, 4000), e.attendees_json, e.organizer_name, "
    "e.organizer_email,\n"
    "e.recurring_event_id\n"
    "FROM v_calendar_event e JOIN v_calendar c ON c.id = e.calendar_id\n"
    "WHERE ";

struct GatheredHit {
  EventSearchHit hit;
  std::optional<std::string> series;
};

// Terms must already be lowercase, since only the haystack is lowered here. An empty list of terms
// gives true.
bool holds_every(const std::string& haystack, const std::vector<std::string>& terms) {
  const std::string lowered = contract::text::lower(haystack);
  return std::all_of(terms.begin(), terms.end(), [&](const std::string& term) {
    return lowered.find(term) != std::string::npos;
  });
}

// The line break goes in even when the value is missing. Terms hold no white space, so it keeps a
// word from matching across the end of one field and the start of the next.
void append_line(std::string& text, const std::optional<std::string>& value) {
  text.push_back('\n');
  if (value) text.append(*value);
}

// Title, place, description, organizer and guests: the texts a search word may be in.
std::string match_text(const store::Statement& st) {
  std::string text = st.column_text(4);
  append_line(text, db::opt_text(st, 8));
  append_line(text, db::opt_text(st, 9));
  append_line(text, db::opt_text(st, 11));
  append_line(text, db::opt_text(st, 12));
  // Only string names and emails inside object entries count; entries of another shape add nothing
  // and the event can still match by its other texts.
  if (auto attendees = db::opt_text(st, 10)) {
    const nlohmann::json list = parse_json(*attendees);
    if (list.is_array()) {
      for (const auto& person : list) {
        if (!person.is_object()) continue;
        for (const char* key : {"name", "email"}) {
          const auto it = person.find(key);
          if (it != person.end() && it->is_string()) {
            text.push_back('\n');
            text.append(it->get<std::string>());
          }
        }
      }
    }
  }
  return text;
}

}  // namespace

// Splits at Unicode white space, so a quoted phrase becomes separate words. For example, from:bob
// "Team Lunch" -draft gives team and lunch: the word with a colon and the one with a leading minus
// are dropped.
std::vector<std::string> search_terms(std::string_view query) {
  std::vector<std::string> words;
  std::string word;
  const auto flush = [&] {
    // This test sees the word with its quotes still on, so "-x" in quotes is kept as the term -x.
    // A colon anywhere drops the word, 10:30 included.
    if (word.empty() || word.find(':') != std::string::npos || word.front() == '-') {
      word.clear();
      return;
    }
    const auto first = word.find_first_not_of('"');
    if (first == std::string::npos) {
      word.clear();
      return;
    }
    const auto last = word.find_last_not_of('"');
    std::string term =
        contract::text::lower(std::string_view(word).substr(first, last - first + 1));
    if (!term.empty()) words.push_back(std::move(term));
    word.clear();
  };
  for (std::size_t pos = 0; pos < query.size();) {
    const auto ch = base::decode_utf8_lossy(query, pos);
    if (base::is_unicode_space(ch.cp)) {
      flush();
    } else {
      // The source bytes are copied rather than the decoded code point, so malformed input reaches
      // the term unchanged.
      word.append(query.substr(pos, ch.length));
    }
    pos += ch.length;
  }
  // The last word has no white space after it to trigger the flush.
  flush();
  return words;
}

ApiResult<std::vector<EventSearchHit>> search(const store::Connection& conn,
                                              const store::AccountFilter& filter,
                                              std::string_view query, Ts now) {
  const auto terms = search_terms(query);
  // A query made only of dropped words would otherwise match every event, because holds_every is
  // true for no terms.
  if (terms.empty()) return std::vector<EventSearchHit>{};
  ORVEL_TRY(const auto queued, queued_changes(conn));

  std::vector<GatheredHit> gathered;
  std::string sql(kSearchedEventsHead);
  sql.append(filter.clause("c.account_id")).append(" AND e.starts_at IS NOT NULL");
  ORVEL_TRY_MAP(auto st, conn.prepare(sql), sql::sql_err);
  for (;;) {
    ORVEL_TRY_MAP(const bool row, st.step(), sql::sql_err);
    if (!row) break;
    const std::int64_t id = st.column_int64(0);
    // An event whose deletion is still queued has its row in the table, so it is filtered here.
    if (queued.deletions.contains(id) || !holds_every(match_text(st), terms)) continue;
    GatheredHit g;
    EventSearchHit& h = g.hit;
    h.key = "e" + std::to_string(id);
    h.event_id = contract::ids::EventId(id);
    h.calendar_id = contract::ids::CalendarId(st.column_int64(1));
    h.account_id = contract::ids::AccountId(st.column_int64(2));
    h.color = db::opt_text(st, 3);
    h.title = st.column_text(4);
    const Ts start = st.column_int64(5);
    h.all_day = st.column_int64(7) != 0;
    h.starts_at = contract::wire::Ts(start);
    h.ends_at = contract::wire::Ts(
        db::opt_int(st, 6).value_or(h.all_day ? base::sat_add(start, kDayMs) : start));
    h.location = db::opt_text(st, 8);
    if (auto series = db::opt_text(st, 13)) {
      h.recurring = true;
      // The calendar id is part of the key, so equal recurring ids in two calendars stay two
      // series.
      g.series = std::to_string(st.column_int64(1)) + ":" + *series;
    }
    gathered.push_back(std::move(g));
  }

  // Proposed events are taken only from the synced window, while the query above has no date
  // limit.
  const auto [window_start, window_end] = synced_window(conn, now);
  ORVEL_TRY(auto proposed, ai_events(conn, filter, window_start, window_end, std::nullopt));
  for (auto& ai : proposed) {
    if (!holds_every(ai.title + "\n" + ai.location.value_or(""), terms)) continue;
    EventSearchHit h;
    h.key = ai.key;
    h.ai_event_id = ai.ai_event_id;
    h.account_id = ai.account_id;
    h.title = std::move(ai.title);
    h.starts_at = ai.starts_at;
    h.ends_at = ai.ends_at;
    h.all_day = ai.all_day;
    h.location = std::move(ai.location);
    gathered.push_back({std::move(h), std::nullopt});
  }

  const contract::wire::Ts moment(now);
  // With now at 100, events running 90-110, 120-130, 50-60 and 10-20 come out in that order: the
  // ended ones follow, latest start first. An event ending exactly at now has not ended. On equal
  // starts, stored events stay ahead of proposed ones.
  std::stable_sort(gathered.begin(), gathered.end(), [&](const auto& a, const auto& b) {
    const bool a_ended = a.hit.ends_at < moment;
    const bool b_ended = b.hit.ends_at < moment;
    if (a_ended != b_ended) return !a_ended;
    return a_ended ? b.hit.starts_at < a.hit.starts_at : a.hit.starts_at < b.hit.starts_at;
  });
  std::vector<EventSearchHit> hits;
  std::vector<std::string> seen_series;
  // Folding must follow the sort: the first occurrence met is then the next one to come, or the
  // latest if all have ended. Skipped repeats do not use up a place among the hits.
  for (auto& g : gathered) {
    if (g.series) {
      if (std::find(seen_series.begin(), seen_series.end(), *g.series) != seen_series.end()) {
        continue;
      }
      seen_series.push_back(*g.series);
    }
    hits.push_back(std::move(g.hit));
    if (hits.size() == kEventHits) break;
  }
  return hits;
}

}  // namespace orvel::query::events
