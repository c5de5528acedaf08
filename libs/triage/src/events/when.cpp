// The one reader of the dates and times the model writes.
#include <algorithm>
#include <optional>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/triage/extraction.h"

namespace orvel::triage::extraction {

namespace {

namespace t = core::time;

struct WhenCursor {
  std::string_view s;
  std::size_t pos = 0;

  [[nodiscard]] bool at_end() const { return pos >= s.size(); }
  [[nodiscard]] char peek() const { return at_end() ? '\0' : s[pos]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos;
    return true;
  }
  // Exactly n digits.
  std::optional<int> digits(std::size_t n) {
    if (pos + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos += n;
    return v;
  }
};

struct WhenParts {
  t::CivilDateTime civil;
  bool has_time = false;
  std::optional<std::int32_t> offset;  // seconds east
  bool zulu = false;
};

std::optional<t::CivilDate> when_date(WhenCursor& c) {
  int year = 0;
  if (c.peek() == '+' || c.peek() == '-') {
    const bool negative = c.peek() == '-';
    ++c.pos;
    auto y = c.digits(6);
    if (!y) return std::nullopt;
    year = negative ? -*y : *y;
  } else {
    auto y = c.digits(4);
    if (!y) return std::nullopt;
    year = *y;
  }
  if (year < t::kMinYear || year > t::kMaxYear) return std::nullopt;
  const bool extended = c.eat('-');
  auto month = c.digits(2);
  if (!month) return std::nullopt;
  if (extended && !c.eat('-')) return std::nullopt;
  auto day = c.digits(2);
  if (!day) return std::nullopt;
  t::CivilDate date{year, static_cast<std::uint8_t>(*month), static_cast<std::uint8_t>(*day)};
  if (*month < 1 || *month > 12 || !t::is_valid(date)) return std::nullopt;
  return date;
}

bool when_time(WhenCursor& c, t::CivilDateTime& out) {
  auto hour = c.digits(2);
  if (!hour || *hour > 23) return false;
  out.hour = static_cast<std::uint8_t>(*hour);
  auto set_second = [&](int second) {
    if (second > 60) return false;
    out.second = static_cast<std::uint8_t>(second == 60 ? 59 : second);
    return true;
  };
  bool seconds = false;
  if (c.eat(':')) {
    auto minute = c.digits(2);
    if (!minute || *minute > 59) return false;
    out.minute = static_cast<std::uint8_t>(*minute);
    if (c.eat(':')) {
      auto second = c.digits(2);
      if (!second || !set_second(*second)) return false;
      seconds = true;
    }
  } else if (auto minute = c.digits(2)) {
    if (*minute > 59) return false;
    out.minute = static_cast<std::uint8_t>(*minute);
    if (auto second = c.digits(2)) {
      if (!set_second(*second)) return false;
      seconds = true;
    }
  }
  // A fraction belongs to the seconds only.
  if (seconds && (c.peek() == '.' || c.peek() == ',')) {
    ++c.pos;
    std::size_t n = 0;
    int millis = 0;
    while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
      if (n < 3) millis = millis * 10 + (c.peek() - '0');
      ++n;
      ++c.pos;
    }
    if (n == 0 || n > 9) return false;
    for (std::size_t i = n; i < 3; ++i) millis *= 10;
    out.millisecond = static_cast<std::uint16_t>(millis);
  }
  return true;
}

std::optional<std::int32_t> when_offset_numeric(WhenCursor& c) {
  if (c.peek() != '+' && c.peek() != '-') return std::nullopt;
  const int sign = c.peek() == '-' ? -1 : 1;
  ++c.pos;
  auto h = c.digits(2);
  if (!h || *h > 23) return std::nullopt;
  int seconds = *h * 3600;
  const bool colon = c.eat(':');
  if (auto m = c.digits(2)) {
    if (*m > 59) return std::nullopt;
    seconds += *m * 60;
    const bool colon2 = colon && c.eat(':');
    if (colon == colon2) {
      if (auto sec = c.digits(2)) {
        if (*sec > 59) return std::nullopt;
        seconds += *sec;
      } else if (colon2) {
        return std::nullopt;
      }
    }
  } else if (colon) {
    return std::nullopt;
  }
  return sign * seconds;
}

// One part of a zone name such as "Buenos_Aires": a letter, "." or "_" first, then those,
// digits, "-" and "+"; "." and ".." alone are no name.
bool zone_part(std::string_view p) {
  if (p.empty() || p == "." || p == "..") return false;
  const auto initial = [](char c) { return base::ascii_is_alpha(c) || c == '.' || c == '_'; };
  if (!initial(p.front())) return false;
  return std::all_of(p.begin() + 1, p.end(), [&](char c) {
    return initial(c) || base::ascii_is_digit(c) || c == '-' || c == '+';
  });
}

bool zone_name(std::string_view body) {
  for (std::size_t from = 0;;) {
    const auto slash = body.find('/', from);
    if (!zone_part(body.substr(from, slash - from))) return false;
    if (slash == std::string_view::npos) return true;
    from = slash + 1;
  }
}

// "+01:00": a sign, hours 00 to 23, ":" and minutes 00 to 59.
bool zone_offset(std::string_view body) {
  if (body.size() != 6 || (body[0] != '+' && body[0] != '-') || body[3] != ':') return false;
  if (!base::ascii_is_digit(body[1]) || !base::ascii_is_digit(body[2]) ||
      !base::ascii_is_digit(body[4]) || !base::ascii_is_digit(body[5]))
    return false;
  return (body[1] - '0') * 10 + (body[2] - '0') <= 23 && body[4] <= '5';
}

// "u-ca=hebrew": a key of lower-case letters, digits, "_" and "-" that starts with a letter
// or "_"; a value of letters and digits in parts joined by single "-".
bool key_value(std::string_view body) {
  const auto eq = body.find('=');
  const auto key = body.substr(0, eq);
  const auto value = body.substr(eq + 1);
  const auto lower = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
  if (key.empty() || !lower(key.front()) || !std::all_of(key.begin(), key.end(), [&](char c) {
        return lower(c) || base::ascii_is_digit(c) || c == '-';
      }))
    return false;
  if (value.empty() || value.front() == '-' || value.back() == '-' ||
      value.find("--") != std::string_view::npos)
    return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return base::ascii_is_alpha(c) || base::ascii_is_digit(c) || c == '-';
  });
}

