// Event descriptions as plain text, conference links and their video services, reminders.
// Event texts come from the provider and from mail: untrusted, never interpreted beyond
// these rules, and malformed input gives the empty or default answer rather than an error.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/core/conference.h"
#include "orvel/kernel/provider_text.h"
#include "orvel/query/events.h"

namespace orvel::query::events {

namespace {

// Counted in decoded characters by first_chars, not in bytes, so a description in a multi-byte
// script may take more than 8000 bytes.
constexpr std::size_t kDescriptionChars = 8000;
constexpr std::array<std::string_view, 10> kLineBreakTags = {"p",  "br", "li", "tr", "h1",
                                                             "h2", "h3", "ul", "ol", "div"};

// Whether the tag's inner text names an element that starts a new line.
bool breaks_line(std::string_view inner) {
  // The name is found by peeling: "/DIV class=a" is lowered to "/div class=a", loses its leading
  // slash and ends at the space, leaving "div". Closing tags therefore break the line as opening
  // ones do.
  std::string tag = base::ascii_lower(base::trim_unicode_space(inner));
  const auto slashes = tag.find_first_not_of('/');
  // A tag of nothing but slashes, or an empty one, leaves an empty name, which matches no entry.
  tag.erase(0, slashes == std::string::npos ? tag.size() : slashes);
  // The name ends at any white space, not only ASCII's: "<br\u00A0/>" still breaks the line.
  std::size_t end = 0;
  while (end < tag.size() && tag[end] != '/') {
    const auto ch = base::decode_utf8_lossy(tag, end);
    if (base::is_unicode_space(ch.cp)) break;
    // Steps by whole characters, so a multi-byte space is recognised and the name is never cut
    // inside a sequence.
    end += ch.length;
  }
  const std::string_view name(tag.data(), end);
  for (auto known : kLineBreakTags) {
    if (name == known) return true;
  }
  return false;
}

// Markup to text: tags dropped, line-breaking ones as line feeds, then entities decoded.
std::string markup_text(std::string_view html) {
  std::string out;
  // Enough for the loop: a tag takes at least two bytes and gives at most one line feed.
  out.reserve(html.size());
  std::size_t pos = 0;
  while (pos < html.size()) {
    const auto open = html.find('<', pos);
    if (open == std::string_view::npos) {
      out.append(html.substr(pos));
      break;
    }
    out.append(html.substr(pos, open - pos));
    const auto close = html.find('>', open + 1);
    if (close == std::string_view::npos) {
      // A "<" with no ">" after it is no tag, so the rest is kept as text: "<b>x</b> a < b" gives
      // "x a < b".
      out.append(html.substr(open));
      break;
    }
    // "<p>a</p><p>b</p>" gives line feeds around both words; tidy_lines later reduces that to "a",
    // one blank line and "b".
    if (breaks_line(html.substr(open + 1, close - open - 1))) out.push_back('\n');
    pos = close + 1;
  }
  // Decoding must come after the tags are dropped: an escaped "&lt;b&gt;" is text that the writer
  // wanted shown, and decoding it first would make it a tag to remove.
  return kernel::provider::decode_html_entities(out);
}

bool is_blank(std::string_view line) { return base::trim_unicode_space_end(line).empty(); }

// Blank lines: none at the start or the end, at most one in a row.
std::string tidy_lines(std::string_view text) {
  // Views into the text argument, copied into the result only at the end.
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::trim_unicode_space_end(line);
    // An empty line is kept only after a non-empty one. The lines "", "a", "", "", "b", "" leave
    // "a", "", "b", "", and the loop below removes the last.
    if (!line.empty() || (!kept.empty() && !kept.back().empty())) kept.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  while (!kept.empty() && kept.back().empty()) kept.pop_back();
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(kept[i]);
  }
  return out;
}

// Cuts between characters, never inside one: with limit 2, "aéb" moves pos from 0 to 1 to 3 and
// keeps three bytes. Shorter text is left whole.
std::string first_chars(std::string text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) {
    pos += base::decode_utf8_lossy(text, pos).length;
  }
  text.resize(pos);
  return text;
}

// Gives the lower-case host, or an empty string for any other scheme, which video_kind takes as no
// known service.
std::string host_of_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!base::ascii_istarts_with(url, kScheme)) {
    return {};
  }
  std::string_view authority = url.substr(kScheme.size());
  // A browser ends an https authority at a backslash too; without it a link could name one
  // service and open another host.
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  // User information goes before the port is cut, since it may hold a colon itself: "a:b@host:443"
  // must give "host", not "a". The last "@" counts, so a name placed in front of it can't pass for
  // the host.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return base::ascii_lower(authority.substr(0, authority.find(':')));
}

