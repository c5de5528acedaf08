// Shared helpers of the Google clients' tests: running a coroutine to its end, a token
// source and a quota gate that record what they are asked, and a client wired to a
// FakeGoogle on loopback.
#pragma once

#include <asio/detached.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "orvel/google/client.h"
#include "orvel/google/gmail.h"
#include "orvel/google/providers.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_google.h"

namespace orvel::google::test {

using orvel::testing::run;

class CountingTokens final : public TokenSource {
 public:
  asio::awaitable<std::expected<std::string, TokenError>> token(bool force_refresh) override {
    std::lock_guard lock(mutex_);
    if (force_refresh) ++refreshes;
    ++calls;
    if (fail) co_return std::unexpected(*fail);
    if (force_refresh && fail_refresh) co_return std::unexpected(*fail_refresh);
    co_return "token-" + std::to_string(refreshes);
  }
  int calls = 0;
  int refreshes = 0;
  std::optional<TokenError> fail;
  std::optional<TokenError> fail_refresh;  // only the forced refresh fails

 private:
  std::mutex mutex_;
};

// Grants every permit at once and records the requests and freezes.
class RecordingGate final : public QuotaGate {
 public:
  struct Ask {
    Priority priority;
    ApiMethod method;
    MessageFormat format;
    std::vector<std::uint32_t> costs;
  };
  asio::awaitable<std::expected<Permit, AcquireError>> acquire(
      Priority priority, ApiMethod method, MessageFormat format,
      std::vector<std::uint32_t> part_costs) override {
    std::lock_guard lock(mutex_);
    asks.push_back({priority, method, format, part_costs});
    if (refuse) co_return std::unexpected(*refuse);
    if (refuse_from && asks.size() >= *refuse_from)
      co_return std::unexpected(AcquireError::kClosed);
    co_return std::make_shared<int>(0);
  }
  void freeze(std::uint64_t ms) override {
    std::lock_guard lock(mutex_);
    freezes.push_back(ms);
  }
  std::vector<Ask> asks;
  std::vector<std::uint64_t> freezes;
  std::optional<AcquireError> refuse;
  std::optional<std::size_t> refuse_from;  // the n-th ask and later are refused as closed

 private:
  std::mutex mutex_;
};

// A client of the fake with fast back-off (tests that time the waits set their own).
struct FakeAccount {
  testing::FakeGoogle google;
  std::shared_ptr<CountingTokens> tokens = std::make_shared<CountingTokens>();
  std::shared_ptr<RecordingGate> gate = std::make_shared<RecordingGate>();
  std::shared_ptr<GoogleClient> client = make_client();
  std::shared_ptr<GmailProvider> gmail = std::make_shared<GmailProvider>(client, true);

  std::shared_ptr<GoogleClient> make_client() {
    auto c = std::make_shared<GoogleClient>();
    c->endpoints = Endpoints::at(google.base_url());
    c->transport = *GoogleTransport::for_endpoints(c->endpoints, false);
    c->tokens = tokens;
    c->gate = gate;
    c->base_delay_ms = 1;
    c->max_delay_ms = 20;
    c->timeout_ms = 5000;
    return c;
  }
  std::string url(const std::string& path) const {
    return client->endpoints.gmail + "/gmail/v1/users/me/" + path;
  }
};

}  // namespace orvel::google::test

namespace orvel::kernel {
// Readable test output for provider errors.
inline void PrintTo(const PError& error, std::ostream* os) { *os << to_text(error); }
}  // namespace orvel::kernel
