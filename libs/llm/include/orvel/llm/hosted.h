// The client side of the hosted key service: the requests to its API under the configured
// base URL, and the readers of its replies (account, link), its key shapes, this
// computer's name and id as the service sees them, and its refusals as errors.
//
//   auto api = hosted::OrvelApi::make(transport, "https://api.orvel.app/");
//   auto check = co_await hosted::fetch_account(api);   // account, key refused or error
#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel/base/secret.h"
#include "orvel/kernel/auth.h"
#include "orvel/llm/envelope.h"
#include "orvel/llm/transport.h"

namespace orvel::llm::hosted {

// Every hosted key starts with this; its first four characters are the short prefix that
// every shown prefix begins with.
inline constexpr std::string_view kLiveKeyPrefix = "orv_live_";
inline constexpr std::string_view kShortPrefix = "orv_";
// The service's host name in the "unreachable" and "unavailable" messages.
inline constexpr std::string_view kServiceName = "api.orvel.app";

enum class OrvelScope : std::uint8_t { kLlm = 0, kGmail = 1 };

enum class LinkScope : std::uint8_t { kLlm, kLlmGmail };
// ["llm"] or ["llm", "gmail"].
std::vector<std::string> words(LinkScope scope);

struct BrokerTokens {
  base::Secret access_token;
  base::Secret refresh_token;
  std::optional<std::uint64_t> expires_in;
  std::string scope;
  std::string email;  // ASCII lower case
  std::optional<std::string> profile;
};

struct LinkReply {
  base::Secret api_key;
  std::vector<OrvelScope> scopes;
  std::optional<std::string> key_prefix;
  std::optional<std::string> email;
  std::optional<BrokerTokens> google;
};

struct OrvelAccount {
  std::optional<std::uint64_t> key_monthly_limit_micros;
  std::vector<OrvelScope> scopes;
  std::optional<std::string> email;
  std::optional<std::string> key_prefix;
  std::uint64_t balance_micros = 0;
  std::uint64_t available_micros = 0;
  std::uint64_t month_spent_micros = 0;
  bool operator==(const OrvelAccount&) const = default;
};

struct KeyRefused {
  bool operator==(const KeyRefused&) const = default;
};
using AccountCheck = std::variant<OrvelAccount, KeyRefused, LlmError>;

// The mailboxes whose Google sign-in the service brokered (the runtime implements it).
class OrvelBrokerAccounts {
 public:
  virtual ~OrvelBrokerAccounts() = default;
  virtual asio::awaitable<std::uint32_t> count() = 0;
  virtual asio::awaitable<std::uint32_t> retire() = 0;
};

// The normalised origin of a base URL (trimmed, checked, one trailing "/" dropped, lower
// case), or none.
std::optional<std::string> origin_of(std::string_view base_url);
// The one-entry pin table of "llm:orvel" for the origin's host, or an empty one.
PinTable pins_for(std::string_view origin);

class OrvelApi {
 public:
  static std::shared_ptr<OrvelApi> make(std::shared_ptr<HttpTransport> transport,
                                        std::string_view base_url);

  // A request to origin + "/api/orvel/v1" + path; keyed requests carry the stored key as
  // "x-api-key" for the origin's host only.
  [[nodiscard]] std::expected<HttpRequest, LlmError> request(bool post, std::string_view path,
                                                             bool with_key,
                                                             const nlohmann::json* body) const;

  const PinTable& pins() const { return pins_; }
  const std::optional<std::string>& origin() const { return origin_; }
  const std::shared_ptr<HttpTransport>& transport() const { return transport_; }

 private:
  PinTable pins_;
  std::optional<std::string> origin_;
  std::shared_ptr<HttpTransport> transport_;
};

struct TimedReply {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> retry_after_ms;
  std::string body;
};

// Sends and reads the reply (at most 65,536 bytes) within `limit`.
asio::awaitable<std::expected<TimedReply, LlmError>> timed(std::shared_ptr<OrvelApi> api,
                                                           HttpRequest request,
                                                           std::chrono::milliseconds limit);
asio::awaitable<AccountCheck> fetch_account(std::shared_ptr<OrvelApi> api);

OrvelAccount account_info(const nlohmann::json& value);
std::expected<LinkReply, kernel::ApiError> parse_link(std::string_view body);
bool key_refused(std::string_view body);
kernel::ApiError redeem_error(std::uint16_t status, std::optional<std::uint64_t> retry_after_ms,
                              std::string_view body);
std::string device_label(std::string_view computer_name);
// The stored device id, or a new one from `source` stored in its place.
std::expected<std::string, kernel::ApiError> device_id(kernel::SecretStore& store,
                                                       NonceSource& source);
bool key_shape_ok(std::string_view key);
std::optional<std::string> shown_prefix(std::string_view key);
// The key check: true when the key works, false when it is refused.
asio::awaitable<std::expected<bool, LlmError>> probe_key(std::shared_ptr<HttpTransport> transport,
                                                         HttpRequest request);

}  // namespace orvel::llm::hosted
