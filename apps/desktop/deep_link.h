// Links the application is handed: "orvel://" links naming an in-app route, which open in
// the main window, and "mailto:" links, which become a new draft in a compose window. They
// arrive as the start arguments, through the application's open and command-line signals
// and from a second launch. Links that come before the runtime is up wait (at most 32).
//
//   auto link = deep_link::parse_deep_link("ORVEL://inbox");   // Route{"/inbox"}
//   links.handle_urls({"mailto:a@example.com"});              // a draft, then its window
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

namespace orvel::desktop {

class AppState;

namespace deep_link {

inline constexpr std::size_t kMaxPending = 32;
inline constexpr std::size_t kMaxMailtoBytes = 8192;

struct Mailto {
  std::string url;  // "mailto:" followed by the rest as it arrived
  friend bool operator==(const Mailto&, const Mailto&) = default;
};
struct Route {
  std::string route;  // accepted by routes::app_route
  friend bool operator==(const Route&, const Route&) = default;
};
using DeepLink = std::variant<Mailto, Route>;

// What a link means; none when it is not the application's.
[[nodiscard]] std::optional<DeepLink> parse_deep_link(std::string_view link);
// A second launch's arguments (the program first): the ones that are links, as they came.
[[nodiscard]] std::vector<std::string> second_instance_links(const std::vector<std::string>& args);
// A new-URL payload: a JSON array of URL texts; none when it is not one.
[[nodiscard]] std::optional<std::vector<std::string>> new_url_payload(std::string_view payload);

// The draft of a "draft.fromMailto" answer: its "draftId" when that reads as a draft id (any
// UUID text form), in the hyphenated lower-case form; none otherwise.
[[nodiscard]] std::optional<std::string> mailto_draft_id(const nlohmann::json& answer);

// What the links need of the windows; each runs on the main thread and says whether it
// worked.
struct WindowHooks {
  std::function<bool(std::optional<std::string>)> focus_main;
  std::function<bool(std::string)> open_compose;
  // Hands work to the main thread (post_main when none): the windows' owner may need to take
  // work still pending away with it.
  std::function<void(std::function<void()>)> post;
};

// Acts on links (main thread); mailto hand-offs run on `executor`.
class Links {
 public:
  Links(AppState& state, asio::any_io_executor executor, WindowHooks hooks);

  // Held while the runtime is not in the state yet; otherwise each acts at once.
  void handle_urls(const std::vector<std::string>& urls);
  // The held links, in arrival order; the list is left empty.
  void flush_pending();
  // Start links (before the setup has finished they are held like any other).
  void install(const std::vector<std::string>& start_urls);

 private:
  void open_mailto(std::string url);

  AppState& state_;
  asio::any_io_executor executor_;
  WindowHooks hooks_;
};

}  // namespace deep_link
}  // namespace orvel::desktop