bool is_or_under(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  // The dot before the domain is required: "us02web.zoom.us" is under "zoom.us", while
  // "notzoom.us" has a "t" at index 10 - 7 - 1 = 2 and is refused.
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

std::string strip_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto ch = base::decode_utf8_lossy(text, pos);
    const char32_t c = ch.cp;
    // Tab and line feed stay; carriage return goes with the other C0 controls, DEL and the C1
    // range. The last two ranges are Unicode's bidirectional embeddings, overrides and isolates,
    // which could make text display in another order than it is stored.
    const bool control = (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F) ||
                         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    if (!control) out.append(text.substr(pos, ch.length));
    pos += ch.length;
  }
  return out;
}

std::optional<std::string> plain_text(std::string_view description) {
  // Needs both brackets to count as markup. Without them the entities are left as written too, so
  // "a &amp; b" stays unchanged.
  const bool markup = description.find('<') != std::string_view::npos &&
                      description.find('>') != std::string_view::npos;
  std::string text = markup ? markup_text(description) : std::string(description);
  // The order matters: controls go after entity decoding, so those written as entities are caught,
  // and before tidying, so a line holding nothing else counts as blank. The limit comes last and
  // applies to the finished text.
  text = first_chars(tidy_lines(strip_controls(text)), kDescriptionChars);
  if (is_blank(text)) return std::nullopt;
  return text;
}

VideoKind video_kind(std::string_view url) {
  const std::string host = host_of_https(url);
  if (host.empty()) return VideoKind::kOther;
  // Meet and Teams must match the whole host; Zoom and Webex also match by subdomain, because
  // their meeting links commonly carry one.
  if (host == "meet.google.com") return VideoKind::kMeet;
  if (is_or_under(host, "zoom.us") || is_or_under(host, "zoom.com")) return VideoKind::kZoom;
  if (host == "teams.microsoft.com" || host == "teams.live.com") return VideoKind::kTeams;
  if (is_or_under(host, "webex.com")) return VideoKind::kWebex;
  return VideoKind::kOther;
}

std::optional<EventConference> conference_of(const std::optional<GivenConference>& given,
                                             const std::optional<std::string>& location,
                                             const std::optional<std::string>& description) {
  if (given) {
    // The kind is read from the link alone; a given name is shown but never decides it.
    return EventConference{given->url, video_kind(given->url),
                           given->name ? given->name : core::conference::provider_of(given->url)};
  }
  // The location is searched before the description, so a link there wins when both hold one.
  for (const auto* source : {&location, &description}) {
    if (!*source) continue;
    if (auto found = core::conference::find(**source)) {
      return EventConference{found->first, video_kind(found->first), std::move(found->second)};
    }
  }
  return std::nullopt;
}

std::vector<EventReminder> reminders_of(const nlohmann::json& values) {
  std::vector<EventReminder> out;
  if (!values.is_array()) return out;
  for (const auto& value : values) {
    if (!value.is_object()) continue;
    const auto minutes = value.find("minutes");
    // A fraction such as 10.5 is skipped like a missing value; one bad entry doesn't lose the
    // others.
    if (minutes == value.end() || !minutes->is_number_integer()) continue;
    std::uint64_t count = 0;
    // The JSON library keeps unsigned and signed integers apart. Reading a large unsigned value as
    // signed could turn it negative, so each kind is read as its own type.
    if (minutes->is_number_unsigned()) {
      count = minutes->get<std::uint64_t>();
    } else {
      const auto signed_count = minutes->get<std::int64_t>();
      if (signed_count < 0) continue;
      count = static_cast<std::uint64_t>(signed_count);
    }
    // Skipped rather than narrowed: 4294967296 would become 0 in the 32-bit field.
    if (count > std::numeric_limits<std::uint32_t>::max()) continue;
    const auto method = value.find("method");
    // A missing or different method counts as a popup.
    const bool email = method != value.end() && method->is_string() && *method == "email";
    out.push_back({email ? contract::types::sync::ReminderMethod::kEmail
                         : contract::types::sync::ReminderMethod::kPopup,
                   static_cast<std::uint32_t>(count)});
  }
  return out;
}

}  // namespace orvel::query::events
