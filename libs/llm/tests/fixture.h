// The LLM tests' fixture: the in-memory secret store, a test TLS authority, the transport
// that trusts it, and the fake providers reached through it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orvel/kernel/auth.h"
#include "orvel/llm/transport.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/llm_service.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::llm::test {

// The secret store, with writes of chosen items failing as a broken keychain would.
class FlakySecrets final : public kernel::SecretStore {
 public:
  std::expected<std::optional<base::Secret>, kernel::ApiError> get(std::string_view name) override {
    return inner.get(name);
  }
  std::expected<void, kernel::ApiError> set(std::string_view name, base::Secret value) override {
    if (failing.contains(std::string(name))) {
      return std::unexpected(
          kernel::ApiError(kernel::ErrorCode::kInternal, "secret store unavailable"));
    }
    if (auto left = writes_left.find(std::string(name)); left != writes_left.end()) {
      if (left->second == 0) {
        return std::unexpected(
            kernel::ApiError(kernel::ErrorCode::kInternal, "secret store unavailable"));
      }
      --left->second;
    }
    return inner.set(name, std::move(value));
  }
  std::expected<void, kernel::ApiError> remove(std::string_view name) override {
    return inner.remove(name);
  }

  std::optional<std::string> value(std::string_view name) {
    auto got = inner.get(name);
    if (!got) return std::nullopt;
    const std::optional<base::Secret>& item = *got;
    if (!item) return std::nullopt;
    return std::string(item->view());
  }

  orvel::testing::MemoryKeys inner;
  std::set<std::string> failing;
  // Writes of an item that still succeed before the store breaks for it.
  std::map<std::string, int> writes_left;
};

// Records what reaches the caller's sink, in order: "t:" text and "j:" tool fragments.
class RecordingSink final : public FrameSink {
 public:
  void text_delta(std::string_view f) override { frames.push_back("t:" + std::string(f)); }
  void tool_delta(std::string_view f) override { frames.push_back("j:" + std::string(f)); }
  std::vector<std::string> frames;
};

// A test authority, the secret store with one key per provider, and the transport.
class LlmFixture : public ::testing::Test {
 protected:
  LlmFixture() : tls_(orvel::testing::make_self_signed_cert(dir_.path())) {
    secrets_ = std::make_shared<orvel::testing::MemoryKeys>();
    orvel::testing::store_llm_keys(*secrets_,
                                   {"llm:anthropic", "llm:openai", "llm:openrouter", "llm:orvel"});
    transport_ = orvel::testing::fake_llm_transport(secrets_, tls_.cert.string());
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    asio::io_context io;
    return orvel::testing::run(io, std::move(task));
  }

  // The endpoint of a fake for a provider key: its base URL and the pin of its host.
  static ProviderEndpoint endpoint(const orvel::testing::FakeLlmServer& fake,
                                   const std::string& key_name,
                                   const std::string& host = "127.0.0.1") {
    return orvel::testing::loopback_endpoint(fake.base_url(host), key_name, host);
  }

  orvel::testing::TempDir dir_;
  orvel::testing::TlsFiles tls_;
  std::shared_ptr<orvel::testing::MemoryKeys> secrets_;
  std::shared_ptr<NetTransport> transport_;
};

}  // namespace orvel::llm::test
