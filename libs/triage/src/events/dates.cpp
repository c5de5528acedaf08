// Days named at a word position of to-do text, and the days a text states or marks.
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "orvel/base/ascii.h"
#include "orvel/triage/dates.h"
#include "text_words.h"

namespace orvel::triage {

namespace {

namespace t = core::time;

struct NumberWord {
  std::string_view word;
  int value;
};
// Weekdays run from Monday as 1 to Sunday as 7. The stem is matched as a prefix, so one entry
// covers the inflected forms of a word.
struct WeekdayWord {
  std::string_view stem;
  std::uint8_t weekday;
};

// These are compared byte for byte with whole words, so callers must pass lower-case words, as
// date_tokens produces.
constexpr std::array<std::string_view, 5> kOffsetLeads = {"in", "next", "within", "через",
                                                          "течение"};
// Unlike the weekday stems, these match only as whole words, which is why each Russian case form
// has its own entry.
constexpr std::array<NumberWord, 24> kNumberWords = {{
    {"a", 1},     {"an", 1},      {"one", 1},     {"two", 2},           {"three", 3},
    {"five", 5},  {"seven", 7},   {"ten", 10},    {"fourteen", 14},     {"один", 1},
    {"одной", 1}, {"одного", 1},  {"два", 2},     {"двух", 2},          {"три", 3},
    {"трёх", 3},  {"трех", 3},    {"пять", 5},    {"пяти", 5},          {"семь", 7},
    {"семи", 7},  {"десять", 10}, {"десяти", 10}, {"четырнадцать", 14},
}};
// Words that may open a deadline. A numeric date such as 05.03 or a weekday name is read only
// after one of these, while ISO dates and month names need no lead.
constexpr std::array<std::string_view, 10> kDeadlineWords = {
    "by", "к", "due", "till", "до", "не", "until", "before", "deadline", "позднее"};
// Skipped between the lead and the date, so that "by the end of friday" reaches "friday".
constexpr std::array<std::string_view, 7> kDeadlineFillers = {"no",   "of",    "the",    "end",
                                                              "than", "later", "позднее"};
constexpr std::array<std::string_view, 12> kEnglishMonths = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};
// Month order matters, because the index plus one is the month number. The entry "ма" is only a
// placeholder for May: as a prefix it would match far too many words, so month_of_word compares
// its full forms instead.
constexpr std::array<std::string_view, 12> kRussianMonthStems = {
    "январ", "феврал", "март",    "апрел",  "ма",    "июн",
    "июл",   "август", "сентябр", "октябр", "ноябр", "декабр"};
constexpr std::array<WeekdayWord, 14> kTodoWeekdays = {{
    {"monday", 1},
    {"tuesday", 2},
    {"wednesday", 3},
    {"thursday", 4},
    {"friday", 5},
    {"saturday", 6},
    {"sunday", 7},
    {"понедельник", 1},
    {"вторник", 2},
    {"сред", 3},
    {"четверг", 4},
    {"пятниц", 5},
    {"суббот", 6},
    {"воскресен", 7},
}};
constexpr std::array<std::string_view, 6> kOrdinalEndings = {"st", "nd", "rd", "th", "го", "-го"};
constexpr std::array<std::string_view, 10> kMarkers = {
    "by", "к", "due", "till", "до", "until", "before", "deadline", "позднее", "later"};
// The window counts the marker itself, so a date must be complete within the five words after it.
constexpr std::size_t kMarkerWindow = 6;

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view w) {
  return std::ranges::find(list, w) != list.end();
}

// The sign is taken off by hand because std::from_chars accepts a leading minus but not a plus.
// "+5" gives 5, "--5" and "5th" give nothing. The magnitude is parsed as a positive number, so the
// negation at the end cannot overflow.
std::optional<std::int64_t> signed_integer(std::string_view w) {
  if (w.empty()) return std::nullopt;
  std::string_view digits = w;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // A second sign has to be refused here, since from_chars would read the rest of "+-5" as minus
  // five.
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return negative ? -v : v;
}

