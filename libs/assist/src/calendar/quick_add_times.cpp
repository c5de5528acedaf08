// Quick add's days and times: the answer's words read, then resolved into moments.
#include <algorithm>
#include <cmath>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "orvel/assist/quick_add.h"
#include "orvel/base/ascii.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

namespace orvel::assist::quick_add {
namespace {

namespace ctime = core::time;
constexpr std::int64_t kDayMs = 86'400'000;

// A decimal integer with at most one leading sign; "+" or "-" alone is none.
template <class T>
std::optional<T> read_int(std::string_view s) {
  // The range check runs on the 64-bit value before the cast, so a number too large for T is
  // refused instead of wrapping. With T as int8_t, "300" gives none; it does not become 44.
  const auto value = base::parse_decimal_i64(s);
  if (!value || *value < std::numeric_limits<T>::min() || *value > std::numeric_limits<T>::max()) {
    return std::nullopt;
  }
  return static_cast<T>(*value);
}

// Returns 1 for Monday to 7 for Sunday, the numbering that resolve_day and last_day subtract
// ctime::weekday from. Only the first three letters count, in any case, so "Tue" and "tuesday"
// both give 2. Fewer than three letters give none.
std::optional<std::uint8_t> weekday_name(std::string_view name) {
  if (name.size() < 3) return std::nullopt;
  const std::string three = base::ascii_lower(name.substr(0, 3));
  constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu",
                                                     "fri", "sat", "sun"};
  for (std::size_t i = 0; i < kDays.size(); ++i) {
    if (kDays[i] == three) return static_cast<std::uint8_t>(i + 1);
  }
  return std::nullopt;
}

// Turns a failed add_days into a plain nullopt, so a day past the calendar's range reaches the
// callers as "no date".
std::optional<CivilDate> add(const CivilDate& d, std::int64_t days) {
  auto r = ctime::add_days(d, days);
  if (!r) return std::nullopt;
  return *r;
}

// Days since 1970-01-01, by calendar arithmetic alone: the clock's moments end 26 hours before
// the calendar's last day, so a conversion would refuse 9999-12-31 and its day would read as 0.
std::int64_t day_number(const CivilDate& d) {
  return date::sys_days(date::year{d.year} / date::month{d.month} / date::day{d.day})
      .time_since_epoch()
      .count();
}

// Signed: positive when b is the later date, so days_between(start, c) counts forward from start.
std::int64_t days_between(const CivilDate& a, const CivilDate& b) {
  return day_number(b) - day_number(a);
}

std::int64_t midnight_utc(const CivilDate& d) { return day_number(d) * kDayMs; }

}  // namespace

// Reads "9:30", "9.30" or a bare hour, where "9" means 9:00. Spaces around either part are
// dropped. Anything left over in a part, such as "30 pm", makes the whole time none, and so does
// 24:00, since hours end at 23.
std::optional<ClockTime> parse_hm(std::string_view text) {
  text = base::trim_unicode_space(text);
  const auto sep = text.find_first_of(":.");
  const auto hour_part = base::trim_unicode_space(text.substr(0, sep));
  const auto minute_part =
      sep == text.npos ? std::string_view("0") : base::trim_unicode_space(text.substr(sep + 1));
  auto hour = read_int<std::int8_t>(hour_part);
  auto minute = read_int<std::int8_t>(minute_part);
  if (!hour || !minute) return std::nullopt;
  if (*hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) return std::nullopt;
  return ClockTime{static_cast<std::uint8_t>(*hour), static_cast<std::uint8_t>(*minute)};
}

