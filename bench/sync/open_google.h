// What the sync benchmarks hand the Google clients when the fake server is the peer: a fixed
// token and a gate that never waits, so only the sync path itself is timed.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "orvel/google/client.h"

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

}  // namespace orvel::bench
