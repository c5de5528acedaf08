// Quick add's accounts and calendars, the calendar a note names, attendees from the owner's
// correspondents and details from recent events with them.
#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "orvel/assist/cowrite.h"
#include "orvel/assist/quick_add_proposal.h"
#include "orvel/base/ascii.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"
#include "orvel/core/addressing.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/store/connection.h"
#include "orvel/store/settings.h"
#include "orvel/store/sql_value.h"
#include "sqlx.h"

namespace orvel::assist::quick_add {
namespace {

// The closing slash ends the host name, so a longer host that merely starts the same way does not
// match.
constexpr std::string_view kMeetPrefix = "https://meet.google.com/";
// 90 days in milliseconds: 90 × 86,400,000.
constexpr std::int64_t kHistoryWindowMs = 7'776'000'000;

std::string folded(std::string_view text) {
  return base::unicode_lower(text, base::IllFormedUtf8::kKeep);
}

// Splits at the last at sign, since a quoted local part may hold one too. Without any, the result
// is empty.
std::string domain_of(std::string_view address) {
  const auto at = address.rfind('@');
  if (at == address.npos) return {};
  return base::ascii_lower(address.substr(at + 1));
}

// Runs of letters and digits of at least 3 characters, lower-cased.
std::vector<std::string> name_words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  // Counts characters, not bytes, so a short word in a non-Latin script is not taken for a long
  // one. "Team-A 2024" gives "team" and "2024"; the single "A" is dropped.
  std::size_t chars = 0;
  const auto flush = [&] {
    if (chars >= 3) out.push_back(folded(word));
    word.clear();
    chars = 0;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = base::decode_utf8_lossy(text, i);
    if (base::is_unicode_alphanumeric(c.cp)) {
      word.append(text.substr(i, c.length));
      ++chars;
    } else {
      flush();
    }
    i += c.length;
  }
  // The loop flushes at a separator, so a word that runs to the end of the text needs this last
  // call.
  flush();
  return out;
}

// Expects lower-cased words, as name_words gives them. Matching by prefix lets plurals and
// inflected forms such as "calendars" count; the sizes are bytes, which is why the Cyrillic stem
// needs 16 for its 8 letters.
bool calendar_word(std::string_view w) {
  return w == "cal" ||
         (w.size() >= 8 && (w.starts_with("calendar") || w.starts_with("kalender"))) ||
         (w.size() >= 16 && w.starts_with("календар"));
}

std::u32string code_points(std::string_view text) { return base::lossy_code_points(text); }

// How many of A's kept words all find a match among B's words; 0 when one does not.
std::size_t cover(const std::vector<std::string>& a, std::size_t min_chars,
                  const std::vector<std::string>& b) {
  std::vector<std::u32string> kept;
  for (const auto& w : a) {
    auto cps = code_points(w);
    // Words for "calendar" are left out, so that "Work calendar" is matched on "work" alone and
    // does not resemble every other calendar.
    if (cps.size() >= min_chars && !calendar_word(w)) kept.push_back(std::move(cps));
  }
  if (kept.empty() || b.empty()) return 0;
  std::vector<std::u32string> theirs;
  for (const auto& w : b) theirs.push_back(code_points(w));
  for (const auto& word : kept) {
    const bool matched = std::any_of(theirs.begin(), theirs.end(), [&](const std::u32string& x) {
      if (x == word) return true;
      // Words of up to 4 characters must match exactly, because so short a prefix would fit too
      // many others.
      if (word.size() <= 4) return false;
      // Longer words match on a prefix that leaves off up to 2 characters, which absorbs endings.
      // "projects" has 8, so k is 6 and "project" matches on "projec"; "sales" has 5, so k stays
      // at 4 and "sale" matches.
      const auto k = std::max<std::size_t>(4, word.size() - 2);
      return x.size() >= k && std::equal(word.begin(), word.begin() + k, x.begin());
    });
    if (!matched) return 0;
  }
  return kept.size();
}

}  // namespace

