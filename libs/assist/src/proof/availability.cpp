/*
 * Reads a text for proposed meeting times and turns each into a one-hour span in milliseconds, and
 * also finds weekdays that disagree with the date beside them. claims() runs passes from the most
 * exact wording to the loosest: numeric dates, dates in words, bare weekdays, then loose day
 * words. The passes share a Found object, and each later one skips positions already covered, so
 * their order decides which reading wins. A day becomes a claim only if claim_after() finds a time
 * behind it through time_after(), after which zone_after() may replace the caller's offset.
 * weekday_mismatches() builds on the same tokenize() and word_dates() steps but needs no time.
 */
#include "orvel/assist/availability.h"

#include <algorithm>
#include <array>

#include "orvel/base/ascii.h"
#include "orvel/base/civil.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

namespace orvel::assist::availability {
namespace {

constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kDayMs = 86'400'000;

bool digit_at(std::string_view text, std::size_t i) {
  return i < text.size() && text[i] >= '0' && text[i] <= '9';
}

// `end` is one past the last digit taken, and `count` lets a caller tell "05" from "5", which have
// the same value.
struct Digits {
  std::int64_t value = 0;
  std::size_t end = 0;
  std::size_t count = 0;
};

// Stops after `limit` digits even if the run goes on: "2025" with limit 2 gives 20 and an `end` on
// the second "2". Callers that need a whole number must look at `count` or at the next character.
std::optional<Digits> digits_at(std::string_view text, std::size_t pos, std::size_t limit) {
  if (!digit_at(text, pos)) return std::nullopt;
  Digits out{0, pos, 0};
  while (out.count < limit && digit_at(text, out.end)) {
    out.value = out.value * 10 + (text[out.end] - '0');
    ++out.end;
    ++out.count;
  }
  return out;
}

bool letter_cp(char32_t cp) {
  return cp < 0x80 ? base::ascii_is_alpha(static_cast<char>(cp)) : base::is_unicode_alphabetic(cp);
}
bool word_cp(char32_t cp) {
  return cp < 0x80 ? base::ascii_is_alnum(static_cast<char>(cp))
                   : base::is_unicode_alphanumeric(cp);
}
bool letter_at(std::string_view text, std::size_t i) {
  return i < text.size() && letter_cp(base::decode_utf8_lossy(text, i).cp);
}
bool word_char_at(std::string_view text, std::size_t i) {
  return i < text.size() && word_cp(base::decode_utf8_lossy(text, i).cp);
}

// The first bytes of the text from `pos` without leading white space, lower-cased, and
// where that starts. Callers look at most at four bytes ("uhr" and what follows it); a
// copy of the whole tail would make a text full of numbers quadratic.
std::pair<std::string, std::size_t> rest_lower(std::string_view text, std::size_t pos) {
  // Clamped because substr throws when the start lies past the end; such a position gives an empty
  // rest instead.
  const auto tail = text.substr(std::min(pos, text.size()));
  const auto trimmed = base::trim_unicode_space_start(tail);
  return {base::ascii_lower(trimmed.substr(0, 4)), pos + (tail.size() - trimmed.size())};
}

// Rounds down where plain division rounds towards zero, so moments before 1970 fall on the day
// they belong to: floor_div(-1, 1440) is -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}
// Monday is 0, the numbering kWeekdays uses too. Day 0, 1 January 1970, gives 3, a Thursday. The
// second `% 7` after adding 7 keeps negative days in 0 to 6.
std::int64_t weekday_of_day(std::int64_t day) { return ((day + 3) % 7 + 7) % 7; }

struct Zone {
  std::string_view letters;
  std::int32_t offset;
};
// Offsets are minutes east of UTC. Entries must be upper-case and three or four letters long, or
// zone_after() can't match them. An abbreviation used in several parts of the world has just the
// one meaning given here.
constexpr std::array kZones = std::to_array<Zone>({
    {"UTC", 0},    {"GMT", 0},    {"WET", 0},    {"BST", 60},   {"CET", 60},
    {"MEZ", 60},   {"WEST", 60},  {"EET", 120},  {"CEST", 120}, {"MESZ", 120},
    {"MSK", 180},  {"EEST", 180}, {"EDT", -240}, {"EST", -300}, {"CDT", -300},
    {"CST", -360}, {"MDT", -360}, {"MST", -420}, {"PDT", -420}, {"PST", -480},
    {"SGT", 480},  {"HKT", 480},  {"JST", 540},  {"AEST", 600}, {"AEDT", 660},
});

struct Named {
  std::string_view word;
  unsigned value;
};
// Whole words in lower case, compared byte for byte before the stems are tried.
constexpr std::array kMonths = std::to_array<Named>({
    {"jan", 1},      {"january", 1},   {"januar", 1},    {"feb", 2},       {"february", 2},
    {"februar", 2},  {"mar", 3},       {"march", 3},     {"mär", 3},       {"märz", 3},
    {"maerz", 3},    {"apr", 4},       {"april", 4},     {"may", 5},       {"mai", 5},
    {"мая", 5},      {"май", 5},       {"jun", 6},       {"june", 6},      {"juni", 6},
    {"jul", 7},      {"july", 7},      {"juli", 7},      {"aug", 8},       {"august", 8},
    {"sep", 9},      {"sept", 9},      {"september", 9}, {"oct", 10},      {"okt", 10},
    {"october", 10}, {"oktober", 10},  {"nov", 11},      {"november", 11}, {"dec", 12},
    {"dez", 12},     {"december", 12}, {"dezember", 12},
});
// The index plus one is the month number, so "ма" has to keep the fifth place even though
// month_of() passes over stems that short. May is matched through "мая" and "май" in kMonths
// instead.
constexpr std::array<std::string_view, 12> kMonthStems = {"январ",   "феврал", "март",  "апрел",
                                                          "ма",      "июн",    "июл",   "август",
                                                          "сентябр", "октябр", "ноябр", "декабр"};
constexpr std::array kWeekdays = std::to_array<Named>({
    {"monday", 0},       {"mon", 0},          {"montag", 0},     {"ponedeljak", 0},
    {"ponedeljka", 0},   {"понедељак", 0},    {"понедељка", 0},  {"понедельник", 0},
    {"понедельника", 0}, {"понедельнику", 0}, {"пн", 0},         {"tuesday", 1},
    {"tue", 1},          {"tues", 1},         {"dienstag", 1},   {"utorak", 1},
    {"utorka", 1},       {"уторак", 1},       {"уторка", 1},     {"вторник", 1},
    {"вторника", 1},     {"вторнику", 1},     {"вт", 1},         {"wednesday", 2},
    {"wed", 2},          {"mittwoch", 2},     {"sreda", 2},      {"sredu", 2},
    {"srede", 2},        {"среда", 2},        {"среду", 2},      {"среде", 2},
    {"среды", 2},        {"ср", 2},           {"thursday", 3},   {"thu", 3},
    {"thur", 3},         {"thurs", 3},        {"donnerstag", 3}, {"četvrtak", 3},
    {"četvrtka", 3},     {"cetvrtak", 3},     {"cetvrtka", 3},   {"четвртак", 3},
    {"четвртка", 3},     {"четверг", 3},      {"четверга", 3},   {"четвергу", 3},
    {"чт", 3},           {"friday", 4},       {"fri", 4},        {"freitag", 4},
    {"petak", 4},        {"petka", 4},        {"петак", 4},      {"петка", 4},
    {"пятница", 4},      {"пятницу", 4},      {"пятницы", 4},    {"пятнице", 4},
    {"пт", 4},           {"saturday", 5},     {"sat", 5},        {"samstag", 5},
    {"sonnabend", 5},    {"subota", 5},       {"subotu", 5},     {"subote", 5},
    {"субота", 5},       {"суботу", 5},       {"суботе", 5},     {"суббота", 5},
    {"субботу", 5},      {"субботы", 5},      {"субботе", 5},    {"сб", 5},
    {"sunday", 6},       {"sun", 6},          {"sonntag", 6},    {"воскресенье", 6},
    {"воскресенья", 6},  {"воскресенью", 6},  {"вс", 6},
});
// Day words that make a word date, and those searched anywhere in a text.
constexpr std::array kDateDayWords = std::to_array<Named>(
    {{"today", 0}, {"tomorrow", 1}, {"завтра", 1}, {"сегодня", 0}, {"послезавтра", 2}});
// Words that stand only in this list, such as "morgen" or "sutra", can lead to a claim, but
// word_dates() doesn't see them, so they neither own a nearby weekday nor take part in the
// mismatch check.
constexpr std::array kLooseDayWords = std::to_array<Named>({{"tomorrow", 1},
                                                            {"завтра", 1},
                                                            {"sutra", 1},
                                                            {"сутра", 1},
                                                            {"morgen", 1},
                                                            {"today", 0},
                                                            {"сегодня", 0},
                                                            {"danas", 0},
                                                            {"данас", 0},
                                                            {"heute", 0}});

bool is_number(std::string_view word) {
  return !word.empty() &&
         std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// Any run of digits is a number ("0005" is 5); values past every date field are capped, so a
// long run cannot overflow.
std::optional<std::int64_t> number_value(std::string_view word) {
  if (!is_number(word)) return std::nullopt;
  constexpr std::int64_t kCap = 100'000;
  std::int64_t v = 0;
  for (char c : word) v = std::min(v * 10 + (c - '0'), kCap);
  return v;
}

// The caller's wall clock: `today` counts days from 1 January 1970 and `minute` runs from 0 to
// 1439 within that day.
struct Local {
  std::int64_t today = 0;
  std::int64_t minute = 0;
  std::int64_t year = 0;
};
// A moment outside the calendar's range has no today to read a text against; past it, the
// sum with the offset and the days after it would wrap round to a moment long past.
bool in_calendar(std::int64_t now) {
  return now >= base::kEarliestCalendarMs && now <= base::kLatestCalendarMs;
}
// Expects a moment that passed in_calendar(). With `now` 0 and offset -60 the local time is
// -3,600,000 ms, so `today` is -1, `minute` is 1380 (23:00) and `year` is 1969.
Local local_of(std::int64_t now, std::int32_t offset) {
  const std::int64_t local = now + static_cast<std::int64_t>(offset) * kMinuteMs;
  Local out;
  out.today = floor_div(local, kDayMs);
  out.minute = (local - out.today * kDayMs) / kMinuteMs;
  out.year = base::civil_from_days(out.today).year;
  return out;
}

bool valid_date(std::int64_t y, unsigned m, unsigned d) {
  if (m < 1 || m > 12 || d < 1) return false;
  // February is listed with 29 days; the leap test below then turns the 29th away in common years,
  // so 2000 has one and 1900 does not.
  static constexpr std::array<unsigned, 12> kLength = {31, 29, 31, 30, 31, 30,
                                                       31, 31, 30, 31, 30, 31};
  if (d > kLength[m - 1]) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return !(m == 2 && d == 29 && !leap);
}

std::optional<std::int64_t> civil_day(std::int64_t year, std::int64_t today,
                                      std::optional<std::int64_t> given, unsigned month,
                                      unsigned day) {
  // A year written in the text is taken as it stands, however long ago it was; only a date without
  // one may move to the next year.
  if (given) {
    if (!valid_date(*given, month, day)) return std::nullopt;
    return base::days_from_civil(*given, month, day);
  }
  if (!valid_date(year, month, day)) return std::nullopt;
  const auto n = base::days_from_civil(year, month, day);
  // A date up to seven days back is still read as this year's, anything older as next year's. On
  // 20 December 2025, "15 December" stays in 2025, while "5 January" becomes 5 January 2026.
  if (n >= today - 7) return n;
  // Moved to the next year; a 29 February that the next year lacks names no day.
  if (!valid_date(year + 1, month, day)) return std::nullopt;
  return base::days_from_civil(year + 1, month, day);
}

// The claims found so far, with the bytes they cover marked: whether a position lies
// inside one is then one look-up, however many claims a long text holds.
class Found {
 public:
  explicit Found(std::size_t size) : covered_(size, false) {}
  // Marks the half-open range from `start` to `end`. It doesn't look for overlaps itself, so a
  // pass that could find the same place again has to ask inside() first.
  void add(const TimeClaim& claim) {
    for (std::size_t b = claim.start; b < claim.end && b < covered_.size(); ++b) covered_[b] = true;
    claims_.push_back(claim);
  }
  bool inside(std::size_t pos) const { return pos < covered_.size() && covered_[pos]; }
  // Moves the list out, so it belongs after the last pass.
  std::vector<TimeClaim> take() { return std::move(claims_); }

 private:
  std::vector<bool> covered_;
  std::vector<TimeClaim> claims_;
};

std::string_view trimmed_between(std::string_view text, std::size_t from, std::size_t to) {
  // Without this test `to - from` would wrap round to a huge length.
  if (to < from) return {};
  return base::trim_unicode_space(text.substr(from, to - from));
}

// A claim at the time (and optional zone) after `pos`, for day `day`.
std::optional<TimeClaim> claim_after(std::string_view text, std::size_t start, std::size_t pos,
                                     std::int64_t day, std::int32_t offset) {
  auto time = time_after(text, pos);
  if (!time) return std::nullopt;
  std::int32_t zone = offset;
  std::size_t end = time->second;
  // A zone named behind the time beats the caller's offset and becomes part of the claim's bytes.
  if (auto suffix = zone_after(text, end)) {
    zone = suffix->first;
    end = suffix->second;
  }
  // Subtracting the zone turns local time into UTC. 14:00 CET is 840 - 60 = 780 minutes, or 13:00
  // UTC; 14:00 PST is 840 + 480 = 1320, or 22:00 UTC. The result may fall on the day before or
  // after `day`.
  const std::int64_t from = day * kDayMs + time->first * kMinuteMs - zone * kMinuteMs;
  return TimeClaim{start, end, from, from + kHourMs};
}

}  // namespace

// Gives minutes since midnight and the position after the time. A number has to start within 16
// bytes of `pos`. A bare number without ":", "uhr", "am" or "pm" is passed over and the search
// goes on, but a malformed time such as "12:75" ends it with no result.
std::optional<std::pair<std::int32_t, std::size_t>> time_after(std::string_view text,
                                                               std::size_t pos) {
  for (std::size_t i = pos; i < text.size() && i < pos + 16; ++i) {
    // Only the first digit of a run may start a time; otherwise the "5" of "15:00" could be read
    // as an hour of its own.
    if (!digit_at(text, i) || (i > 0 && digit_at(text, i - 1))) continue;
    auto hour_digits = digits_at(text, i, 2);
    std::int64_t hour = hour_digits->value;
    std::int64_t minutes = 0;
    std::size_t e = hour_digits->end;
    if (e < text.size() && text[e] == ':') {
      auto m = digits_at(text, e + 1, 2);
      if (!m || m->count != 2 || m->value > 59) return std::nullopt;
      minutes = m->value;
      e = m->end;
    } else {
      auto [rest, at] = rest_lower(text, e);
      if (rest.size() <= 1) continue;
      // The letter test keeps longer words out: in "3 Uhren" the "uhr" is only the start of a
      // word, so the 3 is passed over.
      if (rest.starts_with("uhr") && (rest.size() == 3 || !letter_at(text, at + 3))) {
        if (hour < 24) return std::pair{static_cast<std::int32_t>(hour * 60), at + 3};
        return std::nullopt;
      }
      if (!rest.starts_with("am") && !rest.starts_with("pm")) continue;
    }
    auto [rest, at] = rest_lower(text, e);
    if (rest.size() >= 2 && rest.starts_with("pm")) {
      // The remainder comes first so that 12 pm stays 12 and 3 pm becomes 15. An hour already in
      // 24-hour form survives: "15:00 pm" is 15 % 12 + 12 = 15.
      hour = hour % 12 + 12;
      e = at + 2;
    } else if (rest.size() >= 2 && rest.starts_with("am")) {
      // Makes 12 am midnight, hour 0, and leaves 1 to 11 alone.
      hour %= 12;
      e = at + 2;
    } else if (hour * 60 + minutes > 1439) {
      // 1439 is 23:59, the last minute of a day, so "24:00" with its 1440 minutes is no time.
      return std::nullopt;
    }
    auto [after, at2] = rest_lower(text, e);
    // Takes in the word after a time with minutes, as in "14:30 Uhr MEZ", so that zone_after()
    // starts at the zone and not at "Uhr".
    if (after.size() >= 3 && after.starts_with("uhr")) e = at2 + 3;
    return std::pair{static_cast<std::int32_t>(hour * 60 + minutes), e};
  }
  return std::nullopt;
}

// Gives the offset in minutes and the position after the zone. Unknown letters give nothing, and
// claim_after() then keeps the caller's offset.
std::optional<std::pair<std::int32_t, std::size_t>> zone_after(std::string_view text,
                                                               std::size_t pos) {
  auto [rest, q] = rest_lower(text, pos);
  // Besides ending early, this makes `text[q]` below a valid read: a non-empty rest means `q` lies
  // inside the text.
  if (rest.empty()) return std::nullopt;
  bool paren = false;
  if (text[q] == '(') {
    paren = true;
    ++q;
    if (q >= text.size()) return std::nullopt;
  }
  std::size_t e = q;
  while (e < text.size() && base::ascii_is_alpha(text[e])) ++e;
  if (e - q < 3 || e - q > 4) return std::nullopt;
  const auto letters = base::ascii_upper(text.substr(q, e - q));
  auto zone = std::find_if(kZones.begin(), kZones.end(),
                           [&](const Zone& z) { return z.letters == letters; });
  if (zone == kZones.end()) return std::nullopt;
  std::int32_t offset = zone->offset;
  bool explicit_offset = false;
  // A numeric offset is read only behind UTC or GMT; the other abbreviations already carry theirs.
  if ((letters == "UTC" || letters == "GMT") && e < text.size() &&
      (text[e] == '+' || text[e] == '-')) {
    auto h = digits_at(text, e + 1, 2);
    if (h && h->value <= 14) {
      std::int64_t m = 0;
      std::size_t end = h->end;
      if (end < text.size() && text[end] == ':') {
        auto mm = digits_at(text, end + 1, 2);
        if (mm && mm->count == 2 && mm->value < 60) {
          m = mm->value;
          end = mm->end;
        }
      }
      // The sign covers hours and minutes together: "UTC-3:30" is -(3 * 60 + 30) = -210.
      const auto sign = text[e] == '-' ? -1 : 1;
      offset = static_cast<std::int32_t>(sign * (h->value * 60 + m));
      e = end;
      explicit_offset = true;
    }
  }
  // The loop above took the ASCII letters, so what can still follow directly is a digit or a
  // non-ASCII letter, as in "CET2"; the letters are then part of some other word. After a numeric
  // offset the test doesn't apply.
  if (!explicit_offset && word_char_at(text, e)) return std::nullopt;
  if (paren && e < text.size() && text[e] == ')') ++e;
  return std::pair{offset, e};
}

// Expects lower case, as tokenize() supplies it. Trailing dots are dropped, so "jan." counts as
// "jan".
std::optional<unsigned> month_of(std::string_view word) {
  while (word.ends_with('.')) word.remove_suffix(1);
  for (const auto& m : kMonths) {
    if (m.word == word) return m.value;
  }
  // Counted in characters, not bytes, because a Cyrillic letter takes two bytes in UTF-8 and the
  // limit on endings below would be wrong.
  const auto chars = base::utf8_char_count(word);
  for (std::size_t i = 0; i < kMonthStems.size(); ++i) {
    const auto stem = kMonthStems[i];
    const auto stem_chars = base::utf8_char_count(stem);
    // Allows an ending of at most two characters, which covers the case forms: "январ" has five,
    // so "января" with six fits, while a longer derived word such as "августовский" does not.
    if (stem_chars > 2 && word.starts_with(stem) && chars <= stem_chars + 2) {
      return static_cast<unsigned>(i + 1);
    }
  }
  return std::nullopt;
}

std::optional<std::uint8_t> weekday_of(std::string_view word) {
  for (const auto& w : kWeekdays) {
    if (w.word == word) return static_cast<std::uint8_t>(w.value);
  }
  return std::nullopt;
}

// Splits the text into runs of letters and digits, so "5th" is one word. `break_before` tells that
// a sentence ended somewhere between a word and the one before it, and the date and weekday
// searches don't join words across it, except where a numeric date's own separator links them.
std::vector<Tok> tokenize(std::string_view text) {
  std::vector<Tok> out;
  bool pending = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto ch = base::decode_utf8_lossy(text, i);
    if (word_cp(ch.cp)) {
      std::size_t e = i;
      while (e < text.size()) {
        const auto next = base::decode_utf8_lossy(text, e);
        if (!word_cp(next.cp)) break;
        e += next.length;
      }
      // The word is lower-cased for the tables, but its positions refer to the original text,
      // since lower-casing can change the length in bytes.
      out.push_back(
          {base::unicode_lower(text.substr(i, e - i), base::IllFormedUtf8::kKeep), i, e, pending});
      pending = false;
      i = e;
      continue;
    }
    const char c = text[i];
    if (c == '\n' || c == '!' || c == ';' || c == '?') pending = true;
    if (c == '.') {
      // A '.' ends a sentence unless it belongs to a date or number: between two digits ("5.3"),
      // after a digit with a month next ("5. März"), or after a month ("Jan. 5").
      bool keeps = false;
      if (i > 0 && digit_at(text, i - 1)) {
        if (digit_at(text, i + 1)) {
          keeps = true;
        } else {
          auto [rest, at] = rest_lower(text, i + 1);
          std::size_t e = at;
          while (e < text.size() && letter_at(text, e))
            e += base::decode_utf8_lossy(text, e).length;
          if (e > at &&
              month_of(base::unicode_lower(text.substr(at, e - at), base::IllFormedUtf8::kKeep))) {
            keeps = true;
          }
        }
      }
      // The last word taken, whatever marks stand between it and the '.'.
      if (!out.empty() && month_of(out.back().text)) keeps = true;
      if (!keeps) pending = true;
    }
    i += ch.length;
  }
  return out;
}

// At each word it tries day and month name, month name and day, two numbers with a separator, then
// a day word; the first shape that fits wins. Matched words are used up, so the dates come out in
// word order and never share a word. claims() relies on that order for its binary search.
std::vector<WordDate> word_dates(const std::vector<Tok>& words, std::string_view text,
                                 std::int64_t today) {
  const auto year = base::civil_from_days(today).year;
  std::vector<WordDate> out;
  const auto year_after = [&](std::size_t k) -> std::optional<std::int64_t> {
    if (k >= words.size() || words[k].break_before) return std::nullopt;
    const auto& w = words[k].text;
    if (w.size() != 4 || !is_number(w)) return std::nullopt;
    const auto v = *number_value(w);
    // Keeps four digits meant as a time from being read as a year: in "5 May 1830" the 1830 is
    // left out and the year is worked out from today.
    if (v < 1990 || v > 2100) return std::nullopt;
    return v;
  };
  // Spaces around the mark are allowed, but a "-" is not, so ISO dates aren't found here; claims()
  // reads those from the text directly.
  const auto separator = [&](std::size_t a, std::size_t b) {
    const auto between = trimmed_between(text, words[a].end, words[b].start);
    return between == "." || between == "/";
  };
  std::size_t j = 0;
  while (j < words.size()) {
    const auto& w = words[j].text;
    std::optional<std::int64_t> day_num;
    std::size_t last = j;
    bool matched = false;
    const auto dm = number_value(w);
    if (dm && *dm >= 1 && *dm <= 31 && j + 1 < words.size() && !words[j + 1].break_before) {
      if (auto month = month_of(words[j + 1].text)) {
        matched = true;
        last = j + 1;
        auto y = year_after(j + 2);
        if (y) last = j + 2;
        day_num = civil_day(year, today, y, *month, static_cast<unsigned>(*dm));
      }
    }
    if (!matched && j + 1 < words.size() && !words[j + 1].break_before) {
      if (auto month = month_of(w)) {
        std::string_view next = words[j + 1].text;
        // Removes English ordinal endings letter by letter: "21st" loses "t" and "s", "3rd" loses
        // "d" and "r". What remains must be all digits, so an ordinary word ending in these
        // letters still fails.
        while (!next.empty() &&
               std::string_view("dhnrst").find(next.back()) != std::string_view::npos) {
          next.remove_suffix(1);
        }
        const auto d = number_value(next);
        if (d && *d >= 1 && *d <= 31) {
          matched = true;
          last = j + 1;
          auto y = year_after(j + 2);
          if (y) last = j + 2;
          day_num = civil_day(year, today, y, *month, static_cast<unsigned>(*d));
        }
      }
    }
    // No `break_before` test here, because the '.' in "5. 6" does set a break and is yet the
    // separator of a date. separator() decides instead.
    if (!matched && dm && *dm >= 1 && *dm <= 31 && j + 1 < words.size()) {
      const auto m = number_value(words[j + 1].text);
      if (m && *m >= 1 && *m <= 12 && separator(j, j + 1)) {
        matched = true;
        last = j + 1;
        std::optional<std::int64_t> y;
        if (j + 2 < words.size() && words[j + 2].text.size() == 4 && is_number(words[j + 2].text) &&
            separator(j + 1, j + 2)) {
          y = number_value(words[j + 2].text);
          last = j + 2;
        }
        day_num = civil_day(year, today, y, static_cast<unsigned>(*m), static_cast<unsigned>(*dm));
      }
    }
    if (!matched) {
      for (const auto& d : kDateDayWords) {
        if (d.word == w) {
          matched = true;
          day_num = today + d.value;
        }
      }
    }
    if (!matched) {
      ++j;
      continue;
    }
    // A date that can't exist, such as "30 February", adds nothing, yet its words are still
    // skipped so that they aren't read again as part of another date.
    if (day_num) out.push_back({*day_num, words[j].start, words[last].end, j, last});
    j = last + 1;
  }
  return out;
}

// Returns the claims ordered by position in the text, with their spans in UTC milliseconds.
// `offset` sets what "today" means and applies to times that name no zone.
std::vector<TimeClaim> claims(std::string_view text, std::int64_t now, std::int32_t offset) {
  if (!in_calendar(now)) return {};
  const auto local = local_of(now, offset);
  Found found(text.size());

  // Numeric dates: ISO, or day first with '.' or '/'.
  std::size_t p = 0;
  while (p < text.size()) {
    if (!digit_at(text, p) || (p > 0 && digit_at(text, p - 1))) {
      ++p;
      continue;
    }
    std::optional<std::int64_t> y, m, d;
    std::size_t date_end = 0;
    auto four = digits_at(text, p, 4);
    // The '-' must follow directly after four digits, so a longer run such as "12025-" is not
    // taken for a year.
    if (four->count == 4 && four->end < text.size() && text[four->end] == '-') {
      auto mm = digits_at(text, four->end + 1, 2);
      if (mm && mm->end < text.size() && text[mm->end] == '-') {
        auto dd = digits_at(text, mm->end + 1, 2);
        if (dd && dd->value >= 1 && dd->value <= 31 && mm->value >= 1 && mm->value <= 12) {
          y = four->value;
          m = mm->value;
          d = dd->value;
          date_end = dd->end;
        }
      }
    }
    if (!y) {
      auto dd = digits_at(text, p, 2);
      const bool sep = dd->end < text.size() && (text[dd->end] == '.' || text[dd->end] == '/');
      auto mm = sep ? digits_at(text, dd->end + 1, 2) : std::nullopt;
      if (!mm || mm->value < 1 || mm->value > 12 || dd->value < 1 || dd->value > 31) {
        ++p;
        continue;
      }
      d = dd->value;
      m = mm->value;
      date_end = mm->end;
      y = local.year;
      // The second separator has to be the same as the first. It is taken even without a year
      // behind it, as in "05.03. 14:00"; a year counts only with exactly four digits.
      if (date_end < text.size() && text[date_end] == text[dd->end]) {
        ++date_end;
        auto yy = digits_at(text, date_end, 4);
        if (yy && yy->count == 4 && !digit_at(text, yy->end)) {
          y = yy->value;
          date_end = yy->end;
        }
      }
    }
    const auto day =
        base::days_from_civil(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d));
    if (auto claim = claim_after(text, p, date_end, day, offset)) found.add(*claim);
    // Resumes behind the date, not behind the time, so in "10.11., 12.11. 14:00" the second date
    // is read as well and both get the 14:00.
    p = date_end;
  }

