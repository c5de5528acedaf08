// The RFC 3161 time-stamp client: builds the request for a piece of data, posts it to a
// time-stamping authority over HTTPS, checks that the answer belongs to the request, and
// later verifies a stored token against the data and a pinned trust.
//
//   auto tsa = tsa::TsaClient::create("https://freetsa.org/tsr");
//   auto answer = co_await tsa->timestamp(data);              // the DER TimeStampResp
//   if (auto trust = tsa::trust_for_url(url)) tsa::verify(*answer, data, *trust);
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/url.h"
#include "orvel/net/client.h"

namespace orvel::net::tsa {

enum class TsaError : std::uint8_t {
  kInvalidUrl = 0,
  kClientSetup = 1,
  kRequestFailed = 2,
  kAnswerTooLarge = 3,
  kBadResponse = 4,
  kUnverified = 5,
};

// "client", "request", "too_large", "response".
std::string_view log_name(TsaError error);

// What a token is verified against (DER certificates).
struct TsaTrust {
  std::string signer;
  std::vector<std::string> intermediates;
  std::string root;
};

inline constexpr std::uint64_t kMaxAnswer = 131'072;

class TsaClient {
 public:
  // Refuses URLs that are not https, have no host or carry a user name or password.
  static std::expected<TsaClient, TsaError> create(
      std::string_view url, client::ApiClientSettings settings = default_settings());
  // 30 s, connect 10 s, "orvel/0.1.0", https only, no gzip.
  static client::ApiClientSettings default_settings();

  // One POST of the request for SHA-256 of `data`; the whole answer once it checks.
  asio::awaitable<std::expected<std::string, TsaError>> timestamp(std::string data) const;

 private:
  TsaClient(base::url::Url url, std::shared_ptr<client::ApiClient> http)
      : url_(std::move(url)), http_(std::move(http)) {}
  base::url::Url url_;
  std::shared_ptr<client::ApiClient> http_;
};

std::expected<std::string, TsaError> random_nonce();

// The DER TimeStampReq: version 1, SHA-256 imprint, the nonce as an unsigned INTEGER,
// certReq true.
std::string time_stamp_req(std::string_view imprint, std::string_view nonce);

// The answer reads as a granted token for this imprint (SHA-256) and echoes this nonce.
std::expected<void, TsaError> check_response(std::string_view answer, std::string_view imprint,
                                             std::string_view nonce);

// The built-in default service: its URL and certificates.
inline constexpr std::string_view kDefaultUrl = "https://freetsa.org/tsr";
TsaTrust default_trust();
// default_trust() for the default service's URL (however written), else none.
std::optional<TsaTrust> trust_for_url(std::string_view url);

// The token's generation time in milliseconds, or kUnverified (the reason is logged).
std::expected<std::int64_t, TsaError> verify(std::string_view token, std::string_view data,
                                             const TsaTrust& trust);

}  // namespace orvel::net::tsa
