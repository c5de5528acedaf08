// The provider transport: every request of the LLM layer goes through one HttpTransport,
// which reads the provider key from the secret store at the moment of sending and attaches
// it only when the request goes to the one host the key is pinned to. Redirects are
// refused, plain http is refused (loopback included), every failure is one of six
// TransportErrors, and the answer's body is handed on as a stream of chunks.
//
//   auto pinned = PinTable::production().authorize(url, "llm:openai", /*bearer=*/true);
//   auto answer = co_await transport->send({.url = url, .pinned = *pinned, .post = true});
//   auto body = co_await read_capped(*answer->body, 65'536);
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/kernel/auth.h"
#include "orvel/llm/records.h"
#include "orvel/net/client.h"

namespace orvel::llm {

enum class TransportError : std::uint8_t {
  kKeyUnavailable = 0,      // no key under the pinned name: not configured
  kDestinationRefused = 1,  // bad URL, foreign host, refused pin or request
  kRedirectRefused = 2,     // a 3xx answer
  kTimeout = 3,
  kSendFailed = 4,       // connection failures and other sending failures: offline
  kConnectionReset = 5,  // a body chunk failed, or a capped read went over its cap
};

// The LlmError every caller turns a transport failure into.
[[nodiscard]] LlmError to_llm_error(TransportError error);

// A key the request may carry, and the only host it may go to.
struct PinnedKey {
  std::string key_name;  // "llm:anthropic", "llm:openai", "llm:openrouter", "llm:orvel"
  std::string host;      // lower case
  bool bearer = false;   // "authorization: Bearer <key>", else "x-api-key: <key>"
  bool operator==(const PinnedKey&) const = default;
};

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // applied in order
  std::optional<PinnedKey> pinned;
  std::string body;
  bool post = false;
};

// The body of an answer, chunk by chunk as it arrives. Dropping it closes the stream.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // The next chunk; none at the end of the body.
  virtual asio::awaitable<std::expected<std::optional<std::string>, TransportError>> next() = 0;
};

struct HttpResponse {
  std::optional<std::uint64_t> retry_after_ms;
  std::unique_ptr<ResponseBody> body;
  std::uint16_t status = 0;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  virtual asio::awaitable<std::expected<HttpResponse, TransportError>> send(
      HttpRequest request) = 0;
};

// (key name, host) pairs: which host each provider key may go to.
class PinTable {
 public:
  PinTable() = default;
  explicit PinTable(std::vector<std::pair<std::string, std::string>> entries)
      : entries_(std::move(entries)) {}

  // The three model providers' API hosts.
  static PinTable production();

  // The key for `url` when its scheme is https and its host is the pinned one.
  [[nodiscard]] std::expected<PinnedKey, TransportError> authorize(std::string_view url,
                                                                   std::string_view key_name,
                                                                   bool bearer) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
  bool operator==(const PinTable&) const = default;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Where a provider is reached: its base URL and the pins of its key. Production values by
// default; tests point the same clients at loopback fakes.
struct ProviderEndpoint {
  std::string base_url;
  PinTable pins;
};

namespace hosts {
inline constexpr std::string_view kAnthropic = "api.anthropic.com";
inline constexpr std::string_view kOpenAi = "api.openai.com";
inline constexpr std::string_view kOpenRouter = "openrouter.ai";
// The application's public web address, sent to OpenRouter as the referer.
inline constexpr std::string_view kSiteUrl = "https://orvel.app";
}  // namespace hosts

// The scheme and host of a URL, both lower case; none without "://", with an empty
// authority or host, or with user information.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> url_scheme_host(
    std::string_view url);

// The "retry-after" header in milliseconds: decimal seconds only (an optional "+"),
// saturating; none for any other form.
[[nodiscard]] std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// The whole body, at most `cap` bytes; one byte more is kConnectionReset.
[[nodiscard]] asio::awaitable<std::expected<std::string, TransportError>> read_capped(
    ResponseBody& body, std::size_t cap);

inline constexpr std::size_t kErrorBodyCap = 65'536;

class NetTransport final : public HttpTransport {
 public:
  NetTransport(std::shared_ptr<net::client::ApiClient> client,
               std::shared_ptr<kernel::SecretStore> secrets);

  // Runtime assembly passes 900 s, 10 s, "orvel/0.1.0" and both switches on.
  static std::expected<std::shared_ptr<NetTransport>, net::NetError> with_config(
      std::shared_ptr<kernel::SecretStore> secrets, net::client::ApiClientSettings settings);
  static net::client::ApiClientSettings default_settings();

  asio::awaitable<std::expected<HttpResponse, TransportError>> send(HttpRequest request) override;

 private:
  std::shared_ptr<net::client::ApiClient> client_;
  std::shared_ptr<kernel::SecretStore> secrets_;
};

}  // namespace orvel::llm
