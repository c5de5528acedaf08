// GoogleClient: the one authorised caller of the Gmail, Calendar and People APIs of an
// account. A provider operation describes its request as a Call; execute() prices it at
// the quota gate, attaches the access token, sends it, refreshes the token once on 401,
// retries what may be retried with back-off and maps failures to PError.
//
//   Call call = Call::get(client->endpoints.gmail + "/gmail/v1/users/me/profile",
//                         ApiMethod::kUsersGetProfile, Priority::kDelta);
//   auto profile = co_await client->call_json<wire::Profile>(std::move(call));
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/google/errors.h"
#include "orvel/google/http.h"
#include "orvel/kernel/errors.h"

namespace orvel::google {

using kernel::PError;

// The API base URLs, each an origin without a trailing slash. Tests point them at a
// loopback server; default() gives Google's public hosts.
struct Endpoints {
  std::string gmail;   // + "/gmail/v1/users/me/", "/upload/...", "/batch/gmail/v1"
  std::string people;  // + "/v1/"
  std::string www;     // + "/calendar/v3/"
  static Endpoints defaults();
  // All three bases at one origin (a fake server).
  static Endpoints at(std::string origin);
};

// "messages.get", "calendar.events.list", ...
std::string_view method_name(ApiMethod method);
// Quota units of one request (or one batch part) of the method in that form.
std::uint32_t method_units(ApiMethod method, MessageFormat format);
// False for the methods never sent twice by the retry loop (their effect repeats).
bool method_retried(ApiMethod method);
// "Interactive", "Delta", "BootstrapCritical", "Background".
std::string_view priority_name(Priority priority);

struct Call {
  std::optional<std::uint64_t> timeout_ms;
  std::string url;
  Headers headers;
  std::optional<std::pair<std::string, std::shared_ptr<const std::string>>> body;
  std::optional<std::vector<std::uint32_t>> part_costs;
  ApiMethod method = ApiMethod::kUsersGetProfile;
  MessageFormat format = MessageFormat::kMinimal;
  Priority priority = Priority::kInteractive;
  ErrorContext error_context = ErrorContext::kPlain;
  HttpVerb verb = HttpVerb::kGet;

  static Call make(HttpVerb verb, std::string url, ApiMethod method, Priority priority);
  static Call get(std::string url, ApiMethod method, Priority priority) {
    return make(HttpVerb::kGet, std::move(url), method, priority);
  }
  // Body = compact JSON text of `value` (keys in byte order), "application/json".
  Call& json(const nlohmann::json& value);
  Call& set_body(std::string content_type, std::string bytes);
  // Appends one header, the name lower-cased.
  Call& header(std::string_view name, std::string value);
  // The units the gate is asked for, one entry per part.
  std::vector<std::uint32_t> costs() const;
};

class GoogleClient {
 public:
  Endpoints endpoints;
  std::shared_ptr<Transport> transport;
  std::shared_ptr<TokenSource> tokens;
  std::shared_ptr<QuotaGate> gate;
  std::uint64_t base_delay_ms = 500;
  std::uint64_t max_delay_ms = 30'000;
  std::uint64_t max_retry_after_ms = 30'000;
  std::uint64_t timeout_ms = 60'000;
  std::uint64_t send_timeout_ms = 120'000;
  std::uint32_t max_attempts = 4;
  mutable std::atomic<std::uint64_t> jitter_state{0x9e3779b97f4a7c15ULL};

  // The transport request of `call` with the bearer `token`.
  HttpRequest build(const Call& call, std::string_view token) const;

  // Success (2xx) or the mapped error, after at most max_attempts tries.
  asio::awaitable<std::expected<HttpResponse, PError>> execute(Call call) const;

  // execute(), then the whole body read as the wire record R.
  template <class R>
  asio::awaitable<std::expected<R, PError>> call_json(Call call) const;

  // The back-off before attempt `attempt` + 1; advances the jitter state.
  std::uint64_t backoff_ms(std::uint32_t attempt) const;
};

namespace client {

// One URL path segment percent-encoded (unreserved bytes stay, others "%XX").
std::string seg(std::string_view text);
// "" for no pairs, else "?k=v&k=v" form-encoded.
std::string query(const std::vector<std::pair<std::string, std::string>>& pairs);

// The body read as the wire record R by the strict reading rules; any failure is
// PError::Permanent "unexpected response shape". Instantiated for every answer record.
template <class R>
std::expected<R, PError> parse_json(std::string_view body);

// The body as one JSON value (any kind); not JSON gives "unexpected response shape".
std::expected<nlohmann::json, PError> parse_value(std::string_view body);

}  // namespace client

template <class R>
asio::awaitable<std::expected<R, PError>> GoogleClient::call_json(Call call) const {
  auto answer = co_await execute(std::move(call));
  if (!answer) co_return std::unexpected(std::move(answer).error());
  co_return client::parse_json<R>(answer->body);
}

}  // namespace orvel::google