std::optional<std::int16_t> short_integer(std::string_view w) {
  auto v = signed_integer(w);
  if (!v || *v < std::numeric_limits<std::int16_t>::min() ||
      *v > std::numeric_limits<std::int16_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int16_t>(*v);
}

std::optional<Day> plus_days(const Day& d, std::int64_t n) {
  auto r = t::add_days(d, n);
  if (!r) return std::nullopt;
  return *r;
}

// The range check must come before the casts: a day of 257 would otherwise narrow to 1 and pass as
// a real date. What it lets through, such as 31 April, is left to is_valid.
std::optional<Day> exact_date(int year, int month, int day) {
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  Day d{year, static_cast<std::uint8_t>(month), static_cast<std::uint8_t>(day)};
  if (!t::is_valid(d)) return std::nullopt;
  return d;
}

// Steps by code point rather than by byte, because a Cyrillic letter takes two bytes in UTF-8. An
// empty word passes.
bool all_letters(std::string_view w) {
  for (std::size_t i = 0; i < w.size();) {
    const auto ch = base::decode_utf8_lossy(w, i);
    if (!words::alpha(ch.cp)) return false;
    i += ch.length;
  }
  return true;
}

// An English word matches when it begins a month name, so "sep" gives 9, but "ma" would give March
// and an empty word January. The caller therefore drops words of one or two characters first.
std::optional<int> month_of_word(std::string_view low) {
  for (std::size_t m = 0; m < kEnglishMonths.size(); ++m) {
    if (kEnglishMonths[m].starts_with(low)) return static_cast<int>(m) + 1;
  }
  for (std::size_t m = 0; m < kRussianMonthStems.size(); ++m) {
    const std::string_view stem = kRussianMonthStems[m];
    if (stem == "ма") {
      if (low == "мая" || low == "май") return static_cast<int>(m) + 1;
      continue;
    }
    // Accepts both inflected forms, where "января" begins with the stem, and abbreviations, where
    // the stem begins with "янв".
    if (low.starts_with(stem) || (stem.starts_with(low) && words::chars(low) > 2)) {
      return static_cast<int>(m) + 1;
    }
  }
  return std::nullopt;
}

// Needs i to be below end and end to be within w, which date_at ensures. "in two weeks" gives the
// reference day plus 14, and "next week" gives plus 7.
std::optional<Day> relative_offset(std::span<const std::string> w, std::size_t end, std::size_t i,
                                   const Day& ref) {
  if (!listed(kOffsetLeads, w[i]) || i + 1 >= end) return std::nullopt;
  const std::string& w1 = w[i + 1];
  std::optional<std::int64_t> number = signed_integer(w1);
  if (!number) {
    for (const auto& n : kNumberWords) {
      if (n.word == w1) number = n.value;
    }
  }
  if (number && i + 2 < end && w[i + 2].size() > 2) {
    const std::string& w2 = w[i + 2];
    std::optional<std::int64_t> count;
    // Clamping keeps the multiplication below from overflowing on a huge number. It cannot change
    // a result, because a count beyond 366 is refused anyway.
    const std::int64_t n = std::clamp<std::int64_t>(*number, -1'000'000, 1'000'000);
    if (w2.starts_with("day") || w2.starts_with("дн") ||
        (w2.starts_with("ден") && w2.size() >= 6)) {
      count = n;
    } else if (w2.starts_with("week") || w2.starts_with("недел")) {
      count = n * 7;
    } else if (w2.starts_with("business") || w2.starts_with("working") || w2.starts_with("рабоч")) {
      // Adds a weekend for each full five working days: 5 becomes 7 calendar days, 12 becomes 12 +
      // 2 * 2 = 16, and 3 stays 3.
      count = n + (n / 5) * 2;
    }
    if (count && *count >= 0 && *count <= 366) return plus_days(ref, *count);
  }
  // Here the week stands right after the lead with no number, as in "next week" or "через неделю".
  if ((w1.size() > 3 && w1.starts_with("week")) || w1 == "неделю" || w1.starts_with("недели")) {
    return plus_days(ref, 7);
  }
  return std::nullopt;
}

// Only the first ten bytes are read, so a time glued on, as in "2025-03-01t10", does no harm. The
// length check guards the fixed indexes below.
std::optional<Day> iso_word(std::string_view w) {
  if (w.size() < 10) return std::nullopt;
  const std::string_view d = w.substr(0, 10);
  if (d[4] != '-' || d[7] != '-') return std::nullopt;
  for (std::size_t k : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!base::ascii_is_digit(d[k])) return std::nullopt;
  }
  auto num = [&](std::size_t a, std::size_t n) {
    int v = 0;
    for (std::size_t k = a; k < a + n; ++k) v = v * 10 + (d[k] - '0');
    return v;
  };
  return exact_date(num(0, 4), num(5, 2), num(8, 2));
}

