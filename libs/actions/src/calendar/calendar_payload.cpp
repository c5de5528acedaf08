// The payload of a new event and the patch of a change, with their content checks, and the
// lenient readers the job run uses to turn a payload back into provider records.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "calendar/calendar_internal.h"
#include "orvel/actions/calendar_screen.h"
#include "orvel/base/expected.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/core/conference.h"
#include "orvel/core/rrule.h"

namespace orvel::actions::calendar_screen {

namespace {

namespace cd = calendar_detail;

// Counted in characters, not bytes, so a title in any script gets the same room.
constexpr std::size_t kMaxTitle = 1024;
constexpr std::size_t kMaxReminders = 5;
// Four weeks in minutes: 4 * 7 * 24 * 60 = 40320.
constexpr std::uint32_t kMaxReminderMinutes = 40320;
constexpr std::size_t kMaxGuests = 200;
// Counted in bytes, since it is compared with the size of the string.
constexpr std::size_t kMaxLink = 2048;
// Upper bound on the links removed from one text, so scrub_links ends even on a text full of them.
constexpr int kMaxScrubs = 16;

std::string trimmed(std::string_view s) { return std::string(base::trim_unicode_space(s)); }

// The length is measured after trimming, so surrounding spaces never cause a refusal. An empty
// title is allowed.
Result<std::string> checked_title(std::string_view title) {
  std::string t = trimmed(title);
  if (base::utf8_char_count(t) > kMaxTitle) {
    return std::unexpected(cd::invalid("the title is too long"));
  }
  return t;
}

bool is_address(std::string_view email) {
  const auto at = email.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  if (email.find('.', at + 1) == std::string_view::npos) return false;
  return !base::has_unicode_space(email);
}

// The links a changed video call leaves behind in one text, removed line by line.
std::string remove_link(std::string_view text, std::string_view link) {
  // Lines without the link are kept byte for byte; only a line that held it is tidied. With the
  // link L, "Call: L" becomes "Call", and a line of just L disappears. The link must not be empty,
  // or the erase loop below would never advance.
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    std::string line(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (line.find(link) == std::string::npos) {
      kept.push_back(std::move(line));
    } else {
      // Each rewrite copies the line once: erasing in place is quadratic on a long line.
      auto erase_all = [&](std::string_view what) {
        std::string out;
        out.reserve(line.size());
        std::size_t from = 0;
        // The search runs on the unchanged line and resumes after each match, so text that only
        // comes together through a removal is not matched.
        for (auto p = line.find(what); p != std::string::npos; p = line.find(what, from)) {
          out.append(line, from, p - from);
          from = p + what.size();
        }
        out.append(line, from);
        line = std::move(out);
      };
      // The order matters: an anchor tag around the link becomes one of these empty forms only
      // after the link itself is gone.
      erase_all(link);
      erase_all("<a href=\"\"></a>");
      erase_all("<a href=\"\" target=\"_blank\"></a>");
      // Runs of spaces shrink to one.
      std::size_t kept_to = 0;
      // Compacts in place. kept_to never passes i, so no unread byte is overwritten: "a  b"
      // becomes "a b".
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ' ' && kept_to > 0 && line[kept_to - 1] == ' ') continue;
        line[kept_to++] = line[i];
      }
      line.resize(kept_to);
      // Separators left around the link go with it.
      auto strip = [](std::string_view s) {
        while (true) {
          std::string_view before = s;
          s = base::trim_unicode_space(s);
          while (!s.empty() && std::string_view(",-:;|").find(s.front()) != std::string_view::npos)
            s.remove_prefix(1);
          while (!s.empty() && std::string_view(",-:;|").find(s.back()) != std::string_view::npos)
            s.remove_suffix(1);
          while (s.starts_with("\u2013")) s.remove_prefix(3);
          while (s.ends_with("\u2013")) s.remove_suffix(3);
          if (s.size() == before.size()) return s;
        }
      };
      std::string rest(strip(line));
      // A line with nothing left is dropped whole instead of leaving a blank line behind.
      if (!rest.empty()) kept.push_back(std::move(rest));
    }
    // Checked after the line is handled, so a last line without a newline is included. A text
    // ending in a newline yields a final empty line, which keeps that newline when the lines are
    // joined.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back('\n');
    out += kept[i];
  }
  return out;
}

