// Date reasoning in mail text: relative words and weekdays counted from the mail's own day,
// days the text writes out, events a to-do is tied to, deadlines and meeting words.
#include <algorithm>
#include <array>
#include <cstdio>

#include "orvel/base/ascii.h"
#include "orvel/base/civil.h"
#include "orvel/base/unicode_space.h"
#include "orvel/core/classify.h"
#include "orvel/triage/classify.h"
#include "orvel/triage/dates.h"
#include "orvel/triage/extraction.h"
#include "text_words.h"

namespace orvel::triage {

namespace {

namespace t = core::time;

// One phrase for a day counted from the mail's own day: `offset` is the number of days to add, so
// 0 is that day itself.
struct RelativeWord {
  std::string_view phrase;
  std::int64_t offset;
};
// A word beginning with `stem` names `weekday`, numbered 1 for Monday to 7 for Sunday as
// t::weekday is compared with it.
struct StemWeekday {
  std::string_view stem;
  std::uint8_t weekday;
};

// Order matters, because relative_offsets blanks out each phrase it finds before trying the next.
// "day after tomorrow" has to stand before "tomorrow": the other way round, one phrase would yield
// both 1 and 2 instead of 2 alone.
constexpr std::array<RelativeWord, 18> kRelativeDayWords = {{
    {"day after tomorrow", 2},
    {"tomorrow", 1},
    {"tonight", 0},
    {"today", 0},
    {"this morning", 0},
    {"this afternoon", 0},
    {"this evening", 0},
    {"послезавтра", 2},
    {"завтра", 1},
    {"сегодня", 0},
    {"übermorgen", 2},
    {"heute", 0},
    {"prekosutra", 2},
    {"sutra", 1},
    {"danas", 0},
    {"прекосутра", 2},
    {"сутра", 1},
    {"данас", 0},
}};
constexpr std::array<StemWeekday, 29> kWeekdayWords = {{
    {"monday", 1},   {"tuesday", 2},  {"wednesday", 3},   {"thursday", 4},   {"friday", 5},
    {"saturday", 6}, {"sunday", 7},   {"понедельник", 1}, {"вторник", 2},    {"среду", 3},
    {"среда", 3},    {"четверг", 4},  {"пятниц", 5},      {"суббот", 6},     {"воскресень", 7},
    {"montag", 1},   {"dienstag", 2}, {"mittwoch", 3},    {"donnerstag", 4}, {"freitag", 5},
    {"samstag", 6},  {"sonntag", 7},  {"ponedeljak", 1},  {"utorak", 2},     {"sreda", 3},
    {"četvrtak", 4}, {"petak", 5},    {"subot", 6},       {"nedelj", 7},
}};
// The spellings that begin one month's name. A row with fewer than six leaves the rest as empty
// views, which month_of_neighbour has to skip because any word starts with an empty stem.
struct MonthStems {
  std::array<std::string_view, 6> stems;
};
// The position gives the month: index 0 is January, and month_of_neighbour returns the index plus
// one. Rows cannot be reordered.
constexpr std::array<MonthStems, 12> kMonthWords = {{
    {{"jan", "январ", "jän", "јануар"}},
    {{"feb", "феврал", "фебруар"}},
    {{"mar", "märz", "maerz", "март"}},
    {{"apr", "апрел", "април"}},
    {{"may", "mai", "maj", "мая", "май", "мај"}},
    {{"jun", "июн", "јун"}},
    {{"jul", "июл", "јул"}},
    {{"aug", "avg", "август"}},
    {{"sep", "сентябр", "септемб"}},
    {{"oct", "okt", "октябр", "октоб"}},
    {{"nov", "ноябр", "новемб"}},
    {{"dec", "dez", "декабр", "децемб"}},
}};
// Stems, not full words, compared through stem_match. The views returned by event_stem_of and
// tied_event point into this table, so they stay valid after the searched text is gone.
constexpr std::array<std::string_view, 50> kEventWords = {
    "demo",          "meeting",     "call",      "presentation", "webinar",      "interview",
    "workshop",      "conference",  "session",   "seminar",      "briefing",     "kick-off",
    "kickoff",       "standup",     "stand-up",  "appointment",  "pitch",        "launch",
    "trip",          "flight",      "event",     "visit",        "lunch",        "dinner",
    "встреч",        "демо",        "созвон",    "звонк",        "звонок",       "презентац",
    "вебинар",       "собеседован", "конференц", "совещани",     "семинар",      "мероприят",
    "поездк",        "рейс",        "termin",    "besprechung",  "präsentation", "konferenz",
    "veranstaltung", "reise",       "sastan",    "prezentacij",  "konferencij",  "putovanj",
    "састан",        "презентациј"};
// Compared as whole words, unlike the event stems: "pre" links a to-do to an event, "prepare" does
// not.
constexpr std::array<std::string_view, 19> kLinkingWords = {
    "к",        "vor",         "pre",           "join",
    "до",       "ко",          "ahead",         "prior",
    "uoči",     "before",      "attend",        "пре",
    "уочи",     "перед",       "teilnehmen",    "prisustvovati",
    "посетить", "участвовать", "присутствовать"};
// Read by meeting_signal alone. An entry containing a space is searched for as plain text, the
// others are stems for stem_match.
constexpr std::array<std::string_view, 84> kMeetingWords = {
    "meet",       "meeting",      "call",          "calls",       "phone",       "zoom",
    "teams",      "webex",        "hangout",       "sync",        "catch up",    "catch-up",
    "talk",       "chat",         "invite",        "invitation",  "appointment", "calendar",
    "schedule",   "interview",    "demo",          "lunch",       "dinner",      "coffee",
    "workshop",   "session",      "standup",       "stand-up",    "visit",       "see you",
    "встреч",     "встрет",       "созвон",        "звон",        "позвон",      "созвонимся",
    "увидимся",   "обсуд",        "переговор",     "конференц",   "зум",         "приглаш",
    "собрани",    "совещани",     "обед",          "ужин",        "кофе",        "treffen",
    "termin",     "telefon",      "anruf",         "besprech",    "gespräch",    "videocall",
    "einladung",  "sastan",       "sastanak",      "poziv",       "pozov",       "vidimo",
    "sastanc",    "састан",       "позив",         "webinar",     "conference",  "kick-off",
    "kickoff",    "presentation", "event",         "seminar",     "huddle",      "briefing",
    "one-on-one", "1-on-1",       "вебинар",       "презентац",   "семинар",     "мероприят",
    "konferenz",  "präsentation", "veranstaltung", "konferencij", "prezentacij", "događaj"};
// Words too common to tie a sentence to a to-do. Without this list, "please" in both texts would
// be enough for sentence_about. Shorter words need no entry, since words under four characters are
// dropped before the lookup.
constexpr std::array<std::string_view, 20> kDeadlineStopWords = {
    "your",  "with",   "that",   "this",  "from",   "have",      "will",
    "also",  "them",   "they",   "could", "would",  "about",     "bitte",
    "molim", "please", "should", "могли", "можете", "пожалуйста"};

// A word matches a stem when it begins with it; an ASCII stem allows at most four more bytes.
bool stem_match(std::string_view word, std::string_view stem) {
  if (!word.starts_with(stem)) return false;
  // With "call" the limit is 8 bytes, so "calling" (7) matches and "callboard" (9) does not.
  // Cyrillic letters take two bytes each in UTF-8, so the same limit would leave room for just two
  // more letters; stems with non-ASCII text therefore have none.
  if (base::is_ascii(stem)) return word.size() <= stem.size() + 4;
  return true;
}

// The first stem in table order wins, and the stem is returned rather than the word, so that
// different forms of a word in the to-do and in the mail can be compared through it.
std::optional<std::string_view> event_stem_of(std::string_view word) {
  for (auto stem : kEventWords) {
    if (stem_match(word, stem)) return stem;
  }
  return std::nullopt;
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // The search resumes behind the inserted text, so a replacement that contains `what` is not
  // replaced again. `what` must not be empty: an empty pattern is found at each position and the
  // loop would not end.
  for (std::size_t pos = text.find(what); pos != std::string::npos;
       pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

std::optional<std::uint8_t> month_of_neighbour(std::string_view word) {
  const std::size_t n = words::chars(word);
  if (n < 3) return std::nullopt;
  for (std::size_t m = 0; m < kMonthWords.size(); ++m) {
    for (auto stem : kMonthWords[m].stems) {
      if (stem.empty()) continue;
      // Stems of four or more characters take words of any length. Shorter ones are limited to
      // words of nine characters: "september" (9) passes through "sep", while "decoration" (10) is
      // not taken for December.
      if (word.starts_with(stem) && (words::chars(stem) >= 4 || n <= 9)) {
        return static_cast<std::uint8_t>(m + 1);
      }
    }
  }
  return std::nullopt;
}

// The value of a run of ASCII digits. Leading zeros do not count towards the length; a value
// of more than nine digits equals no year, month or day and reads as none.
std::optional<std::int64_t> number_of(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // Nine digits fit easily in 64 bits, so the sum below cannot overflow.
  if (digits.size() > 9) return std::nullopt;
  std::int64_t v = 0;
  for (char c : digits) {
    if (!base::ascii_is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Whether a number group in the text writes out `day`. For 5 March 2024, "2024-03-05", "05.03",
// "5.3.24" and "3/5" all do; "3.5" does not, as month before day is accepted just with a slash.
bool numeric_states(std::string_view low, const Day& day) {
  const auto tokens = words::runs(low, [](char32_t cp) {
    return (cp >= '0' && cp <= '9') || cp == '-' || cp == '.' || cp == '/';
  });
  for (const auto& token : tokens) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    const std::string_view tv = token;
    for (std::size_t k = 0; k <= tv.size(); ++k) {
      if (k == tv.size() || tv[k] == '-' || tv[k] == '.' || tv[k] == '/') {
        // Empty pieces are dropped, so the closing full stop in "05.03." does not add a part.
        if (k > start) parts.push_back(tv.substr(start, k - start));
        start = k + 1;
      }
    }
    if (parts.size() == 3 && parts[0].size() == 4) {
      const auto y = number_of(parts[0]);
      const auto m = number_of(parts[1]);
      const auto d = number_of(parts[2]);
      if (y && m && d && *y == day.year && *m == day.month && *d == day.day) return true;
      // A group that opens with a four-digit part is read as year, month, day and is not tried in
      // the day-first order below.
      continue;
    }
    if ((parts.size() == 2 || parts.size() == 3) && parts[0].size() <= 2 && parts[1].size() <= 2) {
      const auto a = number_of(parts[0]);
      const auto b = number_of(parts[1]);
      if (!a || !b) continue;
      if (parts.size() == 3) {
        const auto y = number_of(parts[2]);
        // The year may have its full value or the last two digits, 2024 or 24. A different year
        // rules the group out even when day and month agree.
        if (!y || (*y != day.year && *y != day.year % 100)) continue;
      }
      if (*a == day.day && *b == day.month) return true;
      if (tv.find('/') != std::string_view::npos && *a == day.month && *b == day.day) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

namespace dates {

// This text goes back into a to-do's due, where dated_todos treats the first ten bytes as the date
// and what follows as the tail.
std::string iso(const Day& day) {
  return base::iso_date_text(day.year, static_cast<unsigned>(day.month),
                             static_cast<unsigned>(day.day));
}

// The result is sorted and free of duplicates, so callers can take size() == 1 to mean that the
// text points to a single day: "today" and "tonight" together still give {0}.
std::vector<std::int64_t> relative_offsets(std::string_view text) {
  std::string work = words::lower(text);
  std::vector<std::int64_t> out;
  for (const auto& row : kRelativeDayWords) {
    if (!words::has_whole(work, row.phrase)) continue;
    out.push_back(row.offset);
    // Removing the phrase keeps a shorter one inside it from matching later in the table. This
    // works on the lowered copy; `text` stays whole for the "morgen" test.
    replace_all(work, row.phrase, " ");
  }
  // Tested on the text as written, not on the lowered copy, because in German the capital letter
  // separates the noun for morning from the word for tomorrow.
  if (words::has_whole(text, "morgen")) out.push_back(1);
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Each weekday appears once, in the order the text names it. As with relative_offsets, callers act
// on a result of exactly one entry and treat more as ambiguous.
std::vector<std::uint8_t> named_weekdays(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (const auto& word : words::alnum_words(words::lower(text))) {
    if (words::chars(word) < 4) continue;
    for (const auto& row : kWeekdayWords) {
      if (!word.starts_with(row.stem)) continue;
      if (std::ranges::find(out, row.weekday) == out.end()) out.push_back(row.weekday);
      // The first matching stem settles the word, so one word adds at most one weekday.
      break;
    }
  }
  return out;
}

// Turns the failure of the underlying addition into an empty result, which the callers here handle
// as having no day.
std::optional<Day> add_days(const Day& day, std::int64_t offset) {
  auto r = t::add_days(day, offset);
  if (!r) return std::nullopt;
  return *r;
}

// The next such weekday strictly after `day`, 1 to 7 days ahead. From a Friday, Monday is (1 - 5 +
// 7) % 7 = 3 days on, and Friday itself gives 0, which becomes a full week.
std::optional<Day> weekday_after(const Day& day, std::uint8_t weekday) {
  // The check comes before t::weekday so that a weekday is asked for valid days alone.
  if (!t::is_valid(day)) return std::nullopt;
  const int from = t::weekday(day);
  int ahead = (weekday - from + 7) % 7;
  if (ahead == 0) ahead = 7;
  return dates::add_days(day, ahead);
}

// Looks for a numeric date first, then for a day number with a month name close by, as in "5
// March" or "March 5th".
bool states_day(std::string_view text, const Day& day) {
  const std::string low = words::lower(text);
  if (numeric_states(low, day)) return true;
  const auto w = words::alnum_words(low);
  for (std::size_t i = 0; i < w.size(); ++i) {
    std::size_t n = 0;
    while (n < w[i].size() && base::ascii_is_digit(w[i][n])) ++n;
    // Longer digit runs such as years are left out. What remains has one or two digits, which is
    // why the result of number_of can be dereferenced on the next line.
    if (n == 0 || n > 2) continue;
    if (*number_of(std::string_view(w[i]).substr(0, n)) != day.day) continue;
    // Two words of distance allow for a filler, as in "5th of March".
    for (std::ptrdiff_t d : {-2, -1, 1, 2}) {
      const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) + d;
      if (j < 0 || j >= static_cast<std::ptrdiff_t>(w.size())) continue;
      const auto month = month_of_neighbour(w[static_cast<std::size_t>(j)]);
      if (month && *month == day.month) return true;
    }
  }
  return false;
}

// Moves a date that was evidently counted from `today` back to the count from `mail_day`. With a
// mail of Monday 4 March, read on the 6th and saying "tomorrow", a proposed 7 March becomes 5
// March. Whatever does not fit this pattern is returned unchanged.
Day fix_day(const Day& proposed, std::string_view text, const Day& mail_day, const Day& today) {
  // For a mail of today, both counts give the same day and there is nothing to move.
  if (!(mail_day < today)) return proposed;
  const auto offsets = relative_offsets(text);
  if (offsets.size() == 1 && dates::add_days(today, offsets[0]) == proposed) {
    const auto g = dates::add_days(mail_day, offsets[0]);
    // A date the text writes out stands by itself and is not moved by the relative word; it goes
    // on to the weekday test below.
    const bool stated = states_day(text, proposed);
    if (g && *g != proposed && !stated) return *g;
    if (!g && !stated) return proposed;
  }
  const auto weekdays = named_weekdays(text);
  if (weekdays.size() == 1 && t::is_valid(proposed) && t::weekday(proposed) == weekdays[0]) {
    const std::uint8_t w = weekdays[0];
    // A bare number equal to the day of the month, as in "Friday 15", backs the proposal, so it is
    // kept.
    for (const auto& run : words::runs(text, [](char32_t cp) { return cp >= '0' && cp <= '9'; })) {
      if (run.size() <= 2 && number_of(run) == proposed.day) return proposed;
    }
    const auto tt = weekday_after(mail_day, w);
    const auto u = weekday_after(today, w);
    std::optional<Day> v;
    // The first such weekday counting today itself, where `u` starts from tomorrow. The two differ
    // when today is that weekday: `v` is then today and `u` a week later, and the proposal may be
    // either.
    for (int k = 0; k < 7 && !v; ++k) {
      auto d = dates::add_days(today, k);
      if (d && t::weekday(*d) == w) v = d;
    }
    // Moves the date earlier or not at all. Mail of Monday 4 March, today Wednesday the 13th, "by
    // Friday": the proposed 15 March becomes the 8th. Read on the 6th, both counts give the 8th
    // and it stays.
    if ((proposed == v || proposed == u) && tt && *tt < proposed) return *tt;
  }
  return proposed;
}

// Finds an event within three words after a linking word: "slides before the client demo" gives
// "demo". A linking word with no event in reach does not end the search.
std::optional<std::string_view> tied_event(std::string_view text) {
  const auto w = words::hyphen_words(words::lower(text));
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (std::ranges::find(kLinkingWords, w[i]) == kLinkingWords.end()) continue;
    for (std::size_t k = i + 1; k < w.size() && k <= i + 3; ++k) {
      if (auto stem = event_stem_of(w[k])) return stem;
    }
  }
  return std::nullopt;
}

bool mentions_event(std::string_view text, std::string_view stem) {
  return std::ranges::any_of(words::hyphen_words(words::lower(text)),
                             [&](const std::string& w) { return stem_match(w, stem); });
}

// Used for a meeting without a name: if the mail speaks of a second kind of event, the meeting's
// time may belong to that one. For the stem "demo", the text "demo after lunch" gives true because
// of "lunch".
bool names_other_event(std::string_view text, std::string_view stem) {
  for (const auto& w : words::hyphen_words(words::lower(text))) {
    if (stem_match(w, stem)) continue;
    for (auto other : kEventWords) {
      if (other != stem && stem_match(w, other)) return true;
    }
  }
  return false;
}

// The pieces are views into `text`, without the mark that ended them, so the text has to outlive
// the result.
std::vector<std::string_view> sentences(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  auto emit = [&](std::size_t end) {
    const auto piece = text.substr(start, end - start);
    // Blank pieces are dropped, such as the one between a full stop and the line break after it.
    if (!base::trim_unicode_space(piece).empty()) out.push_back(piece);
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    bool cut = c == '\n' || c == '!' || c == '?';
    if (c == '.' && i + 1 < text.size()) {
      const auto space = base::decode_utf8_lossy(text, i + 1);
      if (base::is_unicode_space(space.cp) && i + 1 + space.length < text.size()) {
        const auto next = base::decode_utf8_lossy(text, i + 1 + space.length);
        // A full stop ends a sentence when white space and an upper-case letter follow. "At 5 p.m.
        // tomorrow" and "05.03. at noon" stay in one piece, which keeps the date beside the event
        // it belongs to.
        cut = base::is_unicode_uppercase(next.cp);
      }
    }
    if (cut) {
      emit(i);
      start = i + 1;
      i += 1;
      continue;
    }
    i += base::decode_utf8_lossy(text, i).length;
  }
  if (start < text.size()) emit(text.size());
  return out;
}

// Collects the distinct days that sentences naming the event give for it. Dates written out come
// first; failing those, a single relative word; failing any relative word, a single weekday. All
// are counted from `mail_day`.
std::vector<Day> event_days(std::string_view text, std::string_view stem, const Day& mail_day) {
  std::vector<Day> out;
  for (auto sentence : sentences(text)) {
    if (!mentions_event(sentence, stem)) continue;
    auto days = todos::stated_dues(sentence, mail_day);
    if (days.empty()) {
      const auto offsets = relative_offsets(sentence);
      if (offsets.size() == 1) {
        // Two or more different offsets leave the sentence without a day, and the weekdays are not
        // consulted either.
        if (auto d = dates::add_days(mail_day, offsets[0])) days.push_back(*d);
      } else if (offsets.empty()) {
        const auto weekdays = named_weekdays(sentence);
        if (weekdays.size() == 1) {
          if (auto d = weekday_after(mail_day, weekdays[0])) days.push_back(*d);
        }
      }
    }
    for (const auto& d : days) {
      if (std::ranges::find(out, d) == out.end()) out.push_back(d);
    }
  }
  return out;
}

// Asks three sources in turn and stops at the first that yields a day: the mail's sentences, the
// meeting found in it, then the explicit dues of to-dos naming the event.
bool event_passed(std::string_view stem, std::string_view mail_text,
                  const std::optional<contract::types::triage::VerdictMeeting>& meeting,
                  std::span<const contract::types::triage::VerdictTodo> todos, const Day& mail_day,
                  const Day& today, const core::time::TimeZone& zone) {
  auto days = event_days(mail_text, stem, mail_day);
  auto day_of = [&](const std::optional<std::string>& when) -> std::optional<Day> {
    if (!when) return std::nullopt;
    const auto moment = extraction::parse_when(*when, zone);
    if (!moment) return std::nullopt;
    return classify::local_day(*moment, zone);
  };
  if (days.empty() && meeting) {
    const std::string_view what =
        meeting->what ? base::trim_unicode_space(*meeting->what) : std::string_view();
    // A named meeting counts when its name mentions the event. An unnamed one counts unless the
    // mail names some other event.
    const bool stands =
        !what.empty() ? mentions_event(what, stem) : !names_other_event(mail_text, stem);
    if (stands) {
      if (auto d = day_of(meeting->when)) days.push_back(fix_day(*d, mail_text, mail_day, today));
    }
  }
  if (days.empty()) {
    for (const auto& todo : todos) {
      if (!todo.due_explicit.value_or(false) || !mentions_event(todo.text, stem)) continue;
      if (auto d = day_of(todo.due)) days.push_back(fix_day(*d, mail_text, mail_day, today));
    }
  }
  // Needed before all_of, which is true for an empty list: an event without a known day would
  // otherwise count as over.
  if (days.empty()) return false;
  // All days must lie from the mail's day up to yesterday. One day still to come, or one before
  // the mail was sent, makes the answer false.
  return std::ranges::all_of(days, [&](const Day& d) { return !(d < mail_day) && d < today; });
}

// Two texts belong together when some key word of each shares its first five characters, or fewer
// if a word is shorter: "report" and "reporting" meet in "repor". Code points are compared, so
// letters of several bytes are not split.
bool sentence_about(std::string_view todo_text, std::string_view sentence) {
  auto keys = [](std::string_view text) {
    std::vector<std::u32string> out;
    for (const auto& w : words::hyphen_words(words::lower(text))) {
      if (words::chars(w) < 4) continue;
      if (std::ranges::find(kDeadlineStopWords, w) != kDeadlineStopWords.end()) continue;
      out.push_back(base::lossy_code_points(w));
    }
    return out;
  };
  const auto a = keys(todo_text);
  const auto b = keys(sentence);
  for (const auto& x : a) {
    for (const auto& y : b) {
      const std::size_t k = std::min<std::size_t>({5, x.size(), y.size()});
      if (x.compare(0, k, y, 0, k) == 0) return true;
    }
  }
  return false;
}

// Yields a deadline when the sentences about this to-do agree on one day that lies after `anchor`.
// Two different days are ambiguous and give nothing.
std::optional<Day> mail_deadline(std::string_view mail_text, std::string_view todo_text,
                                 const Day& anchor) {
  std::vector<Day> found;
  for (auto sentence : sentences(mail_text)) {
    if (!sentence_about(todo_text, sentence)) continue;
    for (const auto& d : todos::marked_dues(sentence, anchor)) {
      if (std::ranges::find(found, d) == found.end()) found.push_back(d);
    }
  }
  if (found.size() == 1 && anchor < found[0]) return found[0];
  return std::nullopt;
}

bool meeting_signal(std::string_view a, std::string_view b) {
  // The line break keeps the last word of `a` and the first of `b` from running together.
  const std::string joined = words::lower(std::string(a) + "\n" + std::string(b));
  const auto w = words::hyphen_words(joined);
  for (auto entry : kMeetingWords) {
    // No single word can equal an entry with a space, so such entries are looked up in the joined
    // text.
    if (entry.find(' ') != std::string_view::npos) {
      if (joined.find(entry) != std::string::npos) return true;
      continue;
    }
    if (std::ranges::any_of(w, [&](const std::string& word) { return stem_match(word, entry); })) {
      return true;
    }
  }
  return false;
}

// True when either text speaks of a relative day or a weekday.
bool meeting_needs_signal(std::string_view a, std::string_view b) {
  const std::string joined = std::string(a) + "\n" + std::string(b);
  return !relative_offsets(joined).empty() || !named_weekdays(joined).empty();
}

}  // namespace dates

namespace classify {

namespace {

// Whether anything of the text shows once controls, invisible marks and white space go.
bool visible(std::string_view text) {
  return !base::trim_unicode_space(core::classify::sanitize_text(text)).empty();
}

// Each to-do whose due counts as missing by `no_due` gets the one deadline the mail sets.
template <class NoDue>
std::vector<FilledTodo> fill_due(std::span<const contract::types::triage::VerdictTodo> todos,
                                 std::string_view mail_text, const std::optional<Day>& mail_day,
                                 const std::optional<Day>& today, NoDue no_due) {
  std::vector<FilledTodo> out;
  out.reserve(todos.size());
  for (const auto& todo : todos) {
    FilledTodo item{todo, false};
    // Deadlines count from the mail's day, or from today if that is unknown. With neither, the
    // to-dos come back as they were.
    const auto anchor = mail_day ? mail_day : today;
    if ((!todo.due || no_due(*todo.due)) && anchor) {
      if (auto d = dates::mail_deadline(mail_text, todo.text, *anchor)) {
        item.todo.due = dates::iso(*d);
        item.todo.due_explicit = true;
        // Lets dated_todos tell this due from one the to-do brought along.
        item.from_mail = true;
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

std::vector<FilledTodo> fill_due_from_mail(
    std::span<const contract::types::triage::VerdictTodo> todos, std::string_view mail_text,
    const std::optional<Day>& mail_day, const std::optional<Day>& today) {
  // Only white space counts as no due here; an invisible mark is a due as the model wrote it.
  return fill_due(todos, mail_text, mail_day, today,
                  [](std::string_view due) { return base::trim_unicode_space(due).empty(); });
}

std::vector<contract::types::triage::VerdictTodo> dated_todos(
    const Prep& prep, std::span<const contract::types::triage::VerdictTodo> todos,
    const std::optional<contract::types::triage::VerdictMeeting>& meeting, std::int64_t now,
    const core::time::TimeZone& zone) {
  // The snippet stands in when the body has nothing visible.
  const std::string source = prep.subject + "\n" + (visible(prep.body) ? prep.body : prep.snippet);
  const auto today = local_day(now, zone);
  const auto sent = prep.sent_at ? local_day(*prep.sent_at, zone) : std::nullopt;
  // The dating step takes a due that shows nothing as missing.
  auto filled =
      fill_due(todos, source, sent, today, [](std::string_view due) { return !visible(due); });
  std::vector<contract::types::triage::VerdictTodo> out;
  out.reserve(filled.size());
  // Without both days nothing can be judged as over, so all to-dos are returned, including dues
  // just filled in.
  if (!today || !sent) {
    for (auto& f : filled) out.push_back(std::move(f.todo));
    return out;
  }
  // Over between sending and today: a date before the mail was sent is one the mail carried.
  const auto passed = [&](const Day& d) { return d < *today && !(d < *sent); };
  for (auto& f : filled) {
    auto& todo = f.todo;
    // A due filled in above was already counted from the mail's day when that is known, so it is
    // not passed through fix_day.
    bool is_explicit = todo.due_explicit.value_or(false) && !f.from_mail;
    if (todo.due) {
      const auto at = extraction::parse_when(*todo.due, zone);
      auto day = at ? local_day(*at, zone) : std::nullopt;
      if (day) {
        if (is_explicit) {
          const Day fixed = dates::fix_day(*day, source, *sent, *today);
          if (!(fixed == *day)) {
            std::string text = dates::iso(fixed);
            // The date was read after the white space that leads the text; the tail that
            // follows it is counted from there, or a leading space would cut into the date.
            const std::string_view old = base::trim_unicode_space_start(*todo.due);
            // Keeps what follows the ten-byte date, so "2024-03-07T10:00" moved by two days
            // becomes "2024-03-05T10:00". The test on byte 10 avoids starting the tail inside a
            // multi-byte character.
            if (old.size() > 10 && (static_cast<unsigned char>(old[10]) & 0xC0U) != 0x80U) {
              text += old.substr(10);
            }
            todo.due = std::move(text);
            day = fixed;
          }
        }
        if (passed(*day)) continue;
        // A readable due that is not over settles the matter, and the event test below is skipped.
        is_explicit = true;
      }
    }
    // A date in the to-do's own text decides next: the item is dropped if that day is over and
    // kept otherwise, without asking about an event.
    if (const auto stated = todos::stated_due(todo.text, *sent)) {
      if (!passed(*stated)) out.push_back(std::move(todo));
      continue;
    }
    if (!is_explicit) {
      const auto stem = dates::tied_event(todo.text);
      if (stem && dates::event_passed(*stem, source, meeting, todos, *sent, *today, zone)) continue;
    }
    out.push_back(std::move(todo));
  }
  return out;
}

}  // namespace classify

}  // namespace orvel::triage
