// What the sync benchmarks hand the Google clients when the fake server is the peer: a fixed
// token and a gate that never waits, so only the sync path itself is timed; and a provider
// hub that gives every account the one Gmail provider over the fake.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "orvel/google/client.h"
#include "orvel/kernel/provider_hub.h"

namespace orvel::bench {

class BenchTokens final : public google::TokenSource {
 public:
  asio::awaitable<std::expected<std::string, google::TokenError>> token(bool) override {
    co_return "bench-token";
  }
};

class OpenGate final : public google::QuotaGate {
 public:
  asio::awaitable<std::expected<google::Permit, google::AcquireError>> acquire(
      google::Priority, google::ApiMethod, google::MessageFormat,
      std::vector<std::uint32_t>) override {
    co_return std::make_shared<int>(0);
  }
  void freeze(std::uint64_t) override {}
};

class OneMailboxHub final : public kernel::ProviderHub {
 public:
  explicit OneMailboxHub(std::shared_ptr<kernel::provider::MailProvider> mail)
      : mail_(std::move(mail)) {}
  std::expected<std::shared_ptr<kernel::provider::MailProvider>, contract::error::ApiError> mail(
      kernel::AccountKey) override {
    return mail_;
  }
  std::expected<std::shared_ptr<kernel::provider::CalendarProvider>, contract::error::ApiError>
  calendar(kernel::AccountKey) override {
    return std::unexpected(contract::error::ApiError{});
  }
  std::expected<std::shared_ptr<kernel::provider::ContactsProvider>, contract::error::ApiError>
  contacts(kernel::AccountKey) override {
    return std::unexpected(contract::error::ApiError{});
  }
  std::optional<kernel::ProviderUsage> usage(kernel::AccountKey) override { return std::nullopt; }

 private:
  std::shared_ptr<kernel::provider::MailProvider> mail_;
};

}  // namespace orvel::bench