Result<std::vector<VisibleAccount>> accounts_of(const store::Connection& conn,
                                                const kernel::Caller& caller) {
  ORVEL_TRY(
      auto st,
      sqlx::query(conn, "SELECT id, context_group_id, ai_enabled FROM v_account ORDER BY id"));
  std::vector<VisibleAccount> out;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    const auto id = st.column_int64(0);
    // Accounts outside the caller's reach are skipped silently, so later steps built on this list
    // cannot offer their calendars or history.
    if (!kernel::frame::may_touch(caller, kernel::AccountId(id))) continue;
    out.push_back({id, st.column_int64(1), st.column_int64(2) != 0});
  }
  return out;
}

// Splits the granted scopes at white space and compares whole pieces. A substring search would
// also accept calendar.readonly, which does not allow creating events.
bool has_calendar_scope(std::string_view granted) {
  std::size_t i = 0;
  while (i < granted.size()) {
    std::size_t j = i;
    while (j < granted.size() && !base::is_unicode_space(base::decode_utf8_lossy(granted, j).cp)) {
      j += base::decode_utf8_lossy(granted, j).length;
    }
    const auto piece = granted.substr(i, j - i);
    if (piece == "https://www.googleapis.com/auth/calendar" ||
        piece == "https://www.googleapis.com/auth/calendar.events") {
      return true;
    }
    i = j;
    // Moves past the blanks after a piece. Leading blanks give one empty piece that matches
    // nothing, so the loop still moves forward.
    while (i < granted.size() && base::is_unicode_space(base::decode_utf8_lossy(granted, i).cp)) {
      i += base::decode_utf8_lossy(granted, i).length;
    }
  }
  return false;
}

Result<std::vector<ActiveCalendar>> active_calendars(const store::Connection& conn,
                                                     const std::vector<std::int64_t>& accounts) {
  std::vector<ActiveCalendar> out;
  if (accounts.empty()) return out;
  std::vector<std::string> hidden;
  // A list that cannot be read ends the operation: read as empty, it would offer the
  // calendars the owner hid.
  auto setting = store::settings::resolve(conn, "calendar.hiddenCalendars", std::nullopt);
  if (!setting) return std::unexpected(db::sql(setting.error()));
  if (setting->is_array()) {
    for (const auto& v : *setting) {
      // Ids are kept as text because that is how the setting stores them; they are compared with
      // std::to_string(id) below. Entries of another type are ignored. The trimmed view points
      // into a temporary that lives until the end of this statement, long enough to be copied.
      if (v.is_string()) hidden.emplace_back(base::trim_unicode_space(v.get<std::string>()));
    }
  }
  // orvel_trim, not the engine's trim: a name of no-break spaces or tabs is blank too.
  ORVEL_TRY(auto st, sqlx::query(conn, R"(
    SELECT c.id, c.account_id, COALESCE(NULLIF(orvel_trim(c.name), ''), c.remote_id), c.is_primary,
           c.access_role, a.address, a.granted_scopes
      FROM v_calendar c JOIN v_account a ON a.id = c.account_id
     WHERE c.account_id IN (SELECT value FROM json_each(?1))
     ORDER BY a.ord, a.id, c.is_primary DESC, COALESCE(c.position, 9223372036854775807), c.id)",
                                 store::id_array(accounts)));
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    const auto role = sqlx::opt_text(st, 4);
    // A calendar whose role is known must be writable; one with no role recorded is let through.
    if (role && *role != "writer" && *role != "owner") continue;
    if (!has_calendar_scope(sqlx::opt_text(st, 6).value_or(""))) continue;
    const auto id = st.column_int64(0);
    if (std::find(hidden.begin(), hidden.end(), std::to_string(id)) != hidden.end()) continue;
    ActiveCalendar c;
    c.id = id;
    c.account = st.column_int64(1);
    // The query puts the remote id here when the name is blank, so a name can be an address;
    // calendars_block and match_calendar_name test for an at sign for that reason.
    c.name = st.column_text(2);
    c.name.resize(base::utf8_prefix_length(c.name, 200));
    c.mailbox_domain = domain_of(st.column_text(5));
    c.primary = st.column_int64(3) != 0;
    c.shared = role && *role == "writer";
    c.personal_mailbox = core::addressing::is_free_mail_domain(c.mailbox_domain);
    out.push_back(std::move(c));
  }
  return out;
}

