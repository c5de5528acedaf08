// The model providers' API keys: kept only in the secret store, one item per provider,
// checked for their form when set, checked with their provider by one cheap request, and
// rolled back to the key that was in place before a run of unchecked changes when the check
// finds the new one rejected. Per-provider generation counters let slow work (a check, an
// account refresh) tell that the key changed underneath it. What the keys know is in memory
// only: after a restart every stored key is configured and unchecked.
//
//   ProviderKeys keys(secrets, clock, hosted);
//   keys.set_key(LlmProvider::kOpenai, "sk-...");               // configured, verified null
//   co_await keys.verify_key(LlmProvider::kOpenai, clients);     // verified, or "rejected"
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/llm/hosted_account.h"
#include "orvel/llm/openai.h"

namespace orvel::llm {

struct KeyVerification {
  std::optional<bool> verified;  // absent: never checked since it was set
  std::optional<kernel::TimeMs> last_verified_at;
  friend bool operator==(const KeyVerification&, const KeyVerification&) = default;
};

struct ProviderKeyStatus {
  LlmProvider provider = LlmProvider::kAnthropic;
  bool configured = false;
  std::optional<bool> verified;
  std::optional<kernel::TimeMs> last_verified_at;
  friend bool operator==(const ProviderKeyStatus&, const ProviderKeyStatus&) = default;
};
ORVEL_CONTRACT_TYPE(ProviderKeyStatus);

struct KeyStatusList {
  std::vector<ProviderKeyStatus> providers;
  friend bool operator==(const KeyStatusList&, const KeyStatusList&) = default;
};
ORVEL_CONTRACT_TYPE(KeyStatusList);

// The clients whose request builders carry each provider's key check.
struct KeyCheckClients {
  std::shared_ptr<AnthropicClient> anthropic;
  std::shared_ptr<OpenAiClient> openai;
  std::shared_ptr<OpenRouterClient> openrouter;
};

namespace service {
// VALIDATION_FAILED "validation failed" with one field error on "key".
kernel::ApiError key_field_error(std::string_view reason);
}  // namespace service

class ProviderKeys {
 public:
  ProviderKeys(std::shared_ptr<kernel::SecretStore> secrets,
               std::shared_ptr<const kernel::Clock> clock, std::shared_ptr<HostedAccount> hosted);

  bool has_key(LlmProvider provider) const;
  std::uint64_t generation(LlmProvider provider) const;
  // For the hosted provider the hosted account state is emptied first.
  void bump_generation(LlmProvider provider);
  KeyVerification verification(LlmProvider provider) const;
  void set_verification(LlmProvider provider, KeyVerification verification);

  // Checks the key's form and stores the trimmed key; it stays unchecked until verified.
  std::expected<ProviderKeyStatus, kernel::ApiError> set_key(LlmProvider provider,
                                                             std::string_view key);
  std::expected<ProviderKeyStatus, kernel::ApiError> delete_key(LlmProvider provider);
  ProviderKeyStatus key_status(LlmProvider provider) const;
  // anthropic, openai, orvel, openrouter.
  KeyStatusList key_statuses() const;
  // Puts back the key (and verification) an unchecked key replaced; false when none is kept.
  std::expected<bool, kernel::ApiError> roll_back_unchecked(LlmProvider provider);
  // Checks the stored key with one request to its provider; a rejected unchecked key is
  // rolled back and reported as "rejected".
  asio::awaitable<std::expected<ProviderKeyStatus, kernel::ApiError>> verify_key(
      LlmProvider provider, KeyCheckClients clients);

  // Setting or deleting the hosted key is refused while mailboxes depend on it.
  asio::awaitable<std::expected<void, kernel::ApiError>> broker_guard(
      LlmProvider provider, hosted::OrvelBrokerAccounts* accounts) const;

  // The hosted key of a completed sign-in link is in place: it counts as checked.
  void note_orvel_key_linked(std::optional<std::string> email,
                             std::vector<hosted::OrvelScope> scopes,
                             std::optional<std::string> key_prefix);
  // A newly linked key has its own origin record; no roll-back may restore an older one.
  void forget_saved_origin();
  // The health check, then (with a bound hosted key) the account check.
  asio::awaitable<void> orvel_refresh();
  // Revokes a bound hosted key at the service (the outcome is only logged: revocation never
  // fails the sign-out) and deletes the key and its origin record here.
  asio::awaitable<std::expected<ProviderKeyStatus, kernel::ApiError>> orvel_sign_out();

  const std::shared_ptr<HostedAccount>& hosted() const { return hosted_; }
  const std::shared_ptr<kernel::SecretStore>& secrets() const { return secrets_; }

 private:
  struct PendingKey {
    std::optional<base::Secret> previous;
    KeyVerification previous_verification;
  };
  // Nothing saved; saved "there was no record"; saved text.
  using SavedOrigin = std::optional<std::optional<std::string>>;

  std::shared_ptr<kernel::SecretStore> secrets_;
  std::shared_ptr<const kernel::Clock> clock_;
  std::shared_ptr<HostedAccount> hosted_;

  mutable std::shared_mutex verifications_mutex_;
  std::map<LlmProvider, KeyVerification> verifications_;
  mutable std::shared_mutex pending_mutex_;
  std::map<LlmProvider, PendingKey> pending_keys_;
  mutable std::shared_mutex saved_origin_mutex_;
  SavedOrigin saved_origin_;
  mutable std::shared_mutex generations_mutex_;
  std::map<LlmProvider, std::uint64_t> generations_;
};

}  // namespace orvel::llm
