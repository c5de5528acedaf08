// Failed Google answers mapped to PError.
#include "orvel/google/errors.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "answer.h"
#include "orvel/base/ascii.h"
#include "orvel/base/civil.h"
#include "orvel/base/unicode_space.h"

namespace orvel::google {
namespace {

// Works out what a failed answer means for the caller. GoogleReasons::parse collects the reason
// words from the body, trying the object form of the error first and the bare text second.
// map_response adds the wait from the Retry-After header, and map_status weighs status, reasons
// and call context to pick the PError. The wait may be given in seconds or as a date, hence the
// strict mail-date reader in the middle. Nothing is kept between calls, and text that cannot be
// read yields an empty result instead of an exception raised here.
struct Reason {
  std::optional<std::string> reason;
};
ORVEL_CONTRACT_TYPE(Reason) {
  static const answer::TypeInfo info =
      answer::record<Reason>("Reason").field("reason", &Reason::reason, answer::kOptional).build();
  return info;
}

// errors and details are separate lists in the answer but share the Reason shape, since only their
// reason word is used.
struct GoogleError {
  std::optional<std::string> status;
  std::optional<std::vector<Reason>> errors;
  std::optional<std::vector<Reason>> details;
};
ORVEL_CONTRACT_TYPE(GoogleError) {
  static const answer::TypeInfo info =
      answer::record<GoogleError>("GoogleError")
          .field("status", &GoogleError::status, answer::kOptional)
          .field("errors", &GoogleError::errors, answer::kOptional)
          .field("details", &GoogleError::details, answer::kOptional)
          .build();
  return info;
}

// The envelope's "error" is an object in current answers and a bare text in older ones.
struct ErrorEnvelope {
  std::optional<GoogleError> error;
};
ORVEL_CONTRACT_TYPE(ErrorEnvelope) {
  static const answer::TypeInfo info = answer::record<ErrorEnvelope>("ErrorEnvelope")
                                           .field("error", &ErrorEnvelope::error, answer::kOptional)
                                           .build();
  return info;
}
// The fallback shape for a body such as {"error":"invalid_grant"}, where the error is a text and
// cannot be read as a GoogleError.
struct TextEnvelope {
  std::optional<std::string> error;
};
ORVEL_CONTRACT_TYPE(TextEnvelope) {
  static const answer::TypeInfo info = answer::record<TextEnvelope>("TextEnvelope")
                                           .field("error", &TextEnvelope::error, answer::kOptional)
                                           .build();
  return info;
}

}  // namespace

// Gathers reasons from errors first, then from details, skipping entries without one. The text
// form is tried only when the object form cannot be read; if neither fits, as with an HTML page,
// the members stay empty and map_status decides by status alone.
GoogleReasons GoogleReasons::parse(std::string_view body) {
  GoogleReasons out;
  if (auto envelope = contract::from_text<ErrorEnvelope>(body)) {
    std::optional<GoogleError>& body = envelope->error;
    // A readable envelope without an error is a valid result with nothing in it.
    if (!body.has_value()) return out;
    auto& error = *body;
    for (auto* list : {&error.errors, &error.details}) {
      if (!list->has_value()) continue;
      for (auto& r : list->value()) {
        if (r.reason) out.reasons.push_back(std::move(*r.reason));
      }
    }
    out.status = std::move(error.status);
  } else if (auto text = contract::from_text<TextEnvelope>(body)) {
    out.error = std::move(text->error);
  }
  return out;
}

namespace errors {
namespace {

// Splits at spaces and tabs into words.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    std::size_t end = pos;
    while (end < s.size() && s[end] != ' ' && s[end] != '\t') ++end;
    if (end > pos) out.push_back(s.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// The whole text must be an unsigned number that fits an int. from_chars itself refuses a leading
// plus but accepts a minus, so the minus is tested here. The empty test comes before s[0] is read.
std::optional<int> number(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty() || s[0] == '-') {
    return std::nullopt;
  }
  return v;
}

// A year of any number of digits. Past a billion years every date lies beyond the last
// millisecond that 64 bits count, so larger years are held there and the arithmetic that
// follows cannot overflow; the year's place in the 400-year cycle is kept, so its leap days
// and day names stay those of the year written.
std::optional<std::int64_t> year_number(std::string_view s) {
  constexpr std::int64_t kFar = 1'000'000'000;  // a multiple of 400
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t v = 0;
  std::int64_t cycle = 0;
  for (const char c : s) {
    // v is at most a billion before each step, so the product stays far within 64 bits however
    // long the text is.
    v = std::min(kFar, v * 10 + (c - '0'));
    cycle = (cycle * 10 + (c - '0')) % 400;
  }
  // "2000000004" is held at 1,000,000,000 and its remainder by 400 is 4, so it is treated as year
  // 1,000,000,004, a leap year like the one written.
  return v < kFar ? v : kFar + cycle;
}

// Zone offset in minutes east of UTC.
std::optional<int> zone_offset(std::string_view z) {
  if ((z.size() == 5) && (z[0] == '+' || z[0] == '-')) {
    // Splits a four-digit offset into hours and minutes: "+0530" reads as 530, giving 5 * 60 + 30
    // = 330, and "-0800" gives -480. A second sign is refused by number.
    auto hhmm = number(z.substr(1));
    if (!hhmm) return std::nullopt;
    const int minutes = (*hhmm / 100) * 60 + *hhmm % 100;
    return z[0] == '-' ? -minutes : minutes;
  }
  static constexpr std::array<std::pair<std::string_view, int>, 11> kZones{{{"GMT", 0},
                                                                            {"UT", 0},
                                                                            {"UTC", 0},
                                                                            {"Z", 0},
                                                                            {"EST", -300},
                                                                            {"EDT", -240},
                                                                            {"CST", -360},
                                                                            {"CDT", -300},
                                                                            {"MST", -420},
                                                                            {"MDT", -360},
                                                                            {"PST", -480}}};
  for (const auto& [name, offset] : kZones) {
    if (base::ascii_iequals(z, name)) return offset;
  }
  if (base::ascii_iequals(z, "PDT")) return -420;
  // The military letters (J is none) carry no reliable offset and count as -0000.
  if (z.size() == 1 && base::ascii_is_alpha(z[0]) && z[0] != 'J' && z[0] != 'j') return 0;
  return std::nullopt;
}

// Comments, nested and with quoted pairs, stand for white space in a date; an unclosed
// one makes the value unreadable.
std::optional<std::string> without_comments(std::string_view value) {
  // Copies text outside comments and puts spaces in place of the rest, so words on either side of
  // a comment stay apart: "Nov(x)1994" still splits into two words.
  std::string out;
  int depth = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // Inside a comment a backslash takes the next character with it, so an escaped parenthesis
    // does not change the depth. Outside comments a backslash is copied like other text.
    if (depth > 0 && c == '\\') {
      ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      // A closing parenthesis with nothing open makes the value unreadable, as does one left open
      // at the end.
      if (depth == 0) return std::nullopt;
      --depth;
    } else if (depth == 0) {
      out += c;
      continue;
    }
    out += ' ';
  }
  if (depth != 0) return std::nullopt;
  return out;
}

// An RFC 2822 date-time ("Sun, 06 Nov 1994 08:49:37 GMT") as epoch milliseconds.
std::optional<std::int64_t> parse_date(std::string_view value) {
  // The views taken below point into this string, so it must live until the function returns.
  const auto plain = without_comments(value);
  if (!plain) return std::nullopt;
  static constexpr std::array<std::string_view, 7> kDays{"Mon", "Tue", "Wed", "Thu",
                                                         "Fri", "Sat", "Sun"};
  // The one comma of the syntax ends the optional day name, which cannot stand without it.
  std::string_view date = *plain;
  std::optional<std::size_t> named_day;  // Monday 0
  if (const auto comma = date.find(','); comma != std::string_view::npos) {
    const auto name = words(date.substr(0, comma));
    // Exactly one word may stand before the comma. With none or several, found is set to the end
    // and the date is refused.
    const auto* found = name.size() != 1
                            ? kDays.end()
                            : std::find_if(kDays.begin(), kDays.end(), [&](std::string_view d) {
                                return base::ascii_iequals(name[0], d);
                              });
    if (found == kDays.end()) return std::nullopt;
    // The index is compared later with the weekday computed from the day count. Day 0 gives (0 +
    // 10) % 7 = 3, Thursday. The 10 is 3 plus a full week, which keeps the sum positive for days
    // before 1970, where the remainder can be as low as -6.
    named_day = static_cast<std::size_t>(found - kDays.begin());
    date.remove_prefix(comma + 1);
  }
  if (date.find(',') != std::string_view::npos) return std::nullopt;
  const auto w = words(date);
  // The five words are day, month, year, time and zone, so a date without a zone is refused.
  if (w.size() != 5 || w[0].size() > 2) return std::nullopt;
  static constexpr std::array<std::string_view, 12> kMonths{
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto day = number(w[0]);
  auto year = year_number(w[2]);
  // Two-digit years are 1950 to 2049, three-digit ones count from 1900.
  if (year && w[2].size() == 2) *year += *year < 50 ? 2000 : 1900;
  if (year && w[2].size() == 3) *year += 1900;
  // Stays 0 if no month name matches, which the test below treats as unreadable.
  unsigned month = 0;
  for (unsigned k = 0; k < 12; ++k) {
    if (base::ascii_iequals(w[1], kMonths[k])) month = k + 1;
  }
  // Years of one digit are refused here, as the syntax needs at least two. The day is tested
  // against 31 only; the month's real length is checked once the day count is known.
  if (!day || !year || month == 0 || *day < 1 || *day > 31 || w[2].size() < 2) {
    return std::nullopt;
  }
  const std::string_view t = w[3];
  // Allows "hh:mm" and "hh:mm:ss" only. Fixing the length first keeps the slices and the colon
  // tests below in bounds.
  if (t.size() != 5 && t.size() != 8) return std::nullopt;
  auto hh = number(t.substr(0, 2));
  auto mm = number(t.substr(3, 2));
  // Seconds may be left out and then count as 0.
  auto ss = t.size() == 8 ? number(t.substr(6, 2)) : std::optional<int>(0);
  if (t[2] != ':' || (t.size() == 8 && t[5] != ':') || !hh || !mm || !ss || *hh > 23 || *mm > 59 ||
      *ss > 60) {
    return std::nullopt;
  }
  auto offset = zone_offset(w[4]);
  if (!offset) return std::nullopt;
  // A day the month does not have (31 April, 29 February of 1900) is no date: it would
  // come back from the day count as another day.
  const std::int64_t days = base::days_from_civil(*year, month, static_cast<unsigned>(*day));
  // Converts the day count back and compares. 31 April would come back as 1 May, so month and day
  // both differ and the date is refused.
  if (const auto back = base::civil_from_days(days);
      back.month != month || back.day != static_cast<unsigned>(*day)) {
    return std::nullopt;
  }
  // A day name must be the one the date falls on (1970-01-01 was a Thursday).
  if (named_day && static_cast<std::size_t>(((days % 7) + 10) % 7) != *named_day) {
    return std::nullopt;
  }
  // For "Sun, 06 Nov 1994 08:49:37 GMT" the day count is 9075, so 784,080,000 + 31,777 gives
  // 784,111,777 seconds. Eastern offsets are subtracted to reach UTC.
  const std::int64_t seconds =
      days * 86400 + *hh * 3600 + *mm * 60 + *ss - std::int64_t{*offset} * 60;
  std::int64_t ms = 0;
  // Far future years can exceed what 64-bit milliseconds hold. They are held at the maximum, so
  // they still read as later than now.
  if (__builtin_mul_overflow(seconds, 1000, &ms)) return std::numeric_limits<std::int64_t>::max();
  return ms;
}

}  // namespace

// Returns the wait in milliseconds from either form of the header: "120" gives 120,000, a date
// gives its distance from now. nullopt means unreadable, which is different from 0, no wait.
// Passing now in makes the result independent of the clock.
std::optional<std::uint64_t> parse_retry_after(std::string_view value,
                                               std::chrono::system_clock::time_point now) {
  value = base::trim_unicode_space(value);
  // One leading plus is accepted before the seconds. The date reader still gets the text with the
  // plus in place.
  std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    // Digits too many for 64 bits fail here and fall through to the date reader, which refuses a
    // single word, so the result is nullopt.
    if (ec == std::errc{} && end == digits.data() + digits.size()) {
      // Dividing the limit finds the overflow before the multiplication can wrap to a short wait.
      if (seconds > std::numeric_limits<std::uint64_t>::max() / 1000) {
        return std::numeric_limits<std::uint64_t>::max();
      }
      return seconds * 1000;
    }
  }
  auto at = parse_date(value);
  if (!at) return std::nullopt;
  // The date has whole seconds; rounding now up truncates the wait's fraction of a
  // millisecond instead of adding it.
  const std::int64_t now_ms =
      std::chrono::ceil<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::int64_t wait = 0;
  // The difference can overflow only when the two times lie far apart on opposite sides of 1970.
  // If now is the negative one the date is far ahead and the wait is the maximum; otherwise the
  // date is long past and the wait is 0.
  if (__builtin_sub_overflow(*at, now_ms, &wait)) {
    wait = now_ms < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  }
  // A date already past means no wait, and clamping also keeps a negative value out of the
  // unsigned result.
  return wait <= 0 ? 0 : static_cast<std::uint64_t>(wait);
}

// The first matching header decides. If its value is unreadable the result is nullopt and later
// ones are not tried.
std::optional<std::uint64_t> retry_after_ms(const HttpResponse& answer) {
  for (const auto& [name, value] : answer.headers) {
    if (base::ascii_iequals(name, "retry-after")) {
      return parse_retry_after(value, std::chrono::system_clock::now());
    }
  }
  return std::nullopt;
}

PError map_status(std::uint16_t status, std::string_view body,
                  std::optional<std::uint64_t> retry_after, ErrorContext context) {
  const GoogleReasons r = GoogleReasons::parse(body);
  // True if one of the reasons equals one of the names, ignoring ASCII case. With no reasons it is
  // false, so each status then falls to its general meaning.
  auto any_of = [&](std::initializer_list<std::string_view> names) {
    for (const auto& reason : r.reasons) {
      for (auto name : names) {
        if (base::ascii_iequals(reason, name)) return true;
      }
    }
    return false;
  };
  // The bare-text form of this error is tested before the status, so it asks for a new sign-in
  // whatever status came with it. The object form is recognised only under 400.
  if (r.error == "invalid_grant") return PError::reauth_required();
  switch (status) {
    case 400:
      if (any_of({"invalid_grant"})) return PError::reauth_required();
      // An expired cursor is recognised only if the caller said it had sent a sync token of that
      // service. The same reason in another context remains a bad request.
      if (context == ErrorContext::kPeopleSyncToken &&
          any_of({"EXPIRED_SYNC_TOKEN", "expiredSyncToken"})) {
        return PError::cursor_expired();
      }
      if (context == ErrorContext::kCalendarSyncToken &&
          any_of({"fullSyncRequired", "invalidSyncToken"})) {
        return PError::cursor_expired();
      }
      return PError::permanent("bad request");
    case 401:
      return PError::reauth_required();
    case 403:
      // Short-term limits are tested before daily ones, so an answer that names both gets the
      // shorter default of 2 seconds. The default applies only when the header gave no readable
      // wait.
      if (any_of({"rateLimitExceeded", "userRateLimitExceeded", "RATE_LIMIT_EXCEEDED"})) {
        return PError::rate_limited(retry_after.value_or(2000));
      }
      if (any_of({"dailyLimitExceeded", "quotaExceeded"})) {
        // The default here is 3,600,000 ms, one hour, since a used-up daily quota does not come
        // back within seconds.
        return PError::rate_limited(retry_after.value_or(3'600'000));
      }
      if (any_of({"insufficientPermissions", "ACCESS_TOKEN_SCOPE_INSUFFICIENT",
                  "insufficientScopes"})) {
        return PError::insufficient_scope();
      }
      if (any_of({"domainPolicy"})) return PError::permanent("blocked by domain policy");
      return PError::permanent("forbidden");
    case 404:
      // For a history call the missing item is the starting point the caller sent, so the cursor
      // has expired; elsewhere it is the requested object that is missing.
      return context == ErrorContext::kHistory ? PError::cursor_expired() : PError::not_found();
    case 408:
      return PError::transient("request timeout");
    case 409:
      return PError::permanent("conflict");
    case 410:
      // Gone is read the same way for the two sync-token contexts, while a history call gets not
      // found here, unlike under 404.
      return context == ErrorContext::kCalendarSyncToken ||
                     context == ErrorContext::kPeopleSyncToken
                 ? PError::cursor_expired()
                 : PError::not_found();
    case 412:
      return PError::permanent("precondition failed");
    case 413:
      return PError::permanent("payload too large");
    case 429:
      return PError::rate_limited(retry_after.value_or(2000));
    default:
      // Other server errors are transient and may be retried. Remaining statuses, redirects
      // included, are permanent, so execute does not repeat them.
      if (status >= 500 && status <= 599) return PError::transient("server error");
      return PError::permanent("unexpected status");
  }
}

// Expects a failed answer: a success status passed in would come out as a permanent error.
PError map_response(const HttpResponse& answer, ErrorContext context) {
  return map_status(answer.status, answer.body, retry_after_ms(answer), context);
}

}  // namespace errors
}  // namespace orvel::google