// Family 3 of date_at: a month name with a day number beside it. `matched` tells whether the
// word names a month with a day at all (else the deadline family is tried).
std::optional<Day> month_name(std::span<const std::string> w, std::size_t end, std::size_t i,
                              const Day& ref, bool& matched) {
  matched = false;
  const std::string low = words::lower(w[i]);
  // Abbreviations shorter than three characters would be ambiguous in month_of_word, where "ma"
  // fits both March and May.
  if (words::chars(low) <= 2 || !all_letters(low)) return std::nullopt;
  const auto month = month_of_word(low);
  if (!month) return std::nullopt;
  std::optional<std::uint8_t> day;
  std::optional<std::size_t> year_at;
  // The tries run in order: "5 march", "5 of march", "march 5". Each one overwrites day, and
  // year_at points to the word after the whole phrase, where a year may stand.
  if (i >= 1 && (day = todos::day_number(w[i - 1]))) {
    year_at = i + 1;
  } else if (i >= 2 && w[i - 1] == "of" && (day = todos::day_number(w[i - 2]))) {
    year_at = i + 1;
  } else if (i + 1 < end && (day = todos::day_number(w[i + 1]))) {
    year_at = i + 2;
  }
  if (!day) return std::nullopt;
  // Set before the date is worked out, so that "31 february" counts as handled: date_at then
  // returns its empty result and does not go on to the deadline family.
  matched = true;
  if (year_at && *year_at < end) {
    // A number outside 2000 to 2100 is not taken as a year, so "5 march 10" is still resolved as
    // the coming 5 March.
    if (auto year = short_integer(w[*year_at]); year && *year >= 2000 && *year <= 2100) {
      return exact_date(*year, *month, *day);
    }
  }
  return todos::upcoming_date(*month, *day, ref);
}

std::vector<std::string_view> split_dots(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The loop runs one step past the last byte so that the final part is pushed too. A word without
  // separators gives one part, and the parts are views into p, which must outlive them.
  for (std::size_t k = 0; k <= p.size(); ++k) {
    if (k == p.size() || p[k] == '.' || p[k] == '/') {
      parts.push_back(p.substr(start, k - start));
      start = k + 1;
    }
  }
  return parts;
}

std::optional<Day> deadline(std::span<const std::string> w, std::size_t end, std::size_t i,
                            const Day& ref) {
  if (!listed(kDeadlineWords, w[i]) || i + 1 >= end) return std::nullopt;
  std::size_t k = i + 1;
  while (k < end && listed(kDeadlineFillers, w[k])) ++k;
  if (k >= end) return std::nullopt;
  const std::string& p = w[k];
  const auto parts = split_dots(p);
  // The day comes first whichever separator is used: both "5.3" and "5/3" mean 5 March.
  if (parts.size() >= 2) {
    const auto day = todos::day_number(parts[0]);
    std::string_view second = parts[1];
    if (second.starts_with('+')) second.remove_prefix(1);
    // One leading "+" only: what is left must start with a digit.
    const auto month = !second.empty() && base::ascii_is_digit(second.front())
                           ? signed_integer(second)
                           : std::nullopt;
    if (day && month && *month >= 1 && *month <= 12) {
      const auto year = parts.size() >= 3 ? short_integer(parts[2]) : std::nullopt;
      if (!year) return todos::upcoming_date(static_cast<int>(*month), *day, ref);
      // A year below 100 is counted from 2000, so "31.12.25" gives 31 December 2025.
      const int y = *year < 100 ? 2000 + *year : *year;
      return exact_date(y, static_cast<int>(*month), *day);
    }
  }
  const std::string low = words::lower(p);
  for (const auto& wd : kTodoWeekdays) {
    if (!low.starts_with(wd.stem)) continue;
    const int from = t::weekday(ref);
    // Adding 7 keeps the remainder from going negative: from Friday (5) to Monday (1) is (1 - 5 +
    // 7) % 7 = 3 days. If the reference day is itself the named weekday, the result is 0, that
    // same day.
    const int ahead = (wd.weekday - from + 7) % 7;
    return plus_days(ref, ahead);
  }
  return std::nullopt;
}

// "не" and "later" are too common to mark a deadline alone, so they count only when "позднее" or
// "than" follows.
bool is_marker(std::span<const std::string> w, std::size_t k) {
  if (!listed(kMarkers, w[k])) {
    return w[k] == "не" && k + 1 < w.size() && w[k + 1] == "позднее";
  }
  if (w[k] == "later") return k + 1 < w.size() && w[k + 1] == "than";
  return true;
}

void add_unique(std::vector<Day>& out, const Day& d) {
  if (std::ranges::find(out, d) == out.end()) out.push_back(d);
}

}  // namespace

