// What a meeting card shows besides the calendar row itself: the video service and join link
// of a meeting, the organiser's notes split from the conference block video services paste
// into invitations, a place with map links, the owner's local city and the hint of an event
// set in another time zone. Pure; none reads the database or fails.
//
//   auto link = meeting::join_link(conference_url, location, description);
//   auto [notes, block] = meeting::split_description(description);
//   auto hint = meeting::tz_hint(starts_at, all_day, start_tz, zone);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/contract/types/extraction.h"
#include "orvel/contract/types/sync.h"
#include "orvel/core/time.h"
#include "orvel/triage/db.h"

namespace orvel::triage::meeting {

using contract::types::sync::VideoKind;

// The host equals the domain or is a subdomain of it.
[[nodiscard]] bool host_matches(std::string_view host, std::string_view domain);
// The video service of an https link by host and path; never "other".
[[nodiscard]] std::optional<VideoKind> video_kind(std::string_view url);

struct JoinLink {
  VideoKind kind = VideoKind::kOther;
  std::string url;
  friend bool operator==(const JoinLink&, const JoinLink&) = default;
};
// The conference URL when it is an https link, else the first video link of the texts.
[[nodiscard]] std::optional<JoinLink> join_link(const std::optional<std::string>& conference_url,
                                                const std::optional<std::string>& first,
                                                const std::optional<std::string>& second);

using Boilerplate = contract::types::extraction::MeetingBoilerplate;
using contract::types::extraction::MeetingPlace;
using contract::types::extraction::TzHint;
struct DescriptionSplit {
  std::optional<std::string> notes;
  std::optional<Boilerplate> boilerplate;
  friend bool operator==(const DescriptionSplit&, const DescriptionSplit&) = default;
};
[[nodiscard]] DescriptionSplit split_description(std::string_view description);

// None for a blank location or one that is a web link.
[[nodiscard]] std::optional<MeetingPlace> place(std::string_view location);

// The city of the zone's name ("Buenos Aires"); "UTC" for a zone without a name.
[[nodiscard]] std::string local_city(const core::time::TimeZone& zone);

// The event's zone when its clock differs from the owner's at the start; none for all-day
// events, a missing or unknown zone, or equal offsets.
[[nodiscard]] std::optional<TzHint> tz_hint(std::int64_t starts_at, bool all_day,
                                            const std::optional<std::string>& zone_name,
                                            const core::time::TimeZone& local);

// ---- the card -----------------------------------------------------------------------------

using contract::enums::PartStat;
using contract::types::extraction::MeetingDetail;
using contract::types::extraction::MeetingGetInput;
using contract::types::extraction::MeetingHint;
using contract::types::extraction::MeetingMail;
using contract::types::extraction::MeetingSource;

// The card of a calendar event (preferred) or of the meeting of a conversation. A meeting of
// an account outside `scope` is reported as missing.
[[nodiscard]] Result<MeetingDetail> detail(const store::Connection& conn,
                                           const store::AccountFilter& scope,
                                           const MeetingGetInput& input,
                                           const core::time::TimeZone& zone);
[[nodiscard]] Result<MeetingDetail> event_detail(const store::Connection& conn,
                                                 const store::AccountFilter& scope,
                                                 std::int64_t event,
                                                 const core::time::TimeZone& zone);

// The small facts of one calendar event for the Home meeting list.
struct EventFacts {
  std::optional<TzHint> organizer_tz;
  std::uint32_t guest_count = 0;
  bool needs_answer = false;
  MeetingSource source = MeetingSource::kCalendar;
  std::optional<VideoKind> video;
  friend bool operator==(const EventFacts&, const EventFacts&) = default;
};
[[nodiscard]] Result<std::optional<EventFacts>> event_facts(const store::Connection& conn,
                                                            std::int64_t event,
                                                            const core::time::TimeZone& zone);

// The newest undeleted message of the conversation with an invitation or a mail meeting.
struct MailMeeting {
  std::int64_t message = 0;
  std::int64_t account = 0;
  std::string kind;
  std::string data_json;
};
[[nodiscard]] Result<std::optional<MailMeeting>> mail_meeting(const store::Connection& conn,
                                                              std::int64_t conversation);
// The conversation's meeting is in the calendar or being put there.
[[nodiscard]] Result<bool> added_from(const store::Connection& conn, std::int64_t conversation);
struct PrimaryCalendar {
  std::int64_t id = 0;
  std::string remote_id;
  std::optional<std::string> access_role;
};
[[nodiscard]] Result<std::optional<PrimaryCalendar>> primary_calendar(const store::Connection& conn,
                                                                      std::int64_t account);
// The granted scopes include writing calendar events.
[[nodiscard]] bool calendar_write(std::string_view scopes);
// The first event of the account that clashes with [start, end); never the excluded event
// nor one with its UID.
struct Exclusion {
  std::int64_t event = 0;
  std::optional<std::string> uid;
};
[[nodiscard]] Result<MeetingHint> conflict_hint(const store::Connection& conn, std::int64_t account,
                                                std::int64_t start, std::optional<std::int64_t> end,
                                                const std::optional<Exclusion>& exclusion);
// The preferred message of the conversation, else its newest received one, else sent one.
[[nodiscard]] Result<std::optional<MeetingMail>> mail_of(const store::Connection& conn,
                                                         std::int64_t conversation,
                                                         std::optional<std::int64_t> preferred);
// The answer queued or sent through the calendar for the event.
[[nodiscard]] Result<std::optional<PartStat>> pending_answer(const store::Connection& conn,
                                                             std::int64_t event);
[[nodiscard]] Result<std::optional<std::string>> pending_answer_by_message(
    const store::Connection& conn, std::int64_t message);
[[nodiscard]] std::optional<PartStat> partstat_of(std::string_view text);
// Absent, "writer" or "owner".
[[nodiscard]] bool writable_role(const std::optional<std::string>& access_role);

}  // namespace orvel::triage::meeting
