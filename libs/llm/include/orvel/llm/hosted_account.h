// What the LLM service knows about the hosted key service: the clients of the configured
// base URL, whether the stored hosted key belongs to it, the last account snapshot, the
// five-minute block after a credits refusal, whether the service offers the mailbox
// broker, and this computer's label. The status record the front end shows is built here.
//
//   HostedAccount hosted(transport, catalog, nonces, secrets, clock, config.base_url);
//   if (auto kind = hosted.orvel_blocked(request.interactive)) return credits_exhausted(*kind);
//   hosted.note_orvel_outcome(reply.result);
//   auto status = hosted.orvel_status(broker_count);
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/type_info.h"
#include "orvel/kernel/clock.h"
#include "orvel/llm/anthropic.h"
#include "orvel/llm/hosted.h"

namespace orvel::llm {

using CreditsKind = kernel::CreditsReason;

namespace hosted {
ORVEL_CONTRACT_TYPE(OrvelScope);
}  // namespace hosted

// The secret item of a provider's key: "llm:" and the provider's wire name.
std::string key_item(LlmProvider provider);
// Whether the store holds the provider's key (an empty one included); a store error counts
// as no key. The value read is wiped.
bool stored_key_present(kernel::SecretStore& secrets, LlmProvider provider);

inline constexpr std::string_view kKeyOriginItem = "orvel:key-origin";

struct HostedState {
  std::optional<kernel::TimeMs> checked_at;
  std::optional<hosted::OrvelAccount> account;
  std::vector<hosted::OrvelScope> scopes;
  std::optional<std::string> email;
  std::optional<std::string> key_prefix;
  kernel::TimeMs blocked_until = 0;
  std::optional<CreditsKind> block_kind;
  std::optional<bool> broker_available;
  std::optional<CreditsKind> last_credits_kind;
};

// The hosted account as the front end shows it; the key itself is never part of it.
struct OrvelStatus {
  bool signed_in = false;
  std::optional<std::string> email;
  std::optional<std::string> key_prefix;
  std::vector<hosted::OrvelScope> scopes;
  std::optional<std::uint64_t> balance_micro_usd;
  std::optional<std::uint64_t> available_micro_usd;
  std::optional<std::uint64_t> key_monthly_limit_micro_usd;
  std::optional<std::uint64_t> key_month_spent_micro_usd;
  std::optional<bool> broker_available;
  std::uint32_t broker_accounts = 0;
  std::optional<kernel::TimeMs> checked_at;
  std::string base_url;
  std::optional<std::string> key_origin_other;
  std::optional<CreditsKind> credits_exhausted;
  friend bool operator==(const OrvelStatus&, const OrvelStatus&) = default;
};
ORVEL_CONTRACT_TYPE(OrvelStatus);

class HostedAccount {
 public:
  static constexpr kernel::TimeMs kBlockMs = 300'000;
  static constexpr std::chrono::milliseconds kConsentWait{600'000};

  HostedAccount(std::shared_ptr<HttpTransport> transport, std::shared_ptr<const Catalog> catalog,
                std::shared_ptr<NonceSource> nonces, std::shared_ptr<kernel::SecretStore> secrets,
                std::shared_ptr<const kernel::Clock> clock, std::string_view base_url);

  // The clients of the configured base URL (shared handles, copied out under the lock).
  std::shared_ptr<hosted::OrvelApi> orvel_api() const;
  std::shared_ptr<AnthropicClient> orvel_client() const;
  std::string base_url() const;
  // Installs the configuration's base URL. A URL that differs byte for byte gets new
  // clients and an empty state (broker availability included: it was the other
  // service's); gives whether it changed.
  bool set_base_url(std::string_view base_url);

  // The configured origin, or the configured text when it has none.
  std::string orvel_origin() const;
  // The origin record of the stored hosted key, as the store gives it.
  std::expected<std::optional<std::string>, kernel::ApiError> stored_orvel_origin() const;
  // The origin that issued the stored key (the default origin without a record); none
  // without a key.
  std::optional<std::string> orvel_key_origin() const;
  bool orvel_key_bound() const;
  bool has_key() const;

  // The credits kind that holds background hosted calls back right now.
  std::optional<CreditsKind> orvel_blocked(bool interactive) const;
  // A hosted call's result: a success lifts the block, a credits refusal sets it.
  void note_orvel_outcome(const std::expected<LlmResponse, LlmError>& result);
  // The last credits refusal, while the hosted service is the chosen provider and its key
  // is stored and bound.
  std::optional<CreditsKind> orvel_credits_exhausted(bool hosted_provider_chosen) const;

  void store_account(const hosted::OrvelAccount& account);
  void clear_orvel_account();
  // Empties the state except the broker availability (a hosted key set, deleted or linked).
  void reset_state();
  // After a link: the account fields of the new key.
  void set_linked(std::optional<std::string> email, std::vector<hosted::OrvelScope> scopes,
                  std::optional<std::string> key_prefix);
  HostedState state() const;

  std::string device_label() const;
  void set_device_label(std::string_view computer_name);
  std::chrono::milliseconds consent_wait() const;
  void set_consent_wait(std::chrono::milliseconds wait);

  // GET "/health" within 10 s: sets the broker availability, or logs and keeps it.
  asio::awaitable<void> health_check();
  OrvelStatus orvel_status(std::uint32_t broker_accounts) const;

 private:
  struct Clients {
    std::string base_url;
    std::shared_ptr<AnthropicClient> client;
    std::shared_ptr<hosted::OrvelApi> api;
  };
  Clients make_clients(std::string_view base_url) const;

  std::shared_ptr<HttpTransport> transport_;
  std::shared_ptr<const Catalog> catalog_;
  std::shared_ptr<NonceSource> nonces_;
  std::shared_ptr<kernel::SecretStore> secrets_;
  std::shared_ptr<const kernel::Clock> clock_;

  mutable std::shared_mutex clients_mutex_;
  Clients clients_;
  mutable std::shared_mutex state_mutex_;
  HostedState state_;
  mutable std::shared_mutex label_mutex_;
  std::string device_label_ = "Mac";
  mutable std::shared_mutex wait_mutex_;
  std::chrono::milliseconds consent_wait_ = kConsentWait;
};

}  // namespace orvel::llm
