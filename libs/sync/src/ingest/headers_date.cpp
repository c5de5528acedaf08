// Dates of the Date header: RFC 5322 with its obsolete forms, read strictly. A wrong day
// name, an impossible day, a missing zone or trailing words give no date at all, so that
// ingest falls back to the provider's own time rather than trusting a guess.
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "headers.h"
#include "orvel/base/ascii.h"
#include "orvel/base/civil.h"
#include "text_util.h"

namespace orvel::sync::headers {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

struct ZoneName {
  std::string_view name;
  int minutes;
};
constexpr std::array<ZoneName, 10> kZones = {{{"ut", 0},
                                              {"gmt", 0},
                                              {"est", -300},
                                              {"edt", -240},
                                              {"cst", -360},
                                              {"cdt", -300},
                                              {"mst", -420},
                                              {"mdt", -360},
                                              {"pst", -480},
                                              {"pdt", -420}}};

// A cursor over the date text that skips folding white space and comments.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // Skips white space and (nested) comments; false on an unclosed comment.
  bool skip_cfws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '(') {
        int depth = 0;
        for (; pos_ < s_.size(); ++pos_) {
          if (s_[pos_] == '\\') {
            ++pos_;
          } else if (s_[pos_] == '(') {
            ++depth;
          } else if (s_[pos_] == ')' && --depth == 0) {
            break;
          }
        }
        if (pos_ >= s_.size()) return false;
        ++pos_;
      } else {
        break;
      }
    }
    return true;
  }
  std::string_view take_while(bool (*pred)(char)) {
    const std::size_t start = pos_;
    while (pos_ < s_.size() && pred(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // After the zone: comments and white space of any kind, Unicode spaces included.
  bool skip_trailing() {
    while (true) {
      if (!skip_cfws()) return false;
      const std::size_t space = pos_ < s_.size() ? text::space_at(s_, pos_) : 0;
      if (space == 0) return true;
      pos_ += space;
    }
  }
  bool done() const { return pos_ >= s_.size(); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

int number(std::string_view digits) {
  int v = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return v;
}

template <std::size_t N>
std::optional<int> index_of(const std::array<std::string_view, N>& names, std::string_view word) {
  const std::string lower = base::ascii_lower(word);
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == lower) return static_cast<int>(i);
  }
  return std::nullopt;
}

// An obsolete zone name as its offset east of UTC in minutes.
std::optional<int> read_zone_name(Reader& r) {
  const std::string_view word = r.take_while(base::ascii_is_alpha);
  if (word.empty()) return std::nullopt;
  const std::string lower = base::ascii_lower(word);
  for (const ZoneName& zone : kZones) {
    if (zone.name == lower) return zone.minutes;
  }
  // Military letters carry no reliable offset: read as UTC, as the standard advises.
  if (lower.size() == 1 && lower != "j") return 0;
  return std::nullopt;
}

// Offset east of UTC in minutes; nothing when the zone is not readable.
std::optional<int> read_zone(Reader& r) {
  int sign = 0;
  if (r.eat('+')) {
    sign = 1;
  } else if (r.eat('-')) {
    sign = -1;
  } else {
    return read_zone_name(r);
  }
  const std::string_view digits = r.take_while(base::ascii_is_digit);
  if (digits.size() != 4) return std::nullopt;
  const int hours = number(digits.substr(0, 2));
  const int minutes = number(digits.substr(2, 2));
  if (minutes > 59) return std::nullopt;
  return sign * (hours * 60 + minutes);
}

bool read_two_digits(Reader& r, int& out) {
  const std::string_view digits = r.take_while(base::ascii_is_digit);
  if (digits.size() != 2) return false;
  out = number(digits);
  return true;
}

int days_in_month(std::int64_t year, int month) {
  static constexpr std::array<int, 12> kLengths = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kLengths[static_cast<std::size_t>(month - 1)];
}

}  // namespace

std::optional<std::int64_t> parse_date(std::string_view value) {
  value = text::trim(value.substr(0, value.find(" (")));
  Reader r(value);
  if (!r.skip_cfws()) return std::nullopt;
  std::optional<int> weekday;
  std::string_view word = r.take_while(base::ascii_is_alpha);
  if (!word.empty()) {
    weekday = index_of(kDays, word);
    if (!weekday || !r.skip_cfws() || !r.eat(',') || !r.skip_cfws()) return std::nullopt;
  }
  const std::string_view day_digits = r.take_while(base::ascii_is_digit);
  if (day_digits.empty() || day_digits.size() > 2 || !r.skip_cfws()) return std::nullopt;
  const auto month = index_of(kMonths, r.take_while(base::ascii_is_alpha));
  if (!month || !r.skip_cfws()) return std::nullopt;
  const std::string_view year_digits = r.take_while(base::ascii_is_digit);
  if (year_digits.size() < 2 || year_digits.size() > 4 || !r.skip_cfws()) return std::nullopt;
  std::int64_t year = number(year_digits);
  if (year_digits.size() == 2) year += year < 50 ? 2000 : 1900;
  if (year_digits.size() == 3) year += 1900;
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (!read_two_digits(r, hour) || !r.skip_cfws() || !r.eat(':') || !r.skip_cfws() ||
      !read_two_digits(r, minute) || !r.skip_cfws()) {
    return std::nullopt;
  }
  if (r.eat(':')) {
    if (!r.skip_cfws() || !read_two_digits(r, second) || !r.skip_cfws()) return std::nullopt;
  }
  const auto zone = read_zone(r);
  if (!zone || !r.skip_trailing() || !r.done()) return std::nullopt;
  const int day = number(day_digits);
  const int month_number = *month + 1;
  if (day < 1 || day > days_in_month(year, month_number) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  if (second == 60) second = 59;
  const std::int64_t days =
      base::days_from_civil(year, static_cast<unsigned>(month_number), static_cast<unsigned>(day));
  // 1970-01-01 was a Thursday (index 4).
  if (weekday && ((days % 7 + 7 + 4) % 7) != *weekday) return std::nullopt;
  const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - *zone * 60LL;
  return seconds * 1000;
}

}  // namespace orvel::sync::headers
