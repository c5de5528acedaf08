// The hosted-service sign-in link: this computer signs in to the hosted key service through
// the user's browser. A loopback listener on 127.0.0.1 receives the consent page's redirect
// (PKCE S256 and a CSRF state), the code is exchanged for a hosted key, and the key is
// stored with the record of the origin that issued it. The mailbox broker runs the same
// link with the Gmail scope and takes the Google grant of the reply.
//
//   auto linked = co_await orvel_link(keys, device_ids,
//                                     {.login_hint = hint, .progress = send, .open = open,
//                                      .cancel = token});
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/llm/keys.h"

namespace orvel::net {
struct Redeem;
}  // namespace orvel::net

namespace orvel::llm {

// The progress of a link, in the order it occurs; the operation that runs the link sends
// "done" and "failed".
struct OrvelLinkProgress {
  enum class Kind : std::uint8_t {
    kOpeningBrowser,
    kWaitingForConsent,
    kExchanging,
    kDone,
    kFailed
  };
  Kind kind = Kind::kOpeningBrowser;
  std::optional<kernel::ApiError> error;  // kFailed only
  friend bool operator==(const OrvelLinkProgress&, const OrvelLinkProgress&) = default;
};
// {"type": "openingBrowser"}, ..., {"type": "failed", "error": {...}}.
nlohmann::json to_json(const OrvelLinkProgress& progress);

struct LinkInputs {
  std::optional<std::string> login_hint;
  std::optional<std::string> profile;  // sent with the Gmail scope only
  hosted::LinkScope scope = hosted::LinkScope::kLlm;
  std::function<void(const OrvelLinkProgress&)> progress;
  // Opens a URL in the user's browser (the shell host's open_url).
  std::function<std::expected<void, kernel::ApiError>(std::string_view url)> open;
  kernel::CancelToken cancel;
};

namespace hosted {

inline constexpr std::string_view kLinkClientId = "orvel-desktop";

// Consent and exchange: opens the consent page, waits up to `wait` for the redirect and
// exchanges the code for the link reply. Stores nothing.
asio::awaitable<std::expected<LinkReply, kernel::ApiError>> link(std::shared_ptr<OrvelApi> api,
                                                                 std::string device_id,
                                                                 std::string device_label,
                                                                 LinkInputs& inputs,
                                                                 std::chrono::milliseconds wait);

// The code exchange: POST "/desktop/token" without the key, within 30 s.
asio::awaitable<std::expected<LinkReply, kernel::ApiError>> redeem_code(
    std::shared_ptr<OrvelApi> api, net::Redeem redeem, kernel::CancelToken cancel);

}  // namespace hosted

// Links this computer: on success the hosted key, its origin record and the account fields
// are in place. Gives the Google grant of the reply when the scope asked for Gmail (a
// desktop key link drops it).
asio::awaitable<std::expected<std::optional<hosted::BrokerTokens>, kernel::ApiError>> orvel_link(
    ProviderKeys& keys, NonceSource& device_ids, LinkInputs inputs);

}  // namespace orvel::llm
