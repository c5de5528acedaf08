// SafeHttp: the one way the domains fetch outside resources on behalf of mail content
// (remote images, bounded fetches, RFC 8058 one-click unsubscribe). The runtime installs
// the guarded implementation; every failure is one HttpFailure kind.
//
//   auto http = ctx.get<SafeHttp>();
//   auto getting = http->get_image("https://cdn.example.com/logo.png");
//   auto image = co_await std::move(getting);   // temporaries stay out of co_await
//   if (!image) to_text(image.error());   // "blocked", "too large", ...
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace orvel::kernel {

// Why a guarded fetch failed. The numeric order is part of the type.
enum class HttpFailureKind : std::uint16_t {
  kBlocked = 0,         // the URL or its address was refused; nothing was sent
  kTooLarge = 1,        // the body exceeded the cap
  kTimeout = 2,         // the deadline or a transport time-out passed
  kStatus = 3,          // a non-success HTTP status (carried in `status`)
  kNotImage = 4,        // the fetched bytes are not a recognised image
  kRedirect = 5,        // a redirect was refused or could not be followed
  kNetwork = 6,         // a connection-level failure
  kOutcomeUnknown = 7,  // a POST that may or may not have reached the server
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::kNetwork;
  std::uint16_t status = 0;  // the HTTP status for kStatus, else 0

  static HttpFailure of(HttpFailureKind kind) { return {kind, 0}; }
  static HttpFailure of_status(std::uint16_t status) { return {HttpFailureKind::kStatus, status}; }
  bool operator==(const HttpFailure&) const = default;
};

// The result of a guarded GET. `content_type` is sniffed from the body, never taken from
// the response headers.
struct Fetched {
  std::optional<std::string> content_type;
  std::string body;
  std::uint16_t status = 0;
  bool operator==(const Fetched&) const = default;
};

// The limits of one bounded fetch: the deadline of the whole fetch (redirects and body
// included), the body cap and the most redirects followed.
struct FetchLimits {
  std::uint64_t timeout_ms = 0;
  std::uint64_t max_bytes = 0;
  std::uint8_t max_hops = 0;
  bool operator==(const FetchLimits&) const = default;
};

class SafeHttp {
 public:
  virtual ~SafeHttp() = default;
  virtual asio::awaitable<std::expected<Fetched, HttpFailure>> get_image(std::string url) = 0;
  // Gives the 2xx status of the answer.
  virtual asio::awaitable<std::expected<std::uint16_t, HttpFailure>> post_one_click(
      std::string url) = 0;
  virtual asio::awaitable<std::expected<Fetched, HttpFailure>> fetch_bounded(
      std::string url, FetchLimits limits) = 0;
};

// "blocked", "too large", "timeout", "status 404", "not an image", "redirect", "network",
// "outcome unknown": for logs and test output.
std::string to_text(const HttpFailure& failure);

}  // namespace orvel::kernel
