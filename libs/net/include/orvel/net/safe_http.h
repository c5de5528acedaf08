// The guarded HTTP client of every fetch made on behalf of mail content. A URL from an
// untrusted message can never reach the user's machine or network: the URL is checked,
// every host name is resolved here and refused as a whole when any answer is private or
// reserved, the approved addresses are the only ones connected to, redirects are followed
// one checked hop at a time, and every fetch has a deadline and a body cap.
//
//   auto http = safe_http::SafeHttp::create({.dns = std::make_shared<SystemDns>()});
//   auto getting = http->get_inner(url, "image/*", 10'000, 10 << 20, 3);
//   auto got = co_await std::move(getting);   // temporaries stay out of co_await
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "orvel/base/url.h"
#include "orvel/kernel/safe_http.h"
#include "orvel/net/error.h"
#include "orvel/net/ip.h"

namespace orvel::net {

// Name resolution. Called on the client's worker threads, so it may block.
class DnsLookup {
 public:
  virtual ~DnsLookup() = default;
  virtual std::expected<std::vector<IpAddress>, std::error_code> lookup(
      std::string_view host) const = 0;
};

// The operating system's resolver; addresses in the order the system gives them.
class SystemDns final : public DnsLookup {
 public:
  std::expected<std::vector<IpAddress>, std::error_code> lookup(
      std::string_view host) const override;
};

namespace safe_http {

struct SafeHttpConfig {
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds timeout{10'000};        // deadline of one one-click POST
  std::chrono::milliseconds image_timeout{10'000};  // deadline of one image, every hop
  std::shared_ptr<const DnsLookup> dns;             // SystemDns when null
  IpPolicy policy;
  bool one_click_https_only = true;
  // Host names whose answers may be loopback addresses: the one way tests reach their own
  // servers while every other loopback target stays refused. The application sets none.
  std::vector<std::string> loopback_hosts;
  // Extra trusted certificates in PEM (a test's own authority); empty: the system store.
  std::string ca_file;
};

// The browser user agent the guarded client announces.
inline constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/18.0 Safari/605.1.15";

// Why the resolver refused a host; recognised again when a send fails.
struct BlockedAddress {
  static constexpr std::string_view kText = "destination address refused";
};

class SafeHttp {
 public:
  static std::expected<SafeHttp, NetError> create(SafeHttpConfig config);

  // The URL check of every request and every redirect target: http or https, no user
  // name or password, a host, and an IP literal only when the policy allows it.
  std::optional<base::url::Url> validate(std::string_view text) const;

  // The guarded GET: `timeout_ms` covers every hop and the body; at most `max_hops`
  // redirects; a body above `max_bytes` fails. The content type is sniffed from the body.
  asio::awaitable<std::expected<kernel::Fetched, kernel::HttpFailure>> get_inner(
      std::string url, std::string accept, std::uint64_t timeout_ms, std::uint64_t max_bytes,
      std::uint8_t max_hops) const;

  // RFC 8058 one-click unsubscribe; gives the 2xx status.
  asio::awaitable<std::expected<std::uint16_t, kernel::HttpFailure>> post_one_click(
      std::string url) const;

  // Accept "image/*", the image deadline (10 s), 10 MiB, 3 redirects; bytes that do not
  // sniff as an image fail.
  asio::awaitable<std::expected<kernel::Fetched, kernel::HttpFailure>> get_image(
      std::string url) const;
  // Accept "*/*" with the caller's limits; any content.
  asio::awaitable<std::expected<kernel::Fetched, kernel::HttpFailure>> fetch_bounded(
      std::string url, kernel::FetchLimits limits) const;

  struct Inner;

 private:
  explicit SafeHttp(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace safe_http

// The kernel's SafeHttp over the guarded client with the application's fixed settings
// (connect 5 s, one-click 10 s, system resolver, loopback refused, one-click https only).
class NetSafeHttp final : public kernel::SafeHttp {
 public:
  static std::expected<std::shared_ptr<NetSafeHttp>, NetError> create();
  explicit NetSafeHttp(safe_http::SafeHttp client) : client_(std::move(client)) {}

  asio::awaitable<std::expected<kernel::Fetched, kernel::HttpFailure>> get_image(
      std::string url) override;
  asio::awaitable<std::expected<std::uint16_t, kernel::HttpFailure>> post_one_click(
      std::string url) override;
  asio::awaitable<std::expected<kernel::Fetched, kernel::HttpFailure>> fetch_bounded(
      std::string url, kernel::FetchLimits limits) override;

 private:
  safe_http::SafeHttp client_;
};

}  // namespace orvel::net
