// Join links and video services, the split of an invitation's description, places with map
// links, the local city and the time-zone hint of a meeting.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <date/tz.h>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/html/text.h"
#include "orvel/triage/meeting.h"
#include "text_words.h"

namespace orvel::triage::meeting {

namespace {

// Turns raw invitation fields into what a meeting view can show, and keeps no state between calls.
// Links are classified by host and path in video_kind, which join_link applies first to a
// conference URL and then to words cut from free text. split_description looks for the first line
// typical of a video service, cuts that service's block out and tidies what remains as notes.
// place builds map searches from a location. local_city and tz_hint work from time zones, the
// latter giving a hint only when the event's offset differs from the local one at the start time.
constexpr std::string_view kHttps = "https://";
constexpr std::string_view kMeetHost = "meet.google.com";
constexpr std::array<std::string_view, 3> kZoomDomains = {"zoom.us", "zoom.com", "zoomgov.com"};
constexpr std::array<std::string_view, 5> kZoomPaths = {"/j/", "/w/", "/s/", "/my/", "/wc/"};
constexpr std::string_view kTeamsLiveHost = "teams.live.com";
constexpr std::string_view kTeamsHost = "teams.microsoft.com";
constexpr std::string_view kWebexDomain = "webex.com";
constexpr std::string_view kMeetSeparatorStart = "-::~";
constexpr std::string_view kMeetSeparatorEnd = "::-";

// Pairs an exact zone name with a label that is the same in summer and winter, so tz_hint can show
// it whatever the date.
struct ShortZone {
  std::string_view iana;
  std::string_view short_name;
};
constexpr std::array<ShortZone, 15> kShortZones = {{
    {"Europe/London", "UK"},
    {"America/New_York", "ET"},
    {"America/Toronto", "ET"},
    {"America/Detroit", "ET"},
    {"America/Montreal", "ET"},
    {"US/Eastern", "ET"},
    {"America/Chicago", "CT"},
    {"America/Mexico_City", "CT"},
    {"US/Central", "CT"},
    {"America/Denver", "MT"},
    {"America/Phoenix", "MT"},
    {"US/Mountain", "MT"},
    {"America/Los_Angeles", "PT"},
    {"America/Vancouver", "PT"},
    {"US/Pacific", "PT"},
}};

// The scheme must be lower-case https, so plain http links are refused. A true result also lets
// video_kind cut off the scheme without running past the end.
bool meeting_is_link(std::string_view text) { return text.size() > 7 && text.starts_with(kHttps); }

// One line of a description, with its trimmed and lower-cased forms for the markers.
bool meeting_separator(std::string_view trimmed) {
  // Both ends must match, and they cannot overlap, so the shortest line accepted is "-::~::-".
  return trimmed.size() >= 4 && trimmed.starts_with(kMeetSeparatorStart) &&
         trimmed.ends_with(kMeetSeparatorEnd);
}

bool meeting_rule_line(std::string_view line) {
  const std::string_view trimmed = base::trim_unicode_space(line);
  // The length is counted in bytes: nine hyphens fail and ten pass, while U+2500 takes three
  // bytes, so four of them are enough. It also keeps an empty line from passing the loop below.
  if (trimmed.size() < 10) return false;
  for (std::size_t i = 0; i < trimmed.size();) {
    const auto ch = base::decode_utf8_lossy(trimmed, i);
    if (ch.cp != '-' && ch.cp != '_' && ch.cp != 0x2500) return false;
    i += ch.length;
  }
  return true;
}

// The search is case-sensitive and matches anywhere in the text, so the parts must be lower case
// when the text has been lowered.
bool meeting_contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (const auto p : parts) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// Tests run in a fixed order and the first hit names the service. The Meet phrases must open the
// line, while those of the other services may stand anywhere in it, for example after a host's
// name.
std::optional<VideoKind> meeting_marker(std::string_view line) {
  const std::string_view trimmed = base::trim_unicode_space(line);
  if (meeting_separator(trimmed)) return VideoKind::kMeet;
  const std::string lower = words::lower(trimmed);
  if (lower.starts_with("join with google meet") || lower.starts_with("join by phone")) {
    return VideoKind::kMeet;
  }
  if (meeting_contains_any(lower,
                           {"is inviting you to a scheduled zoom meeting", "join zoom meeting",
                            "one tap mobile", "find your local number"})) {
    return VideoKind::kZoom;
  }
  if (meeting_contains_any(
          lower, {"microsoft teams meeting", "join on your computer, mobile app or room device"})) {
    return VideoKind::kTeams;
  }
  if (meeting_contains_any(
          lower, {"join webex meeting", "join from the meeting link", "webex meeting number"})) {
    return VideoKind::kWebex;
  }
  return std::nullopt;
}

bool meeting_blank(std::string_view line) { return base::trim_unicode_space(line).empty(); }

// Joined, trimmed, runs of blank lines made one; none when nothing is left.
std::optional<std::string> meeting_tidy(const std::vector<std::string_view>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined.append(lines[i]);
  }
  const std::string_view text = base::trim_unicode_space(joined);
  std::string out;
  bool blank_since = false;
  std::size_t from = 0;
  // The bound includes text.size() so that the last line, which has no newline after it, is still
  // handled; from then moves past the size and the loop ends. Empty text makes one blank pass and
  // yields none.
  while (from <= text.size()) {
    std::size_t to = text.find('\n', from);
    if (to == std::string_view::npos) to = text.size();
    std::string_view line = text.substr(from, to - from);
    if (line.ends_with('\r') && to < text.size()) line.remove_suffix(1);
    if (meeting_blank(line)) {
      blank_since = true;
    } else {
      // A break is written only before a further non-blank line, so "a", "", "", "b" becomes
      // "a\n\nb" and no blank line can lead or trail. Indentation inside the text is kept.
      if (!out.empty()) out += blank_since ? "\n\n" : "\n";
      out.append(line);
      blank_since = false;
    }
    from = to + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Keeps what follows the last slash, so "America/Argentina/Buenos_Aires" gives "Buenos Aires"; a
// name without a slash is used whole.
std::string meeting_city(std::string_view name) {
  const auto slash = name.rfind('/');
  std::string city(slash == std::string_view::npos ? name : name.substr(slash + 1));
  for (auto& c : city) {
    if (c == '_') c = ' ';
  }
  return city;
}

// The zone's offset in seconds, through the core's civil conversion: the zone files list
// changes only up to 2037 and the date library reads every later summer as standard time.
std::optional<std::int64_t> meeting_offset(const core::time::TimeZone& zone, std::int64_t at) {
  const auto civil = core::time::to_civil(at, zone);
  if (!civil) return std::nullopt;
  const date::sys_days day{date::year{civil->date.year} / date::month{civil->date.month} /
                           date::day{civil->date.day}};
  // Reads the local clock as if it were UTC, so its distance from the real instant is the offset.
  // Milliseconds must be included: one hour ahead at half a second past, leaving them out would
  // give 3599 instead of 3600.
  const std::int64_t local =
      std::int64_t{day.time_since_epoch().count()} * 86'400'000 +
      ((civil->hour * 60 + civil->minute) * 60 + civil->second) * std::int64_t{1000} +
      civil->millisecond;
  return (local - at) / 1000;
}

}  // namespace

bool host_matches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  // The character before the suffix must be a dot, so "us02web.zoom.us" matches "zoom.us" but
  // "notzoom.us" does not. The size test comes first to keep that index in range. Case is not
  // folded here; video_kind passes a lowered host.
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

std::optional<VideoKind> video_kind(std::string_view url) {
  if (!meeting_is_link(url)) return std::nullopt;
  const std::string_view rest = url.substr(kHttps.size());
  // A browser also ends an https authority at a backslash; read past it, a link such as
  // https://x\@meet.google.com/ would pass for Meet and open another host.
  const std::size_t cut = rest.find_first_of("/?#\\");
  const std::string_view authority = rest.substr(0, cut);
  const std::string_view path = cut == std::string_view::npos ? "" : rest.substr(cut);
  std::string_view host_part = authority;
  if (const auto at = host_part.rfind('@'); at != std::string_view::npos) {
    host_part = host_part.substr(at + 1);
  }
  host_part = host_part.substr(0, host_part.find(':'));
  const std::string host = base::ascii_lower(host_part);
  if (host == kMeetHost) return VideoKind::kMeet;
  for (const auto domain : kZoomDomains) {
    if (!host_matches(host, domain)) continue;
    for (const auto prefix : kZoomPaths) {
      if (path.size() >= 3 && path.starts_with(prefix)) return VideoKind::kZoom;
    }
    return std::nullopt;
  }
  if (host == kTeamsLiveHost) return VideoKind::kTeams;
  if (host == kTeamsHost && path.starts_with("/l/meetup-join")) return VideoKind::kTeams;
  if (host_matches(host, kWebexDomain)) return VideoKind::kWebex;
  return std::nullopt;
}

std::optional<JoinLink> join_link(const std::optional<std::string>& conference_url,
                                  const std::optional<std::string>& first,
                                  const std::optional<std::string>& second) {
  // An explicit conference URL wins over links in the texts and is kept even when its service is
  // unknown, as kOther. Links found in text must belong to a known service.
  if (conference_url && meeting_is_link(*conference_url)) {
    return JoinLink{video_kind(*conference_url).value_or(VideoKind::kOther), *conference_url};
  }
  for (const auto* text : {&first, &second}) {
    if (!*text) continue;
    const std::string_view t = **text;
    std::size_t start = 0;
    // Tests the word from start up to end. Closing punctuation is removed first, so a link that
    // ends a sentence does not carry the full stop into the stored URL.
    const auto take = [&](std::size_t end) -> std::optional<JoinLink> {
      std::string_view word = t.substr(start, end - start);
      if (!meeting_is_link(word)) return std::nullopt;
      while (!word.empty() &&
             std::string_view(",.!:;?").find(word.back()) != std::string_view::npos) {
        word.remove_suffix(1);
      }
      if (auto kind = video_kind(word)) return JoinLink{*kind, std::string(word)};
      return std::nullopt;
    };
    for (std::size_t i = 0; i < t.size();) {
      const auto ch = base::decode_utf8_lossy(t, i);
      const bool split =
          base::is_unicode_space(ch.cp) ||
          (ch.cp < 0x80 &&
           std::string_view("\"'()<>[]").find(static_cast<char>(ch.cp)) != std::string_view::npos);
      if (split) {
        if (auto found = take(i)) return found;
        start = i + ch.length;
      }
      i += ch.length;
    }
    // The last word has no separator after it, so the loop never tests it.
    if (auto found = take(t.size())) return found;
  }
  return std::nullopt;
}

DescriptionSplit split_description(std::string_view description) {
  std::string text;
  // Text with both angle brackets is treated as HTML. Other text only has CRLF reduced to LF, and
  // a lone carriage return stays.
  if (description.find('<') != std::string_view::npos &&
      description.find('>') != std::string_view::npos) {
    text = html::text::to_text_with(description, html::text::TextOptions{});
  } else {
    text.reserve(description.size());
    for (std::size_t i = 0; i < description.size(); ++i) {
      if (description[i] == '\r' && i + 1 < description.size() && description[i + 1] == '\n') {
        continue;
      }
      text += description[i];
    }
  }
  // These are views into text, which must stay alive and unchanged until the results have been
  // copied out by meeting_tidy.
  std::vector<std::string_view> lines;
  for (std::size_t from = 0;;) {
    const std::size_t to = text.find('\n', from);
    lines.push_back(std::string_view(text).substr(from, to == std::string::npos ? to : to - from));
    if (to == std::string::npos) break;
    from = to + 1;
  }
  // The line count stands for "no marker found"; in that case the whole description becomes notes.
  // Otherwise the first marker decides the service and later ones are ignored.
  std::size_t marker = lines.size();
  VideoKind kind = VideoKind::kOther;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto k = meeting_marker(lines[i])) {
      marker = i;
      kind = *k;
      break;
    }
  }
  DescriptionSplit out;
  if (marker == lines.size()) {
    out.notes = meeting_tidy(lines);
    return out;
  }
  std::size_t start = marker;
  if (kind == VideoKind::kTeams) {
    start = 0;
    for (std::size_t i = marker; i-- > 0;) {
      if (meeting_blank(lines[i])) continue;
      start = meeting_rule_line(lines[i]) ? i : i + 1;
      break;
    }
  }
  std::size_t end = lines.size();
  // The search starts after the marker, so a Meet separator that opened the block cannot also
  // close it. The closing line belongs to the block. If none is found, the block runs to the end
  // of the description.
  for (std::size_t i = marker + 1; i < lines.size(); ++i) {
    const bool closes =
        (kind == VideoKind::kMeet && meeting_separator(base::trim_unicode_space(lines[i]))) ||
        (kind == VideoKind::kTeams && meeting_rule_line(lines[i]));
    if (closes) {
      end = i + 1;
      break;
    }
    // Zoom and Webex have no closing line to look for, so their block takes everything from the
    // marker on.
    if (kind != VideoKind::kMeet && kind != VideoKind::kTeams) break;
  }
  const std::vector<std::string_view> block(lines.begin() + static_cast<std::ptrdiff_t>(start),
                                            lines.begin() + static_cast<std::ptrdiff_t>(end));
  if (auto tidy = meeting_tidy(block)) out.boilerplate = Boilerplate{std::move(*tidy), kind};
  std::vector<std::string_view> rest(lines.begin(),
                                     lines.begin() + static_cast<std::ptrdiff_t>(start));
  // The empty line keeps the text before and after the removed block as separate paragraphs;
  // meeting_tidy drops it when either side is empty.
  rest.emplace_back();
  rest.insert(rest.end(), lines.begin() + static_cast<std::ptrdiff_t>(end), lines.end());
  out.notes = meeting_tidy(rest);
  return out;
}

