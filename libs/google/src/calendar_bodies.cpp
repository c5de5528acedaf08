// Request bodies of event creation and change, and the program's private properties.
#include <nlohmann/json.hpp>

#include <cstdio>

#include "orvel/base/civil.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/google/calendar.h"

namespace orvel::google::calendar {
namespace {

using json = nlohmann::json;
using ReminderInput = kp::csync::EventReminder;

// C++ division rounds toward zero, which is wrong for days before 1970. For -1 ms, a / b is 0 with
// a remainder and opposite signs, so 1 is subtracted and the result is day -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The minus is written apart from the number because the width in %04lld counts the sign: year -5
// would come out as "-005" instead of "-0005".
std::string date_text(const base::CivilDate& c) {
  char buf[32];
  if (c.year < 0) {
    std::snprintf(buf, sizeof buf, "-%04lld-%02u-%02u", static_cast<long long>(-c.year), c.month,
                  c.day);
  } else {
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month,
                  c.day);
  }
  return buf;
}

PError out_of_range() { return PError::permanent("time out of range"); }

// The text when there is some beyond white space; null otherwise.
const std::string* with_text(const std::optional<std::string>& v) {
  return v && !base::trim_unicode_space(*v).empty() ? &*v : nullptr;
}

}  // namespace

// 1500 ms gives "1970-01-01T00:00:01.5Z" and -1 ms gives "1969-12-31T23:59:59.999Z". Times outside
// kEarliestMs to kLatestMs are refused before any arithmetic.
std::expected<std::string, PError> format_rfc3339(std::int64_t ms) {
  if (ms < kEarliestMs || ms > kLatestMs) return std::unexpected(out_of_range());
  const std::int64_t days = floor_div(ms, 86'400'000);
  // Since `days` is rounded down, this lies between 0 and 86399999 for negative times too, and the
  // clock fields below cannot become negative.
  const std::int64_t in_day = ms - days * 86'400'000;
  const std::int64_t secs = in_day / 1000;
  const std::int64_t millis = in_day % 1000;
  char time[32];
  std::snprintf(time, sizeof time, "T%02lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  std::string out = date_text(base::civil_from_days(days)) + time;
  // Trailing zeros are cut, so 500 becomes ".5" and 120 becomes ".12". Whole seconds must skip
  // this block, as ".000" would shrink to a lone ".".
  if (millis != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(millis));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

// An all-day time becomes the UTC date of `ms` and its zone is ignored, so the caller must give an
// instant within the wanted UTC day.
std::expected<json, PError> time_json(std::int64_t ms, bool all_day,
                                      const std::optional<std::string>& time_zone) {
  if (all_day) {
    if (ms < kEarliestMs || ms > kLatestMs) return std::unexpected(out_of_range());
    return json{{"date", date_text(base::civil_from_days(floor_div(ms, 86'400'000)))}};
  }
  auto instant = format_rfc3339(ms);
  if (!instant) return std::unexpected(instant.error());
  json out = {{"dateTime", *instant}};
  // The instant is already fixed by its "Z"; the zone goes beside it and does not shift it.
  if (time_zone && !time_zone->empty()) out["timeZone"] = *time_zone;
  return out;
}

std::expected<json, PError> reminders_json(
    const std::optional<std::vector<ReminderInput>>& reminders) {
  // No list means the calendar's default reminders. An empty list is different: it goes out as
  // useDefault false with no overrides, which means no reminder at all.
  if (!reminders) return json{{"useDefault", true}};
  if (reminders->size() > 5) return std::unexpected(PError::permanent("at most 5 reminders"));
  json overrides = json::array();
  for (const auto& r : *reminders) {
    overrides.push_back(
        {{"method", r.method == kp::csync::ReminderMethod::kEmail ? "email" : "popup"},
         {"minutes", r.minutes}});
  }
  return json{{"useDefault", false}, {"overrides", overrides}};
}

// The email is trimmed but the name is sent as given. `optional` is written only when true, since
// false is what the API assumes.
json attendee_json(const kp::csync::EventAttendeeInput& guest) {
  json out = {{"email", std::string(base::trim_unicode_space(guest.email))}};
  if (const std::string* name = with_text(guest.name)) out["displayName"] = *name;
  if (guest.optional.value_or(false)) out["optional"] = true;
  return out;
}

json meet_request(std::string_view request_id) {
  return {{"createRequest",
           {{"requestId", request_id}, {"conferenceSolutionKey", {{"type", "hangoutsMeet"}}}}}};
}

// Derives the id from its input alone, without time or chance. The API ignores a create request
// whose id repeats the previous one, so sending the same change again does not make a second
// conference.
std::string meet_request_id(std::string_view word, const std::vector<std::string>& parts) {
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  std::uint64_t h1 = 0xcbf29ce484222325ULL;
  std::uint64_t h2 = 0x84222325cbf29ce4ULL;
  auto feed = [&](std::string_view bytes) {
    for (char c : bytes) {
      const auto b = static_cast<std::uint8_t>(c);
      h1 = (h1 ^ b) * kPrime;
      const std::uint64_t x = (h2 ^ b) * kPrime;
      // Rotates left by 7 bits (57 is 64 - 7), which h1 does not do, so the two halves of the id
      // develop differently. The unsigned products wrap around by design.
      h2 = (x << 7) | (x >> 57);
    }
  };
  feed(word);
  for (const auto& p : parts) feed(p);
  char buf[40];
  // 6 characters of prefix, 32 hex digits and the final null make 39, which fits the 40 bytes.
  std::snprintf(buf, sizeof buf, "orvel-%016llx%016llx", static_cast<unsigned long long>(h1),
                static_cast<unsigned long long>(h2));
  return buf;
}

// Writes only the fields that have content, except the title and the times, which are always sent.
// Errors come from the times and the reminders.
std::expected<json, PError> insert_body(const kp::NewEvent& e) {
  json body = {{"summary", e.title}};
  auto start = time_json(e.starts_at, e.all_day, e.time_zone);
  if (!start) return std::unexpected(start.error());
  auto end = time_json(e.ends_at, e.all_day, e.time_zone);
  if (!end) return std::unexpected(end.error());
  body["start"] = std::move(*start);
  body["end"] = std::move(*end);
  if (const std::string* location = with_text(e.location)) body["location"] = *location;
  if (const std::string* about = with_text(e.description)) body["description"] = *about;
  json props = json::object();
  if (e.thread) props["orvelThread"] = *e.thread;
  if (e.ai_event) props["orvelAiEvent"] = *e.ai_event;
  // A foreign video link is kept as a private property, while Meet is requested through
  // conferenceData. With neither alternative, both are left out.
  if (const auto* link = std::get_if<kp::csync::ConferenceUrl>(&e.conference)) {
    props["orvelVideoUrl"] = link->url;
  } else if (std::holds_alternative<kp::csync::ConferenceMeet>(e.conference)) {
    body["conferenceData"] =
        meet_request(meet_request_id("insert", {e.title, std::to_string(e.starts_at)}));
  }
  if (!props.empty()) body["extendedProperties"] = {{"private", props}};
  // A link that is not https is left out without an error, and the event is still created.
  if (e.source_link && e.source_link->size() >= 8 && e.source_link->starts_with("https://")) {
    body["source"] = {{"title", e.title}, {"url", *e.source_link}};
  }
  if (!e.attendees.empty()) {
    json guests = json::array();
    for (const auto& g : e.attendees) guests.push_back(attendee_json(g));
    body["attendees"] = std::move(guests);
  }
  if (!e.recurrence.empty()) body["recurrence"] = e.recurrence;
  // Without a list the field is left out, so the useDefault branch of reminders_json is not
  // reached from here.
  if (e.reminders) {
    auto reminders = reminders_json(e.reminders);
    if (!reminders) return std::unexpected(reminders.error());
    body["reminders"] = std::move(*reminders);
  }
  if (e.free) body["transparency"] = "transparent";
  return body;
}

namespace {

// The wanted guests merged with the current entries (step by step as the patch needs).
json merged_attendees(const std::vector<kp::csync::EventAttendeeInput>& wanted,
                      const json* current) {
  // A named object because `now` is a reference and needs something that lives as long as the
  // function when the event has no attendees.
  const json empty = json::array();
  const json& now = current && current->contains("attendees") && (*current)["attendees"].is_array()
                        ? (*current)["attendees"]
                        : empty;
  auto email_of = [](const json& entry) {
    return entry.is_object() && entry.contains("email") && entry["email"].is_string()
               ? base::unicode_lower(entry["email"].get<std::string>(),
                                     base::IllFormedUtf8::kReplace)
               : std::string();
  };
  auto flag = [](const json& entry, const char* key) {
    return entry.is_object() && entry.contains(key) && entry[key] == true;
  };
  json out = json::array();
  std::vector<std::string> keys;
  for (const auto& guest : wanted) {
    const std::string key =
        base::unicode_lower(base::trim_unicode_space(guest.email), base::IllFormedUtf8::kReplace);
    // `keys` holds the lower-case emails already placed. A guest listed twice is taken once, with
    // the first entry's settings, and a blank email is skipped.
    if (key.empty() || std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(key);
    auto found = std::find_if(now.begin(), now.end(),
                              [&](const json& entry) { return email_of(entry) == key; });
    if (found != now.end()) {
      // The present entry is copied whole, so the guest's answer and other fields survive the
      // patch. Only `optional` follows the wanted list, and a name given there is not applied.
      json copy = *found;
      if (!flag(copy, "self") && !flag(copy, "organizer")) {
        copy["optional"] = guest.optional.value_or(false);
      }
      out.push_back(std::move(copy));
    } else {
      out.push_back(attendee_json(guest));
    }
  }
  // Self and organizer are put back in front when the caller left them out. With o as organizer
  // and a as guest, wanting b gives o, b, and a is dropped. An empty wanted list skips this and
  // clears all attendees.
  if (!wanted.empty()) {
    for (const auto& entry : now) {
      if (!entry.is_object() || !(flag(entry, "self") || flag(entry, "organizer"))) continue;
      const std::string key = email_of(entry);
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
      keys.push_back(key);
      out.insert(out.begin(), entry);
    }
  }
  return out;
}

}  // namespace

// A field left out of the body keeps its value on the server, so each member is written only if
// the patch changes it. Clearing therefore needs an explicit empty value.
std::expected<json, PError> patch_body(std::string_view event_id, const kp::EventPatch& patch,
                                       const json* current) {
  using Op = kp::Change<std::string>::Op;
  json body = json::object();
  if (patch.title) body["summary"] = *patch.title;
  if (patch.times) {
    // Equal times pass, so an event without duration is allowed.
    if (patch.times->ends_at < patch.times->starts_at) {
      return std::unexpected(PError::permanent("the event ends before it starts"));
    }
    auto start = time_json(patch.times->starts_at, patch.times->all_day, patch.times->time_zone);
    if (!start) return std::unexpected(start.error());
    auto end = time_json(patch.times->ends_at, patch.times->all_day, patch.times->time_zone);
    if (!end) return std::unexpected(end.error());
    body["start"] = std::move(*start);
    body["end"] = std::move(*end);
  }
  if (patch.location.op != Op::kKeep) {
    body["location"] = patch.location.op == Op::kSet ? patch.location.value : "";
  }
  if (patch.description.op != Op::kKeep) {
    body["description"] = patch.description.op == Op::kSet ? patch.description.value : "";
  }
  if (patch.recurrence) body["recurrence"] = *patch.recurrence;
  using ROp = kp::Change<std::vector<ReminderInput>>::Op;
  if (patch.reminders.op == ROp::kSet) {
    auto reminders = reminders_json(patch.reminders.value);
    if (!reminders) return std::unexpected(reminders.error());
    body["reminders"] = std::move(*reminders);
  } else if (patch.reminders.op == ROp::kClear) {
    body["reminders"] = {{"useDefault", true}};
  }
  using COp = kp::ConferenceChange::Op;
  switch (patch.conference.op) {
    case COp::kKeep:
      break;
    case COp::kMeet: {
      // The etag makes the request id belong to one version of the event: a retry on the same
      // version repeats the id, while a request after a change gets a new one. Without `current`
      // it stays empty.
      std::string etag;
      if (current && current->contains("etag") && (*current)["etag"].is_string()) {
        etag = (*current)["etag"].get<std::string>();
      }
      body["conferenceData"] =
          meet_request(meet_request_id("patch", {std::string(event_id), etag}));
      // The property is emptied explicitly, since a patch that left it out would keep an earlier
      // link beside the new Meet.
      body["extendedProperties"] = {{"private", {{"orvelVideoUrl", ""}}}};
      break;
    }
    case COp::kLink:
      // Null removes an existing conference, so the stored link becomes the only one.
      body["conferenceData"] = nullptr;
      body["extendedProperties"] = {{"private", {{"orvelVideoUrl", patch.conference.link}}}};
      break;
    case COp::kRemove:
      body["conferenceData"] = nullptr;
      body["extendedProperties"] = {{"private", {{"orvelVideoUrl", ""}}}};
      break;
  }
  // Without `current` each wanted guest would count as new and lose the answer already given, so
  // patch_event reads the event first.
  if (patch.attendees) body["attendees"] = merged_attendees(*patch.attendees, current);
  // Unlike in insert_body, busy must be written as "opaque" here, because leaving it out would
  // keep an event free.
  if (patch.free) body["transparency"] = *patch.free ? "transparent" : "opaque";
  return body;
}

}  // namespace orvel::google::calendar