namespace todos {

// Accepts bare digits or digits with an ordinal ending, such as "05", "3rd" or "5-го".
std::optional<std::uint8_t> day_number(std::string_view word) {
  std::size_t n = 0;
  while (n < word.size() && base::ascii_is_digit(word[n])) ++n;
  if (n == 0) return std::nullopt;
  const std::string_view rest = word.substr(n);
  if (!rest.empty() && !listed(kOrdinalEndings, rest)) return std::nullopt;
  int v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    v = v * 10 + (word[k] - '0');
    // Stopping early keeps a long run of digits from overflowing v.
    if (v > 127) return std::nullopt;
  }
  if (v < 1 || v > 31) return std::nullopt;
  return static_cast<std::uint8_t>(v);
}

// A day up to a week past stays in the reference year, and an earlier one moves to the next. With
// a reference of 10 March 2025, 5 March gives 2025 and 1 March gives 2026. A day that does not
// exist in the reference year gives nothing, without trying the next.
std::optional<Day> upcoming_date(int month, int day, const Day& reference) {
  const auto candidate = exact_date(reference.year, month, day);
  if (!candidate) return std::nullopt;
  const auto week_back = plus_days(reference, -7);
  if (!week_back || *candidate >= *week_back) return candidate;
  if (reference.year >= t::kMaxYear) return std::nullopt;
  return exact_date(reference.year + 1, month, day);
}

// The families are tried in a fixed order and the first hit wins. No word at or after end is read,
// which lets marked_dues confine a date to its window.
std::optional<Day> date_at(std::span<const std::string> words, std::size_t end,
                           std::size_t position, const Day& reference) {
  end = std::min(end, words.size());
  if (position >= end) return std::nullopt;
  if (auto d = relative_offset(words, end, position, reference)) return d;
  if (auto d = iso_word(words[position])) return d;
  bool matched = false;
  if (auto d = month_name(words, end, position, reference, matched); matched) return d;
  return deadline(words, end, position, reference);
}

// Dots, slashes and dashes stay inside a word so that "05.03" and "5-го" survive whole, but are
// trimmed at the ends: "05.03." at the close of a sentence becomes "05.03". Runs of punctuation
// alone are dropped and do not count as positions.
std::vector<std::string> date_tokens(std::string_view text) {
  const std::string low = words::lower(text);
  std::vector<std::string> out;
  for (auto& piece : words::runs(low, [](char32_t cp) {
         return cp == '-' || cp == '.' || cp == '/' || words::alnum(cp);
       })) {
    const auto first = piece.find_first_not_of("-./");
    if (first == std::string::npos) continue;
    const auto last = piece.find_last_not_of("-./");
    out.push_back(piece.substr(first, last - first + 1));
  }
  return out;
}

// Returns the first date in reading order, whether or not a marker word stands near it.
std::optional<Day> stated_due(std::string_view text, const Day& reference) {
  const auto w = date_tokens(text);
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (auto d = date_at(w, w.size(), i, reference)) return d;
  }
  return std::nullopt;
}

std::vector<Day> stated_dues(std::string_view text, const Day& reference) {
  const auto w = date_tokens(text);
  std::vector<Day> out;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (auto d = date_at(w, w.size(), i, reference)) add_unique(out, *d);
  }
  return out;
}

std::vector<Day> marked_dues(std::string_view text, const Day& reference) {
  const auto w = date_tokens(text);
  std::vector<Day> out;
  for (std::size_t k = 0; k < w.size(); ++k) {
    if (!is_marker(w, k)) continue;
    const std::size_t end = std::min(w.size(), k + kMarkerWindow);
    // The date may start at the marker or later: in "no later than 5 march" the marker is "later"
    // and the hit comes at "march". Only the first hit per marker counts, and overlapping windows
    // that reach the same day add it once.
    for (std::size_t s = k; s < end; ++s) {
      if (auto d = date_at(w, end, s, reference)) {
        add_unique(out, *d);
        break;
      }
    }
  }
  return out;
}

}  // namespace todos

namespace classify {

std::optional<Day> local_day(std::int64_t moment, const core::time::TimeZone& zone) {
  // Moments outside the supported range are turned away before the conversion.
  if (moment < t::kMinMoment || moment > t::kMaxMoment) return std::nullopt;
  auto civil = t::to_civil(moment, zone);
  if (!civil) return std::nullopt;
  return civil->date;
}

}  // namespace classify

}  // namespace orvel::triage