// Reads the day words without knowing today's date; resolve_day later turns the result into a
// date. Whatever matches no form, or names an impossible day, becomes day::None and not an error.
DaySpec parse_day(std::string_view raw) {
  const std::string text = base::ascii_lower(base::trim_unicode_space(raw));
  if (text == "today") return day::Offset{0};
  if (text == "tomorrow") return day::Offset{1};
  if (text == "day_after_tomorrow") return day::Offset{2};
  if (text.starts_with('+')) {
    if (auto n = read_int<std::int64_t>(std::string_view(text).substr(1))) {
      // Out of range ends the parse here: "+400" is None and is not tried as another form.
      if (*n >= 0 && *n <= 366) return day::Offset{*n};
      return day::None{};
    }
  }
  if (text.starts_with("weekday:")) {
    if (auto w = weekday_name(std::string_view(text).substr(8))) return day::Weekday{*w};
  }
  if (text.starts_with("next_week:")) {
    if (auto w = weekday_name(std::string_view(text).substr(10))) return day::NextWeek{*w};
  }
  // Only the first ten characters are read, so a date followed by a time, such as
  // "2025-03-04T10:00", still gives 4 March 2025. The length test comes first because the two
  // hyphen lookups index into the text.
  if (text.size() >= 10 && text[4] == '-' && text[7] == '-') {
    const auto y = read_int<std::int32_t>(std::string_view(text).substr(0, 4));
    const auto m = read_int<std::int32_t>(std::string_view(text).substr(5, 2));
    const auto d = read_int<std::int32_t>(std::string_view(text).substr(8, 2));
    // YYYY-MM-DD: digits only around the two hyphens, so a signed year is no date.
    bool digits = true;
    for (std::size_t i = 0; i < 10; ++i) {
      if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9')) digits = false;
    }
    if (digits && y && m && d && *m >= 1 && *m <= 12 && *d >= 1 && *d <= 31) {
      const CivilDate date{*y, static_cast<std::uint8_t>(*m), static_cast<std::uint8_t>(*d)};
      // The range test above lets 30 February through; is_valid is what refuses it.
      if (ctime::is_valid(date)) return day::Date{date};
    }
  }
  return day::None{};
}

CivilDate today(std::int64_t now, const TimeZone& zone) {
  auto civil = ctime::to_civil(now, zone);
  if (!civil) return CivilDate{0, 1, 1};
  return civil->date;
}

// Counts relative days from `today`. An explicit date is returned unchanged, even when it is past,
// and None gives nullopt.
std::optional<CivilDate> resolve_day(const DaySpec& spec, const CivilDate& today) {
  if (const auto* o = std::get_if<day::Offset>(&spec)) return add(today, o->days);
  if (const auto* w = std::get_if<day::Weekday>(&spec)) {
    // A plain weekday is strictly after today, 1 to 7 days ahead. On a Wednesday (3), Monday gives
    // 1 - 3 = -2, then 5 days; Wednesday itself gives 0, then 7.
    auto k = static_cast<std::int64_t>(w->weekday) - ctime::weekday(today);
    if (k < 0) k += 7;
    if (k == 0) k = 7;
    return add(today, k);
  }
  if (const auto* n = std::get_if<day::NextWeek>(&spec)) {
    // Always lands in the following Monday-to-Sunday week: 7 - weekday(today) reaches this week's
    // Sunday, and the target's number counts on from there. On a Wednesday, Friday gives 5 + 7 - 3
    // = 9 days, where the plain weekday form gives 2.
    return add(today, static_cast<std::int64_t>(n->weekday) + 7 - ctime::weekday(today));
  }
  if (const auto* d = std::get_if<day::Date>(&spec)) return d->date;
  return std::nullopt;
}

// Finds the event's last day, counted as part of the event, or nullopt when there is no usable end
// day. A returned day is never before `start`; on nullopt resolve_times falls back to a duration
// or to clock times.
std::optional<CivilDate> last_day(const QuickAddAnswer& answer, const CivilDate& today,
                                  const CivilDate& start) {
  std::optional<CivilDate> out;
  // Limits the repairs below: a date moved by a month or a year is accepted only from start to 62
  // days after it.
  const auto within = [&](const CivilDate& c) {
    return c >= start && days_between(start, c) <= 62;
  };
  if (const auto* w = std::get_if<day::Weekday>(&answer.end_day)) {
    // Counted from the event's start, not from today, and zero is kept: a Friday event ending
    // "Friday" ends the same day, unlike in resolve_day.
    auto k = static_cast<std::int64_t>(w->weekday) - ctime::weekday(start);
    if (k < 0) k += 7;
    out = add(start, k);
  } else if (const auto* d = std::get_if<day::Date>(&answer.end_day); d && d->date < start) {
    // An end date before the start is taken as having the wrong month, then the wrong year. Start
    // 2025-03-30 with end 2025-03-02 becomes 2025-04-02. Start 2025-12-30 with end 2025-01-02
    // fails the month step, as 2025-02-02 is still before the start, and the year step gives
    // 2026-01-02.
    if (d->date.day < start.day) {
      auto month = ctime::add_months(d->date, 1);
      if (month && within(*month)) out = *month;
    }
    if (!out) {
      auto year = ctime::add_months(d->date, 12);
      if (year && within(*year)) out = *year;
    }
    if (!out) return std::nullopt;
  } else {
    out = resolve_day(answer.end_day, today);
  }
  if (!out) return std::nullopt;
  // An excluded end day steps back by one. If that falls before the start, as when both name the
  // same day, the check below returns nullopt.
  if (answer.end_day_excluded) {
    out = add(*out, -1);
    if (!out) return std::nullopt;
  }
  if (*out < start) return std::nullopt;
  return out;
}

