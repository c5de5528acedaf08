/*
 * Sorts incoming link texts into in-app routes and mail links and acts on them. Links that arrive
 * before the runtime exists are parked as raw text in the shared state, under its mutex, and go
 * through the same entry point again when flushed, so parsing happens at the time of acting. A
 * route goes straight to the main window hook; a mail link starts a coroutine that asks the
 * dispatcher for a draft and then posts the window work back to the main thread.
 */
#include "deep_link.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <mutex>

#include <nlohmann/json.hpp>

#include "main_thread.h"
#include "orvel/base/ascii.h"
#include "orvel/base/log.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/error.h"
#include "orvel/contract/type_info.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/event.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/runtime/builder.h"
#include "routes.h"
#include "state.h"

namespace orvel::desktop::deep_link {
namespace {

constexpr std::string_view kLinkLog = "orvel_desktop::deep_link";

bool control_character(char32_t cp) { return cp < 32 || (cp >= 127 && cp <= 159); }

// Works on code points, not bytes: "Å" is C3 85 in UTF-8, and its second byte alone would look
// like the control character U+0085. Malformed sequences are stepped over and do not count as
// control characters.
bool has_control_character(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const base::Utf8Char c = base::decode_utf8_lossy(text, at);
    if (c.well_formed && control_character(c.cp)) return true;
    at += c.length;
  }
  return false;
}

// A code without a wire name, null or empty, is reported as INTERNAL, so the log and the toast
// have a name to show.
std::string code_name(kernel::ErrorCode code) {
  const char* name = contract::error::wire_name(code);
  return name && *name ? std::string(name) : std::string("INTERNAL");
}

void to_main(const WindowHooks& hooks, std::function<void()> work) {
  if (hooks.post) {
    hooks.post(std::move(work));
  } else {
    post_main(std::move(work));
  }
}

}  // namespace

std::optional<DeepLink> parse_deep_link(std::string_view link) {
  const std::string_view trimmed = base::trim_unicode_space(link);
  const auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = trimmed.substr(0, colon);
  const std::string_view rest = trimmed.substr(colon + 1);
  if (base::ascii_iequals(scheme, "orvel")) {
    if (rest.size() < 2 || !rest.starts_with("//")) return std::nullopt;
    auto route = routes::app_route("/" + std::string(rest.substr(2)));
    if (!route) return std::nullopt;
    return Route{std::move(*route)};
  }
  if (base::ascii_iequals(scheme, "mailto")) {
    if (trimmed.size() > kMaxMailtoBytes || has_control_character(trimmed)) return std::nullopt;
    return Mailto{"mailto:" + std::string(rest)};
  }
  return std::nullopt;
}

std::optional<std::string> mailto_draft_id(const nlohmann::json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto id = answer.find("draftId");
  if (id == answer.end() || !id->is_string()) return std::nullopt;
  auto parsed = contract::Uuid::parse(id->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  return parsed->to_string();
}

std::vector<std::string> second_instance_links(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  // Starts at 1 because the first argument is the program itself. The texts are returned unparsed,
  // since handle_urls takes raw links.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (parse_deep_link(args[i])) out.push_back(args[i]);
  }
  return out;
}

std::optional<std::vector<std::string>> new_url_payload(std::string_view payload) {
  auto read = contract::from_outside_text<std::vector<std::string>>(payload);
  if (!read) return std::nullopt;
  return std::move(*read);
}

Links::Links(AppState& state, asio::any_io_executor executor, WindowHooks hooks)
    : state_(state), executor_(std::move(executor)), hooks_(std::move(hooks)) {}

void Links::handle_urls(const std::vector<std::string>& urls) {
  if (!state_.runtime()) {
    std::lock_guard lock(state_.links_mutex);
    for (const auto& url : urls) {
      // When the list is full the earliest links stay and later ones are dropped: with 30 held, a
      // batch of five adds two.
      if (state_.pending_links.size() >= kMaxPending) break;
      state_.pending_links.push_back(url);
    }
    return;
  }
  for (const auto& url : urls) {
    auto link = parse_deep_link(url);
    if (!link) {
      log::info(kLinkLog, "deep link ignored (not ours)");
    } else if (auto* mailto = std::get_if<Mailto>(&*link)) {
      open_mailto(mailto->url);
    } else if (!hooks_.focus_main || !hooks_.focus_main(std::get<Route>(*link).route)) {
      log::warn(kLinkLog, "deep link: main window not shown", {{"code", "INTERNAL"}});
    }
  }
}

void Links::flush_pending() {
  std::vector<std::string> held;
  {
    std::lock_guard lock(state_.links_mutex);
    // The list is swapped out and the lock released before handling: without a runtime,
    // handle_urls takes the same non-recursive mutex to hold the links again, and would deadlock
    // here.
    held.swap(state_.pending_links);
  }
  if (!held.empty()) handle_urls(held);
}

void Links::install(const std::vector<std::string>& start_urls) {
  if (!start_urls.empty()) handle_urls(start_urls);
}

// The coroutine captures copies of the link and the hooks and not this object, so it may outlive
// Links. The runtime is held by plain pointer and has to live until the coroutine ends.
void Links::open_mailto(std::string url) {
  const runtime::Runtime* rt = state_.runtime();
  if (!rt) return;
  asio::co_spawn(
      executor_,
      [rt, url = std::move(url), hooks = hooks_]() -> asio::awaitable<void> {
        auto calling = rt->dispatcher().call("draft.fromMailto", kernel::Caller::system(),
                                             {{"url", url}, {"accountId", nullptr}});
        auto answer = co_await std::move(calling);
        std::optional<std::string> draft;
        // Stays INTERNAL when the call succeeds but its answer has no readable draft id; a failed
        // call replaces it with its own code.
        kernel::ErrorCode code = kernel::ErrorCode::kInternal;
        if (answer) {
          draft = mailto_draft_id(*answer);
        } else {
          code = answer.error().code;
        }
        if (draft) {
          to_main(hooks, [hooks, draft = std::move(*draft)] {
            if (!hooks.open_compose || !hooks.open_compose(draft)) {
              log::warn(kLinkLog, "mailto: compose window not opened", {{"code", "INTERNAL"}});
            }
          });
          co_return;
        }
        const std::string name = code_name(code);
        log::warn(kLinkLog, "mailto: draft not created", {{"code", name}});
        // On failure the main window is brought forward without a route, while the toast is
        // emitted from the executor. The focusing is only posted, so neither is sure to come
        // first.
        to_main(hooks, [hooks] {
          if (hooks.focus_main) (void)hooks.focus_main(std::nullopt);
        });
        rt->ctx().bus().emit(kernel::ToastEvent{name, {}, std::nullopt, false});
      },
      asio::detached);
}

}  // namespace orvel::desktop::deep_link