  const auto words = tokenize(text);
  const auto dates = word_dates(words, text, local.today);
  for (const auto& date : dates) {
    // Word dates include numeric ones like "5.3.", which the first pass may already have claimed;
    // without this test they would appear twice.
    if (found.inside(date.start)) continue;
    if (auto claim = claim_after(text, date.start, date.end, date.day, offset)) found.add(*claim);
  }

  const auto today_weekday = weekday_of_day(local.today);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto w = weekday_of(words[i].text);
    if (!w) continue;
    // The dates are in word order: only those starting within three words can own it.
    auto date = std::upper_bound(dates.begin(), dates.end(), i,
                                 [](std::size_t k, const WordDate& d) { return k < d.first; });
    bool of_a_date = false;
    // A weekday within three words before a date, with no sentence end between, only describes
    // that date. In "Friday, 5 March, 14:00" the date gives the claim, and "Friday" must not add
    // one for the coming Friday.
    for (; !of_a_date && date != dates.end() && date->first <= i + 3; ++date) {
      of_a_date = true;
      for (std::size_t k = i + 1; k <= date->first; ++k) {
        if (words[k].break_before) of_a_date = false;
      }
    }
    if (of_a_date || found.inside(words[i].start)) continue;
    auto time = time_after(text, words[i].end);
    if (!time) continue;
    // Days until that weekday, from 0 to 6. On a Wednesday (2), "Monday" (0) gives (0 - 2 + 7) % 7
    // = 5.
    std::int64_t ahead = (static_cast<std::int64_t>(*w) - today_weekday + 7) % 7;
    // If today is that weekday and the time has come or gone, the next week is meant. On a
    // Wednesday at 15:00, "Wednesday 14:00" is seven days ahead, while "Wednesday 16:00" is today.
    if (ahead == 0 && local.minute >= time->first) ahead = 7;
    if (auto claim = claim_after(text, words[i].start, words[i].end, local.today + ahead, offset)) {
      found.add(*claim);
    }
  }

  const auto lower = base::unicode_lower(text, base::IllFormedUtf8::kKeep);
  // Positions found in `lower` are used on `text`, which only works while both have the same
  // length. If lower-casing changed it, this pass is left out.
  if (lower.size() == text.size()) {
    for (const auto& entry : kLooseDayWords) {
      for (auto at = lower.find(entry.word); at != std::string::npos;
           at = lower.find(entry.word, at + entry.word.size())) {
        // The word must not start inside a longer one: "übermorgen" contains "morgen" and
        // "послезавтра" contains "завтра", and both mean a day later.
        if (at > 0 && word_cp(base::decode_utf8_before(lower, at).cp)) continue;
        if (found.inside(at)) continue;
        if (auto claim =
                claim_after(text, at, at + entry.word.size(), local.today + entry.value, offset)) {
          found.add(*claim);
        }
      }
    }
  }

  auto out = found.take();
  // Claims were added pass by pass, not in text order. For equal spans the stable sort keeps the
  // one from the earlier pass first.
  std::stable_sort(out.begin(), out.end(), [](const TimeClaim& a, const TimeClaim& b) {
    return std::tie(a.start, a.end) < std::tie(b.start, b.end);
  });
  return out;
}

