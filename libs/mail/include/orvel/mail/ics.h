// Invitations: iCalendar text read into a small model of events, attendees and the zones the
// calendar defines itself, the instants of its date-times and the invitation summary the
// mail features show. Input comes from strangers: size, nesting and counts are capped and
// unusable properties are dropped one by one.
//
//   auto cal = ics::parse(text);                       // MailError::kTooLarge / kInvalidCalendar
//   auto facts = ics::invite_extraction(*cal, cal->events[0], mine, lookup, *fallback);
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/types/common.h"
#include "orvel/mail/error.h"
#include "orvel/mail/ics_raw.h"
#include "orvel/mail/tzrule.h"

namespace date {
class time_zone;
}

namespace orvel::mail::ics {

using tzrule::CivilDate;
using tzrule::CivilDateTime;

// An IANA zone of the date library by name, or null when the database lacks it.
using ZoneLookup = std::function<const date::time_zone*(std::string_view)>;

struct UtcTime {
  std::int64_t epoch_ms = 0;
  bool operator==(const UtcTime&) const = default;
};
struct ZonedTime {
  CivilDateTime local;
  std::string tzid;  // as written, quotes removed
  bool operator==(const ZonedTime&) const = default;
};
struct FloatingTime {
  CivilDateTime local;
  bool operator==(const FloatingTime&) const = default;
};
struct DateOnly {
  CivilDate date;
  bool operator==(const DateOnly&) const = default;
};

struct IcsTime {
  std::variant<UtcTime, ZonedTime, FloatingTime, DateOnly> value;
  bool operator==(const IcsTime&) const = default;

  [[nodiscard]] bool is_date() const { return std::holds_alternative<DateOnly>(value); }
  // The instant in epoch milliseconds: zones by the database, then the table of names mail
  // programs use, then the fallback zone.
  [[nodiscard]] std::optional<std::int64_t> resolve(const ZoneLookup& lookup,
                                                    const date::time_zone& fallback) const;
};

struct IcsDuration {
  std::int64_t days = 0;
  std::int64_t seconds = 0;
  bool negative = false;
  bool operator==(const IcsDuration&) const = default;

  [[nodiscard]] static std::optional<IcsDuration> parse(std::string_view text);
};

struct CalAddress {
  std::string address;  // lower case
  std::optional<std::string> name;
  bool operator==(const CalAddress&) const = default;
};

struct Attendee {
  std::string address;  // lower case
  std::optional<std::string> name;
  std::string partstat = "NEEDS-ACTION";
  bool rsvp = false;
  std::optional<std::string> role;
  bool operator==(const Attendee&) const = default;
};

using contract::enums::PartStat;

struct Event {
  std::string uid;
  std::vector<Attendee> attendees;
  // One shared copy per VTIMEZONE: a large zone named by many events is held once, not
  // once per event.
  std::vector<std::shared_ptr<const RawComponent>> timezones;
  std::optional<std::string> summary;
  std::optional<std::string> location;
  std::optional<std::string> description;
  std::optional<CalAddress> organizer;
  std::optional<std::string> status;
  std::optional<RawProperty> recurrence_id;
  std::optional<RawProperty> start_property;
  std::optional<RawProperty> end_property;
  std::optional<IcsTime> start;
  std::optional<IcsTime> end;
  std::optional<IcsDuration> duration;
  std::uint32_t sequence = 0;
  bool recurring = false;

  // DTEND, or the end implied by the start and duration.
  [[nodiscard]] std::optional<IcsTime> effective_end() const;
  // The user's answer, by the first attendee entry with one of the addresses.
  [[nodiscard]] std::optional<PartStat> my_partstat(
      const std::vector<std::string>& my_addresses) const;
};

// A zone defined by a VTIMEZONE of the calendar.
struct EmbeddedZone {
  std::string tzid;
  std::vector<tzrule::Observance> observances;  // 1 to 64

  [[nodiscard]] static std::optional<EmbeddedZone> from_component(const RawComponent& component);
  // Seconds east of UTC in force at the wall time.
  [[nodiscard]] std::int32_t offset_at(const CivilDateTime& wall) const;
  [[nodiscard]] std::optional<std::int64_t> to_utc_ms(const CivilDateTime& wall) const;
};

struct Calendar {
  std::vector<Event> events;
  std::vector<EmbeddedZone> zones;
  std::optional<std::string> method;  // upper case

  // Like IcsTime::resolve, but a zone the calendar defines wins over the name table.
  [[nodiscard]] std::optional<std::int64_t> resolve(const IcsTime& time, const ZoneLookup& lookup,
                                                    const date::time_zone& fallback) const;
  [[nodiscard]] bool rsvp_possible(const Event& event,
                                   const std::vector<std::string>& my_addresses) const;
};

// The invitation facts of one message; "eventId" stays empty here.
struct InviteExtraction {
  std::optional<contract::ids::EventId> event_id;
  std::string title;
  std::optional<std::int64_t> starts_at;
  std::optional<std::int64_t> ends_at;
  bool all_day = false;
  std::optional<std::string> location;
  std::optional<contract::types::common::AddressRef> organizer;
  std::optional<PartStat> my_status;
  bool rsvp_possible = false;
  bool operator==(const InviteExtraction&) const = default;
};

// Reads iCalendar text; kTooLarge over 1 MiB, kInvalidCalendar when it cannot be read.
[[nodiscard]] std::expected<Calendar, MailError> parse(std::string_view text);

[[nodiscard]] std::optional<IcsTime> parse_time(std::string_view value,
                                                const std::vector<RawParameter>& parameters);
[[nodiscard]] std::string unescape_text(std::string_view value);
[[nodiscard]] std::optional<CalAddress> parse_cal_address(
    std::string_view value, const std::vector<RawParameter>& parameters);
[[nodiscard]] std::optional<CivilDateTime> parse_local_datetime(std::string_view text);
[[nodiscard]] bool is_valid_date(std::string_view text);

[[nodiscard]] InviteExtraction invite_extraction(const Calendar& calendar, const Event& event,
                                                 const std::vector<std::string>& my_addresses,
                                                 const ZoneLookup& lookup,
                                                 const date::time_zone& fallback);

}  // namespace orvel::mail::ics
