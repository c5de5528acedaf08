// GoogleCalendar: the kernel's CalendarProvider over the Calendar API v3, with the answer
// records it reads, the request bodies it sends (events it creates and changes, with the
// program's private properties "orvelThread", "orvelAiEvent" and "orvelVideoUrl") and the
// conversion of answers into the kernel's records.
//
//   auto listing = calendar->events("primary", from, to, sync_token);
//   auto page = co_await std::move(listing);   // temporaries stay out of co_await
//   auto inserting = calendar->insert("primary", event);
//   auto id = co_await std::move(inserting);   // sent once, never retried
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/base/civil.h"
#include "orvel/contract/type_info.h"
#include "orvel/google/client.h"
#include "orvel/kernel/provider.h"

namespace orvel::google {

namespace calendar {

namespace kp = kernel::provider;

// The instants event times may take (years -9999 to 9999), in milliseconds.
inline constexpr std::int64_t kEarliestMs = base::kEarliestCalendarMs;
inline constexpr std::int64_t kLatestMs = base::kLatestCalendarMs;

struct Reminder {
  std::optional<std::string> method{};
  std::optional<std::int64_t> minutes{};
};
ORVEL_CONTRACT_TYPE(Reminder);
struct CalendarEntry {
  std::string id{};
  std::optional<std::string> summary{};
  std::optional<std::string> summary_override{};
  std::optional<std::string> background_color{};
  bool primary = false;
  std::optional<std::string> access_role{};
  std::optional<std::string> time_zone{};
  std::vector<Reminder> default_reminders{};
};
ORVEL_CONTRACT_TYPE(CalendarEntry);
struct CalendarListPage {
  std::vector<CalendarEntry> items{};
  std::optional<std::string> next_page_token{};
};
ORVEL_CONTRACT_TYPE(CalendarListPage);
struct EventTime {
  std::optional<std::string> date_time{};
  std::optional<std::string> date{};
  std::optional<std::string> time_zone{};
};
ORVEL_CONTRACT_TYPE(EventTime);
struct Attendee {
  bool self = false;
  std::optional<std::string> response_status{};
  std::optional<std::string> email{};
  std::optional<std::string> display_name{};
  bool organizer = false;
  bool optional = false;
  bool resource = false;
};
ORVEL_CONTRACT_TYPE(Attendee);
struct Organizer {
  std::optional<std::string> email{};
  std::optional<std::string> display_name{};
  bool self = false;
};
ORVEL_CONTRACT_TYPE(Organizer);
struct Reminders {
  bool use_default = false;
  std::vector<Reminder> overrides{};
};
ORVEL_CONTRACT_TYPE(Reminders);
struct EntryPoint {
  std::optional<std::string> entry_point_type{};
  std::optional<std::string> uri{};
};
ORVEL_CONTRACT_TYPE(EntryPoint);
struct ConferenceSolution {
  std::optional<std::string> name{};
};
ORVEL_CONTRACT_TYPE(ConferenceSolution);
struct ConferenceData {
  std::vector<EntryPoint> entry_points{};
  std::optional<ConferenceSolution> conference_solution{};
};
ORVEL_CONTRACT_TYPE(ConferenceData);
struct ExtendedProperties {
  std::map<std::string, std::string> private_properties{};
};
ORVEL_CONTRACT_TYPE(ExtendedProperties);
struct Event {
  std::string id{};
  std::optional<std::string> status{};
  std::optional<std::string> summary{};
  std::optional<std::string> location{};
  std::optional<std::string> ical_uid{};
  std::optional<EventTime> start{};
  std::optional<EventTime> end{};
  std::vector<Attendee> attendees{};
  std::optional<std::string> event_type{};
  std::optional<std::string> transparency{};
  std::optional<Organizer> organizer{};
  bool attendees_omitted = false;
  std::optional<std::string> hangout_link{};
  std::optional<ConferenceData> conference_data{};
  std::optional<std::string> description{};
  std::optional<std::string> recurring_event_id{};
  std::optional<Reminders> reminders{};
  std::optional<std::string> html_link{};
  std::optional<ExtendedProperties> extended_properties{};
  std::optional<std::string> etag{};
  std::vector<std::string> recurrence{};
};
ORVEL_CONTRACT_TYPE(Event);
struct EventsPage {
  std::vector<Event> items{};
  std::optional<std::string> next_page_token{};
  std::optional<std::string> next_sync_token{};
};
ORVEL_CONTRACT_TYPE(EventsPage);

// ---- answer conversion --------------------------------------------------------------------

kp::RemoteEvent into_remote(Event event, std::string calendar_id);
kp::RemoteCalendar into_remote(CalendarEntry entry);
// Midnight UTC of a "YYYY-MM-DD" date in milliseconds, within the writable range.
std::optional<std::int64_t> parse_date(std::string_view text);
// An RFC 3339 date-time with an offset, in milliseconds.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);
// The text when it starts with "https://" and holds no white space.
std::optional<std::string> secure_link(const std::optional<std::string>& text);
std::vector<std::uint32_t> popup_minutes(const std::vector<Reminder>& reminders);
std::vector<kp::csync::EventReminder> event_reminders(const std::vector<Reminder>& reminders);
std::optional<kp::RemoteAttendee> remote_attendee(const Attendee& attendee);

// ---- request bodies -----------------------------------------------------------------------

// "2024-03-05T09:30:00Z" (a fraction only when the milliseconds are not zero), or
// Permanent "time out of range".
std::expected<std::string, PError> format_rfc3339(std::int64_t ms);
std::expected<nlohmann::json, PError> time_json(std::int64_t ms, bool all_day,
                                                const std::optional<std::string>& time_zone);
std::expected<nlohmann::json, PError> reminders_json(
    const std::optional<std::vector<kp::csync::EventReminder>>& reminders);
nlohmann::json attendee_json(const kp::csync::EventAttendeeInput& guest);
nlohmann::json meet_request(std::string_view request_id);
std::string meet_request_id(std::string_view word, const std::vector<std::string>& parts);
std::expected<nlohmann::json, PError> insert_body(const kp::NewEvent& event);
std::expected<nlohmann::json, PError> patch_body(std::string_view event_id,
                                                 const kp::EventPatch& patch,
                                                 const nlohmann::json* current);

// Sorted, non-empty, gap-separated busy intervals.
std::vector<kp::Busy> merge_busy(std::vector<kp::Busy> intervals);

}  // namespace calendar

namespace client {

// These records are read where they are described, in the library; elsewhere, even where
// the reading's definition is in sight (sources built together), a call uses that one
// instantiation.
extern template std::expected<calendar::CalendarListPage, PError> parse_json(std::string_view);
extern template std::expected<calendar::EventsPage, PError> parse_json(std::string_view);
extern template std::expected<calendar::CalendarEntry, PError> parse_json(std::string_view);
extern template std::expected<calendar::Event, PError> parse_json(std::string_view);

}  // namespace client

class GoogleCalendar final : public kernel::provider::CalendarProvider {
 public:
  explicit GoogleCalendar(std::shared_ptr<const GoogleClient> client)
      : client_(std::move(client)) {}

