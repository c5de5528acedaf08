// Google Calendar's add-to-calendar links ("action=TEMPLATE" or "eventedit") carry an
// event's title, place and times in their query; mails from booking services often hold
// one, and it needs no model to read.
#include <algorithm>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/url.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/text.h"
#include "orvel/core/mail_event.h"
#include "rrule_text.h"
#include "text_scan.h"

namespace orvel::core::mail_event {
namespace {

// The web host of Google Calendar followed by its path, in lower case.
constexpr std::string_view kMarker = "calendar.google.com/calendar/";

bool ends_link(char32_t c) {
  return base::is_unicode_space(c) || c == U'"' || c == U'\'' || c == U')' || c == U'<' ||
         c == U'>';
}

// "+" is a space, "%XX" a byte, any other "%" stays; bad UTF-8 becomes U+FFFD.
std::string decode_component(std::string_view value) {
  std::string plus_as_space(value);
  std::ranges::replace(plus_as_space, '+', ' ');
  return base::encode_utf8(base::lossy_code_points(base::url::percent_decode(plus_as_space)));
}

// "YYYYMMDDTHHMMSSZ" as a UTC moment; a date alone or a time without "Z" does not read.
std::optional<Ts> read_moment(std::string_view text) {
  text = base::trim_unicode_space(text);
  if (!text.ends_with('Z')) return std::nullopt;
  const auto civil = rrule::text::read_date_time(text.substr(0, text.size() - 1));
  if (!civil) return std::nullopt;
  return Ts{rrule::text::utc_millis(*civil)};
}

void apply_dates(std::string_view value, TemplateLink& link) {
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return;
  const auto start = read_moment(value.substr(0, slash));
  const auto end = read_moment(value.substr(slash + 1));
  link.starts_at = start;
  link.ends_at = start && end && *start < *end ? end : std::nullopt;
}

std::optional<std::string> non_empty_line(std::string_view value) {
  std::string line = clean_line(value);
  if (line.empty()) return std::nullopt;
  return line;
}

// The link's fields, or none when it does not qualify or yields nothing.
std::optional<TemplateLink> read_link(std::string_view written) {
  std::string link;
  for (std::size_t i = 0; i < written.size(); ++i) {
    link.push_back(written[i]);
    if (written.substr(i, 5) == "&amp;") i += 4;
  }
  const std::size_t question = link.find('?');
  if (question == std::string::npos) return std::nullopt;
  const std::string path = base::ascii_lower(std::string_view(link).substr(0, question));
  const std::string_view query = std::string_view(link).substr(question + 1);
  if (contract::text::lower(query).find("action=template") == std::string::npos &&
      path.find("eventedit") == std::string::npos) {
    return std::nullopt;
  }
  TemplateLink out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= query.size(); ++i) {
    if (i < query.size() && query[i] != '&') continue;
    const std::string_view param = query.substr(start, i - start);
    start = i + 1;
    const std::size_t eq = param.find('=');
    const std::string name = contract::text::lower(param.substr(0, eq));
    const std::string value =
        eq == std::string_view::npos ? std::string() : decode_component(param.substr(eq + 1));
    if (name == "text") out.title = non_empty_line(value);
    if (name == "location") out.location = non_empty_line(value);
    if (name == "dates") apply_dates(value, out);
  }
  if (!out.title && !out.location && !out.starts_at && !out.ends_at) return std::nullopt;
  return out;
}

}  // namespace

std::optional<TemplateLink> template_link(std::string_view text) {
  const std::string lowered = base::ascii_lower(text);
  for (std::size_t marker = lowered.find(kMarker); marker != std::string::npos;
       marker = lowered.find(kMarker, marker + 1)) {
    const std::size_t http = std::string_view(lowered).substr(0, marker).rfind("http");
    const std::size_t begin = http == std::string::npos ? marker : http;
    std::size_t end = marker;
    while (end < text.size()) {
      const auto d = base::decode_utf8_lossy(text, end);
      if (ends_link(d.cp)) break;
      end += d.length;
    }
    if (auto link = read_link(text.substr(begin, end - begin))) return link;
  }
  return std::nullopt;
}

}  // namespace orvel::core::mail_event
