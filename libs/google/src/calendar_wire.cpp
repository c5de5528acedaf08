// Calendar answer records: their descriptions and their conversion into the kernel's
// calendar records.
#include <algorithm>

#include "answer.h"
#include "orvel/base/civil.h"
#include "orvel/base/unicode_space.h"
#include "orvel/google/calendar.h"

namespace orvel::google {
namespace calendar {

using namespace answer;  // NOLINT: the vocabulary of the descriptions below

// Turns calendar answers in JSON into typed records, and those into the kernel's calendars, events
// and busy times. The descriptions in the first half tie JSON keys to record members, and
// parse_json is instantiated for the four types read as whole answers. The into_remote overloads
// take a parsed record by value, move strings out of it, and pass times, links, attendees and
// reminders through small converters. A converter that cannot use a value returns nullopt or skips
// it, so one bad field does not reject the whole event. The static descriptions are the only state
// kept between calls, and merge_busy works apart from the rest.
ORVEL_CONTRACT_TYPE(Reminder) {
  static const TypeInfo info = answer::record<Reminder>("Reminder")
                                   .field("method", &Reminder::method, kOptional)
                                   .field("minutes", &Reminder::minutes, kOptional)
                                   .build();
  return info;
}
// Both names are kept as they arrive. The choice between summary and summaryOverride is made
// later, in into_remote.
ORVEL_CONTRACT_TYPE(CalendarEntry) {
  static const TypeInfo info =
      answer::record<CalendarEntry>("CalendarEntry")
          .field("id", &CalendarEntry::id)
          .field("summary", &CalendarEntry::summary, kOptional)
          .field("summaryOverride", &CalendarEntry::summary_override, kOptional)
          .field("backgroundColor", &CalendarEntry::background_color, kOptional)
          .field("primary", &CalendarEntry::primary, kDefaulted)
          .field("accessRole", &CalendarEntry::access_role, kOptional)
          .field("timeZone", &CalendarEntry::time_zone, kOptional)
          .field("defaultReminders", &CalendarEntry::default_reminders, kDefaulted)
          .build();
  return info;
}
ORVEL_CONTRACT_TYPE(CalendarListPage) {
  static const TypeInfo info =
      answer::record<CalendarListPage>("CalendarListPage")
          .field("items", &CalendarListPage::items, kDefaulted)
          .field("nextPageToken", &CalendarListPage::next_page_token, kOptional)
          .build();
  return info;
}
// A timed event carries dateTime and an all-day one carries date. Both are optional in the
// description, so a record with neither still parses and instant_of then finds no instant.
ORVEL_CONTRACT_TYPE(EventTime) {
  static const TypeInfo info = answer::record<EventTime>("EventTime")
                                   .field("dateTime", &EventTime::date_time, kOptional)
                                   .field("date", &EventTime::date, kOptional)
                                   .field("timeZone", &EventTime::time_zone, kOptional)
                                   .build();
  return info;
}
ORVEL_CONTRACT_TYPE(Attendee) {
  static const TypeInfo info = answer::record<Attendee>("Attendee")
                                   .field("self", &Attendee::self, kDefaulted)
                                   .field("responseStatus", &Attendee::response_status, kOptional)
                                   .field("email", &Attendee::email, kOptional)
                                   .field("displayName", &Attendee::display_name, kOptional)
                                   .field("organizer", &Attendee::organizer, kDefaulted)
                                   .field("optional", &Attendee::optional, kDefaulted)
                                   .field("resource", &Attendee::resource, kDefaulted)
                                   .build();
  return info;
}
ORVEL_CONTRACT_TYPE(Organizer) {
  static const TypeInfo info = answer::record<Organizer>("Organizer")
                                   .field("email", &Organizer::email, kOptional)
                                   .field("displayName", &Organizer::display_name, kOptional)
                                   .field("self", &Organizer::self, kDefaulted)
                                   .build();
  return info;
}
// The two keys belong together: into_remote reads overrides only when useDefault is false.
ORVEL_CONTRACT_TYPE(Reminders) {
  static const TypeInfo info = answer::record<Reminders>("Reminders")
                                   .field("useDefault", &Reminders::use_default, kDefaulted)
                                   .field("overrides", &Reminders::overrides, kDefaulted)
                                   .build();
  return info;
}
ORVEL_CONTRACT_TYPE(EntryPoint) {
  static const TypeInfo info =
      answer::record<EntryPoint>("EntryPoint")
          .field("entryPointType", &EntryPoint::entry_point_type, kOptional)
          .field("uri", &EntryPoint::uri, kOptional)
          .build();
  return info;
}
ORVEL_CONTRACT_TYPE(ConferenceSolution) {
  static const TypeInfo info = answer::record<ConferenceSolution>("ConferenceSolution")
                                   .field("name", &ConferenceSolution::name, kOptional)
                                   .build();
  return info;
}
ORVEL_CONTRACT_TYPE(ConferenceData) {
  static const TypeInfo info =
      answer::record<ConferenceData>("ConferenceData")
          .field("entryPoints", &ConferenceData::entry_points, kDefaulted)
          .field("conferenceSolution", &ConferenceData::conference_solution, kOptional)
          .build();
  return info;
}
// The JSON key "private" is a C++ keyword, so the member has to carry another name. into_remote
// looks up its own keys in this map.
ORVEL_CONTRACT_TYPE(ExtendedProperties) {
  static const TypeInfo info =
      answer::record<ExtendedProperties>("ExtendedProperties")
          .field("private", &ExtendedProperties::private_properties, kDefaulted)
          .build();
  return info;
}
// "id" is the one field described without a flag; the others are marked optional or defaulted.
// into_remote therefore tests the optional members before it reads them.
ORVEL_CONTRACT_TYPE(Event) {
  static const TypeInfo info =
      answer::record<Event>("Event")
          .field("id", &Event::id)
          .field("status", &Event::status, kOptional)
          .field("summary", &Event::summary, kOptional)
          .field("location", &Event::location, kOptional)
          .field("iCalUID", &Event::ical_uid, kOptional)
          .field("start", &Event::start, kOptional)
          .field("end", &Event::end, kOptional)
          .field("attendees", &Event::attendees, kDefaulted)
          .field("eventType", &Event::event_type, kOptional)
          .field("transparency", &Event::transparency, kOptional)
          .field("organizer", &Event::organizer, kOptional)
          .field("attendeesOmitted", &Event::attendees_omitted, kDefaulted)
          .field("hangoutLink", &Event::hangout_link, kOptional)
          .field("conferenceData", &Event::conference_data, kOptional)
          .field("description", &Event::description, kOptional)
          .field("recurringEventId", &Event::recurring_event_id, kOptional)
          .field("reminders", &Event::reminders, kOptional)
          .field("htmlLink", &Event::html_link, kOptional)
          .field("extendedProperties", &Event::extended_properties, kOptional)
          .field("etag", &Event::etag, kOptional)
          .field("recurrence", &Event::recurrence, kDefaulted)
          .build();
  return info;
}
ORVEL_CONTRACT_TYPE(EventsPage) {
  static const TypeInfo info = answer::record<EventsPage>("EventsPage")
                                   .field("items", &EventsPage::items, kDefaulted)
                                   .field("nextPageToken", &EventsPage::next_page_token, kOptional)
                                   .field("nextSyncToken", &EventsPage::next_sync_token, kOptional)
                                   .build();
  return info;
}

}  // namespace calendar

// These instantiations stand outside namespace calendar because C++ requires an explicit
// instantiation to appear in a namespace that encloses the template. They let other translation
// units link to parse_json for these types. The nested records, such as Attendee, need no line
// here since they are read as part of their parents.
template std::expected<calendar::CalendarListPage, PError> client::parse_json(std::string_view);
template std::expected<calendar::EventsPage, PError> client::parse_json(std::string_view);
template std::expected<calendar::CalendarEntry, PError> client::parse_json(std::string_view);
template std::expected<calendar::Event, PError> client::parse_json(std::string_view);

namespace calendar {
namespace {

// Counted in bytes, not characters; cut_utf8 may stop up to three bytes short of it to keep a
// UTF-8 character whole.
constexpr std::size_t kMaxDescription = 16384;
constexpr std::size_t kMaxAttendees = 200;

// Reads plain ASCII digits and refuses signs, spaces and empty text. The sum is not checked for
// overflow, so callers must pass short slices; those here are two or four characters long.
std::optional<int> digits(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return s.empty() ? std::nullopt : std::optional<int>(v);
}

// The month must already be known to lie in 1 to 12, as it indexes the table directly; civil_days
// tests that first. Under the leap rule 2000 has 29 days in February while 1900 has 28.
unsigned days_in_month(int y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// "YYYY-MM-DD" as days since the epoch.
std::optional<std::int64_t> civil_days(std::string_view s) {
  // The fixed length and the two dashes are tested before slicing, so each substr below stays
  // inside the text.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto y = digits(s.substr(0, 4));
  auto m = digits(s.substr(5, 2));
  auto d = digits(s.substr(8, 2));
  // The order of these tests matters: the month range is settled before days_in_month uses it as
  // an index. "2023-02-29" is refused because 29 is more than the 28 days found.
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 ||
      static_cast<unsigned>(*d) > days_in_month(*y, static_cast<unsigned>(*m))) {
    return std::nullopt;
  }
  return base::days_from_civil(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d));
}

// Shortens text to at most limit bytes without leaving half a UTF-8 character at the end. Text
// that already fits comes back unchanged.
std::string cut_utf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte to be dropped. While it is a continuation byte the cut would fall
  // inside a character, so the cut moves back. With a limit of 4 and "abc" followed by a two-byte
  // character, byte 4 is a continuation byte, end becomes 3 and "abc" remains.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// An absent type compares unequal to each of the names, so it ends as kDefault together with types
// not listed here. The comparison is case-sensitive.
kp::EventKind kind_of(const std::optional<std::string>& type) {
  if (type == "birthday") return kp::EventKind::kBirthday;
  if (type == "focusTime") return kp::EventKind::kFocusTime;
  if (type == "outOfOffice") return kp::EventKind::kOutOfOffice;
  if (type == "workingLocation") return kp::EventKind::kWorkingLocation;
  if (type == "fromGmail") return kp::EventKind::kFromGmail;
  return kp::EventKind::kDefault;
}

// dateTime wins when both forms are present. If it is present but unreadable the result is
// nullopt, with no fall back to date.
std::optional<std::int64_t> instant_of(const EventTime& t) {
  if (t.date_time) return parse_rfc3339(*t.date_time);
  if (t.date) return parse_date(*t.date);
  return std::nullopt;
}

// Folds an empty text into an absent one, so that later code has a single form of "not given" to
// test.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

}  // namespace

// Gives midnight UTC of the date; no time zone is applied. "1970-01-02" is day 1 and yields
// 86,400,000. A date outside kEarliestMs to kLatestMs, both ends included, counts as unreadable.
std::optional<std::int64_t> parse_date(std::string_view text) {
  auto days = civil_days(text);
  if (!days) return std::nullopt;
  const std::int64_t ms = *days * 86'400'000;
  if (ms < kEarliestMs || ms > kLatestMs) return std::nullopt;
  return ms;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
  // The date-time form allows "t" and "z" in lower case as well.
  if (s.size() < 20 || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  // The slices follow the fixed layout "YYYY-MM-DDThh:mm:ss". The length test above asks for 20
  // characters, these 19 and at least one for the zone, so reading s[19] below is in bounds.
  auto days = civil_days(s.substr(0, 10));
  auto hh = digits(s.substr(11, 2));
  auto mm = digits(s.substr(14, 2));
  auto ss = digits(s.substr(17, 2));
  // Second 60 is accepted for leap seconds and simply adds up, landing on the first second of the
  // next minute.
  if (!days || !hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t frac_ms = 0;
  if (s[pos] == '.') {
    std::size_t end = pos + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    // A point with no digit after it is refused.
    if (end == pos + 1) return std::nullopt;
    std::string_view frac = s.substr(pos + 1, end - pos - 1);
    // Takes exactly three digits, filling missing ones with zero and dropping further ones without
    // rounding: ".5" gives 500 and ".1239" gives 123.
    for (std::size_t k = 0; k < 3; ++k)
      frac_ms = frac_ms * 10 + (k < frac.size() ? frac[k] - '0' : 0);
    pos = end;
  }
  std::int64_t offset_min = 0;
  // Whatever follows the seconds or the fraction must be the zone in full. A missing zone leaves
  // this empty and fails below, since a local time without an offset names no instant.
  std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset_min = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    auto oh = digits(zone.substr(1, 2));
    auto om = digits(zone.substr(4, 2));
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset_min = (*oh * 60 + *om) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // The offset is how far local time runs ahead of UTC, so it is subtracted.
  // "2024-01-01T01:00:00+02:00" has an offset of 120 minutes and becomes 23:00 UTC on 31 December
  // 2023.
  const std::int64_t seconds = *days * 86400 + *hh * 3600 + *mm * 60 + *ss - offset_min * 60;
  return seconds * 1000 + frac_ms;
}

std::optional<std::string> secure_link(const std::optional<std::string>& link) {
  if (!link || !link->starts_with("https://") || base::has_unicode_space(*link))
    return std::nullopt;
  return link;
}

// Yields the popup times as a sorted set. A reminder without a method counts as a popup. Popups at
// 10, 10 and 5 minutes with an email at 30 come out as 5, 10.
std::vector<std::uint32_t> popup_minutes(const std::vector<Reminder>& reminders) {
  std::vector<std::uint32_t> out;
  for (const auto& r : reminders) {
    // The range test keeps the cast to 32 bits below from changing the value; 4294967295 is the
    // largest that fits.
    if (r.method == "email" || !r.minutes || *r.minutes < 0 || *r.minutes > 4294967295) continue;
    out.push_back(static_cast<std::uint32_t>(*r.minutes));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Unlike popup_minutes this keeps email reminders, the order received and duplicates. A method
// other than "email", or none, is taken as a popup.
std::vector<kp::csync::EventReminder> event_reminders(const std::vector<Reminder>& reminders) {
  std::vector<kp::csync::EventReminder> out;
  for (const auto& r : reminders) {
    if (!r.minutes || *r.minutes < 0 || *r.minutes > 4294967295) continue;
    out.push_back({r.method == "email" ? kp::csync::ReminderMethod::kEmail
                                       : kp::csync::ReminderMethod::kPopup,
                   static_cast<std::uint32_t>(*r.minutes)});
  }
  return out;
}

// An attendee without an email address is dropped, as nullopt. A display name made only of white
// space is left unset; any other name is kept as written, untrimmed.
std::optional<kp::RemoteAttendee> remote_attendee(const Attendee& a) {
  if (!a.email || a.email->empty()) return std::nullopt;
  kp::RemoteAttendee out;
  out.email = *a.email;
  if (a.display_name && !base::trim_unicode_space(*a.display_name).empty())
    out.name = a.display_name;
  out.response_status = a.response_status;
  out.organizer = a.organizer;
  out.self = a.self;
  out.optional = a.optional;
  out.resource = a.resource;
  return out;
}

// Builds the kernel event field by field. Since members of e are moved from along the way, a
// member must not be read again after its move; those needed later, such as attendees and
// hangout_link, are left in place.
kp::RemoteEvent into_remote(Event e, std::string calendar_id) {
  kp::RemoteEvent out;
  out.id = std::move(e.id);
  out.calendar_id = std::move(calendar_id);
  out.title = std::move(e.summary).value_or("");
  if (e.start) {
    // A missing or unreadable start leaves no failure to the caller: an unreadable one becomes 0,
    // while an unreadable end stays unset.
    out.starts_at = instant_of(*e.start).value_or(0);
    // All-day means that only a date was given. An event with both forms counts as timed, in line
    // with instant_of.
    out.all_day = !e.start->date_time && e.start->date;
    out.time_zone = non_empty(e.start->time_zone);
  }
  if (e.end) out.ends_at = instant_of(*e.end);
  out.location = non_empty(std::move(e.location));
  if (e.description && !base::trim_unicode_space(*e.description).empty()) {
    out.description = cut_utf8(std::move(*e.description), kMaxDescription);
  }
  out.cancelled = e.status == "cancelled";
  out.tentative = e.status == "tentative";
  out.free = e.transparency == "transparent";
  out.kind = kind_of(e.event_type);
  out.ical_uid = std::move(e.ical_uid);
  out.recurring_event_id = std::move(e.recurring_event_id);
  out.etag = std::move(e.etag);
  out.recurrence = std::move(e.recurrence);
  out.web_link = secure_link(e.html_link);

  std::map<std::string, std::string> props;
  // Without extended properties the map stays empty and the lookups below all give nullopt. An
  // empty property value is treated like a missing one.
  if (e.extended_properties) props = std::move(e.extended_properties->private_properties);
  auto prop = [&](const char* key) -> std::optional<std::string> {
    auto it = props.find(key);
    if (it == props.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  out.thread = prop("orvelThread");
  out.ai_event = prop("orvelAiEvent");

  // The link is chosen in two stages. Conference data offers at most one candidate here, then the
  // loop further down takes the first secure link among the candidate, the hangout link and the
  // event's own property.
  std::optional<std::string> candidate;
  if (e.conference_data) {
    const auto& points = e.conference_data->entry_points;
    auto video = std::find_if(points.begin(), points.end(),
                              [](const EntryPoint& p) { return p.entry_point_type == "video"; });
    // Only the first "video" entry is looked at, and its link is not yet checked. If it proves not
    // to be secure, the final loop passes over it to the hangout link.
    if (video != points.end() && video->uri) {
      candidate = video->uri;
    } else {
      // Reached when there is no video entry or the first one has no link. Phone and SIP entries
      // are skipped as they open no page, and the first secure link among the rest is taken.
      for (const auto& p : points) {
        if (p.entry_point_type == "phone" || p.entry_point_type == "sip") continue;
        if (secure_link(p.uri)) {
          candidate = p.uri;
          break;
        }
      }
    }
    if (e.conference_data->conference_solution) {
      out.conference_name = e.conference_data->conference_solution->name;
    }
  }
  for (const auto& option : {candidate, e.hangout_link, prop("orvelVideoUrl")}) {
    if (auto link = secure_link(option)) {
      out.video_link = std::move(link);
      break;
    }
  }

  for (const auto& a : e.attendees) {
    // The cap counts attendees actually kept, so entries without an email address do not use up a
    // place.
    if (out.attendees.size() == kMaxAttendees) break;
    if (auto r = remote_attendee(a)) out.attendees.push_back(std::move(*r));
  }
  // This looks at the received list instead of the kept one, so 201 entries mark the guests as
  // incomplete even if some of them were dropped for lacking an address.
  out.guests_incomplete = e.attendees_omitted || e.attendees.size() > kMaxAttendees;
  // A second pass over the full list, because the user's own entry may lie beyond the cap or have
  // no address. The first entry marked self decides, and an answer other than the three named
  // leaves my_answer as it was constructed.
  for (const auto& a : e.attendees) {
    if (!a.self) continue;
    if (a.response_status == "accepted") out.my_answer = kp::PartStat::kAccepted;
    if (a.response_status == "declined") out.my_answer = kp::PartStat::kDeclined;
    if (a.response_status == "tentative") out.my_answer = kp::PartStat::kTentative;
    break;
  }
  if (e.organizer && e.organizer->email && !e.organizer->email->empty()) {
    kp::RemoteAttendee org;
    org.email = *e.organizer->email;
    if (e.organizer->display_name &&
        !base::trim_unicode_space(*e.organizer->display_name).empty()) {
      org.name = e.organizer->display_name;
    }
    org.organizer = true;
    org.self = e.organizer->self;
    out.organizer = std::move(org);
  }
  // With default reminders, or no reminder data, both fields stay as constructed. The calendar's
  // own defaults are not copied into the event.
  if (e.reminders && !e.reminders->use_default) {
    out.reminder_minutes = popup_minutes(e.reminders->overrides);
    out.reminders = event_reminders(e.reminders->overrides);
  }
  return out;
}

kp::RemoteCalendar into_remote(CalendarEntry entry) {
  kp::RemoteCalendar out;
  out.id = std::move(entry.id);
  // An override wins whenever it is present, even if empty; summary is the fallback, and a
  // calendar with neither gets an empty name.
  out.name = entry.summary_override ? std::move(*entry.summary_override)
                                    : std::move(entry.summary).value_or("");
  out.default_reminder_minutes = popup_minutes(entry.default_reminders);
  out.color = std::move(entry.background_color);
  out.access_role = std::move(entry.access_role);
  out.time_zone = non_empty(std::move(entry.time_zone));
  out.primary = entry.primary;
  return out;
}

// Returns the busy times sorted and without overlaps. Intervals that merely touch are joined too:
// 9-10, 10-11 and 13-14 become 9-11 and 13-14.
std::vector<kp::Busy> merge_busy(std::vector<kp::Busy> intervals) {
  // Empty and reversed intervals go first, so the merge below can rely on each start being before
  // its end.
  std::erase_if(intervals, [](const kp::Busy& b) { return b.start >= b.end; });
  std::stable_sort(intervals.begin(), intervals.end(), [](const kp::Busy& a, const kp::Busy& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<kp::Busy> out;
  for (const auto& b : intervals) {
    if (!out.empty() && b.start <= out.back().end) {
      // The maximum is needed because a later start does not mean a later end: 9-12 followed by
      // 10-11 must stay 9-12.
      out.back().end = std::max(out.back().end, b.end);
    } else {
      out.push_back(b);
    }
  }
  return out;
}

}  // namespace calendar
}  // namespace orvel::google