// Takes old meeting links out of location and description when the video call changes, writing the
// cleaned texts to `forward` and the stored ones to `reverse`. It must run after those two fields
// are filled in, because it cleans the new text when there is one. row.conference must not be
// null.
void scrub_links(const EventRow& row, const csync::CalendarEventPatch& p, Json& forward,
                 Json& reverse) {
  std::vector<std::string> known;
  bool had_call = false;
  if (const Json* url = cd::member(*row.conference, "url"); url && url->is_string()) {
    had_call = true;
    // An empty link lies in every text and its removal would never end: it names no link.
    if (!url->get_ref<const std::string&>().empty()) known.push_back(url->get<std::string>());
  }
  // A cleared conference and an explicit ConferenceNone both mean that the call is taken away.
  const bool removing =
      p.conference.is_clear() ||
      (p.conference.is_set() && std::holds_alternative<csync::ConferenceNone>(p.conference.value));
  std::optional<std::string> new_link;
  if (p.conference.is_set()) {
    if (const auto* u = std::get_if<csync::ConferenceUrl>(&p.conference.value)) {
      // Trimmed as in write_conference, so the comparisons below use the same form of the link
      // that gets stored.
      new_link = trimmed(u->url);
    }
  }
  for (const char* field : {"location", "description"}) {
    std::optional<std::string> text;
    // A text in this same change takes precedence over the stored one. If the change clears the
    // field, its value is null, no text is set and the field is skipped.
    if (const Json* v = cd::member(forward, field)) {
      if (v->is_string()) text = v->get<std::string>();
    } else {
      text = std::string(field) == "location" ? row.location : row.description;
    }
    if (!text) continue;
    bool handled = false;
    // Each round removes one link everywhere it occurs in the text, then searches again. Links
    // already known are tried before any that must be recognised.
    for (int round = 0; round < kMaxScrubs; ++round) {
      std::optional<std::string> link;
      for (const auto& k : known) {
        if (text->find(k) != std::string::npos) {
          link = k;
          break;
        }
      }
      bool is_known = link.has_value();
      if (!link) {
        std::string_view rest = *text;
        // Steps past occurrences of the new link, which should stay, to reach a different one
        // behind it. If the link found does not occur literally in the rest, there is no position
        // to continue from and the search ends.
        while (auto found = core::conference::find(rest)) {
          if (!new_link || found->first != *new_link) {
            link = found->first;
            break;
          }
          const auto at = rest.find(found->first);
          if (at == std::string_view::npos) break;
          rest.remove_prefix(at + found->first.size());
        }
      }
      if (!link) break;
      // A link that was merely recognised is removed only if the call is being taken away or the
      // event had none stored. When one call replaces another, other meeting links in the text may
      // be there on purpose and stay.
      if (!is_known && !(removing || !had_call)) break;
      // Saving the link the event already has must not strip it from the text.
      if (new_link && *link == *new_link) break;
      *text = remove_link(*text, *link);
      handled = true;
      if (std::find(known.begin(), known.end(), *link) == known.end()) known.push_back(*link);
    }
    if (!handled) continue;
    // If the change itself named this field, update_patch has already recorded its old value. Only
    // a field touched by this cleanup alone needs it recorded here.
    if (!forward.contains(field)) {
      reverse[field] =
          cd::opt_json(std::string(field) == "location" ? row.location : row.description);
    }
    forward[field] = text->empty() ? Json(nullptr) : Json(*text);
  }
}

// Brings stored attendees into the shape write_guests produces, so they can serve as a reverse
// patch. The entry marked "self" is left out, as are entries without a text email.
Json stored_guests(const Json& attendees) {
  Json out = Json::array();
  if (!attendees.is_array()) return out;
  for (const auto& a : attendees) {
    const Json* email = cd::member(a, "email");
    if (!email || !email->is_string() || cd::is_true(a, "self")) continue;
    const Json* name = cd::member(a, "name");
    out.push_back({{"email", *email},
                   {"name", name ? *name : Json(nullptr)},
                   {"optional", cd::is_true(a, "optional")}});
  }
  return out;
}

}  // namespace

