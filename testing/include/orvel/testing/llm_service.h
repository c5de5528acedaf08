// The real LLM service of the tests above the LLM layer, talking to the fake model servers of
// fake_llm.h on loopback over TLS that trusts the test's own certificate, with provider keys
// held in memory and its ledger, budget and cache in the test's store.
//
//   orvel::testing::FakeLlmServer model(FakeLlmServer::Kind::kAnthropic, tls);
//   auto llm = orvel::testing::fake_llm_service(db, clock, orvel::testing::llm_peers(model, tls));
//   // every provider route reaches `model`; with an OpenAI fake as well:
//   auto both = orvel::testing::llm_peers(anthropic, tls, &openai);
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel/kernel/auth.h"
#include "orvel/kernel/clock.h"
#include "orvel/llm/anthropic.h"
#include "orvel/llm/catalog.h"
#include "orvel/llm/config.h"
#include "orvel/llm/envelope.h"
#include "orvel/llm/ledger.h"
#include "orvel/llm/openai.h"
#include "orvel/llm/service.h"
#include "orvel/llm/transport.h"
#include "orvel/store/db.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/tls_files.h"

namespace orvel::testing {

// Provider keys in memory, as the keychain would hold them; counts reads so a test can tell
// whether a key was fetched.
class MemoryKeys final : public kernel::SecretStore {
 public:
  std::expected<std::optional<base::Secret>, kernel::ApiError> get(std::string_view name) override {
    std::lock_guard lock(mutex_);
    ++reads_;
    const auto it = items_.find(std::string(name));
    if (it == items_.end()) return std::optional<base::Secret>{};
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

// Stores each named key as "key-" and its provider ("llm:openai" gives "key-openai"), the
// keys the fakes accept.
inline void store_llm_keys(kernel::SecretStore& secrets, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    (void)secrets.set(name, base::Secret("key-" + name.substr(name.find(':') + 1)));
  }
}

// A provider route to a fake at `url`, its key pinned to the fake's loopback host.
inline llm::ProviderEndpoint loopback_endpoint(const std::string& url, const std::string& key_name,
                                               const std::string& host = "127.0.0.1") {
  return llm::ProviderEndpoint{
      url, llm::PinTable(std::vector<std::pair<std::string, std::string>>{{key_name, host}})};
}

// The real transport, trusting the fakes' certificate, with a timeout long enough for a
// loaded test machine.
inline std::shared_ptr<llm::NetTransport> fake_llm_transport(
    std::shared_ptr<kernel::SecretStore> secrets, const std::string& ca_file) {
  auto settings = llm::NetTransport::default_settings();
  settings.timeout = std::chrono::seconds(30);
  settings.ca_file = ca_file;
  return *llm::NetTransport::with_config(std::move(secrets), settings);
}

// Where the service's providers are and what it starts with.
struct LlmPeers {
  std::string anthropic_url;  // the Anthropic fake's base URL
  // The OpenAI fake's, which also serves the OpenRouter route; empty: both go to
  // `anthropic_url` under the Anthropic pin.
  std::string openai_url{};
  std::string ca_file;  // the certificate the fakes present
  llm::LlmConfig config{};
  // The key names stored, each as "key-" and the provider ("llm:openai" gives "key-openai").
  std::vector<std::string> keys{"llm:anthropic", "llm:openai", "llm:openrouter"};
  std::shared_ptr<kernel::SecretStore> secrets{};  // none: a fresh MemoryKeys
};

inline LlmPeers llm_peers(const FakeLlmServer& anthropic, const TlsFiles& tls,
                          const FakeLlmServer* openai = nullptr) {
  LlmPeers out;
  out.anthropic_url = anthropic.base_url("127.0.0.1");
  if (openai != nullptr) out.openai_url = openai->base_url("127.0.0.1");
  out.ca_file = tls.cert.string();
  return out;
}

inline std::shared_ptr<llm::LlmService> fake_llm_service(const store::Db& db,
                                                         std::shared_ptr<const kernel::Clock> clock,
                                                         LlmPeers peers) {
  std::shared_ptr<kernel::SecretStore> secrets =
      peers.secrets ? peers.secrets : std::make_shared<MemoryKeys>();
  store_llm_keys(*secrets, peers.keys);
  auto transport = fake_llm_transport(secrets, peers.ca_file);
  auto catalog = std::make_shared<const llm::Catalog>(llm::Catalog::compiled_in());
  auto nonces = std::make_shared<llm::RandomNonce>();
  const auto endpoint = [](const std::string& url, const char* key) {
    return loopback_endpoint(url, key);
  };
  const auto anthropic_at = endpoint(peers.anthropic_url, "llm:anthropic");
  const bool own_openai = !peers.openai_url.empty();
  auto anthropic = llm::AnthropicClient::direct(transport, catalog, nonces, anthropic_at);
  auto openai =
      llm::OpenAiClient::make(transport, catalog, nonces,
                              own_openai ? endpoint(peers.openai_url, "llm:openai") : anthropic_at);
  return llm::LlmService::make(
      catalog, anthropic, openai, secrets, std::make_shared<llm::SqlLlmStore>(db), std::move(clock),
      std::move(peers.config),
      own_openai ? endpoint(peers.openai_url, "llm:openrouter") : anthropic_at);
}

}  // namespace orvel::testing