// Writes one line per calendar for the model, for example: c12: "Family"; the owner's own;
// personal mailbox. The "c" and number are what named_calendar later reads back as the calendar's
// id.
std::string calendars_block(const std::vector<ActiveCalendar>& calendars) {
  std::string out;
  for (const auto& c : calendars) {
    if (!out.empty()) out += '\n';
    out += "c" + std::to_string(c.id) + ": ";
    // A name that holds an address is not shown: a primary calendar is described by the domain
    // alone and another one as unnamed.
    if (c.name.find('@') != std::string::npos) {
      out += c.primary ? "primary calendar of " + c.name.substr(c.name.rfind('@') + 1)
                       : std::string("an unnamed calendar");
    } else {
      out += "\"" + c.name + "\"";
    }
    out += "; ";
    // Primary is tested first, so a calendar that is both primary and shared is described as
    // primary.
    out += c.primary ? "primary" : c.shared ? "shared with the owner" : "the owner's own";
    out += "; ";
    out += c.personal_mailbox ? std::string("personal mailbox")
                              : "work mailbox (" + c.mailbox_domain + ")";
  }
  return out;
}

Result<std::optional<std::int64_t>> calendar_account(const store::Connection& conn,
                                                     std::int64_t calendar) {
  return sqlx::one_int(conn, "SELECT account_id FROM v_calendar WHERE id = ?1", calendar);
}

Result<DefaultCalendar> default_calendar(const store::Connection& conn,
                                         const std::vector<std::int64_t>& accounts) {
  const auto text =
      std::string(base::trim_unicode_space(db::setting_str(conn, "calendar.defaultCalendar", {})));
  DefaultCalendar out;
  const auto id = base::parse_decimal_i64(text);
  // A setting that is empty or not a whole number means no default, and the result keeps its
  // initial values.
  if (!id) return out;
  out.calendar = *id;
  ORVEL_TRY(auto account, calendar_account(conn, *id));
  if (account) {
    out.account = *account;
    // The id and account are filled in even when the account is not in the given list; usable
    // tells the caller whether the default may really be taken.
    out.usable = std::find(accounts.begin(), accounts.end(), *account) != accounts.end();
  }
  return out;
}

// Scores the calendars against a text and returns the single best. With strict set, the text is a
// name and may be shorter than the calendar's; without it, the text is a whole note and must
// contain the calendar's name words.
std::optional<ActiveCalendar> match_calendar_name(const std::vector<ActiveCalendar>& calendars,
                                                  std::string_view name, bool strict) {
  const auto query = name_words(name);
  const auto lowered = folded(name);
  std::size_t best = 0;
  std::optional<ActiveCalendar> winner;
  bool tied = false;
  for (const auto& c : calendars) {
    std::size_t score = 0;
    if (c.name.find('@') != std::string::npos) {
      // A name that is an address has to appear whole in the text, and then it outranks ordinary
      // word matches.
      score = lowered.find(folded(c.name)) != std::string::npos ? 100 : 0;
    } else {
      const auto words = name_words(c.name);
      score = cover(words, 3, query);
      // The reverse test lets part of a name suffice. "Marketing" against "Marketing Team" scores
      // 0 the first way, as "team" finds no match, and 1 this way. It asks for words of at least 4
      // characters.
      if (strict && score == 0) score = cover(query, 4, words);
    }
    if (score == 0) continue;
    if (score > best) {
      best = score;
      winner = c;
      // A better score clears an earlier tie: scores of 1, 1 and 2 give the third calendar, while
      // 2, 1 and 2 end tied.
      tied = false;
    } else if (score == best) {
      tied = true;
    }
  }
  // Two calendars that fit equally well give none, so an ambiguous name does not pick one by list
  // order.
  if (tied) return std::nullopt;
  return winner;
}