// Checks and writes a guest list. One bad address refuses the whole list, so no guest is dropped
// silently. A name that is blank after trimming is written as null.
Result<Json> write_guests(const std::vector<csync::EventAttendeeInput>& guests) {
  if (guests.size() > kMaxGuests) return std::unexpected(cd::invalid("at most 200 guests"));
  Json out = Json::array();
  for (const auto& g : guests) {
    std::string email = trimmed(g.email);
    if (!is_address(email)) return std::unexpected(cd::invalid("a guest needs an email address"));
    std::optional<std::string> name;
    if (g.name) {
      name = trimmed(*g.name);
      if (name->empty()) name.reset();
    }
    out.push_back(
        {{"email", email}, {"name", cd::opt_json(name)}, {"optional", g.optional.value_or(false)}});
  }
  return out;
}

// Three forms are written: the text "meet", an object with "url", or null for no call.
// new_event_of reads these forms back.
Result<Json> write_conference(const csync::ConferenceInput& conference) {
  if (std::holds_alternative<csync::ConferenceMeet>(conference)) return Json("meet");
  if (const auto* u = std::get_if<csync::ConferenceUrl>(&conference)) {
    std::string link = trimmed(u->url);
    if (!link.starts_with("https://") || base::has_unicode_space(link) || link.size() > kMaxLink) {
      return std::unexpected(cd::invalid("a video link starts with https://"));
    }
    return Json{{"url", link}};
  }
  return Json(nullptr);
}

// all_day must be the value the event will have after the change, since the lines are built for
// that kind of event.
Result<Json> write_recurrence(const csync::Recurrence& rule, bool all_day) {
  auto lines = core::rrule::to_lines(rule, all_day);
  if (!lines) return std::unexpected(cd::invalid(std::string(core::rrule::message(lines.error()))));
  return Json(*lines);
}

// An empty list is valid and stays an empty array, which readers can tell from a missing or null
// value. Exactly 40320 minutes is still accepted.
Result<Json> write_reminders(const std::vector<csync::EventReminder>& reminders) {
  if (reminders.size() > kMaxReminders) return std::unexpected(cd::invalid("at most 5 reminders"));
  Json out = Json::array();
  for (const auto& r : reminders) {
    if (r.minutes > kMaxReminderMinutes) {
      return std::unexpected(cd::invalid("a reminder is at most 4 weeks before"));
    }
    out.push_back({{"email", r.method == csync::ReminderMethod::kEmail}, {"minutes", r.minutes}});
  }
  return out;
}

