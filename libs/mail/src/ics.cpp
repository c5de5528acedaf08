/*
 * Builds a Calendar from iCalendar text in one pass over a component tree. parse bounds the input,
 * has the lexer unfold it, check its nesting and read it into components, then walks the children
 * of the root. The properties of an event go one at a time through read_property, which sends
 * times, durations, addresses and texts to their own readers, while zones are copied into shared
 * components. Zones are attached to events after the whole walk, so a zone may stand after the
 * events that name it. Structural damage fails the whole parse, whereas an unreadable time,
 * duration or address leaves just that value out.
 */
#include "orvel/mail/ics.h"

#include <algorithm>
#include <charconv>

#include "ics_lexer.h"
#include "ics_text.h"
#include "orvel/base/unicode_case.h"
#include "orvel/contract/text.h"

namespace orvel::mail::ics {
namespace {

// Levels count from 1 for the component handed in: one at level 8 is still copied, but without its
// children.
constexpr std::size_t kMaxCopyDepth = 8;
// Limits each number of a duration, not the sum. A million hours is 3,600,000,000 seconds, more
// than 32 bits hold, so the arithmetic is done in 64 bits.
constexpr std::int64_t kMaxDurationNumber = 1'000'000;

bool has_non_white(std::string_view text) { return !base::trim_unicode_space(text).empty(); }

// Blankness is judged after unescaping, so a value made up of escaped line breaks counts as
// absent. Otherwise the text keeps the white space around it.
std::optional<std::string> text_field(const RawProperty& prop) {
  std::string value = unescape_text(prop.value);
  if (!has_non_white(value)) return std::nullopt;
  return value;
}

// Whatever is not a plain number that fits 32 bits reads as 0: "+3" gives 3, while "-1", "2.0" and
// "4294967296" give 0.
std::uint32_t read_sequence(std::string_view value) {
  value = base::trim_unicode_space(value);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty() || !std::all_of(value.begin(), value.end(), ics_text::is_digit)) return 0;
  std::uint32_t out = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  return ec == std::errc{} && end == value.data() + value.size() ? out : 0;
}

// A copy with names as read, values trimmed, at most kMaxCopyDepth levels.
RawComponent copy_component(const RawComponent& source, std::size_t level) {
  RawComponent out{source.name, source.properties, {}};
  // Event parameters are compared with the TZID of this copy, so blanks around the zone's value
  // must not get in the way of a match.
  for (RawProperty& prop : out.properties)
    prop.value = std::string(base::trim_unicode_space(prop.value));
  if (level < kMaxCopyDepth) {
    for (const RawComponent& child : source.children) {
      out.children.push_back(copy_component(child, level + 1));
    }
  }
  return out;
}

// An attendee without a usable address is skipped and takes up no place under kMaxAttendees. Once
// the limit is reached further attendees are dropped, but the event stays.
void read_attendee(const RawProperty& prop, Event& event) {
  if (event.attendees.size() >= kMaxAttendees) return;
  auto address = parse_cal_address(prop.value, prop.parameters);
  if (!address) return;
  Attendee attendee;
  attendee.address = std::move(address->address);
  attendee.name = std::move(address->name);
  if (const auto* partstat = prop.parameter("PARTSTAT")) {
    attendee.partstat = base::ascii_upper(*partstat);
  }
  // Without the parameter the field keeps its default; with it, anything other than "true" in some
  // letter case means false.
  if (const auto* rsvp = prop.parameter("RSVP")) attendee.rsvp = base::ascii_iequals(*rsvp, "true");
  if (const auto* role = prop.parameter("ROLE")) attendee.role = base::unicode_upper(*role);
  event.attendees.push_back(std::move(attendee));
}

// Takes the property by value because it trims the value and may move the whole property into the
// event. The lexer upper-cases names, so plain comparison is enough. When a property is repeated
// the last one wins, except that attendees accumulate and RRULE can only switch recurring on.
void read_property(RawProperty prop, Event& event) {
  // Refers into prop, so it must not be read once prop has been moved from; the branches that move
  // do so as their last step.
  const std::string& name = prop.name;
  // Texts are unescaped as written: white space around them is theirs, and an escaped
  // blank at the end would lose its backslash to a trim.
  if (name == "SUMMARY") {
    event.summary = text_field(prop);
    return;
  }
  if (name == "LOCATION") {
    event.location = text_field(prop);
    return;
  }
  if (name == "DESCRIPTION") {
    event.description = text_field(prop);
    return;
  }
  // From here on blanks carry no meaning. A UID of blanks becomes empty, which makes parse drop
  // the event.
  prop.value = std::string(base::trim_unicode_space(prop.value));
  if (name == "UID") {
    event.uid = prop.value;
  } else if (name == "STATUS") {
    event.status = base::unicode_upper(prop.value);
  } else if (name == "DTSTART") {
    // The time has to be read before the move empties prop. If it can't be read, start is empty
    // but start_property still holds the value and its parameters.
    event.start = parse_time(prop.value, prop.parameters);
    event.start_property = std::move(prop);
  } else if (name == "DTEND") {
    event.end = parse_time(prop.value, prop.parameters);
    event.end_property = std::move(prop);
  } else if (name == "RECURRENCE-ID") {
    event.recurrence_id = std::move(prop);
  } else if (name == "DURATION") {
    event.duration = IcsDuration::parse(prop.value);
  } else if (name == "SEQUENCE") {
    event.sequence = read_sequence(prop.value);
  } else if (name == "RRULE") {
    event.recurring = true;
  } else if (name == "ORGANIZER") {
    event.organizer = parse_cal_address(prop.value, prop.parameters);
  } else if (name == "ATTENDEE") {
    read_attendee(prop, event);
  }
}

// A calendar's zone copies with the TZID each is found by, read once: every event is
// matched against every zone, and a zone may hold many properties before its TZID.
struct NamedZone {
  std::shared_ptr<const RawComponent> zone;
  // Points into *zone and is null when the component has no TZID.
  const std::string* tzid = nullptr;
};

// The outer loop runs over zones, so a zone is attached once even if start, end and recurrence id
// all name it. Names must match exactly, letter case included, and two zones that share a TZID are
// both attached.
void attach_timezones(Event& event, const std::vector<NamedZone>& zones) {
  std::vector<std::string> named;
  for (const auto* prop : {&event.start_property, &event.end_property, &event.recurrence_id}) {
    if (!*prop) continue;
    if (const auto* tzid = (*prop)->parameter("TZID")) named.push_back(*tzid);
  }
  if (named.empty()) return;
  for (const NamedZone& zone : zones) {
    if (zone.tzid && std::find(named.begin(), named.end(), *zone.tzid) != named.end()) {
      event.timezones.push_back(zone.zone);
    }
  }
}

}  // namespace

