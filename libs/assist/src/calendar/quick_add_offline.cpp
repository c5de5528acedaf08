// Quick add without a model: day words, weekday names, clock times and lengths in English,
// Russian and Spanish are taken out of the note; what is left is the title.
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>
#include <vector>

#include "orvel/assist/quick_add.h"
#include "orvel/base/decimal.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

namespace orvel::assist::quick_add {
namespace {

// Finds a day, a time, a length and a title in a quick-add note by table lookup alone. The note is
// cut into tokens that carry the raw text, a normal form for matching and a consumed flag. A day
// word is taken first, then one pass tries the remaining tokens as weekday, time and length in
// that order. The flags are the state the steps share: the connector step and the title read them,
// so both must come after the rest, and a word used but not marked would turn up in the title.
struct DayWord {
  std::string_view word;
  std::int64_t offset;
};
// The order counts, because the first entry found wins. "day after tomorrow" and "pasado mañana"
// stand before "tomorrow" and "mañana", which they contain as separate words; the other way round,
// "day after tomorrow" would give 1 instead of 2.
constexpr auto kDayWords = std::to_array<DayWord>({{"day after tomorrow", 2},
                                                   {"tomorrow", 1},
                                                   {"today", 0},
                                                   {"tonight", 0},
                                                   {"послезавтра", 2},
                                                   {"завтра", 1},
                                                   {"сегодня", 0},
                                                   {"pasado mañana", 2},
                                                   {"pasado manana", 2},
                                                   {"mañana", 1},
                                                   {"manana", 1},
                                                   {"hoy", 0}});

struct WeekdayWord {
  std::string_view word;
  std::uint8_t weekday;
};
// Matched as prefixes, so a stem covers its endings: "пятниц" takes both "пятница" and "пятницу".
// Days run from Monday as 1 to Sunday as 7.
constexpr auto kWeekdays = std::to_array<WeekdayWord>(
    {{"monday", 1},    {"tuesday", 2},    {"wednesday", 3}, {"thursday", 4}, {"friday", 5},
     {"saturday", 6},  {"sunday", 7},     {"mon", 1},       {"tue", 2},      {"wed", 3},
     {"thu", 4},       {"fri", 5},        {"sat", 6},       {"sun", 7},      {"понедельник", 1},
     {"вторник", 2},   {"среду", 3},      {"среда", 3},     {"четверг", 4},  {"пятниц", 5},
     {"суббот", 6},    {"воскресень", 7}, {"lunes", 1},     {"martes", 2},   {"miércoles", 3},
     {"miercoles", 3}, {"jueves", 4},     {"viernes", 5},   {"sábado", 6},   {"sabado", 6},
     {"domingo", 7}});

// A number with no separator and no am or pm counts as a time only after one of these: the 10 of
// "в 10" is an hour, the 10 of "room 10" is not.
constexpr auto kPrepositions = std::to_array<std::string_view>({"@", "at", "в", "las", "во"});
constexpr auto kConnectors = std::to_array<std::string_view>(
    {"a", "at", "on", "in", "в", "la", "el", "de", "for", "las", "por", "во", "на"});

// factor is the minutes in one unit, so 1.5 of "h" is 90.
struct Unit {
  std::string_view word;
  double factor;
};
constexpr auto kUnits =
    std::to_array<Unit>({{"h", 60},     {"hr", 60},     {"hrs", 60}, {"hour", 60},  {"hours", 60},
                         {"hora", 60},  {"horas", 60},  {"час", 60}, {"часа", 60},  {"часов", 60},
                         {"m", 1},      {"min", 1},     {"mins", 1}, {"minute", 1}, {"minutes", 1},
                         {"minuto", 1}, {"minutos", 1}, {"мин", 1},  {"минут", 1},  {"минуты", 1}});

template <class Table>
bool in(const Table& table, std::string_view word) {
  for (const auto& entry : table) {
    if (entry == word) return true;
  }
  return false;
}

std::string lower(std::string_view text) {
  return base::unicode_lower(text, base::IllFormedUtf8::kKeep);
}

// raw goes into the title as typed, norm is what the tables are compared with, and consumed keeps
// a token out of the title and out of later matching.
struct Token {
  std::string raw;
  std::string norm;
  bool consumed = false;
};

// Trimmed of everything but letters, digits, ":" and "." at both ends, then lower-cased.
std::string normal_form(std::string_view raw) {
  const auto keep = [](char32_t cp) {
    return base::is_unicode_alphanumeric(cp) || cp == U':' || cp == U'.';
  };
  // Only the ends are trimmed, so "(3pm)," becomes "3pm" while the comma inside "1,5h" stays for
  // read_number. A token of punctuation alone, such as "-", ends up empty.
  std::size_t begin = 0;
  while (begin < raw.size()) {
    const auto c = base::decode_utf8_lossy(raw, begin);
    if (keep(c.cp)) break;
    begin += c.length;
  }
  std::size_t end = raw.size();
  while (end > begin) {
    const auto c = base::decode_utf8_before(raw, end);
    if (keep(c.cp)) break;
    end -= c.length;
  }
  return lower(raw.substr(begin, end - begin));
}

std::vector<Token> tokens_of(std::string_view note) {
  std::vector<Token> out;
  for (std::string_view piece : base::split_unicode_space(note)) {
    out.push_back({std::string(piece), normal_form(piece), false});
  }
  return out;
}

// The text before the first alphabetic character, and the rest from it.
std::pair<std::string_view, std::string_view> split_alpha(std::string_view t) {
  // "3pm" gives "3" and "pm", "10:30" gives itself and nothing, "call" gives nothing and itself.
  // Both parts are views into t, so the token's norm must outlive them.
  for (std::size_t i = 0; i < t.size();) {
    const auto c = base::decode_utf8_lossy(t, i);
    if (base::is_unicode_alphabetic(c.cp)) return {t.substr(0, i), t.substr(i)};
    i += c.length;
  }
  return {t, {}};
}

std::vector<std::string_view> split_spaces(std::string_view word) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs at least once, so a single word comes back as a phrase of one and the caller needs no
  // separate case for it.
  for (;;) {
    const auto end = word.find(' ', start);
    out.push_back(word.substr(start, end == word.npos ? word.npos : end - start));
    if (end == word.npos) break;
    start = end + 1;
  }
  return out;
}

std::optional<double> read_number(std::string text) {
  // A decimal comma is read as a point, so "1,5" is 1.5. The text is taken by value because it is
  // changed here.
  for (auto& c : text) {
    if (c == ',') c = '.';
  }
  if (text.empty()) return std::nullopt;
  // Letters are refused before parsing, which keeps out forms such as "1e3", "inf" and "nan" that
  // a number parser may accept.
  const bool ok = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-';
  });
  if (!ok) return std::nullopt;
  // Read the same whatever the process locale (the desktop shell's GTK sets the user's).
  const auto value = base::parse_decimal_double(text);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return *value;
}