// Builds the payload that new_event_of later reads, so the key names must match there and in
// after_done. Content checks happen here because that reader accepts anything. Optional fields
// that are unset or blank are left out.
Result<Json> create_payload(const csync::CalendarEventDraft& draft, std::string_view calendar,
                            const std::optional<std::string>& clock_zone) {
  const std::int64_t start = draft.starts_at.value();
  const std::int64_t end = draft.ends_at.value();
  if (end < start) return std::unexpected(cd::invalid("the event ends before it starts"));
  // The end of an all-day event is the midnight after its last day: 0 to 86'400'000 is one day.
  // Equal start and end would span none and are refused, while a timed event may have zero length.
  if (draft.all_day && (!cd::whole_day(start) || !cd::whole_day(end) || start == end)) {
    return std::unexpected(cd::invalid("an all-day event spans whole days"));
  }
  Json out = Json::object();
  out["calendar"] = calendar;
  ORVEL_TRY(auto title, checked_title(draft.title));
  out["title"] = title;
  out["startsAt"] = start;
  out["endsAt"] = end;
  out["allDay"] = draft.all_day;
  out["screen"] = true;
  out["sendUpdates"] = cd::send_text(draft.send_updates.value_or(csync::SendUpdates::kNone));
  // True only if the draft says outright that it is not busy; an unset value counts as busy.
  out["transparent"] = draft.busy.has_value() && !*draft.busy;
  if (!draft.all_day) {
    // The zone of the draft comes first, and clock_zone is used only if the draft has none. An
    // all-day event gets no zone.
    const std::optional<std::string>& zone = draft.time_zone ? draft.time_zone : clock_zone;
    if (zone && !zone->empty()) out["timeZone"] = *zone;
  }
  if (draft.location) {
    if (auto t = trimmed(*draft.location); !t.empty()) out["location"] = t;
  }
  if (draft.description) {
    if (auto t = trimmed(*draft.description); !t.empty()) out["description"] = t;
  }
  if (draft.recurrence) {
    ORVEL_TRY(out["recurrence"], write_recurrence(*draft.recurrence, draft.all_day));
  }
  if (draft.reminders) {
    ORVEL_TRY(out["reminders"], write_reminders(*draft.reminders));
  }
  if (draft.conference) {
    ORVEL_TRY(out["conference"], write_conference(*draft.conference));
  }
  if (draft.attendees && !draft.attendees->empty()) {
    ORVEL_TRY(out["attendees"], write_guests(*draft.attendees));
  }
  if (draft.ai_event_id) out["aiEventId"] = draft.ai_event_id->value();
  return out;
}

// Reverses cd::send_text. A missing or unknown value reads as kNone, so a damaged payload does not
// mail guests.
csync::SendUpdates send_of(const Json& payload) {
  const std::string s = cd::text(payload, "sendUpdates");
  if (s == "all") return csync::SendUpdates::kAll;
  if (s == "externalOnly") return csync::SendUpdates::kExternalOnly;
  return csync::SendUpdates::kNone;
}

// Turns a payload into the provider's record without ever refusing it. Missing texts become empty
// or unset, and missing times become 0.
kp::NewEvent new_event_of(const Json& payload) {
  kp::NewEvent e;
  auto nonempty = [&](std::string_view key) -> std::optional<std::string> {
    std::string s = cd::text(payload, key);
    return s.empty() ? std::nullopt : std::optional<std::string>(std::move(s));
  };
  e.title = cd::text(payload, "title");
  e.starts_at = cd::integer(payload, "startsAt").value_or(0);
  e.ends_at = cd::integer(payload, "endsAt").value_or(0);
  e.all_day = cd::is_true(payload, "allDay");
  e.location = nonempty("location");
  e.description = nonempty("description");
  e.time_zone = nonempty("timeZone");
  e.thread = nonempty("sourceThread");
  e.source_link = nonempty("sourceUrl");
  if (const Json* g = cd::member(payload, "attendees")) e.attendees = cd::guests_of(*g);
  e.recurrence = cd::texts(payload, "recurrence");
  // Without an array the reminders stay unset, which differs from an empty list that was asked
  // for.
  if (const Json* r = cd::member(payload, "reminders"); r && r->is_array()) {
    std::vector<csync::EventReminder> list;
    for (const auto& x : *r) list.push_back(cd::reminder_of(x));
    e.reminders = std::move(list);
  }
  if (const Json* c = cd::member(payload, "conference")) {
    // cd::member returns null for anything but an object, so another text than "meet" leaves the
    // conference unset.
    if (c->is_string() && c->get<std::string>() == "meet") {
      e.conference = csync::ConferenceMeet{};
    } else if (const Json* url = cd::member(*c, "url"); url && url->is_string()) {
      e.conference = csync::ConferenceUrl{url->get<std::string>()};
    }
  }
  e.free = cd::is_true(payload, "transparent");
  e.send_updates = send_of(payload);
  // Written as text, so an unsigned value past the signed range keeps its digits.
  if (const Json* ai = cd::member(payload, "aiEventId"); ai && ai->is_number_integer()) {
    e.ai_event = ai->dump();
  }
  return e;
}

