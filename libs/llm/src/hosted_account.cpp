/*
 * Keeps what this computer knows about its hosted service account and answers whether the stored
 * key may be used with the configured service. The key and its origin are read from the secret
 * store on demand, while account figures, credit blocks and broker availability live in one
 * in-memory state. Results of calls flow in through store_account(), note_orvel_outcome() and
 * health_check(), and orvel_status() joins everything into one record. Clients, state, label and
 * waiting time each have their own mutex; no method holds two of them at once, or holds one across
 * a co_await.
 */
#include "orvel/llm/hosted_account.h"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>

#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/declare.h"
#include "orvel/contract/enums.h"
#include "orvel/llm/config.h"
#include "orvel/llm/http_error.h"
#include "provider_common.h"

namespace orvel::llm {
namespace {

constexpr std::string_view kHostedLogTarget = "orvel_llm::service";

std::string_view credits_word(CreditsKind kind) {
  switch (kind) {
    case CreditsKind::kInsufficientCredits:
      return "insufficient_credits";
    case CreditsKind::kKeyMonthlyLimit:
      return "key_monthly_limit";
    case CreditsKind::kDailyCap:
      return "daily_cap";
  }
  return "insufficient_credits";
}

// Every field empty except the broker availability, which `keep_broker` decides.
void empty_state(HostedState& state, bool keep_broker) {
  const auto broker = state.broker_available;
  state = HostedState{};
  if (keep_broker) state.broker_available = broker;
}

}  // namespace

namespace hosted {

constexpr std::array<std::string_view, 2> kScopeNames = {"llm", "gmail"};

ORVEL_CONTRACT_TYPE(OrvelScope) {
  static const contract::TypeInfo info =
      contract::EnumBuilder<OrvelScope>("OrvelScope").values(kScopeNames).build();
  return info;
}

}  // namespace hosted

ORVEL_CONTRACT_TYPE(OrvelStatus) {
  using S = OrvelStatus;
  using contract::Presence;
  // Built on the first call and then shared. The fields without kOptional have a meaning even when
  // no key is stored: orvel_status() then leaves the scopes empty and still fills the rest.
  static const contract::TypeInfo info =
      contract::RecordBuilder<S>("OrvelStatus")
          .field("signedIn", &S::signed_in)
          .field("email", &S::email, Presence::kOptional)
          .field("keyPrefix", &S::key_prefix, Presence::kOptional)
          .field("scopes", &S::scopes)
          .field("balanceMicroUsd", &S::balance_micro_usd, Presence::kOptional)
          .field("availableMicroUsd", &S::available_micro_usd, Presence::kOptional)
          .field("keyMonthlyLimitMicroUsd", &S::key_monthly_limit_micro_usd, Presence::kOptional)
          .field("keyMonthSpentMicroUsd", &S::key_month_spent_micro_usd, Presence::kOptional)
          .field("brokerAvailable", &S::broker_available, Presence::kOptional)
          .field("brokerAccounts", &S::broker_accounts)
          .field("checkedAt", &S::checked_at, Presence::kOptional)
          .field("baseUrl", &S::base_url)
          .field("keyOriginOther", &S::key_origin_other, Presence::kOptional)
          .field("creditsExhausted", &S::credits_exhausted, Presence::kOptional)
          .describe("This computer's hosted key service account; never the key itself.")
          .build();
  return info;
}

std::string key_item(LlmProvider provider) { return "llm:" + contract::enums::wire_name(provider); }

// The outer result tells whether the read worked, the inner one whether a key is there. A store
// that fails therefore counts as having no key.
bool stored_key_present(kernel::SecretStore& secrets, LlmProvider provider) {
  auto value = secrets.get(key_item(provider));
  return value.has_value() && value->has_value();
}

HostedAccount::HostedAccount(std::shared_ptr<HttpTransport> transport,
                             std::shared_ptr<const Catalog> catalog,
                             std::shared_ptr<NonceSource> nonces,
                             std::shared_ptr<kernel::SecretStore> secrets,
                             std::shared_ptr<const kernel::Clock> clock, std::string_view base_url)
    : transport_(std::move(transport)),
      catalog_(std::move(catalog)),
      nonces_(std::move(nonces)),
      secrets_(std::move(secrets)),
      clock_(std::move(clock)) {
  // Done in the body because make_clients() reads the members initialised above.
  clients_ = make_clients(base_url);
}

// The URL and both clients built from it travel in one struct, so replacing it under the lock
// keeps the three in agreement.
HostedAccount::Clients HostedAccount::make_clients(std::string_view base_url) const {
  return Clients{std::string(base_url),
                 AnthropicClient::orvel(transport_, catalog_, nonces_, base_url),
                 hosted::OrvelApi::make(transport_, base_url)};
}

// Returns a shared pointer, so a call in progress keeps its client even if set_base_url() replaces
// it meanwhile.
std::shared_ptr<hosted::OrvelApi> HostedAccount::orvel_api() const {
  std::shared_lock lock(clients_mutex_);
  return clients_.api;
}

std::shared_ptr<AnthropicClient> HostedAccount::orvel_client() const {
  std::shared_lock lock(clients_mutex_);
  return clients_.client;
}

std::string HostedAccount::base_url() const {
  std::shared_lock lock(clients_mutex_);
  return clients_.base_url;
}

// Returns whether the URL changed. The comparison is on the raw text, so adding a trailing slash
// counts as a change and empties the state although the origin is the same.
bool HostedAccount::set_base_url(std::string_view base_url) {
  {
    std::unique_lock lock(clients_mutex_);
    if (clients_.base_url == base_url) return false;
    clients_ = make_clients(base_url);
  }
  {
    std::unique_lock lock(state_mutex_);
    // Broker availability goes too, since it was learned from the previous service.
    empty_state(state_, false);
  }
  // Logs whether the URL is usable, not the URL itself.
  log::info(kHostedLogTarget, "orvel base url changed",
            {{"valid", hosted::origin_of(base_url).has_value()}});
  return true;
}

// Falls back to the configured text when it is no acceptable origin, so there is something to show
// and compare.
std::string HostedAccount::orvel_origin() const {
  const std::string configured = base_url();
  return hosted::origin_of(configured).value_or(configured);
}

// Keeps three cases apart: an error when the store fails, an empty value when no origin was
// recorded, and the recorded text as it stands.
std::expected<std::optional<std::string>, kernel::ApiError> HostedAccount::stored_orvel_origin()
    const {
  auto value = secrets_->get(kKeyOriginItem);
  if (!value) return std::unexpected(value.error());
  const std::optional<base::Secret>& item = *value;
  if (!item) return std::optional<std::string>();
  return std::optional<std::string>(std::string(item->view()));
}

bool HostedAccount::has_key() const { return stored_key_present(*secrets_, LlmProvider::kOrvel); }

// Nothing is returned without a key. A key whose origin is not recorded, or cannot be read, is
// taken to belong to the default base URL.
std::optional<std::string> HostedAccount::orvel_key_origin() const {
  if (!has_key()) return std::nullopt;
  if (auto stored = stored_orvel_origin()) {
    if (const std::optional<std::string>& origin = *stored) return origin;
  }
  return hosted::origin_of(LlmConfig::kDefaultBaseUrl)
      .value_or(std::string(LlmConfig::kDefaultBaseUrl));
}

// Tells whether the key belongs to the service now configured. The recorded origin is normalised
// again, so differences in case or a trailing slash do not matter; a text that origin_of() refuses
// is compared as it is.
bool HostedAccount::orvel_key_bound() const {
  const std::string origin = orvel_origin();
  const auto key_origin = orvel_key_origin();
  if (!key_origin) return false;
  return hosted::origin_of(*key_origin).value_or(*key_origin) == origin;
}

// Interactive calls pass even during a block, and a success among them lifts it through
// note_orvel_outcome(). For the others the end is exclusive: a block until 5000 holds at 4999 and
// is over at 5000.
std::optional<CreditsKind> HostedAccount::orvel_blocked(bool interactive) const {
  if (interactive) return std::nullopt;
  const kernel::TimeMs now = clock_->now();
  std::shared_lock lock(state_mutex_);
  if (state_.block_kind && now < state_.blocked_until) return state_.block_kind;
  return std::nullopt;
}

// A success clears the block and the reason shown, and exhausted credits set both. Any other
// failure, such as a timeout, says nothing about credits and leaves them alone.
void HostedAccount::note_orvel_outcome(const std::expected<LlmResponse, LlmError>& result) {
  const kernel::TimeMs now = clock_->now();
  if (result) {
    std::unique_lock lock(state_mutex_);
    state_.block_kind.reset();
    state_.last_credits_kind.reset();
    return;
  }
  const auto* credits = std::get_if<LlmError::CreditsExhausted>(&result.error().value);
  if (credits == nullptr) return;
  log::info(kHostedLogTarget, "orvel credits exhausted",
            {{"reason", credits_word(credits->reason)}});
  std::unique_lock lock(state_mutex_);
  // Saturating: a clock near the end of time must not wrap the block into the past.
  state_.blocked_until = base::sat_add(now, kBlockMs);
  state_.block_kind = credits->reason;
  state_.last_credits_kind = credits->reason;
}

// Reports the last reason even after the block has run out, because last_credits_kind has no time
// limit. It goes with a successful call, an account that has funds, or an emptied state. The key
// checks come before the lock, since they read the store and take the clients lock.
std::optional<CreditsKind> HostedAccount::orvel_credits_exhausted(
    bool hosted_provider_chosen) const {
  if (!hosted_provider_chosen || !has_key() || !orvel_key_bound()) return std::nullopt;
  std::shared_lock lock(state_mutex_);
  return state_.last_credits_kind;
}

// Merges a fetched account into the state. The email is replaced even by an absent one, while
// empty scopes or a missing prefix keep what was known before.
void HostedAccount::store_account(const hosted::OrvelAccount& account) {
  const kernel::TimeMs now = clock_->now();
  std::unique_lock lock(state_mutex_);
  state_.email = account.email;
  if (!account.scopes.empty()) state_.scopes = account.scopes;
  if (account.key_prefix) state_.key_prefix = account.key_prefix;
  // Account_info() also gives 0 when the amount is missing, so 0 is no proof of anything: it
  // neither lifts a block nor starts one.
  if (account.available_micros != 0) {
    state_.block_kind.reset();
    state_.last_credits_kind.reset();
  }
  state_.account = account;
  state_.checked_at = now;
}

// Drops the fetched figures alone; email, scopes, prefix, time of the check and any credit block
// remain.
void HostedAccount::clear_orvel_account() {
  std::unique_lock lock(state_mutex_);
  state_.account.reset();
}

// Keeps the broker availability, which belongs to the service rather than to the account.
void HostedAccount::reset_state() {
  std::unique_lock lock(state_mutex_);
  empty_state(state_, true);
}

// Unlike store_account(), overwrites all three fields even with empty values. Earlier figures and
// credit blocks stay, so a reset_state() meant to clear them has to come first; afterwards it
// would erase the new link as well.
void HostedAccount::set_linked(std::optional<std::string> email,
                               std::vector<hosted::OrvelScope> scopes,
                               std::optional<std::string> key_prefix) {
  std::unique_lock lock(state_mutex_);
  state_.email = std::move(email);
  state_.scopes = std::move(scopes);
  state_.key_prefix = std::move(key_prefix);
}

// Returns a copy, so a caller reads fields that belong together without holding the lock.
HostedState HostedAccount::state() const {
  std::shared_lock lock(state_mutex_);
  return state_;
}

std::string HostedAccount::device_label() const {
  std::shared_lock lock(label_mutex_);
  return device_label_;
}

void HostedAccount::set_device_label(std::string_view computer_name) {
  std::string label = hosted::device_label(computer_name);
  std::unique_lock lock(label_mutex_);
  device_label_ = std::move(label);
}

std::chrono::milliseconds HostedAccount::consent_wait() const {
  std::shared_lock lock(wait_mutex_);
  return consent_wait_;
}

void HostedAccount::set_consent_wait(std::chrono::milliseconds wait) {
  std::unique_lock lock(wait_mutex_);
  consent_wait_ = wait;
}

// Asks the service, without the key, whether its broker is available. A failure at any step is
// logged by its code and leaves the earlier availability in place.
asio::awaitable<void> HostedAccount::health_check() {
  auto api = orvel_api();
  auto failed = [](const LlmError& error) {
    log::info(kHostedLogTarget, "orvel health check failed", {{"code", error.kind_str()}});
  };
  auto request = api->request(false, "/health", false, nullptr);
  if (!request) {
    failed(request.error());
    co_return;
  }
  auto reply = co_await hosted::timed(api, std::move(*request), std::chrono::seconds(10));
  if (!reply) {
    failed(reply.error());
    co_return;
  }
  if (reply->status != 200) {
    failed(http_error(reply->status, reply->retry_after_ms, reply->body));
    co_return;
  }
  // The service's own text: a key it gives twice is still JSON, and its last value counts.
  const auto body = contract::parse_json(reply->body);
  if (!body) {
    failed(LlmError::unavailable("bad health body"));
    co_return;
  }
  // A valid answer without a boolean "broker" counts as false, unlike a failed check, which
  // changes nothing.
  bool broker = false;
  if (body->is_object()) {
    if (auto it = body->find("broker"); it != body->end() && it->is_boolean())
      broker = it->get<bool>();
  }
  std::unique_lock lock(state_mutex_);
  state_.broker_available = broker;
}

// Combines the secret store with one snapshot of the state. Account details are filled in only
// while a key is stored, even if the state still holds some; broker availability and time of the
// check are reported either way.
OrvelStatus HostedAccount::orvel_status(std::uint32_t broker_accounts) const {
  const bool bound = orvel_key_bound();
  std::optional<std::string> shown;
  bool signed_in = false;
  if (auto key = secrets_->get(key_item(LlmProvider::kOrvel))) {
    if (const std::optional<base::Secret>& item = *key) {
      signed_in = true;
      shown = hosted::shown_prefix(item->view());
    }
  }
  OrvelStatus out;
  out.signed_in = signed_in;
  // Filled only when the key belongs to another service than the configured one, so its presence
  // is itself the signal.
  if (signed_in && !bound) out.key_origin_other = orvel_key_origin();
  out.base_url = orvel_origin();
  const HostedState state = this->state();
  if (signed_in) {
    out.email = state.email;
    out.scopes = state.scopes;
    // The prefix cut from the stored key wins, as it describes the key really present. The
    // remembered one serves when the key is too short or otherwise unfit for shown_prefix().
    out.key_prefix = shown ? shown : state.key_prefix;
    if (state.account) {
      out.balance_micro_usd = state.account->balance_micros;
      out.available_micro_usd = state.account->available_micros;
      out.key_month_spent_micro_usd = state.account->month_spent_micros;
      out.key_monthly_limit_micro_usd = state.account->key_monthly_limit_micros;
    }
    out.credits_exhausted = state.last_credits_kind;
  }
  out.broker_available = state.broker_available;
  out.checked_at = state.checked_at;
  out.broker_accounts = broker_accounts;
  return out;
}

}  // namespace orvel::llm