std::optional<double> unit_factor(std::string_view unit) {
  for (const auto& u : kUnits) {
    if (u.word == unit) return u.factor;
  }
  return std::nullopt;
}

}  // namespace

QuickAddAnswer offline(std::string_view note) {
  QuickAddAnswer out;
  out.confidence = 0.1F;
  auto tokens = tokens_of(note);
  bool have_day = false;

  // 1. The first day word of the table that stands between spaces.
  const auto spaced = " " + lower(note) + " ";
  // The note is padded with a space at both ends so that a day word at its very start or end also
  // stands between spaces.
  for (const auto& d : kDayWords) {
    if (spaced.find(" " + std::string(d.word) + " ") == std::string::npos) continue;
    out.day = day::Offset{d.offset};
    have_day = true;
    const auto words = split_spaces(d.word);
    // Finds the same phrase among the tokens and marks its first occurrence, all its words
    // together; a later repeat stays in the title.
    for (std::size_t i = 0; i + words.size() <= tokens.size(); ++i) {
      bool match = true;
      for (std::size_t k = 0; k < words.size() && match; ++k) {
        match = tokens[i + k].norm == words[k];
      }
      if (!match) continue;
      for (std::size_t k = 0; k < words.size(); ++k) tokens[i + k].consumed = true;
      break;
    }
    break;
  }

  // 2. One pass for a weekday, a time and a length.
  bool have_time = false;
  bool have_length = false;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].consumed) continue;
    const auto& t = tokens[i].norm;
    const auto chars = base::utf8_char_count(t);
    // A day word found above switches the weekday search off, so in "tomorrow monday" the offset
    // wins and "monday" remains in the title.
    if (!have_day && chars >= 3) {
      bool found = false;
      for (const auto& w : kWeekdays) {
        if (!std::string_view(t).starts_with(w.word)) continue;
        // Short names match only tokens of up to four characters: "mon." is Monday, but "month"
        // has five and is passed over. Characters are counted, not bytes, since a Cyrillic letter
        // takes two bytes.
        if (base::utf8_char_count(w.word) <= 3 && chars > 4) continue;
        out.day = day::Weekday{w.weekday};
        have_day = true;
        tokens[i].consumed = true;
        found = true;
        break;
      }
      if (found) continue;
    }
    if (!have_time) {
      const bool after_preposition = i > 0 && in(kPrepositions, tokens[i - 1].norm);
      auto [head, tail] = split_alpha(t);
      const bool starts_alpha = head.empty() && !tail.empty();
      // Holds whatever letters follow the digits, not only am or pm; the check further down
      // refuses the others.
      std::optional<std::string_view> meridiem;
      bool meridiem_next = false;
      if (!tail.empty()) {
        meridiem = tail;
      } else if (i + 1 < tokens.size() &&
                 (tokens[i + 1].norm == "am" || tokens[i + 1].norm == "pm")) {
        meridiem = tokens[i + 1].norm;
        meridiem_next = true;
      }
      const bool candidate =
          !starts_alpha && (meridiem || after_preposition || head.find_first_of(":.") != head.npos);
      if (candidate) {
        auto hm = parse_hm(head);
        bool ok = hm.has_value();
        // "3pm" becomes 15, "12pm" stays 12 and "12am" becomes 0. Any other suffix refuses the
        // time, so "2h" falls through to the length step and gives 120 minutes.
        if (ok && meridiem) {
          if (*meridiem == "pm") {
            if (hm->hour < 12) hm->hour = static_cast<std::uint8_t>(hm->hour + 12);
          } else if (*meridiem == "am") {
            if (hm->hour == 12) hm->hour = 0;
          } else {
            ok = false;
          }
        }
        if (ok) {
          out.time = *hm;
          have_time = true;
          tokens[i].consumed = true;
          if (meridiem_next) tokens[i + 1].consumed = true;
          // Leaves the token here so that it cannot be read as a length as well.
          continue;
        }
      }
    }
    if (!have_length) {
      auto [head, tail] = split_alpha(t);
      std::string number;
      std::string unit;
      bool unit_next = false;
      // "90min" carries its own unit; otherwise the whole token must be a number and the next
      // token its unit, as in "90 min".
      if (!head.empty() && !tail.empty()) {
        number = std::string(head);
        unit = std::string(tail);
      } else {
        number = t;
        if (i + 1 < tokens.size()) {
          unit = tokens[i + 1].norm;
          unit_next = true;
        }
      }
      auto value = read_number(number);
      auto factor = unit_factor(unit);
      if (value && factor) {
        const double minutes = *value * *factor;
        // The range is 1 minute to 7 days. "200 hours" makes 12000 and is left in the title.
        // Testing before the cast also matters because converting a double too large for the
        // integer type is undefined.
        if (minutes >= 1 && minutes <= 10080) {
          out.duration_minutes = static_cast<std::int64_t>(std::round(minutes));
          have_length = true;
          tokens[i].consumed = true;
          if (unit_next) tokens[i + 1].consumed = true;
        }
      }
    }
  }

  // 3. Connectors that only lead into something taken out go too.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].consumed || !in(kConnectors, tokens[i].norm)) continue;
    // Looks past a run of connectors to what follows it: in "a las 10" both words go once "10" is
    // consumed, while "at" in "dinner at home" stays. A run that ends the note goes too.
    std::size_t j = i + 1;
    while (j < tokens.size() && in(kConnectors, tokens[j].norm)) ++j;
    if (j == tokens.size() || tokens[j].consumed) tokens[i].consumed = true;
  }

  // 4. The title: what is left, as written.
  std::string title;
  for (const auto& t : tokens) {
    if (t.consumed) continue;
    if (!title.empty()) title += ' ';
    title += t.raw;
  }
  // Clears separators left behind by removed words: "tomorrow 3pm - design call" leaves "- design
  // call", which becomes "design call". Commas and hyphens inside the title are kept.
  const auto strip = [](char32_t cp) {
    return base::is_unicode_space(cp) || cp == U',' || cp == U'-';
  };
  std::size_t begin = 0;
  while (begin < title.size()) {
    const auto c = base::decode_utf8_lossy(title, begin);
    if (!strip(c.cp)) break;
    begin += c.length;
  }
  std::size_t end = title.size();
  while (end > begin) {
    const auto c = base::decode_utf8_before(title, end);
    if (!strip(c.cp)) break;
    end -= c.length;
  }
  out.title = title.substr(begin, end - begin);
  // The same limit of 200 as the title has in the model's schema. The helper gives the length to
  // resize to, so that the cut does not split a character.
  out.title.resize(base::utf8_prefix_length(out.title, 200));
  // "Design call tomorrow at 3pm for 90 min" gives offset 1, 15:00, 90 minutes, the title "Design
  // call" and 0.3. A length alone leaves the confidence at 0.1.
  if (have_day || have_time) out.confidence = 0.3F;
  return out;
}

}  // namespace orvel::assist::quick_add