// Looks for a weekday up to two words before each date and, if there is none, up to two words
// after it. Each result covers both weekday and date and carries the weekday the date really has:
// for "Monday, 4 March 2025" that is 1, Tuesday.
std::vector<WeekdayMismatch> weekday_mismatches(std::string_view text, std::int64_t now,
                                                std::int32_t offset) {
  if (!in_calendar(now)) return {};
  const auto words = tokenize(text);
  const auto dates = word_dates(words, text, local_of(now, offset).today);
  std::vector<WeekdayMismatch> out;
  for (const auto& date : dates) {
    std::optional<std::size_t> found;
    // The test on `date.first` keeps the unsigned subtraction from wrapping when the date stands
    // at the start of the text.
    for (std::size_t back = 1; back <= 2 && date.first >= back; ++back) {
      const auto k = date.first - back;
      // A break is stored on the later of two words, so going backwards the word after `k` is
      // asked, while the forward search below asks `k` itself.
      if (words[k + 1].break_before) break;
      if (weekday_of(words[k].text)) {
        found = k;
        break;
      }
    }
    if (!found) {
      for (std::size_t k = date.last + 1; k <= date.last + 2 && k < words.size(); ++k) {
        if (words[k].break_before) break;
        if (weekday_of(words[k].text)) {
          found = k;
          break;
        }
      }
    }
    if (!found) continue;
    const auto actual = static_cast<std::uint8_t>(weekday_of_day(date.day));
    if (*weekday_of(words[*found].text) != actual) {
      out.push_back({std::min(date.start, words[*found].start),
                     std::max(date.end, words[*found].end), actual});
    }
  }
  return out;
}

