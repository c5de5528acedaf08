/*
 * Decides by text alone what windows are called, which routes and addresses they may open, and
 * what they may send or close; the functions share no state. A WindowKind's variant gives its
 * label and first route, and the command and close rules judge a window by a label of that same
 * form, so a changed label must be changed in those rules too. A link passes through app_route to
 * become a known route, and the script builders quote their values through js_string, so that text
 * cannot break out of its literal.
 */
#include "routes.h"

#include <array>

#include <nlohmann/json.hpp>

namespace orvel::desktop {

std::string_view to_text(ComposeMode mode) {
  switch (mode) {
    case ComposeMode::kWidget:
      return "widget";
    case ComposeMode::kPane:
      return "pane";
    case ComposeMode::kWindow:
      return "window";
  }
  // Reached only by a value outside the enumerators, which counts as a window.
  return "window";
}

namespace {
// Merges several lambdas into one visitor. An alternative of the variant that no lambda accepts
// stops the build, so a new window kind must be given its label and route.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
}  // namespace

std::string WindowKind::label() const {
  return std::visit(
      Overload{[](const MainWindow&) { return std::string("main"); },
               [](const ComposeWindow& c) { return "compose-" + c.draft_id; },
               [](const ComposePoolWindow& p) { return "compose-pool-" + std::to_string(p.slot); },
               [](const PrintWindow&) { return std::string("print"); },
               [](const MeetingWindow&) { return std::string("meeting"); }},
      kind_);
}

std::string WindowKind::initial_route() const {
  return std::visit(Overload{[](const MainWindow&) { return std::string("/inbox"); },
                             [](const ComposeWindow& c) { return "/compose/" + c.draft_id; },
                             [](const ComposePoolWindow&) { return std::string("/compose/pool"); },
                             [](const PrintWindow&) { return std::string("/print/0"); },
                             [](const MeetingWindow&) { return std::string("/meeting"); }},
                    kind_);
}

namespace routes {
namespace {

bool route_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view kExtra = "%&-./=?_";
  // A "#", a quote, a backslash, a space and any non-ASCII byte are all refused; such characters
  // must arrive percent-encoded.
  return kExtra.find(c) != std::string_view::npos;
}

// Page names whose route is shown as given (deeper segments are the page's own).
constexpr std::array<std::string_view, 17> kPages = {
    "home",    "sent",     "inbox",    "files",     "review",    "drafts",
    "pinned",  "outbox",   "search",   "digest",    "snoozed",   "account",
    "contact", "calendar", "settings", "knowledge", "onboarding"};

// True for empty text, so the caller tests for that itself.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> app_route(std::string_view route) {
  if (route.empty() || route.size() > 512 || route.front() != '/') return std::nullopt;
  if (route.find("//") != std::string_view::npos) return std::nullopt;
  for (char c : route) {
    if (!route_char(c)) return std::nullopt;
  }
  if (route.find("..") != std::string_view::npos) return std::nullopt;
  // Trailing slashes go from the route that is returned: "/settings/mail/" becomes
  // "/settings/mail", with "settings" as its page.
  std::string_view kept = route;
  while (!kept.empty() && kept.back() == '/') kept.remove_suffix(1);
  std::string_view path = kept;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);

  // First segment, second segment, the rest.
  std::string_view first = path;
  std::optional<std::string_view> second;
  bool rest = false;
  // Segments are split before the query is cut, so a slash inside a query counts too:
  // "/search?q=a/b" has "search?q=a" and "b". The page is still "search" and the whole route is
  // returned.
  if (auto slash = path.find('/'); slash != std::string_view::npos) {
    first = path.substr(0, slash);
    std::string_view after = path.substr(slash + 1);
    if (auto next = after.find('/'); next != std::string_view::npos) {
      second = after.substr(0, next);
      rest = true;
    } else {
      second = after;
    }
  }
  const std::string_view page = first.substr(0, first.find('?'));
  if (page.empty()) {
    // Both "/" and "/?x=1" end here, as neither names a page.
    if (!second) return std::string("/inbox");
    return std::nullopt;
  }
  if (page == "thread") {
    // Eighteen digits fit in a signed 64-bit number, whatever they are. A query after the number,
    // as in "/thread/12?x=1", fails the digit test.
    if (second && !rest && !second->empty() && second->size() <= 18 && all_digits(*second)) {
      return "/inbox?thread=" + std::string(*second);
    }
    return std::nullopt;
  }
  // Whatever follows is dropped: "/approval/7" also opens "/review".
  if (page == "approval") return std::string("/review");
  for (std::string_view known : kPages) {
    if (page == known) return std::string(kept);
  }
  return std::nullopt;
}

std::string js_string(std::string_view text) {
  try {
    return nlohmann::json(std::string(text)).dump();
  } catch (const nlohmann::json::exception&) {
    return "\"\"";  // text that is not UTF-8
  }
}

std::string navigate_script(std::string_view route) {
  return "window.location.hash=" + js_string("#" + std::string(route)) + ";";
}

std::string dock_script(std::string_view draft_id, ComposeMode mode) {
  return "window.dispatchEvent(new CustomEvent(\"orvel:dock\",{detail:{draftId:" +
         js_string(draft_id) + ",mode:" + js_string(to_text(mode)) + "}}));";
}

bool command_allowed(std::string_view label, std::string_view command) {
  // Pool windows are labelled "compose-pool-<n>", so this prefix covers them as well.
  if (label == "main" || label.starts_with("compose-")) {
    return command == "op" || command == "op_stream" || command == "op_cancel";
  }
  if (label == "meeting" || label == "print") return command == "op";
  return false;
}

bool navigation_allowed(std::string_view url, bool flag) {
  (void)flag;
  if (url == "about:blank" || url == "about:srcdoc") return true;
  if (!url.starts_with(kAppOrigin)) return false;
  const std::string_view after = url.substr(kAppOrigin.size());
  return after.empty() || after.front() == '/' || after.front() == '#';
}

std::string_view scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  // "/a:b" gives no scheme, because a slash comes before the colon. The result is a view into url
  // and lives only as long as that text.
  for (char c : url.substr(0, colon)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return {};
  }
  return url.substr(0, colon);
}

bool close_allowed(std::optional<std::string_view> caller, std::optional<std::string_view> current,
                   std::string_view draft_id) {
  if (!caller) return false;
  if (*caller == "main") return true;
  if (!caller->starts_with("compose-")) return false;
  // Lets a pool window close itself: "compose-pool-2" does not match the label made from a draft's
  // UUID below, so it passes only when current is the same label.
  if (current && *caller == *current) return true;
  return *caller == "compose-" + std::string(draft_id);
}

}  // namespace routes
}  // namespace orvel::desktop