// Gives none for a blank location or one that is itself a web link, since neither can be searched
// on a map.
std::optional<MeetingPlace> place(std::string_view location) {
  const std::string_view text = base::trim_unicode_space(location);
  if (text.empty() || text.starts_with("https://") || text.starts_with("http://")) {
    return std::nullopt;
  }
  std::string encoded;
  for (const char c : text) {
    // Escaping works byte by byte, and the unsigned value keeps bytes above 0x7F from giving
    // negative table indexes. A space becomes %20 and "é" in UTF-8 becomes %C3%A9.
    const auto b = static_cast<unsigned char>(c);
    if (base::ascii_is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += c;
    } else {
      constexpr std::string_view kHex = "0123456789ABCDEF";
      encoded += '%';
      encoded += kHex[b >> 4];
      encoded += kHex[b & 0xF];
    }
  }
  return MeetingPlace{std::string(text),
                      "https://www.google.com/maps/search/?api=1&query=" + encoded,
                      "https://maps.apple.com/?q=" + encoded};
}

std::string local_city(const core::time::TimeZone& zone) {
  if (zone.zone() == nullptr) return "UTC";
  return meeting_city(zone.zone()->name());
}

std::optional<TzHint> tz_hint(std::int64_t starts_at, bool all_day,
                              const std::optional<std::string>& zone_name,
                              const core::time::TimeZone& local) {
  if (all_day || !zone_name) return std::nullopt;
  const std::string name(base::trim_unicode_space(*zone_name));
  const auto zone = core::time::TimeZone::named(name);
  if (!zone) return std::nullopt;
  // Moments outside the supported range are turned away before either zone conversion is tried.
  if (starts_at < core::time::kMinMoment || starts_at > core::time::kMaxMoment) {
    return std::nullopt;
  }
  const auto event = meeting_offset(*zone, starts_at);
  const auto here = meeting_offset(local, starts_at);
  if (!event || !here) return std::nullopt;
  const std::int64_t event_offset = *event;
  const std::int64_t local_offset = *here;
  std::string abbreviation;
  try {
    if (zone->zone() != nullptr) {
      const date::sys_time<std::chrono::milliseconds> t{std::chrono::milliseconds(starts_at)};
      const date::sys_info info = zone->zone()->get_info(t);
      // Past the listed changes the files name only the standard time; a summer there has
      // no name of its own, so the offset is shown rather than the winter's name.
      if (info.offset.count() == event_offset) abbreviation = info.abbrev;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Offsets are compared rather than names, so two different zones that share the same clock at
  // that moment need no hint.
  if (event_offset == local_offset) return std::nullopt;
  TzHint out;
  out.iana = name;
  for (const auto& z : kShortZones) {
    if (z.iana == name) out.short_name = z.short_name;
  }
  if (out.short_name.empty()) {
    // Zone data names some zones with a numeric abbreviation such as "+03". Those, and an empty
    // one, fall through to the UTC form below.
    const bool letters = !abbreviation.empty() && std::ranges::all_of(abbreviation, [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    if (letters) {
      out.short_name = abbreviation;
    } else {
      const std::int64_t magnitude = std::llabs(event_offset);
      out.short_name = std::string("UTC") + (event_offset >= 0 ? "+" : "\u2212") +
                       std::to_string(magnitude / 3600);
      // Minutes appear only when there are some: 19800 seconds gives "UTC+5:30" and 10800 gives
      // "UTC+3". The remainder is below 3600, so two digits and the terminator fit the buffer.
      if (magnitude % 3600 >= 60) {
        char minutes[4];
        std::snprintf(minutes, sizeof minutes, "%02d", static_cast<int>(magnitude % 3600 / 60));
        out.short_name += std::string(":") + minutes;
      }
    }
  }
  out.city = meeting_city(name);
  // Positive when the event's clock is ahead: 3600 against -18000 gives 360 minutes.
  out.diff_minutes = static_cast<std::int32_t>((event_offset - local_offset) / 60);
  return out;
}

}  // namespace orvel::triage::meeting
