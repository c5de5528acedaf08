// The plain HTTP clients of provider APIs, OAuth token requests and the time-stamp
// service: no retries, no redirects followed, no Referer, TCP no-delay, a fixed user agent
// and time-outs. Unlike the guarded client they may reach any address, so they only ever
// get URLs from configuration, never from mail content.
//
//   auto http = client::api_client({.timeout = 30s, .connect_timeout = 10s,
//                                   .user_agent = "orvel/0.1.0", .https_only = true});
//   auto answer = co_await http->send(request);   // Response or TransportFailure
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "orvel/net/error.h"
#include "orvel/net/http.h"

namespace orvel::net::client {

struct ApiClientSettings {
  std::chrono::milliseconds timeout{60'000};
  std::chrono::milliseconds connect_timeout{10'000};
  std::string user_agent = "orvel/0.1.0";
  bool https_only = true;
  bool gzip = false;
  // Extra trusted certificates in PEM (a test's own authority); empty: the system store.
  std::string ca_file;
};

enum class TransportFailureKind : std::uint8_t {
  kOffline = 0,  // the connection could not be made
  kTimeout = 1,
  kOther = 2,  // any other connection or body error, a refused URL, a body too large
};

struct TransportFailure {
  TransportFailureKind kind = TransportFailureKind::kOther;
  bool may_have_been_sent = false;  // set for failures after the request was started
  bool too_large = false;           // the body passed the caller's cap
  bool refused = false;             // refused as built (URL, scheme, address): nothing was sent
  bool redirect = false;            // the transport reported a redirect error
  std::string detail;               // for logs only
};

// The body of an answer handed on piece by piece while the exchange goes on (streamed model
// answers). Dropping it ends the exchange.
class BodyStream {
 public:
  struct State;
  explicit BodyStream(std::shared_ptr<State> state);
  ~BodyStream();
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  // The next piece of the body in arrival order; none once the body has ended. Cancelling
  // the awaiting operation leaves the stream usable.
  asio::awaitable<std::expected<std::optional<std::string>, TransportFailure>> next();

 private:
  std::shared_ptr<State> state_;
};

struct StreamedResponse {
  std::uint16_t status = 0;
  Headers headers;  // in the order received
  std::unique_ptr<BodyStream> body;
};

class ApiClient {
 public:
  explicit ApiClient(ApiClientSettings settings);
  ~ApiClient();

  // One exchange. `max_body` caps the answer body (none: unbounded); an announced or
  // received body above it fails with `too_large` set.
  asio::awaitable<std::expected<Response, TransportFailure>> send(
      Request request, std::optional<std::uint64_t> max_body = std::nullopt) const;

  // One exchange whose body is read as it arrives: completes once the head is in.
  // `max_body` caps the body as it arrives, before pieces wait for the reader: once the
  // pieces would pass it, the stream fails with `too_large` set.
  asio::awaitable<std::expected<StreamedResponse, TransportFailure>> open(
      Request request, std::optional<std::uint64_t> max_body = std::nullopt) const;

  const ApiClientSettings& settings() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> inner_;
};

std::expected<std::shared_ptr<ApiClient>, NetError> api_client(ApiClientSettings settings);

// The OAuth token client: "orvel/0.1.0", https only, gzip decoding on, 30 s, connect 10 s.
std::expected<std::shared_ptr<ApiClient>, NetError> oauth_client();

}  // namespace orvel::net::client