// The bracketed suffix after a time: at most one zone (a name or an offset) and then any
// number of key-value tags, each with an optional "!" that marks it critical.
bool when_annotations(WhenCursor& c) {
  bool zone_allowed = true;
  while (c.eat('[')) {
    const auto close = c.s.find(']', c.pos);
    if (close == std::string_view::npos) return false;
    std::string_view body = c.s.substr(c.pos, close - c.pos);
    c.pos = close + 1;
    if (body.starts_with('!')) body.remove_prefix(1);
    if (body.find('=') != std::string_view::npos) {
      if (!key_value(body)) return false;
    } else if (!zone_allowed || !(zone_name(body) || zone_offset(body))) {
      return false;
    }
    zone_allowed = false;
  }
  return true;
}

// The date, the time when the text has one, and its offset; nothing when the whole text is
// not of this form.
std::optional<WhenParts> when_read(std::string_view text, bool date_only) {
  WhenCursor c{text};
  WhenParts parts;
  auto date = when_date(c);
  if (!date) return std::nullopt;
  parts.civil.date = *date;
  if (!date_only && (c.peek() == 'T' || c.peek() == 't' || c.peek() == ' ')) {
    ++c.pos;
    if (!when_time(c, parts.civil)) return std::nullopt;
    parts.has_time = true;
    if (c.peek() == 'Z' || c.peek() == 'z') {
      ++c.pos;
      parts.zulu = true;
      parts.offset = 0;
    } else if (c.peek() == '+' || c.peek() == '-') {
      parts.offset = when_offset_numeric(c);
      if (!parts.offset) return std::nullopt;
    }
    if (!when_annotations(c)) return std::nullopt;
  } else if (!date_only) {
    if (!when_annotations(c)) return std::nullopt;
  }
  if (!c.at_end()) return std::nullopt;
  return parts;
}

// A civil date-time in the zone: a time in a gap moves forward by the gap's length, a time
// that occurs twice takes the earlier moment.
std::optional<std::int64_t> place(const t::CivilDateTime& civil, const t::TimeZone& zone) {
  auto moment = t::to_instant(civil, zone);
  if (!moment) return std::nullopt;
  auto back = t::to_civil(*moment, zone);
  if (back && *back == civil) return *moment;
  // In a gap: read the wall time with the offset in force before the change.
  auto wall = t::to_instant(civil, t::TimeZone::utc());
  auto civil_before = t::to_civil(*moment - 1, zone);
  if (!wall || !civil_before) return *moment;
  auto before_utc = t::to_instant(*civil_before, t::TimeZone::utc());
  if (!before_utc) return *moment;
  const std::int64_t offset_before = *before_utc - (*moment - 1);
  const std::int64_t shifted = *wall - offset_before;
  if (shifted < t::kMinMoment || shifted > t::kMaxMoment) return std::nullopt;
  return shifted;
}

}  // namespace

std::optional<std::int64_t> parse_when(std::string_view text, const core::time::TimeZone& zone) {
  text = base::trim_unicode_space(text);
  if (text.empty()) return std::nullopt;
  const auto full = when_read(text, false);
  if (full && full->has_time && full->offset) {
    auto moment = t::to_instant(full->civil, t::TimeZone::fixed(*full->offset));
    if (moment) return *moment;
  }
  if (full && !full->zulu) return place(full->civil, zone);
  std::string_view head = text;
  if (text.size() > 10 && (static_cast<unsigned char>(text[10]) & 0xC0) != 0x80) {
    head = text.substr(0, 10);
  }
  const auto date = when_read(head, true);
  if (!date) return std::nullopt;
  return place(t::CivilDateTime{date->civil.date}, zone);
}

}  // namespace orvel::triage::extraction
