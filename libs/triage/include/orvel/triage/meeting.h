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

}  // namespace orvel::triage::meeting