// Rebuilds the earlier reminders in the shape of write_reminders. The overrides are preferred
// because they also hold the method; the plain minutes come back as non-email reminders. Null
// means neither could be read.
Json stored_reminders_json(const std::optional<std::string>& overrides,
                           const std::optional<std::string>& minutes) {
  if (overrides) {
    Json list = db::parse_json(overrides);
    if (list.is_array()) {
      Json out = Json::array();
      for (const auto& r : list) {
        out.push_back({{"email", cd::text(r, "method") == "email"},
                       {"minutes", cd::integer(r, "minutes").value_or(0)}});
      }
      return out;
    }
  }
  if (minutes) {
    Json list = db::parse_json(minutes);
    if (list.is_array()) {
      Json out = Json::array();
      // One unreadable number discards the whole list: [10, 30] gives two reminders, while [10,
      // -5] gives null and not a partial set.
      bool readable = true;
      for (const auto& m : list) {
        auto v = cd::int_of(m);
        if (!v || *v < 0 || *v > 4294967295LL) {
          readable = false;
          break;
        }
        out.push_back({{"email", false}, {"minutes", *v}});
      }
      if (readable) return out;
    }
  }
  return nullptr;
}

// Converts a stored conference to the form write_conference writes. A link that begins with
// kMeetPrefix becomes "meet", so a reverse patch asks for a Meet call instead of repeating the old
// link.
Json stored_conference_json(const Json& conference) {
  const Json* url = cd::member(conference, "url");
  if (!url || !url->is_string()) return nullptr;
  const std::string link = url->get<std::string>();
  if (link.starts_with(kMeetPrefix)) return "meet";
  return Json{{"url", link}};
}

// Picks the part of a patch that apply_preview can show on local rows; guests and reminders are
// not among it. The transparency flag is turned round, so transparent = true becomes busy = false.
Json patch_preview(const Json& forward, bool one_event) {
  Json out = Json::object();
  for (const char* key : {"title", "location", "description", "conference", "recurrence"}) {
    if (const Json* v = cd::member(forward, key)) out[key] = *v;
  }
  if (auto t = cd::boolean(forward, "transparent")) out["busy"] = !*t;
  // The times belong to one event. For a whole series they are left out, as the same preview is
  // applied to each of its rows.
  if (one_event) {
    if (const Json* times = cd::member(forward, "times")) {
      for (const char* key : {"startsAt", "endsAt", "allDay"}) {
        if (const Json* v = cd::member(*times, key)) out[key] = *v;
      }
    }
  }
  return out;
}

