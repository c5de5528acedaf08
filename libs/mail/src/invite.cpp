// What an invitation means for the user: instants of its date-times, its end, the user's
// answer and whether the user can still answer.
#include <date/tz.h>

#include <algorithm>
#include <array>

#include "ics_text.h"
#include "orvel/core/time.h"
#include "orvel/mail/ics.h"

namespace orvel::mail::ics {
namespace {

constexpr std::int64_t kMaxDurationDays = 7'304'484;
constexpr std::int64_t kMaxDurationSeconds = 631'107'417'600;

// Zone names that mail programs write and the time-zone database does not know.
constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kMailProgramZones{{
    {"UTC", "Etc/UTC"},
    {"Coordinated Universal Time", "Etc/UTC"},
    {"GMT Standard Time", "Europe/London"},
    {"Greenwich Standard Time", "Atlantic/Reykjavik"},
    {"W. Europe Standard Time", "Europe/Berlin"},
    {"Romance Standard Time", "Europe/Paris"},
    {"Central Europe Standard Time", "Europe/Budapest"},
    {"Central European Standard Time", "Europe/Warsaw"},
    {"E. Europe Standard Time", "Europe/Chisinau"},
    {"FLE Standard Time", "Europe/Kiev"},
    {"GTB Standard Time", "Europe/Bucharest"},
    {"Russian Standard Time", "Europe/Moscow"},
    {"India Standard Time", "Asia/Kolkata"},
    {"China Standard Time", "Asia/Shanghai"},
    {"Tokyo Standard Time", "Asia/Tokyo"},
    {"AUS Eastern Standard Time", "Australia/Sydney"},
    {"Lord Howe Standard Time", "Australia/Lord_Howe"},
    {"Eastern Standard Time", "America/New_York"},
    {"Central Standard Time", "America/Chicago"},
    {"Mountain Standard Time", "America/Denver"},
    {"Pacific Standard Time", "America/Los_Angeles"},
}};

// Takes off every quote at either end, paired or not, and returns a view into the caller's text.
std::string_view strip_quotes(std::string_view tzid) {
  while (!tzid.empty() && tzid.front() == '"') tzid.remove_prefix(1);
  while (!tzid.empty() && tzid.back() == '"') tzid.remove_suffix(1);
  return tzid;
}

// Form used to ask a zone database. Quotes must go first, since a leading one hides the slash:
// "/Europe/Berlin" in quotes becomes Europe/Berlin.
std::string_view zone_name(std::string_view tzid) {
  tzid = strip_quotes(tzid);
  while (!tzid.empty() && tzid.front() == '/') tzid.remove_prefix(1);
  return tzid;
}

// The date library's reading: its zone files list clock changes only up to 2037.
std::int64_t listed_offset(std::int64_t local, const date::time_zone& zone) {
  // For an hour that occurs twice or not at all, `first` describes the time before the change,
  // which gives the rule stated at in_zone.
  const date::local_info info = zone.get_info(date::local_seconds{std::chrono::seconds{local}});
  return info.first.offset.count();
}

// The core's reading carries each zone's rule past the listed years, where the date library
// alone would read every summer as standard time. Its instant of a gap is the change itself;
// the clock just before the change gives the offset in force before the gap.
std::optional<std::int64_t> ruled_offset(const CivilDateTime& civil, const date::time_zone& zone) {
  namespace ct = core::time;
  const auto named = ct::TimeZone::named(zone.name());
  if (!named) return std::nullopt;
  // The fraction is left out: it has no effect on the offset, and any part lost in the millisecond
  // instant would look like a gap in the comparison below.
  const ct::CivilDateTime wall{civil.date, civil.hour, civil.minute, civil.second, 0};
  const auto moment = ct::to_instant(wall, *named);
  if (!moment) return std::nullopt;
  // Offsets and changes fall on whole seconds, and so does the moment.
  std::int64_t at = *moment / 1000;
  auto shown = ct::to_civil(*moment, *named);
  if (shown && *shown != wall) {
    --at;  // a gap: the clock shows another time at the change
    shown = ct::to_civil(at * 1000, *named);
  }
  if (!shown) return std::nullopt;
  const CivilDateTime clock{shown->date, shown->hour, shown->minute, shown->second, 0};
  // The wall clock read as UTC, minus the true UTC second, is the offset. For 02:30 in Berlin's
  // spring gap the change is at 01:00 UTC; one second earlier the clock shows 01:59:59, so the
  // offset is 3,600.
  return tzrule::seconds_as_utc(clock) - at;
}

// In a gap the offset before it applies (02:30 becomes 03:30 new time); in a fold the
// earlier instant.
std::optional<std::int64_t> in_zone(const CivilDateTime& civil, const date::time_zone& zone) {
  const std::int64_t local = tzrule::seconds_as_utc(civil);
  try {
    // Moments the core does not cover (the last hours of year 9999) keep the listed reading.
    const auto ruled = ruled_offset(civil, zone);
    // Local time minus offset is UTC: the 02:30 above less one hour is 01:30 UTC, which Berlin's
    // clocks then show as 03:30.
    const std::int64_t utc = local - (ruled ? *ruled : listed_offset(local, zone));
    if (!tzrule::civil_from_seconds(utc)) return std::nullopt;
    // The result is a whole second in milliseconds; a fraction in `civil` does not reach it.
    return utc * 1000;
  } catch (const std::exception&) {
    // The date library reports failures by throwing; to callers such a time simply has no instant.
    return std::nullopt;
  }
}

// A lookup that is not set acts like one that knows no zone, so callers move on to their
// fallbacks.
const date::time_zone* lookup_zone(const ZoneLookup& lookup, std::string_view name) {
  return lookup ? lookup(name) : nullptr;
}

bool is_mine(std::string_view address, const std::vector<std::string>& mine) {
  return std::any_of(mine.begin(), mine.end(),
                     [&](const std::string& m) { return base::ascii_iequals(m, address); });
}

// Adds on the wall clock with a day as 86,400 seconds: 23:30 plus 3,600 seconds is 00:30 the next
// day. The fraction is carried over separately because the sum counts whole seconds. The result
// has no zone; a caller that needs one must attach it again.
std::optional<IcsTime> shifted(const CivilDateTime& civil, std::int64_t days,
                               std::int64_t seconds) {
  const std::int64_t total = tzrule::seconds_as_utc(civil) + days * 86'400 + seconds;
  auto out = tzrule::civil_from_seconds(total);
  if (!out) return std::nullopt;
  out->nanosecond = civil.nanosecond;
  return IcsTime{FloatingTime{*out}};
}

}  // namespace

// UTC times are returned as stored; floating times and bare dates are read in `fallback`. A zoned
// time tries the lookup, then the table of mail program names, then `fallback`, so an unknown zone
// name still yields an instant.
std::optional<std::int64_t> IcsTime::resolve(const ZoneLookup& lookup,
                                             const date::time_zone& fallback) const {
  if (const auto* utc = std::get_if<UtcTime>(&value)) return utc->epoch_ms;
  if (const auto* floating = std::get_if<FloatingTime>(&value)) {
    return in_zone(floating->local, fallback);
  }
  if (const auto* day = std::get_if<DateOnly>(&value)) {
    return in_zone(CivilDateTime{day->date}, fallback);
  }
  const auto& zoned = std::get<ZonedTime>(value);
  const std::string_view name = zone_name(zoned.tzid);
  const date::time_zone* zone = lookup_zone(lookup, name);
  if (!zone) {
    // The match is exact, case included. "Romance Standard Time" becomes Europe/Paris, which must
    // then pass through the same lookup, so `zone` can still be null afterwards.
    const auto known = std::find_if(kMailProgramZones.begin(), kMailProgramZones.end(),
                                    [&](const auto& row) { return row.first == name; });
    if (known != kMailProgramZones.end()) zone = lookup_zone(lookup, known->second);
  }
  return in_zone(zoned.local, zone ? *zone : fallback);
}

// Adds the calendar's own zone definitions to IcsTime::resolve. They rank below a name the lookup
// knows directly but above the table of mail program names, so a calendar that defines "Romance
// Standard Time" itself is read by its own rules.
std::optional<std::int64_t> Calendar::resolve(const IcsTime& time, const ZoneLookup& lookup,
                                              const date::time_zone& fallback) const {
  if (const auto* zoned = std::get_if<ZonedTime>(&time.value)) {
    if (!lookup_zone(lookup, zone_name(zoned->tzid))) {
      // Only quotes are removed here: a leading slash is part of the identifier that the embedded
      // zone must match.
      const std::string_view tzid = strip_quotes(zoned->tzid);
      for (const EmbeddedZone& zone : zones) {
        if (zone.tzid == tzid) return zone.to_utc_ms(zoned->local);
      }
    }
  }
  return time.resolve(lookup, fallback);
}

// A stated end wins over a duration. With neither, a dated event lasts one day and a timed one
// ends when it starts; without a start there is nothing to count from.
std::optional<IcsTime> Event::effective_end() const {
  if (end) return end;
  if (!start) return std::nullopt;
  if (!duration) {
    if (const auto* day = std::get_if<DateOnly>(&start->value)) {
      return IcsTime{DateOnly{tzrule::date_from_days(tzrule::days_since_epoch(day->date) + 1)}};
    }
    return start;
  }
  const std::int64_t sign = duration->negative ? -1 : 1;
  // Tested before the multiplications below, which rely on these bounds to stay in range. The sign
  // is held in a separate flag.
  if (duration->days > kMaxDurationDays || duration->seconds > kMaxDurationSeconds) {
    return std::nullopt;
  }
  const std::int64_t days = sign * duration->days;
  const std::int64_t seconds = sign * duration->seconds;
  if (const auto* day = std::get_if<DateOnly>(&start->value)) {
    // Whole days alone move a date; the duration's seconds are not used. The sum can leave the
    // calendar's range, hence the check that follows.
    const CivilDate date = tzrule::date_from_days(tzrule::days_since_epoch(day->date) + days);
    if (!tzrule::is_valid(date)) return std::nullopt;
    return IcsTime{DateOnly{date}};
  }
  if (const auto* utc = std::get_if<UtcTime>(&start->value)) {
    const std::int64_t end_ms = utc->epoch_ms + (days * 86'400 + seconds) * 1000;
    // An end past the years a calendar can name is no end, as for the other forms.
    const std::int64_t end_seconds = end_ms >= 0 ? end_ms / 1000 : -((-end_ms + 999) / 1000);
    // The seconds were rounded down, also before 1970: -1500 ms gives -((1500 + 999) / 1000) = -2,
    // where plain division would give -1.
    if (!tzrule::civil_from_seconds(end_seconds)) return std::nullopt;
    return IcsTime{UtcTime{end_ms}};
  }
  if (const auto* floating = std::get_if<FloatingTime>(&start->value)) {
    return shifted(floating->local, days, seconds);
  }
  const auto& zoned = std::get<ZonedTime>(start->value);
  auto out = shifted(zoned.local, days, seconds);
  if (!out) return std::nullopt;
  // shifted always answers with a FloatingTime, so this get cannot throw. Keeping the start's zone
  // name lets the end be resolved with the offset in force at the end.
  return IcsTime{ZonedTime{std::get<FloatingTime>(out->value).local, zoned.tzid}};
}

// The first attendee entry with one of the user's addresses decides, even if a later one differs.
// Values are compared in exact upper case, and any other, such as NEEDS-ACTION, counts as no
// answer yet.
std::optional<PartStat> Event::my_partstat(const std::vector<std::string>& my_addresses) const {
  for (const Attendee& attendee : attendees) {
    if (!is_mine(attendee.address, my_addresses)) continue;
    if (attendee.partstat == "ACCEPTED") return PartStat::kAccepted;
    if (attendee.partstat == "DECLINED") return PartStat::kDeclined;
    if (attendee.partstat == "TENTATIVE") return PartStat::kTentative;
    return std::nullopt;
  }
  return std::nullopt;
}

bool Calendar::rsvp_possible(const Event& event,
                             const std::vector<std::string>& my_addresses) const {
  // A calendar without a method passes; one with a method must be a request.
  if (method && *method != "REQUEST") return false;
  if (event.status == "CANCELLED" || !event.organizer || my_addresses.empty()) return false;
  // An organizer cannot answer their own invitation, even when also listed as an attendee.
  if (is_mine(event.organizer->address, my_addresses)) return false;
  return std::any_of(event.attendees.begin(), event.attendees.end(),
                     [&](const Attendee& a) { return is_mine(a.address, my_addresses); });
}

InviteExtraction invite_extraction(const Calendar& calendar, const Event& event,
                                   const std::vector<std::string>& my_addresses,
                                   const ZoneLookup& lookup, const date::time_zone& fallback) {
  InviteExtraction out;
  out.title = event.summary.value_or("");
  if (event.start) {
    out.starts_at = calendar.resolve(*event.start, lookup, fallback);
    out.all_day = event.start->is_date();
  }
  // The computed end goes through the same resolution as the start, so a zone defined in the
  // calendar applies to both.
  if (const auto end = event.effective_end())
    out.ends_at = calendar.resolve(*end, lookup, fallback);
  out.location = event.location;
  if (event.organizer) {
    out.organizer = contract::types::common::AddressRef{event.organizer->name,
                                                        event.organizer->address, std::nullopt};
  }
  out.my_status = event.my_partstat(my_addresses);
  out.rsvp_possible = calendar.rsvp_possible(event, my_addresses);
  return out;
}

}  // namespace orvel::mail::ics