std::expected<Calendar, MailError> parse(std::string_view text) {
  if (text.size() > kMaxCalendarBytes) return std::unexpected(MailError::kTooLarge);
  const std::string unfolded = ics_lexer::unfold(text);
  if (unfolded.size() > kMaxCalendarBytes) return std::unexpected(MailError::kTooLarge);
  // Must come before read: copying and destroying a component tree recurse, so its depth has to be
  // bounded before the tree is built. The check covers the whole text, including what follows the
  // first calendar.
  if (!ics_lexer::nesting_ok(unfolded)) return std::unexpected(MailError::kInvalidCalendar);
  auto root = ics_lexer::read(unfolded);
  if (!root) return std::unexpected(root.error());

  Calendar calendar;
  if (const RawProperty* method = root->property("METHOD")) {
    calendar.method = base::ascii_upper(base::trim_unicode_space(method->value));
  }
  std::vector<NamedZone> zones;
  // Looks at direct children alone. The DESCRIPTION or DURATION of an alarm inside an event
  // belongs to that nested component and so can't overwrite the event's own.
  for (const RawComponent& child : root->children) {
    if (child.name == "VEVENT") {
      Event event;
      for (const RawProperty& prop : child.properties) read_property(prop, event);
      // An event without a UID is left out without an error, so a successful parse may return no
      // events.
      if (!event.uid.empty()) calendar.events.push_back(std::move(event));
    } else if (child.name == "VTIMEZONE") {
      auto zone = std::make_shared<const RawComponent>(copy_component(child, 1));
      const RawProperty* tzid = zone->property("TZID");
      // Moving the shared pointer leaves the component where it is on the heap, so the address
      // taken from tzid stays good here and when the vector grows.
      zones.push_back(NamedZone{std::move(zone), tzid ? &tzid->value : nullptr});
    }
  }
  for (Event& event : calendar.events) attach_timezones(event, zones);
  // A zone with no usable observance is missing from calendar.zones, yet its raw copy stays
  // attached to the events that name it.
  for (const NamedZone& zone : zones) {
    if (auto embedded = EmbeddedZone::from_component(*zone.zone)) {
      calendar.zones.push_back(std::move(*embedded));
    }
  }
  return calendar;
}

// A backslash and the character after it are consumed as a pair, so in "\\n" the first two
// characters give one backslash and the n stays a letter. Replacing the escapes one kind at a time
// would turn it into a line break.
std::string unescape_text(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\r') continue;
    if (c != '\\') {
      out += c;
      continue;
    }
    // A carriage return goes wherever it stands, so one after a backslash is skipped and
    // the backslash applies to what follows it.
    ++i;
    while (i < value.size() && value[i] == '\r') ++i;
    // A backslash with nothing after it is dropped.
    if (i == value.size()) break;
    out += (value[i] == 'n' || value[i] == 'N') ? '\n' : value[i];
  }
  return out;
}