std::optional<ActiveCalendar> named_calendar(const std::vector<ActiveCalendar>& calendars,
                                             const QuickAddAnswer& answer, std::string_view note) {
  const auto words = name_words(note);
  const bool mentions = std::any_of(words.begin(), words.end(), calendar_word);
  const bool named =
      answer.calendar_name && !base::trim_unicode_space(*answer.calendar_name).empty();
  // The model's calendar id counts only if it also gave a calendar name or the note has a word for
  // calendar; otherwise it may have picked one nobody asked for.
  if ((named || mentions) && answer.calendar) {
    auto id_text = base::trim_unicode_space(*answer.calendar);
    while (id_text.starts_with('c')) id_text.remove_prefix(1);
    if (auto id = base::parse_decimal_i64(id_text)) {
      for (const auto& c : calendars) {
        // The id has to be one of the calendars offered. Any other falls through to matching by
        // name.
        if (c.id == *id) return c;
      }
    }
  }
  if (answer.calendar_name) {
    if (auto found = match_calendar_name(calendars, *answer.calendar_name, true)) return found;
  }
  // Last resort: look for a calendar's name in the whole note, and only when the note speaks of a
  // calendar, since a word like "family" may just be part of the event.
  if (mentions) return match_calendar_name(calendars, note, false);
  return std::nullopt;
}

Result<QuickAddAttendee> resolve_person(const store::Connection& conn,
                                        const std::vector<std::int64_t>& ai_accounts,
                                        const std::vector<std::string>& own,
                                        std::string_view person) {
  const std::string t(base::trim_unicode_space(person));
  const auto s = base::ascii_lower(t);
  const auto at = s.find('@');
  // Text shaped like an address is used as it stands, without a lookup: an at sign that is not
  // first, a dot somewhere after it and no blanks. Something like "@ana" goes on to the search by
  // name.
  if (at != std::string::npos && at != 0 && s.find('.', at) != std::string::npos &&
      !base::has_unicode_space(s)) {
    return QuickAddAttendee{t, s, {}};
  }
  ORVEL_TRY(auto found, cowrite::participants(conn, ai_accounts, person));
  std::vector<cowrite::Person> left;
  for (auto& p : found) {
    // The owner's own addresses are removed before counting, so that a match on the owner does not
    // make a single correspondent look ambiguous.
    const bool mine = std::any_of(own.begin(), own.end(), [&](const std::string& o) {
      return base::ascii_iequals(o, p.address);
    });
    if (!mine) left.push_back(std::move(p));
  }
  if (left.size() == 1) return QuickAddAttendee{t, left.front().address, {}};
  const cowrite::Person* exact = nullptr;
  std::size_t exact_count = 0;
  // With several people left, one whose full name equals the text, ignoring ASCII case, is taken;
  // two of the same name stay undecided.
  for (const auto& p : left) {
    if (p.name && base::ascii_iequals(base::trim_unicode_space(*p.name), t)) {
      exact = &p;
      ++exact_count;
    }
  }
  if (exact_count == 1) return QuickAddAttendee{t, exact->address, {}};
  // Undecided: no address is set, and up to 5 people are offered to choose from. When nobody was
  // found, the list is empty.
  QuickAddAttendee out{t, std::nullopt, {}};
  for (std::size_t i = 0; i < left.size() && i < 5; ++i) {
    out.candidates.push_back({left[i].name, left[i].address});
  }
  return out;
}

