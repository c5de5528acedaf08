#include "orvel/llm/keys.h"

#include <nlohmann/json.hpp>

#include "orvel/base/log.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/declare.h"
#include "orvel/contract/enums.h"
#include "orvel/llm/http_error.h"
#include "provider_common.h"

namespace orvel::llm {
namespace {

using kernel::ApiError;
using kernel::ErrorCode;

constexpr std::string_view kKeysLogTarget = "orvel_llm::service";

// The prefix OpenAI, Anthropic and OpenRouter keys share, and the two that tell Anthropic's
// and OpenRouter's keys apart.
constexpr std::string_view kCommonPrefix = "sk-";
constexpr std::string_view kAnthropicPrefix = "sk-ant-";
constexpr std::string_view kOpenRouterPrefix = "sk-or-";

ApiError no_key_needed() { return ApiError(ErrorCode::kUnsupported, "local models need no key"); }

bool control_or_space(char32_t c) {
  return base::is_unicode_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The trimmed key, or the error of its form.
std::expected<std::string_view, ApiError> check_form(LlmProvider provider, std::string_view key) {
  if (provider == LlmProvider::kOllama) return std::unexpected(no_key_needed());
  const std::string_view trimmed = base::trim_unicode_space(key);
  const auto format = std::unexpected(service::key_field_error("format"));
  if (trimmed.empty() || trimmed.size() > 512) return format;
  for (char32_t c : base::lossy_code_points(trimmed)) {
    if (control_or_space(c)) return format;
  }
  if (provider != LlmProvider::kOrvel && trimmed.starts_with(hosted::kShortPrefix)) {
    return std::unexpected(service::key_field_error("orvel_key"));
  }
  const bool common = trimmed.starts_with(kCommonPrefix);
  bool right = true;
  switch (provider) {
    case LlmProvider::kAnthropic:
      right = !common || trimmed.starts_with(kAnthropicPrefix);
      break;
    case LlmProvider::kOpenai:
      right = !trimmed.starts_with(kAnthropicPrefix) && !trimmed.starts_with(kOpenRouterPrefix);
      break;
    case LlmProvider::kOpenrouter:
      right = !common || trimmed.starts_with(kOpenRouterPrefix);
      break;
    case LlmProvider::kOrvel:
      if (common) return std::unexpected(service::key_field_error("wrong_provider"));
      if (!hosted::key_shape_ok(trimmed)) return format;
      break;
    case LlmProvider::kOllama:
      break;
  }
  if (!right) return std::unexpected(service::key_field_error("wrong_provider"));
  return trimmed;
}

enum class Check : std::uint8_t { kAccepted, kRejected };

// A send or body failure as the call pipeline maps it.
asio::awaitable<std::expected<Check, LlmError>> probe(
    std::shared_ptr<HttpTransport> transport, std::expected<HttpRequest, LlmError> request) {
  if (!request) co_return std::unexpected(request.error());
  auto probed = co_await hosted::probe_key(std::move(transport), std::move(*request));
  if (!probed) co_return std::unexpected(probed.error());
  co_return *probed ? Check::kAccepted : Check::kRejected;
}

asio::awaitable<std::expected<Check, LlmError>> probe_openrouter(
    std::shared_ptr<HttpTransport> transport, std::expected<HttpRequest, LlmError> request) {
  if (!request) co_return std::unexpected(request.error());
  auto answer = co_await transport->send(std::move(*request));
  if (!answer) co_return std::unexpected(to_llm_error(answer.error()));
  if (answer->status == 401 || answer->status == 403) co_return Check::kRejected;
  auto body = co_await read_capped(*answer->body, kErrorBodyCap);
  if (answer->status != 200) {
    co_return std::unexpected(openrouter::http_error(answer->status, answer->retry_after_ms,
                                                     body ? *body : std::string()));
  }
  if (!body) co_return std::unexpected(to_llm_error(body.error()));
  const auto doc = detail::read_peer(*body);
  if (doc.is_discarded()) co_return std::unexpected(LlmError::unavailable("provider error"));
  if (doc.is_object()) {
    const auto data = doc.find("data");
    if (data != doc.end() && data->is_object()) {
      const auto left = data->find("limit_remaining");
      if (left != data->end() && left->is_number() && left->get<double>() <= 0) {
        co_return std::unexpected(LlmError::unavailable("provider quota exhausted"));
      }
    }
  }
  co_return Check::kAccepted;
}

}  // namespace

ORVEL_CONTRACT_TYPE(ProviderKeyStatus) {
  using S = ProviderKeyStatus;
  using contract::Presence;
  static const contract::TypeInfo info =
      contract::RecordBuilder<S>("ProviderKeyStatus")
          .field("provider", &S::provider)
          .field("configured", &S::configured)
          .field("verified", &S::verified, Presence::kOptional)
          .field("lastVerifiedAt", &S::last_verified_at, Presence::kOptional)
          .describe("Whether a provider's key is stored and whether it passed its last check.")
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(KeyStatusList) {
  static const contract::TypeInfo info =
      contract::RecordBuilder<KeyStatusList>("KeyStatusList")
          .field("providers", &KeyStatusList::providers)
          .describe("The key state of each provider that takes a key.")
          .build();
  return info;
}

namespace service {
ApiError key_field_error(std::string_view reason) {
  return ApiError::fields({{"key", std::string(reason)}});
}
}  // namespace service

ProviderKeys::ProviderKeys(std::shared_ptr<kernel::SecretStore> secrets,
                           std::shared_ptr<const kernel::Clock> clock,
                           std::shared_ptr<HostedAccount> hosted)
    : secrets_(std::move(secrets)), clock_(std::move(clock)), hosted_(std::move(hosted)) {}

bool ProviderKeys::has_key(LlmProvider provider) const {
  return stored_key_present(*secrets_, provider);
}

std::uint64_t ProviderKeys::generation(LlmProvider provider) const {
  std::shared_lock lock(generations_mutex_);
  const auto it = generations_.find(provider);
  return it == generations_.end() ? 0 : it->second;
}

void ProviderKeys::bump_generation(LlmProvider provider) {
  if (provider == LlmProvider::kOrvel) hosted_->reset_state();
  std::unique_lock lock(generations_mutex_);
  ++generations_[provider];
}

KeyVerification ProviderKeys::verification(LlmProvider provider) const {
  std::shared_lock lock(verifications_mutex_);
  const auto it = verifications_.find(provider);
  return it == verifications_.end() ? KeyVerification{} : it->second;
}

void ProviderKeys::set_verification(LlmProvider provider, KeyVerification verification) {
  std::unique_lock lock(verifications_mutex_);
  verifications_[provider] = verification;
}

std::expected<ProviderKeyStatus, ApiError> ProviderKeys::set_key(LlmProvider provider,
                                                                 std::string_view key) {
  auto trimmed = check_form(provider, key);
  if (!trimmed) return std::unexpected(trimmed.error());
  const std::string name = key_item(provider);
  auto previous = secrets_->get(name);
  if (!previous) return std::unexpected(previous.error());
  const KeyVerification previous_verification = verification(provider);

  if (provider != LlmProvider::kOrvel) {
    if (auto stored = secrets_->set(name, base::Secret(std::string(*trimmed))); !stored) {
      return std::unexpected(stored.error());
    }
  } else {
    auto previous_origin = hosted_->stored_orvel_origin();
    if (!previous_origin) return std::unexpected(previous_origin.error());
    if (auto stored = secrets_->set(name, base::Secret(std::string(*trimmed))); !stored) {
      return std::unexpected(stored.error());
    }
    // The key never stays without its origin record: the previous key comes back instead.
    if (auto origin = secrets_->set(kKeyOriginItem, base::Secret(hosted_->orvel_origin()));
        !origin) {
      const std::optional<base::Secret>& before = *previous;
      const auto restored = before ? secrets_->set(name, *before) : secrets_->remove(name);
      if (!restored) {
        (void)secrets_->remove(name);
        log::warn(kKeysLogTarget, "orvel key not stored: origin record and rollback failed");
      }
      return std::unexpected(origin.error());
    }
    std::unique_lock lock(saved_origin_mutex_);
    if (!saved_origin_) saved_origin_ = std::move(*previous_origin);
  }
  {
    std::unique_lock lock(pending_mutex_);
    // An earlier unchecked key keeps its entry: roll-back returns to the last checked state.
    if (!pending_keys_.contains(provider)) {
      pending_keys_[provider] = PendingKey{std::move(*previous), previous_verification};
    }
  }
  set_verification(provider, {});
  bump_generation(provider);
  return key_status(provider);
}

std::expected<ProviderKeyStatus, ApiError> ProviderKeys::delete_key(LlmProvider provider) {
  if (provider == LlmProvider::kOllama) return std::unexpected(no_key_needed());
  if (auto removed = secrets_->remove(key_item(provider)); !removed) {
    return std::unexpected(removed.error());
  }
  if (provider == LlmProvider::kOrvel) {
    if (auto removed = secrets_->remove(kKeyOriginItem); !removed) {
      return std::unexpected(removed.error());
    }
    forget_saved_origin();
  }
  {
    std::unique_lock lock(pending_mutex_);
    pending_keys_.erase(provider);
  }
  set_verification(provider, {});
  bump_generation(provider);
  return key_status(provider);
}

ProviderKeyStatus ProviderKeys::key_status(LlmProvider provider) const {
  const KeyVerification kept = verification(provider);
  ProviderKeyStatus out;
  out.provider = provider;
  out.configured = provider != LlmProvider::kOllama && has_key(provider) &&
                   (provider != LlmProvider::kOrvel || hosted_->orvel_key_bound());
  if (out.configured) {
    out.verified = kept.verified;
    out.last_verified_at = kept.last_verified_at;
  }
  return out;
}

KeyStatusList ProviderKeys::key_statuses() const {
  KeyStatusList out;
  for (auto provider : {LlmProvider::kAnthropic, LlmProvider::kOpenai, LlmProvider::kOrvel,
                        LlmProvider::kOpenrouter}) {
    out.providers.push_back(key_status(provider));
  }
  return out;
}

std::expected<bool, ApiError> ProviderKeys::roll_back_unchecked(LlmProvider provider) {
  std::optional<PendingKey> entry;
  {
    std::unique_lock lock(pending_mutex_);
    auto it = pending_keys_.find(provider);
    if (it == pending_keys_.end()) return false;
    entry = std::move(it->second);
    pending_keys_.erase(it);
  }
  if (provider == LlmProvider::kOrvel) {
    SavedOrigin saved;
    {
      std::unique_lock lock(saved_origin_mutex_);
      saved.swap(saved_origin_);
    }
    const auto restored = saved && *saved
                              ? secrets_->set(kKeyOriginItem, base::Secret(std::move(**saved)))
                              : secrets_->remove(kKeyOriginItem);
    if (!restored) return std::unexpected(restored.error());
  }
  const std::string name = key_item(provider);
  const auto restored =
      entry->previous ? secrets_->set(name, *entry->previous) : secrets_->remove(name);
  if (!restored) return std::unexpected(restored.error());
  set_verification(provider, entry->previous_verification);
  return true;
}

asio::awaitable<std::expected<ProviderKeyStatus, ApiError>> ProviderKeys::verify_key(
    LlmProvider provider, KeyCheckClients clients) {
  const auto not_configured = [] {
    return std::unexpected(kernel::to_api_error(LlmError::not_configured()));
  };
  if (provider == LlmProvider::kOllama || !has_key(provider)) co_return not_configured();
  if (provider == LlmProvider::kOrvel && !hosted_->orvel_key_bound()) co_return not_configured();
  const std::uint64_t start = generation(provider);
  auto copy = secrets_->get(key_item(provider));
  if (!copy) co_return std::unexpected(copy.error());
  std::optional<std::string> origin_at_start;
  if (provider == LlmProvider::kOrvel) {
    auto origin = hosted_->stored_orvel_origin();
    if (!origin) co_return std::unexpected(origin.error());
    origin_at_start = std::move(*origin);
  }

  std::expected<Check, LlmError> check = std::unexpected(LlmError::not_configured());
  switch (provider) {
    case LlmProvider::kAnthropic:
      if (!clients.anthropic) break;
      check = co_await probe(clients.anthropic->transport(),
                             clients.anthropic->request(false, "/v1/models?limit=1", nullptr));
      break;
    case LlmProvider::kOpenai:
      if (!clients.openai) break;
      check = co_await probe(clients.openai->transport(),
                             clients.openai->request(false, "/v1/models", nullptr, false));
      break;
    case LlmProvider::kOpenrouter:
      if (!clients.openrouter) break;
      check =
          co_await probe_openrouter(clients.openrouter->transport(),
                                    clients.openrouter->request(false, "/v1/key", nullptr, false));
      break;
    case LlmProvider::kOrvel: {
      auto account = co_await hosted::fetch_account(hosted_->orvel_api());
      if (auto* error = std::get_if<LlmError>(&account)) {
        check = std::unexpected(*error);
      } else if (std::holds_alternative<hosted::KeyRefused>(account)) {
        check = Check::kRejected;
      } else {
        check = Check::kAccepted;
        if (generation(provider) == start) {
          hosted_->store_account(std::get<hosted::OrvelAccount>(account));
        }
      }
      break;
    }
    case LlmProvider::kOllama:
      break;
  }
  if (!check) co_return std::unexpected(kernel::to_api_error(check.error()));

  const kernel::TimeMs now = clock_->now();
  if (generation(provider) != start) {
    // The key changed while it was checked: an accepted key becomes the roll-back target
    // of the newer, unchecked one.
    if (*check == Check::kAccepted && *copy) {
      std::unique_lock lock(pending_mutex_);
      auto it = pending_keys_.find(provider);
      if (it != pending_keys_.end()) {
        it->second.previous = std::move(**copy);
        it->second.previous_verification = {true, now};
        if (provider == LlmProvider::kOrvel) {
          std::unique_lock saved(saved_origin_mutex_);
          saved_origin_ = origin_at_start;
        }
      }
    }
    co_return key_status(provider);
  }
  if (*check == Check::kAccepted) {
    {
      std::unique_lock lock(pending_mutex_);
      pending_keys_.erase(provider);
    }
    if (provider == LlmProvider::kOrvel) forget_saved_origin();
    set_verification(provider, {true, now});
    co_return key_status(provider);
  }
  auto rolled = roll_back_unchecked(provider);
  if (!rolled) co_return std::unexpected(rolled.error());
  if (*rolled) co_return std::unexpected(service::key_field_error("rejected"));
  set_verification(provider, {false, now});
  co_return key_status(provider);
}

asio::awaitable<std::expected<void, ApiError>> ProviderKeys::broker_guard(
    LlmProvider provider, hosted::OrvelBrokerAccounts* accounts) const {
  std::expected<void, ApiError> out;
  if (provider == LlmProvider::kOrvel && accounts != nullptr && has_key(provider) &&
      hosted_->orvel_key_bound()) {
    // Awaited on its own line: g++ 12 miscompiles co_await inside a condition.
    const std::uint32_t brokered = co_await accounts->count();
    if (brokered > 0) out = std::unexpected(service::key_field_error("broker_mailboxes"));
  }
  co_return out;
}

void ProviderKeys::note_orvel_key_linked(std::optional<std::string> email,
                                         std::vector<hosted::OrvelScope> scopes,
                                         std::optional<std::string> key_prefix) {
  {
    std::unique_lock lock(pending_mutex_);
    pending_keys_.erase(LlmProvider::kOrvel);
  }
  bump_generation(LlmProvider::kOrvel);
  set_verification(LlmProvider::kOrvel, {true, clock_->now()});
  hosted_->set_linked(std::move(email), std::move(scopes), std::move(key_prefix));
}

void ProviderKeys::forget_saved_origin() {
  std::unique_lock lock(saved_origin_mutex_);
  saved_origin_.reset();
}

asio::awaitable<void> ProviderKeys::orvel_refresh() {
  co_await hosted_->health_check();
  if (!has_key(LlmProvider::kOrvel) || !hosted_->orvel_key_bound()) co_return;
  const std::uint64_t start = generation(LlmProvider::kOrvel);
  const auto api = hosted_->orvel_api();
  auto account = co_await hosted::fetch_account(api);
  if (auto* error = std::get_if<LlmError>(&account)) {
    log::info(kKeysLogTarget, "orvel account check failed", {{"code", error->kind_str()}});
    co_return;
  }
  // A key or base URL changed meanwhile: this answer is about another key.
  if (generation(LlmProvider::kOrvel) != start || hosted_->orvel_api() != api) co_return;
  const kernel::TimeMs now = clock_->now();
  if (std::holds_alternative<hosted::KeyRefused>(account)) {
    hosted_->clear_orvel_account();
    set_verification(LlmProvider::kOrvel, {false, now});
    co_return;
  }
  hosted_->store_account(std::get<hosted::OrvelAccount>(account));
  set_verification(LlmProvider::kOrvel, {true, now});
}

namespace {

// Whether the service revoked the key ("revoked" false: it was already void there).
asio::awaitable<std::expected<bool, LlmError>> revoke(std::shared_ptr<hosted::OrvelApi> api) {
  const nlohmann::json empty = nlohmann::json::object();
  auto request = api->request(true, "/desktop/revoke", true, &empty);
  if (!request) co_return std::unexpected(request.error());
  auto reply = co_await hosted::timed(api, std::move(*request), std::chrono::seconds(10));
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status == 200) {
    const auto doc = detail::read_peer(reply->body);
    if (doc.is_object()) {
      const auto it = doc.find("revoked");
      if (it != doc.end() && it->is_boolean()) co_return it->get<bool>();
    }
    co_return true;
  }
  if (reply->status == 401 || reply->status == 403) {
    if (hosted::key_refused(reply->body)) co_return false;
    co_return std::unexpected(LlmError::unavailable("provider error"));
  }
  co_return std::unexpected(http_error(reply->status, reply->retry_after_ms, reply->body));
}

}  // namespace

asio::awaitable<std::expected<ProviderKeyStatus, ApiError>> ProviderKeys::orvel_sign_out() {
  if (has_key(LlmProvider::kOrvel) && hosted_->orvel_key_bound()) {
    auto revoked = co_await revoke(hosted_->orvel_api());
    if (revoked) {
      log::info(kKeysLogTarget, "orvel key revoked", {{"revoked", *revoked}});
    } else {
      log::info(kKeysLogTarget, "orvel key revoke failed; deleted here only",
                {{"code", revoked.error().kind_str()}});
    }
  }
  co_return delete_key(LlmProvider::kOrvel);
}

}  // namespace orvel::llm