// The address is lower-cased as a whole, and a value without "@" gives nullopt, which rules out
// other kinds of URI that lack one.
std::optional<CalAddress> parse_cal_address(std::string_view value,
                                            const std::vector<RawParameter>& parameters) {
  value = base::trim_unicode_space(value);
  if (base::ascii_istarts_with(value, "mailto:")) value.remove_prefix(7);
  // Trimmed a second time because blanks may follow the scheme.
  std::string address = contract::text::lower(base::trim_unicode_space(value));
  if (address.find('@') == std::string::npos) return std::nullopt;
  CalAddress out{std::move(address), std::nullopt};
  for (const RawParameter& p : parameters) {
    if (p.name != "CN") continue;
    // The first CN decides: if it is blank the address has no name, even when another CN follows.
    if (has_non_white(p.value)) out.name = p.value;
    break;
  }
  return out;
}

bool is_valid_date(std::string_view text) { return ics_text::read_date(text).has_value(); }

// Characters after the sixth clock digit are ignored by read_clock, so a trailing "Z" passes
// unnoticed here; parse_time deals with it before calling.
std::optional<CivilDateTime> parse_local_datetime(std::string_view text) {
  const std::size_t t = text.find_first_of("Tt");
  if (t == std::string_view::npos) return std::nullopt;
  const auto date = ics_text::read_date(text.substr(0, t));
  auto clock = ics_text::read_clock(text.substr(t + 1));
  if (!date || !clock) return std::nullopt;
  clock->date = *date;
  return clock;
}

// The order of the cases matters: date, then UTC, then zoned, then floating. "20240131" is a date,
// "20240131T090000Z" is UTC even with a TZID, and without the Z it is zoned if there is a TZID and
// floating if not.
std::optional<IcsTime> parse_time(std::string_view value,
                                  const std::vector<RawParameter>& parameters) {
  value = base::trim_unicode_space(value);
  // Any VALUE parameter of "date" makes it a date, wherever it stands; the zone is the first.
  bool value_date = false;
  const RawParameter* tzid = nullptr;
  for (const RawParameter& p : parameters) {
    if (p.name == "VALUE" && base::ascii_iequals(p.value, "date")) value_date = true;
    if (p.name == "TZID" && !tzid) tzid = &p;
  }
  const bool date_form =
      value_date || (value.size() == 8 && value.find('T') == std::string_view::npos);
  if (date_form) {
    // With VALUE=DATE a value that also carries a clock gives nullopt, since read_date wants
    // exactly eight digits.
    const auto date = ics_text::read_date(value);
    if (!date) return std::nullopt;
    return IcsTime{DateOnly{*date}};
  }
  if (!value.empty() && (value.back() == 'Z' || value.back() == 'z')) {
    const auto local = parse_local_datetime(value.substr(0, value.size() - 1));
    if (!local) return std::nullopt;
    return IcsTime{UtcTime{tzrule::seconds_as_utc(*local) * 1000}};
  }
  const auto local = parse_local_datetime(value);
  if (!local) return std::nullopt;
  // The zone name is kept as written and is not checked against the calendar's zones.
  if (tzid) return IcsTime{ZonedTime{*local, tzid->value}};
  return IcsTime{FloatingTime{*local}};
}

// Digits build up a number and the next letter spends it. "-P1W2DT3H30M" gives negative, 7 + 2 = 9
// days and 10800 + 1800 = 12600 seconds; the sign is kept apart, so both sums stay positive.
std::optional<IcsDuration> IcsDuration::parse(std::string_view text) {
  text = base::trim_unicode_space(text);
  if (text.empty()) return std::nullopt;
  IcsDuration out;
  if (text.front() == '+' || text.front() == '-') {
    out.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.size() < 2 || (text.front() != 'P' && text.front() != 'p')) return std::nullopt;
  text.remove_prefix(1);
  bool in_time = false;
  bool any = false;
  bool pending = false;
  std::int64_t number = 0;  // capped just above the limit
  for (const char raw : text) {
    if (ics_text::is_digit(raw)) {
      // Sticks at 1,000,001, so a digit string of any length can't overflow and still fails the
      // limit check below.
      number = std::min<std::int64_t>(number * 10 + (raw - '0'), kMaxDurationNumber + 1);
      pending = true;
      continue;
    }
    const char c = static_cast<char>(raw >= 'a' && raw <= 'z' ? raw - 32 : raw);
    // A T straight after a number, or a second T, is not taken here and ends in nullopt further
    // down.
    if (c == 'T' && !pending && !in_time) {
      in_time = true;
      continue;
    }
    if (!pending) return std::nullopt;
    const std::int64_t n = number;
    number = 0;
    pending = false;
    if (n > kMaxDurationNumber) return std::nullopt;
    // The T settles which units are allowed: M counts as minutes after it and is refused before
    // it, so months are not read.
    if ((c == 'W' || c == 'D') && !in_time) {
      out.days += c == 'W' ? 7 * n : n;
    } else if ((c == 'H' || c == 'M' || c == 'S') && in_time) {
      out.seconds += c == 'H' ? 3600 * n : c == 'M' ? 60 * n : n;
    } else {
      return std::nullopt;
    }
    any = true;
  }
  // Refuses a number without a unit, as in "PT5", and a duration without any number, as in "PT".
  if (pending || !any) return std::nullopt;
  return out;
}

}  // namespace orvel::mail::ics
