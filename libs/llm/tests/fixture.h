// The LLM tests' fixture: an in-memory secret store, a test TLS authority, the transport
// that trusts it, and the fake providers reached through it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "orvel/kernel/auth.h"
#include "orvel/llm/transport.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::llm::test {

// Named secrets in memory; counts reads so a test can tell whether a key was fetched.
class MemorySecrets final : public kernel::SecretStore {
 public:
  std::expected<std::optional<base::Secret>, kernel::ApiError> get(std::string_view name) override {
    std::lock_guard lock(mutex_);
    ++reads_;
    const auto it = items_.find(std::string(name));
    if (it == items_.end()) return std::optional<base::Secret>();
    return std::optional<base::Secret>(base::Secret(it->second));
  }
  std::expected<void, kernel::ApiError> set(std::string_view name, base::Secret value) override {
    std::lock_guard lock(mutex_);
    items_[std::string(name)] = std::string(value.view());
    return {};
  }
  std::expected<void, kernel::ApiError> remove(std::string_view name) override {
    std::lock_guard lock(mutex_);
    items_.erase(std::string(name));
    return {};
  }
  int reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> items_;
  int reads_ = 0;
};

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

  MemorySecrets inner;
  std::set<std::string> failing;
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
    secrets_ = std::make_shared<MemorySecrets>();
    for (const char* name : {"llm:anthropic", "llm:openai", "llm:openrouter", "llm:orvel"}) {
      (void)secrets_->set(name, base::Secret(std::string("key-") + (name + 4)));
    }
    auto settings = NetTransport::default_settings();
    settings.timeout = std::chrono::seconds(30);
    settings.ca_file = tls_.cert.string();
    transport_ = *NetTransport::with_config(secrets_, settings);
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
    return {fake.base_url(host), PinTable({{key_name, host}})};
  }

  orvel::testing::TempDir dir_;
  orvel::testing::TlsFiles tls_;
  std::shared_ptr<MemorySecrets> secrets_;
  std::shared_ptr<NetTransport> transport_;
};

}  // namespace orvel::llm::test