// Turns a clock reading in `zone` into a moment, or nullopt when to_instant has none. The result
// is converted back and compared, because a reading skipped by a clock change does not come back
// as the same reading.
std::optional<std::int64_t> local_moment(const CivilDate& date, ClockTime time,
                                         const TimeZone& zone) {
  const ctime::CivilDateTime civil{date, time.hour, time.minute, 0, 0};
  auto moment = ctime::to_instant(civil, zone);
  if (!moment) return std::nullopt;
  auto shown = ctime::to_civil(*moment, zone);
  if (shown && *shown == civil) return *moment;  // a repeated time: already the earlier one
  // In a gap: the clock reading with the offset in force just before the gap.
  auto as_utc = ctime::to_instant(civil, TimeZone::utc());
  // One millisecond before the moment still lies on the old side of the change. Reading that
  // instant's local time as if it were UTC and subtracting the instant leaves the old offset. If
  // clocks jump from 02:00 (+1 h) to 03:00 (+2 h), a requested 02:30 becomes 01:30 UTC, which the
  // new clock shows as 03:30.
  auto before = ctime::to_civil(*moment - 1, zone);
  if (!as_utc || !before) return *moment;
  auto before_utc = ctime::to_instant(*before, TimeZone::utc());
  if (!before_utc) return *moment;
  const auto offset = *before_utc - (*moment - 1);
  return *as_utc - offset;
}

std::string zone_name(const TimeZone& zone) {
  if (zone.zone() == nullptr) return "UTC";
  return std::string(zone.zone()->name());
}