  template <class T>
  using Result = kernel::provider::Result<T>;

  Result<std::vector<kernel::provider::RemoteCalendar>> calendars() override;
  Result<kernel::provider::RemoteEventPage> events(std::string calendar_id,
                                                   std::int64_t window_start,
                                                   std::int64_t window_end,
                                                   std::optional<std::string> sync_token) override;
  Result<void> respond(std::string calendar_id, std::string event_id,
                       kernel::provider::PartStat answer) override;
  Result<std::vector<kernel::provider::Busy>> free_busy(std::vector<std::string> calendar_ids,
                                                        std::int64_t window_start,
                                                        std::int64_t window_end) override;
  Result<std::string> insert(std::string calendar_id, kernel::provider::NewEvent event) override;
  Result<void> remove(std::string calendar_id, std::string event_id, bool notify_guests) override;
  Result<void> cancel_for_guests(std::string calendar_id, std::string event_id,
                                 std::vector<std::string> expected_guests) override;
  Result<kernel::provider::RemoteEvent> get_event(std::string calendar_id,
                                                  std::string event_id) override;
  Result<kernel::provider::RemoteEvent> patch_event(
      std::string calendar_id, std::string event_id, kernel::provider::EventPatch patch,
      kernel::provider::csync::SendUpdates send_updates) override;

 private:
  std::string event_url(std::string_view calendar_id, std::string_view event_id) const;
  Result<nlohmann::json> read_event_value(std::string calendar_id, std::string event_id);
  std::shared_ptr<const GoogleClient> client_{};
  Priority priority_ = Priority::kDelta;
};

}  // namespace orvel::google