Result<std::vector<HistoryEvent>> history(const store::Connection& conn,
                                          const std::vector<std::int64_t>& accounts,
                                          const std::vector<std::string>& addresses,
                                          std::int64_t reference) {
  std::vector<HistoryEvent> out;
  if (accounts.empty() || addresses.empty()) return out;
  // Takes up to 5 timed events from the window ending at reference, newest first, leaving out
  // cancelled and declined ones. The CASE around json_each matters: malformed attendee JSON would
  // make the query fail, while NULL yields no rows. Attendee emails are folded in SQL but the
  // given addresses are not, so they must arrive folded. The saturating subtraction keeps an
  // extreme reference from overflowing.
  ORVEL_TRY(auto st,
            sqlx::query(conn, R"(
    SELECT e.id, e.calendar_id, c.account_id, COALESCE(e.title, ''), e.starts_at, e.ends_at,
           e.conference_json, e.location
      FROM v_calendar_event e JOIN v_calendar c ON c.id = e.calendar_id
     WHERE c.account_id IN (SELECT value FROM json_each(?1)) AND e.all_day = 0
       AND e.starts_at >= ?3 AND e.starts_at <= ?4
       AND COALESCE(e.status, '') <> 'cancelled' AND COALESCE(e.my_partstat, '') <> 'declined'
       AND EXISTS(SELECT 1 FROM json_each(CASE WHEN json_valid(e.attendees_json)
                                          THEN e.attendees_json END) g
                   WHERE orvel_fold(CAST(CASE WHEN g.type = 'object'
                                         THEN json_extract(g.value, '$.email') END AS TEXT))
                         IN (SELECT value FROM json_each(?2)))
     ORDER BY e.starts_at DESC LIMIT ?5)",
                        store::id_array(accounts), nlohmann::json(addresses).dump(),
                        base::sat_sub(reference, kHistoryWindowMs), reference, std::int64_t{5}));
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    HistoryEvent e;
    e.id = st.column_int64(0);
    e.calendar = st.column_int64(1);
    e.account = st.column_int64(2);
    e.title = st.column_text(3);
    const auto starts = sqlx::opt_int(st, 4);
    const auto ends = sqlx::opt_int(st, 5);
    if (starts && ends) {
      // Taken wide: two far-apart moments would overflow the difference (an end long before
      // the start wrapping into a long length); the whole minutes of any two fit 64 bits.
      __extension__ using Wide = __int128;
      // Division drops part minutes: 90,000 ms gives 1. An event shorter than a minute, or one
      // that ends before it starts, gets no length.
      const auto minutes = (Wide{*ends} - Wide{*starts}) / 60'000;
      if (minutes >= 1) e.length = static_cast<std::int64_t>(minutes);
    }
    if (auto conference = sqlx::opt_text(st, 6)) {
      const auto json = contract::parse_json(*conference);
      // Conference data that does not parse or is not an object leaves the event as one without
      // Meet; it is not an error.
      if (json && json->is_object()) {
        auto url = json->find("url");
        e.meet = url != json->end() && url->is_string() &&
                 url->get_ref<const std::string&>().starts_with(kMeetPrefix);
      }
    }
    if (auto location = sqlx::opt_text(st, 7);
        location && !base::trim_unicode_space(*location).empty()) {
      e.location = *location;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Suggests values for a new event from past ones with the same people. It relies on the events
// being ordered newest first, as history returns them, both for ties and for the title.
HistoryFill fill_from_history(const std::vector<HistoryEvent>& events) {
  HistoryFill out;
  if (events.empty()) return out;
  // The most frequent value; the first seen wins a tie.
  const auto most = [](const auto& values) {
    using V = typename std::decay_t<decltype(values)>::value_type;
    std::optional<V> best;
    std::size_t best_count = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto n = static_cast<std::size_t>(std::count(values.begin(), values.end(), values[i]));
      // The strict comparison is what lets the first value win: lengths of 30, 60, 60 and 30 count
      // 2 each, so 30, from the newest event, is kept.
      if (n > best_count) {
        best = values[i];
        best_count = n;
      }
    }
    return std::pair{best, best_count};
  };
  std::vector<std::int64_t> lengths;
  std::vector<std::pair<std::int64_t, std::int64_t>> calendars;
  std::vector<std::string> locations;
  std::size_t meets = 0;
  for (const auto& e : events) {
    if (e.length) lengths.push_back(*e.length);
    // Calendar and account are counted as a pair, so the winner's account belongs to its calendar.
    calendars.emplace_back(e.calendar, e.account);
    if (e.location) locations.push_back(*e.location);
    if (e.meet) ++meets;
  }
  out.length = most(lengths).first;
  out.calendar = most(calendars).first;
  // Needs more than half of the events: 3 of 5 is enough, 2 of 4 is not.
  out.meet = meets * 2 > events.size();
  // A place must occur at least twice, since a single visit says little about the next; a length
  // or calendar seen once is already taken.
  if (auto [place, n] = most(locations); place && n >= 2) out.location = place;
  // The title comes from the newest event alone. If that one is blank, none is suggested and older
  // titles are not tried.
  if (!base::trim_unicode_space(events.front().title).empty()) out.title = events.front().title;
  return out;
}

}  // namespace orvel::assist::quick_add
