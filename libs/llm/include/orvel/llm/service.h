// LlmService: the one long-lived object of the LLM layer and the kernel's LlmClient. It
// holds the catalogue, the provider clients, the ledger store and the clock, applies the
// AI settings, gates tasks by their feature switches, and runs every model call through
// one pipeline: feature gate, model resolution, response cache, repeat guard, budget
// reservation, the streamed provider call with at most one fallback, settlement, ledger
// row with its prompt-log entry, and one "llm call" log line.
//
//   auto llm = LlmService::make(catalog, anthropic, openai, secrets, store, clock, LlmConfig{});
//   llm->apply_settings(global, per_account);
//   auto answer = co_await llm->run(request, sink, cancel);
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "orvel/kernel/auth.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/embedder.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/llm/anthropic.h"
#include "orvel/llm/catalog.h"
#include "orvel/llm/config.h"
#include "orvel/llm/hosted.h"
#include "orvel/llm/hosted_account.h"
#include "orvel/llm/keys.h"
#include "orvel/llm/ledger.h"
#include "orvel/llm/openai.h"
#include "orvel/llm/repeat.h"

namespace orvel::llm {

// The model listing of the "llm.models" operation.
struct ModelAssignment {
  Task task = Task::kClassify;
  LlmProvider provider = LlmProvider::kAnthropic;
  std::string model;
  bool operator==(const ModelAssignment&) const = default;
};
struct ModelListing {
  std::vector<ModelInfo> models;
  std::vector<ModelAssignment> assignments;
  bool operator==(const ModelListing&) const = default;
};

// The AI settings as last applied.
struct SettingsSnapshot {
  SettingsMap global;
  std::map<AccountId, SettingsMap> per_account;
};

class LlmService final : public kernel::LlmClient, public std::enable_shared_from_this<LlmService> {
 public:
  using TaskModels = std::map<Task, std::pair<LlmProvider, std::string>>;

  // `openrouter` points the OpenRouter client elsewhere than its production host (tests).
  static std::shared_ptr<LlmService> make(
      std::shared_ptr<const Catalog> catalog, std::shared_ptr<AnthropicClient> anthropic,
      std::shared_ptr<OpenAiClient> openai, std::shared_ptr<kernel::SecretStore> secrets,
      std::shared_ptr<LlmStore> store, std::shared_ptr<const kernel::Clock> clock,
      LlmConfig initial, std::optional<ProviderEndpoint> openrouter = {});

  // ---- settings and state ----
  void apply_settings(const SettingsMap& global, const std::map<AccountId, SettingsMap>& accounts);
  void set_config(LlmConfig config);
  LlmConfig config() const;
  bool task_enabled(Task task, std::optional<AccountId> account) const;
  std::uint64_t generation(LlmProvider provider) const;
  void bump_generation(LlmProvider provider);
  // The local day of now: the key of the day's budget rows.
  std::string today() const;
  ModelListing models(std::optional<AccountId> account) const;
  // Whether the secret store holds the provider's key (even an empty one).
  bool has_key(LlmProvider provider) const;

  // ---- provider keys (the key store, checks and roll-back) ----
  KeyVerification verification(LlmProvider provider) const;
  void set_verification(LlmProvider provider, KeyVerification verification);
  std::expected<ProviderKeyStatus, ApiError> set_key(LlmProvider provider, std::string_view key);
  std::expected<ProviderKeyStatus, ApiError> delete_key(LlmProvider provider);
  ProviderKeyStatus key_status(LlmProvider provider) const;
  std::expected<bool, ApiError> roll_back_unchecked(LlmProvider provider);
  asio::awaitable<std::expected<ProviderKeyStatus, ApiError>> verify_key(LlmProvider provider);

