/*
 * Decides whether an image address belongs to a known mail tracking service, and whether an
 * image's attributes make it too small or too hidden to see. The two tests are independent: one
 * looks at the host and path of the parsed address, the other at the attributes first and then at
 * the inline style. Both answer false when nothing matches, so an address that does not parse is
 * no tracker. Parsed addresses and style declarations come from the style memo.
 */
#include "orvel/html/trackers.h"

#include <array>
#include <optional>
#include "orvel/base/ascii.h"
#include "orvel/base/url.h"

#include "dom_walk.h"
#include "orvel/html/style.h"
#include "style/style_memo.h"
#include "unicode.h"

namespace orvel::html::trackers {
namespace {

struct TrackerRow {
  std::string_view label;
  std::string_view host;           // empty: any host
  std::string_view path_fragment;  // empty: any path
};

// Tried in order; the labels name the services.
constexpr std::array<TrackerRow, 17> kTrackers = {{
    {"Mailtrack open pixel", "mailtrack.io", ""},
    {"Yesware tracking", "yesware.com", ""},
    {"Streak open tracking", "mailfoogae.appspot.com", ""},
    {"Superhuman read receipts", "r.superhuman.com", ""},
    {"Litmus email analytics", "emltrk.com", ""},
    {"Bananatag", "bl-1.com", ""},
    {"Amazon SES open/click tracking", "awstrack.me", ""},
    {"Mailchimp open pixel", "list-manage.com", "/track/open"},
    {"Mandrill open pixel", "mandrillapp.com", "/track/open"},
    {"Mailjet open pixel", "mjt.lu", "/oo/"},
    {"Customer.io open pixel", "customer.io", "/e/o/"},
    {"Salesforce Marketing Cloud open pixel", "exct.net", "open.aspx"},
    {"Constant Contact open pixel", "rs6.net", "/on.jsp"},
    {"SendGrid open pixel (branded hosts)", "", "/wf/open"},
    {"generic ESP open endpoint", "", "/track/open"},
    {"generic ESP open endpoint", "", "/open.aspx"},
    {"generic ESP open endpoint", "", "/e/o/"},
}};

// The dot test keeps the match on a label boundary: for the domain b.com, a.b.com matches and
// ab.com does not. Both sides must already be in lower case.
bool host_matches(std::string_view host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

// A width or height value: per cent skips the test; otherwise at most 2 px is a pixel.
bool tiny_length(std::string_view value) {
  if (value.find('%') != std::string_view::npos) return false;
  while (value.ends_with(';')) value.remove_suffix(1);
  const auto px = style::length_px(value);
  return px && *px <= 2.0f;
}

}  // namespace

bool is_tracker_url(std::string_view address) {
  // parsed refers into what shared holds, so shared has to live as long as parsed is used.
  const auto shared = style::memo::url(address);
  const auto& parsed = *shared;
  if (!parsed) return false;
  const base::url::Host* found = parsed->present_host();
  std::string host_buffer, path_buffer;
  // The lowered views may point into the two buffers, which therefore have to outlive the loop.
  // Without a host the view is empty, and only rows that accept any host can match.
  const std::string_view host =
      found != nullptr ? base::ascii_lower_view(found->text, host_buffer) : std::string_view();
  const std::string_view path = base::ascii_lower_view(parsed->path, path_buffer);
  for (const auto& row : kTrackers) {
    if (!row.host.empty() && !host_matches(host, row.host)) continue;
    if (row.path_fragment.empty() || path.find(row.path_fragment) != std::string_view::npos)
      return true;
  }
  return false;
}

bool is_pixel(const dom::Attrs& attrs) {
  // The first value of each name, read in place.
  const auto first = [&](std::string_view wanted) -> std::optional<std::string_view> {
    for (const auto& [name, value] : attrs)
      if (dom::walk::same_name(name, wanted)) return value;
    return std::nullopt;
  };
  // The attribute counts whatever its value is, and is looked for before any size.
  for (const auto& [name, value] : attrs) {
    if (dom::walk::same_name(name, "hidden")) return true;
  }
  // One small dimension is enough: a width of 600px with a height of 1px is still a pixel.
  if (auto width = first("width"); width && tiny_length(*width)) return true;
  if (auto height = first("height"); height && tiny_length(*height)) return true;
  const auto style_text = first("style");
  if (!style_text) return false;
  const auto decls = style::memo::declarations(*style_text);
  for (const auto& [name, value] : *decls) {
    if (name == "width" || name == "height" || name == "max-width" || name == "max-height") {
      // One matching declaration decides, even when a later one sets the same property again.
      if (tiny_length(value)) return true;
    } else if ((name == "display" && value == "none") ||
               (name == "visibility" && value == "hidden")) {
      return true;
    } else if (name == "opacity") {
      const auto opacity = unicode::parse_decimal(value);
      if (opacity && *opacity <= 0.01) return true;
    }
  }
  return false;
}

}  // namespace orvel::html::trackers