// Builds the forward patch and the reverse one side by side, plus the preview for local rows.
// Fields the caller keeps appear in neither. A failed check returns before anything is handed out.
Result<Patches> update_patch(const EventRow& row, const csync::CalendarEventPatch& p,
                             csync::RecurrenceScope scope) {
  Json fwd = Json::object();
  Json rev = Json::object();
  if (p.title) {
    ORVEL_TRY(auto title, checked_title(*p.title));
    fwd["title"] = title;
    rev["title"] = row.title;
  }
  bool all_day = row.all_day;
  // Any one of the four changes writes the full set of times, so the patch never holds a start
  // without its end, all-day flag and zone.
  if (p.all_day || p.starts_at || p.ends_at || !p.time_zone.is_keep()) {
    if (!cd::in_calendar(row.starts_at) || (row.ends_at && !cd::in_calendar(*row.ends_at)) ||
        (p.starts_at && !cd::in_calendar(p.starts_at->value())) ||
        (p.ends_at && !cd::in_calendar(p.ends_at->value()))) {
      return std::unexpected(cd::time_out_of_range());
    }
    const std::int64_t old_start = row.starts_at;
    // An event stored without an end counts as one day if all-day, and as zero length otherwise.
    const std::int64_t old_end =
        row.ends_at.value_or(row.all_day ? old_start + cd::kDayMs : old_start);
    const std::int64_t start = p.starts_at ? p.starts_at->value() : old_start;
    // Moving only the start keeps the duration: 10:00 to 11:00 with a new start of 14:00 ends at
    // 15:00. This end is computed, not given, so its range is checked again below.
    const std::int64_t end = p.ends_at ? p.ends_at->value() : start + (old_end - old_start);
    all_day = p.all_day.value_or(row.all_day);
    if (!cd::in_calendar(end)) return std::unexpected(cd::time_out_of_range());
    if (end < start) return std::unexpected(cd::invalid("the event ends before it starts"));
    if (all_day && (!cd::whole_day(start) || !cd::whole_day(end) || start == end)) {
      return std::unexpected(cd::invalid("an all-day event spans whole days"));
    }
    Json zone = nullptr;
    // An all-day event has no zone. For a timed one, a kept zone is copied from the row and a
    // cleared one becomes null.
    if (!all_day) {
      if (p.time_zone.is_set()) {
        zone = p.time_zone.value;
      } else if (p.time_zone.is_keep()) {
        zone = cd::opt_json(row.start_tz);
      }
    }
    fwd["times"] = {{"startsAt", start}, {"endsAt", end}, {"allDay", all_day}, {"timeZone", zone}};
    // How far each edge moves, in milliseconds. From 10:00-11:00 to 14:00-16:00 gives start
    // 14'400'000 and end 18'000'000; the reverse holds the same numbers negated.
    fwd["shift"] = {{"start", start - old_start}, {"end", end - old_end}};
    rev["times"] = {{"startsAt", old_start},
                    {"endsAt", old_end},
                    {"allDay", row.all_day},
                    {"timeZone", cd::opt_json(row.start_tz)}};
    rev["shift"] = {{"start", old_start - start}, {"end", old_end - end}};
  }
  auto text_field = [&](const char* key, const contract::wire::Patch<std::string>& change,
                        const std::optional<std::string>& stored) {
    if (change.is_keep()) return;
    // Clearing a field and setting it to blank text both end as null.
    std::string t = change.is_set() ? trimmed(change.value) : std::string();
    fwd[key] = t.empty() ? Json(nullptr) : Json(t);
    rev[key] = cd::opt_json(stored);
  };
  text_field("location", p.location, row.location);
  text_field("description", p.description, row.description);
  if (p.recurrence.is_set()) {
    ORVEL_TRY(fwd["recurrence"], write_recurrence(p.recurrence.value, all_day));
  } else if (p.recurrence.is_clear()) {
    // An empty array, not a missing key, says that the repetition ends; after_done checks for the
    // key.
    fwd["recurrence"] = Json::array();
  }
  if (p.reminders.is_clear()) {
    fwd["reminders"] = nullptr;
  } else if (p.reminders.is_set()) {
    ORVEL_TRY(fwd["reminders"], write_reminders(p.reminders.value));
  }
  if (!p.reminders.is_keep()) {
    rev["reminders"] = stored_reminders_json(row.reminder_overrides, row.reminders);
  }
  if (!p.conference.is_keep()) {
    if (p.conference.is_set()) {
      ORVEL_TRY(fwd["conference"], write_conference(p.conference.value));
    } else {
      fwd["conference"] = nullptr;
    }
    rev["conference"] = stored_conference_json(*row.conference);
    // Comes after both text_field calls, because it reads and rewrites the location and
    // description they put into the patch.
    scrub_links(row, p, fwd, rev);
  }
  if (p.attendees) {
    ORVEL_TRY(fwd["attendees"], write_guests(*p.attendees));
    rev["attendees"] = stored_guests(*row.attendees);
  }
  if (p.busy) {
    fwd["transparent"] = !*p.busy;
    rev["transparent"] = row.transparency.value_or("") == "transparent";
  }
  // Judged by the fields named, not by their values: setting a title to the one it already has
  // still counts as a change.
  if (fwd.empty()) return std::unexpected(cd::invalid("nothing to change"));
  const bool one_event = scope == csync::RecurrenceScope::kThis || !row.series;
  Patches out;
  // The preview reads fwd, so it must be built before fwd is moved away on the next line.
  out.preview = std::make_shared<Json>(patch_preview(fwd, one_event));
  out.forward = std::make_shared<Json>(std::move(fwd));
  out.reverse = std::make_shared<Json>(std::move(rev));
  return out;
}

}  // namespace orvel::actions::calendar_screen