  // ---- the hosted key service ----
  std::shared_ptr<AnthropicClient> orvel_client() const;
  std::shared_ptr<hosted::OrvelApi> orvel_api() const;
  // The configured service origin (the base URL as it stands when it has none).
  std::string orvel_origin() const;
  std::expected<std::optional<std::string>, ApiError> stored_orvel_origin() const;
  // The origin the stored hosted key belongs to; none without a key.
  std::optional<std::string> orvel_key_origin() const;
  bool orvel_key_bound() const;
  // The credits kind that blocks a background hosted call now, if any.
  std::optional<kernel::CreditsReason> orvel_blocked(bool interactive) const;
  void note_orvel_outcome(const std::expected<LlmResponse, LlmError>& result);
  // The last credits refusal while the hosted service is the chosen provider.
  std::optional<kernel::CreditsReason> orvel_credits_exhausted() const;
  void store_account(const hosted::OrvelAccount& account);
  void clear_orvel_account();
  void note_orvel_key_linked(std::optional<std::string> email,
                             std::vector<hosted::OrvelScope> scopes,
                             std::optional<std::string> key_prefix);
  asio::awaitable<void> orvel_refresh();
  OrvelStatus orvel_status(std::uint32_t broker_accounts) const;
  asio::awaitable<std::expected<ProviderKeyStatus, ApiError>> orvel_sign_out();
  std::string device_label() const;
  void set_device_label(std::string computer_name);

  // The one copy of each state, for the link and the runtime's broker.
  const std::shared_ptr<ProviderKeys>& keys() const { return keys_; }
  const std::shared_ptr<HostedAccount>& hosted_account() const { return hosted_; }
  const std::shared_ptr<NonceSource>& nonces() const { return nonces_; }

  // ---- the call pipeline ----
  asio::awaitable<std::expected<LlmResponse, LlmError>> run(LlmRequest request,
                                                            std::shared_ptr<FrameSink> sink,
                                                            kernel::CancelToken cancel) override;
  LlmEstimate estimate(const LlmRequest& request) override;
  // The service keeps the shared default: AI work may always start.
  bool admit(std::optional<AccountId> account, std::uint8_t flag) override;
  // One vector per text from the space's embedding model, in the order of the texts, in
  // batches of 128 under the day's classify budget; one ledger row per call.
  asio::awaitable<std::expected<std::vector<std::vector<float>>, LlmError>> embed(
      kernel::EmbeddingSpace space, std::vector<std::string> texts);
  // The catalogue row serving the task for the account, after the provider routes.
  const ModelEntry* resolve(Task task, std::optional<AccountId> account) const;

  const std::shared_ptr<const Catalog>& catalog() const { return catalog_; }
  const std::shared_ptr<LlmStore>& store() const { return store_; }
  const std::shared_ptr<const kernel::Clock>& clock() const { return clock_; }
  const std::shared_ptr<kernel::SecretStore>& secrets() const { return secrets_; }

  struct Attempt;

 private:
  LlmService() = default;
  // Whether the model's provider can be called now: not ollama, a stored key, and for the
  // hosted service a key bound to the configured origin.
  bool callable(const ModelEntry& model) const;
  asio::awaitable<Attempt> attempt(const ModelEntry& model, const LlmRequest& request,
                                   std::shared_ptr<FrameSink> sink, kernel::CancelToken cancel);
  asio::awaitable<void> record(const LlmRequest& request, const ModelEntry& model,
                               CallStatus status, LlmUsage usage, const LlmResponse* answer,
                               const LlmConfig& config);

  KeyCheckClients check_clients() const;

  std::shared_ptr<const Catalog> catalog_;
  std::shared_ptr<AnthropicClient> anthropic_;
  std::shared_ptr<OpenAiClient> openai_;
  std::shared_ptr<OpenRouterClient> openrouter_;
  std::shared_ptr<kernel::SecretStore> secrets_;
  std::shared_ptr<LlmStore> store_;
  std::shared_ptr<const kernel::Clock> clock_;
  std::shared_ptr<NonceSource> nonces_;
  // The hosted clients, account state and device label; the keys' verifications, pending
  // roll-backs, saved origin and generations.
  std::shared_ptr<HostedAccount> hosted_;
  std::shared_ptr<ProviderKeys> keys_;

  mutable std::shared_mutex config_lock_;
  LlmConfig config_;
  mutable std::shared_mutex account_models_lock_;
  std::map<AccountId, TaskModels> account_models_;
  mutable std::shared_mutex settings_lock_;
  std::shared_ptr<const SettingsSnapshot> settings_;  // null until the first apply
  RepeatGuard repeat_;
};

}  // namespace orvel::llm