// Turns the parsed answer into start and end moments. Relative days are counted from today in the
// local zone, while clock times are read in the answer's named zone if it has one. The result is
// either whole days or a timed event, and the timed case depends on whether a day was given.
EventTimes resolve_times(const QuickAddAnswer& answer, std::int64_t now, const TimeZone& local,
                         std::int64_t default_minutes) {
  const auto today_date = today(now, local);
  TimeZone zone = local;
  if (answer.time_zone) {
    if (auto named = TimeZone::named(*answer.time_zone)) zone = *named;
  }
  auto start_day = resolve_day(answer.day, today_date);
  if (start_day) {
    if (const auto* d = std::get_if<day::Date>(&answer.day);
        d && days_between(d->date, today_date) >= 31) {
      auto next = ctime::add_months(d->date, 12);
      if (next && *next >= today_date) start_day = *next;
    }
  }
  EventTimes out;
  // An answer without a time is all-day even if it did not say so; without a day either, it falls
  // on today.
  if (!answer.time || answer.all_day) {
    const auto first = start_day.value_or(today_date);
    // All-day bounds are UTC midnights of the calendar dates, whatever the zone, and the end is
    // the midnight after the last day. Each day is therefore exactly kDayMs long, with no clock
    // changes to allow for.
    out.start = midnight_utc(first);
    if (auto last = last_day(answer, today_date, first)) {
      out.end = midnight_utc(*last) + kDayMs;
    } else {
      std::int64_t days = 1;
      if (answer.duration_minutes) {
        // Minutes round up to whole days: 1440 gives 1 and 1441 gives 2.
        days = std::max<std::int64_t>(1, (*answer.duration_minutes + 1439) / 1440);
      }
      out.end = out.start + days * kDayMs;
    }
    out.zone = zone_name(local);
    out.all_day = true;
    return out;
  }
  // Length in minutes from the clock times alone, or the stated or default duration when no end
  // time exists. An end at or before the start runs into the next day: 23:00 to 01:00 is 60 - 1380
  // = -1320, then 120. Equal times give a full 1440.
  const auto wrap = [&] {
    if (!answer.end_time) return answer.duration_minutes.value_or(default_minutes);
    std::int64_t length = (answer.end_time->hour * 60 + answer.end_time->minute) -
                          (answer.time->hour * 60 + answer.time->minute);
    if (length < 1) length += 1440;
    return length;
  };
  std::int64_t length = 0;
  if (start_day) {
    out.start = local_moment(*start_day, *answer.time, zone).value_or(now);
    if (!answer.end_time) {
      length = answer.duration_minutes.value_or(default_minutes);
    } else {
      auto last = last_day(answer, today_date, *start_day);
      std::optional<std::int64_t> until;
      if (last && *last > *start_day) {
        until = local_moment(*last, *answer.end_time, zone).value_or(now);
      }
      // With a later last day the length is the real time elapsed between the two moments, so a
      // clock change in between is counted. Otherwise the end time is placed by wrap(). In both
      // cases an end time outranks a stated duration.
      length = until && *until > out.start ? (*until - out.start) / 60'000 : wrap();
    }
  } else {
    // With no day, a bare time means its next occurrence in the event's own zone, so today is
    // taken there and not in the local zone, where the date may differ.
    const auto zone_today = today(now, zone);
    out.start = local_moment(zone_today, *answer.time, zone).value_or(now);
    if (out.start <= now) {
      // Only the last day has no next one; a next day past the clock's end is now.
      auto next = add(zone_today, 1);
      out.start = next ? local_moment(*next, *answer.time, zone).value_or(now) : out.start + kDayMs;
    }
    length = wrap();
  }
  // Saturated: a length lent by a past event that ran to the clock's end must not wrap the
  // end to before the start.
  out.end = base::sat_add(out.start, base::sat_mul(length, std::int64_t{60'000}));
  out.zone = zone_name(zone);
  out.all_day = false;
  return out;
}

// Adds the calendar owner's name to an absence on a non-primary calendar: "Vacation" with owner
// "Ana" becomes "Vacation: Ana". A title that already contains the name, compared in lower case,
// is returned as it came. Only the joined form is cut to 200.
std::string absence_title(std::string_view title, bool absence, bool primary,
                          const std::optional<std::string>& owner) {
  const auto t = base::trim_unicode_space(title);
  const auto name = owner ? base::trim_unicode_space(*owner) : std::string_view();
  if (absence && !primary && !t.empty() && !name.empty()) {
    const auto lt = base::unicode_lower(t, base::IllFormedUtf8::kKeep);
    const auto ln = base::unicode_lower(name, base::IllFormedUtf8::kKeep);
    if (lt.find(ln) == std::string::npos) {
      std::string joined = std::string(t) + ": " + std::string(name);
      return joined.substr(0, base::utf8_prefix_length(joined, 200));
    }
  }
  return std::string(title);
}

std::string normalize_note(std::string_view text) { return base::collapse_unicode_space(text); }

// ---- the model's answer
// --------------------------------------------------------------------------

namespace {

// The text rule: one line, none when empty, cut to `limit` characters.
std::optional<std::string> text_field(const nlohmann::json& value, std::size_t limit) {
  if (!value.is_string()) return std::nullopt;
  auto text = base::collapse_unicode_space(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  // The cut goes through utf8_prefix_length because resize counts bytes and could otherwise split
  // a character.
  text.resize(base::utf8_prefix_length(text, limit));
  return text;
}

// Returns a pointer into `object`, valid only while that object lives unchanged. A key holding
// JSON null still gives a non-null pointer, so callers test the type as well.
const nlohmann::json* field(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_at(const nlohmann::json& object, const char* key,
                                   std::size_t limit) {
  const auto* v = field(object, key);
  return v != nullptr ? text_field(*v, limit) : std::nullopt;
}

}  // namespace

// Reads the model's JSON into a QuickAddAnswer. Only a string title and an array of people are
// required; an empty title is accepted. Other fields that are missing, of the wrong type or out of
// range leave the default in place and do not reject the answer.
std::optional<QuickAddAnswer> interpret(const nlohmann::json& input) {
  if (!input.is_object()) return std::nullopt;
  const auto* title = field(input, "title");
  const auto* people = field(input, "people");
  if (title == nullptr || !title->is_string() || people == nullptr || !people->is_array()) {
    return std::nullopt;
  }
  QuickAddAnswer out;
  out.title = text_field(*title, 200).value_or("");
  out.time_zone = text_at(input, "time_zone", 64);
  // An unknown zone name is dropped here, so resolve_times keeps the local zone.
  if (out.time_zone && !TimeZone::named(*out.time_zone)) out.time_zone.reset();
  if (const auto* video = field(input, "video"); video != nullptr && video->is_string()) {
    const auto& kind = video->get_ref<const std::string&>();
    if (kind == "url") {
      auto link = text_at(input, "video_url", 500);
      if (link) {
        const auto trimmed = std::string(base::trim_unicode_space(*link));
        if (trimmed.starts_with("https://") && trimmed.size() > 8 &&
            !base::has_unicode_space(trimmed)) {
          out.video = Video::kUrl;
          out.video_url = trimmed;
        }
      }
    } else if (kind == "meet") {
      out.video = Video::kMeet;
    } else if (kind == "none") {
      out.video = Video::kNone;
    }
  }
  for (const auto& person : *people) {
    // The cap counts names kept, so blanks and duplicates do not use up the 20 places.
    if (!person.is_string() || out.people.size() >= 20) continue;
    auto name = base::collapse_unicode_space(person.get_ref<const std::string&>());
    if (name.empty()) continue;
    name.resize(base::utf8_prefix_length(name, 200));
    // Compared after the cut, ignoring ASCII case; the first spelling is the one kept.
    const bool seen = std::any_of(out.people.begin(), out.people.end(), [&](const std::string& p) {
      return base::ascii_iequals(p, name);
    });
    if (!seen) out.people.push_back(std::move(name));
  }
  const auto day_of = [&](const char* key) -> DaySpec {
    const auto* v = field(input, key);
    return v != nullptr && v->is_string() ? parse_day(v->get_ref<const std::string&>())
                                          : DaySpec(day::None{});
  };
  const auto time_of = [&](const char* key) -> std::optional<ClockTime> {
    const auto* v = field(input, key);
    return v != nullptr && v->is_string() ? parse_hm(v->get_ref<const std::string&>())
                                          : std::nullopt;
  };
  out.day = day_of("day");
  out.end_day = day_of("end_day");
  out.time = time_of("time");
  out.end_time = time_of("end_time");
  if (const auto* d = field(input, "duration_minutes"); d != nullptr && d->is_number_integer()) {
    const auto minutes = d->get<std::int64_t>();
    // From one minute to seven days (7 * 1440 = 10080); outside that the duration stays unset and
    // resolve_times uses its default.
    if (minutes >= 1 && minutes <= 10080) out.duration_minutes = minutes;
  }
  if (const auto* a = field(input, "all_day"); a != nullptr && a->is_boolean()) {
    out.all_day = a->get<bool>();
  }
  if (const auto* c = field(input, "confidence"); c != nullptr && c->is_number()) {
    const auto v = c->get<double>();
    // NaN is handled first because std::clamp would pass it through: its comparisons with both
    // bounds are false.
    out.confidence = std::isnan(v) ? 0.5F : static_cast<float>(std::clamp(v, 0.0, 1.0));
  }
  if (const auto* e = field(input, "end_day_included"); e != nullptr && e->is_boolean()) {
    // The JSON says whether the end day is included, while the struct stores the opposite, which
    // last_day uses to step back a day.
    out.end_day_excluded = !e->get<bool>();
  }
  if (const auto* s = field(input, "show_as"); s != nullptr && s->is_string()) {
    out.show_as_free = s->get_ref<const std::string&>() == "free";
  }
  if (const auto* a = field(input, "absence"); a != nullptr && a->is_boolean()) {
    out.absence = a->get<bool>();
  }
  if (const auto* c = field(input, "context"); c != nullptr && c->is_string()) {
    const auto& v = c->get_ref<const std::string&>();
    out.context = v == "work"       ? NoteContext::kWork
                  : v == "personal" ? NoteContext::kPersonal
                                    : NoteContext::kUnknown;
  }
  out.location = text_at(input, "location", 300);
  out.notes = text_at(input, "notes", 1000);
  out.calendar = text_at(input, "calendar", 40);
  out.calendar_name = text_at(input, "calendar_name", 200);
  return out;
}

}  // namespace orvel::assist::quick_add
