// Window kinds with their labels and first routes, and the pure rules around them: which
// in-app routes a link or command may open, the scripts that move a running front end, the
// navigation guard of every window and which window may close which compose window.
//
//   auto route = routes::app_route("/thread/123");   // "/inbox?thread=123"
//   bool ok = routes::navigation_allowed("https://example.com/", false);   // false
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvel::desktop {

// The origin the shell serves the embedded front end from; every window's page lives here.
inline constexpr std::string_view kAppOrigin = "orvel-app://app";

enum class ComposeMode : std::uint8_t { kWidget, kPane, kWindow };
std::string_view to_text(ComposeMode mode);  // "widget", "pane", "window"

struct MainWindow {};
struct ComposeWindow {
  std::string draft_id;  // hyphenated lower-case UUID
};
struct ComposePoolWindow {
  std::uint32_t slot = 0;
};
struct PrintWindow {};
struct MeetingWindow {};

class WindowKind {
 public:
  using Variant =
      std::variant<MainWindow, ComposeWindow, ComposePoolWindow, PrintWindow, MeetingWindow>;
  WindowKind(Variant kind) : kind_(std::move(kind)) {}  // NOLINT: a kind is its variant

  // "main", "compose-<draft>", "compose-pool-<n>", "print", "meeting".
  std::string label() const;
  // "/inbox", "/compose/<draft>", "/compose/pool", "/print/0", "/meeting".
  std::string initial_route() const;
  const Variant& get() const { return kind_; }

 private:
  Variant kind_;
};

namespace routes {

// The route to show for an in-app route text, or none when it is refused.
std::optional<std::string> app_route(std::string_view route);
// The JSON string literal of a text ("\"\"" if it cannot be written).
std::string js_string(std::string_view text);
// Sets the page's location hash to the route.
std::string navigate_script(std::string_view route);
// Dispatches "orvel:dock" with {draftId, mode} in the page.
std::string dock_script(std::string_view draft_id, ComposeMode mode);
// Whether a window may navigate to the URL: about:blank, about:srcdoc, or the app origin
// alone or followed by "/" or "#". `flag` is false for every window.
bool navigation_allowed(std::string_view url, bool flag);
// The scheme of a URL for the log (the rest is never logged); "" when it has none.
std::string_view scheme_of(std::string_view url);
// Which bridge commands a window may send, by its label: all three from "main" and
// "compose-*", only "op" from "meeting" and "print", none from any other window.
bool command_allowed(std::string_view label, std::string_view command);
// Whether the caller window may close the compose window of the draft.
bool close_allowed(std::optional<std::string_view> caller, std::optional<std::string_view> current,
                   std::string_view draft_id);

}  // namespace routes
}  // namespace orvel::desktop