// Gives text such as "Tue 2025-03-04 14:05", in local time for `offset`, without naming the zone.
std::string describe_point(std::int64_t instant, std::int32_t offset) {
  static constexpr std::array<std::string_view, 7> kNames = {"Mon", "Tue", "Wed", "Thu",
                                                             "Fri", "Sat", "Sun"};
  // An instant at either end of the clock stops there rather than wrapping into a moment on
  // the other side.
  const std::int64_t local = base::sat_add(instant, static_cast<std::int64_t>(offset) * kMinuteMs);
  const auto day = floor_div(local, kDayMs);
  const auto civil = base::civil_from_days(day);
  const auto minutes = (local - day * kDayMs) / kMinuteMs;
  char buffer[64];
  // The name is copied into a std::string because "%s" needs a terminating zero, which a
  // string_view doesn't promise. The temporary lives until the call is done.
  std::snprintf(buffer, sizeof buffer, "%s %04lld-%02u-%02u %02lld:%02lld",
                std::string(kNames[weekday_of_day(day)]).c_str(),
                static_cast<long long>(civil.year), civil.month, civil.day,
                static_cast<long long>(minutes / 60), static_cast<long long>(minutes % 60));
  return buffer;
}

// The result holds for this instant only, as a zone with summer time has another offset in other
// months. Outside the calendar's range, or if the conversion fails, it is 0, the same as UTC.
std::int32_t offset_minutes(const core::time::TimeZone& zone, std::int64_t instant) {
  if (instant < base::kEarliestCalendarMs || instant > base::kLatestCalendarMs) return 0;
  auto civil = core::time::to_civil(instant, zone);
  if (!civil) return 0;
  // Counts the zone's wall clock as if it were UTC; the distance to `instant` is then the offset.
  // 12:00 UTC shown as 14:00 differs by 7,200,000 ms, or 120 minutes. Seconds and milliseconds
  // have to be included so that they cancel out, or the division could come out a minute short.
  const auto local =
      base::days_from_civil(civil->date.year, civil->date.month, civil->date.day) * kDayMs +
      civil->hour * kHourMs + civil->minute * kMinuteMs + civil->second * 1000 + civil->millisecond;
  return static_cast<std::int32_t>((local - instant) / 1000 / 60);
}

}  // namespace orvel::assist::availability
