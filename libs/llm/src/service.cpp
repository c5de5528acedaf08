// The service's state: settings and configuration, task gating, generations, the local
// day, the model listing, key presence and the hosted key service's call-time state. Each
// member has its own lock, held only for a copy or a lookup and never with another.
#include "orvel/llm/service.h"

#include <nlohmann/json.hpp>

#include "orvel/contract/ai_features.h"
#include "orvel/contract/settings.h"
#include "orvel/llm/budget.h"

namespace orvel::llm {
namespace {

using contract::ai_features::AiFeature;

std::vector<AiFeature> features_of(Task task) {
  switch (task) {
    case Task::kClassify:
      return {AiFeature::kCategorize, AiFeature::kTodos, AiFeature::kSuggestionKinds,
              AiFeature::kPrepareDrafts, AiFeature::kQuoteFallback};
    case Task::kDraftReply:
      return {AiFeature::kPrepareDrafts, AiFeature::kReplyOnDemand, AiFeature::kWorkflows};
    case Task::kProof:
      return {AiFeature::kProofread};
    case Task::kTranslate:
      return {AiFeature::kTranslate};
    case Task::kStyleProfile:
      return {AiFeature::kStyleProfile};
    case Task::kViewPreview:
      return {AiFeature::kCategorize, AiFeature::kViewsLearning, AiFeature::kTodos};
    case Task::kWorkflow:
    case Task::kContractDiff:
      return {AiFeature::kWorkflows};
    case Task::kContactEnrich:
      return {AiFeature::kContactEnrich};
    case Task::kKnowledge:
      return {AiFeature::kKnowledge};
    case Task::kResearch:
      return {AiFeature::kResearch, AiFeature::kWorkflows};
    default:
      return {};
  }
}

// The row of the same identifier and kind under another provider (and twin), if any.
const ModelEntry* same_model(const Catalog& catalog, LlmProvider provider, const ModelEntry& row) {
  const ModelEntry* found = catalog.find(provider, row.id);
  return found != nullptr && found->kind == row.kind ? found : nullptr;
}

const ModelEntry* openrouter_twin(const Catalog& catalog, const ModelEntry& row) {
  const LlmProvider twin =
      row.provider == LlmProvider::kOrvel ? LlmProvider::kAnthropic : row.provider;
  for (const auto& candidate : catalog.models) {
    if (candidate.provider == LlmProvider::kOpenrouter && candidate.kind == row.kind &&
        candidate.twin_of && candidate.twin_of->first == twin &&
        candidate.twin_of->second == row.id)
      return &candidate;
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<LlmService> LlmService::make(
    std::shared_ptr<const Catalog> catalog, std::shared_ptr<AnthropicClient> anthropic,
    std::shared_ptr<OpenAiClient> openai, std::shared_ptr<kernel::SecretStore> secrets,
    std::shared_ptr<LlmStore> store, std::shared_ptr<const kernel::Clock> clock, LlmConfig initial,
    std::optional<ProviderEndpoint> openrouter) {
  std::shared_ptr<LlmService> service(new LlmService());
  service->catalog_ = std::move(catalog);
  service->nonces_ = std::make_shared<RandomNonce>();
  service->hosted_ =
      std::make_shared<HostedAccount>(anthropic->transport(), service->catalog_, service->nonces_,
                                      secrets, clock, initial.base_url);
  service->keys_ = std::make_shared<ProviderKeys>(secrets, clock, service->hosted_);
  service->openrouter_ = OpenRouterClient::make(anthropic->transport(), service->catalog_,
                                                service->nonces_, std::move(openrouter));
  service->anthropic_ = std::move(anthropic);
  service->openai_ = std::move(openai);
  service->secrets_ = std::move(secrets);
  service->store_ = std::move(store);
  service->clock_ = std::move(clock);
  service->config_ = std::move(initial);
  return service;
}

void LlmService::apply_settings(const SettingsMap& global,
                                const std::map<AccountId, SettingsMap>& accounts) {
  LlmConfig config = LlmConfig::from_settings(global, accounts);
  std::map<AccountId, TaskModels> models;
  for (const auto& [account, settings] : accounts) {
    if (const auto it = settings.find("ai.models"); it != settings.end()) {
      models[account] = read_model_choices(it->second);
    }
  }
  {
    std::unique_lock lock(account_models_lock_);
    account_models_ = std::move(models);
  }
  {
    std::unique_lock lock(settings_lock_);
    settings_ = std::make_shared<const SettingsSnapshot>(SettingsSnapshot{global, accounts});
  }
  set_config(std::move(config));
}

void LlmService::set_config(LlmConfig config) {
  hosted_->set_base_url(config.base_url);
  std::unique_lock lock(config_lock_);
  config_ = std::move(config);
}

LlmConfig LlmService::config() const {
  std::shared_lock lock(config_lock_);
  return config_;
}

bool LlmService::task_enabled(Task task, std::optional<AccountId> account) const {
  std::shared_ptr<const SettingsSnapshot> held;
  {
    std::shared_lock lock(settings_lock_);
    held = settings_;
  }
  if (!held) return true;
  const SettingsSnapshot& snapshot = *held;
  const SettingsMap* own = nullptr;
  if (account) {
    if (const auto it = snapshot.per_account.find(*account); it != snapshot.per_account.end())
      own = &it->second;
  }
  const contract::ai_features::SettingsReader read = [&](std::string_view key) {
    if (own != nullptr) {
      const auto* def = contract::settings::find(key);
      if (def != nullptr && def->account) {
        if (const auto it = own->find(key); it != own->end()) return it->second;
      }
    }
    if (const auto it = snapshot.global.find(key); it != snapshot.global.end()) return it->second;
    return nlohmann::json();
  };
  if (task == Task::kAutoTrack) return contract::ai_features::auto_track_on(read);
  if (task == Task::kCalendarAi) return contract::ai_features::calendar_ai_on(read);
  for (AiFeature feature : features_of(task)) {
    if (contract::ai_features::enabled(feature, read)) return true;
  }
  return false;
}

std::uint64_t LlmService::generation(LlmProvider provider) const {
  return keys_->generation(provider);
}

void LlmService::bump_generation(LlmProvider provider) { keys_->bump_generation(provider); }

std::string LlmService::today() const { return budget::local_day(clock_->now(), clock_->tz()); }

ModelListing LlmService::models(std::optional<AccountId> account) const {
  const LlmConfig config = this->config();
  ModelListing out;
  for (const auto& row : catalog_->models) {
    if (row.kind != ModelKind::kChat) continue;
    bool offered = false;
    if (config.use_openrouter) {
      offered = row.provider == LlmProvider::kOpenrouter || row.provider == LlmProvider::kOllama ||
                openrouter_twin(*catalog_, row) == nullptr;
    } else {
      switch (row.provider) {
        case LlmProvider::kOpenrouter:
          break;
        case LlmProvider::kOrvel:
          offered = config.use_orvel;
          break;
        case LlmProvider::kAnthropic:
          offered = !config.use_orvel || same_model(*catalog_, LlmProvider::kOrvel, row) == nullptr;
          break;
        default:
          offered = true;
      }
    }
    if (offered) out.models.push_back(row.info());
  }
  for (std::size_t t = 0; t <= static_cast<std::size_t>(Task::kCalendarAi); ++t) {
    const auto task = static_cast<Task>(t);
    if (const ModelEntry* row = resolve(task, account)) {
      out.assignments.push_back({task, row->provider, row->id});
    }
  }
  return out;
}

bool LlmService::has_key(LlmProvider provider) const { return keys_->has_key(provider); }

const ModelEntry* LlmService::resolve(Task task, std::optional<AccountId> account) const {
  std::optional<std::pair<LlmProvider, std::string>> choice;
  if (account) {
    std::shared_lock lock(account_models_lock_);
    if (const auto it = account_models_.find(*account); it != account_models_.end()) {
      if (const auto found = it->second.find(task); found != it->second.end())
        choice = found->second;
    }
  }
  const LlmConfig config = this->config();
  if (!choice) {
    if (const auto it = config.models.find(task); it != config.models.end()) choice = it->second;
  }
  const ModelEntry* row = nullptr;
  if (choice) {
    row = catalog_->find(choice->first, choice->second);
    if (row == nullptr || row->kind != ModelKind::kChat) return nullptr;
  } else {
    for (const auto& d : catalog_->defaults) {
      if (d.task == task) {
        row = catalog_->find(d.provider, d.model);
        break;
      }
    }
    if (row == nullptr) return nullptr;
  }
  if (config.use_openrouter) {
    if (row->provider != LlmProvider::kOllama && row->provider != LlmProvider::kOpenrouter) {
      if (const ModelEntry* twin = openrouter_twin(*catalog_, *row)) row = twin;
    }
    return row;
  }
  if (row->provider == LlmProvider::kOpenrouter && row->twin_of) {
    const ModelEntry* twin = catalog_->find(row->twin_of->first, row->twin_of->second);
    if (twin != nullptr && twin->kind == row->kind) row = twin;
  }
  if (config.use_orvel && row->provider == LlmProvider::kAnthropic) {
    if (const ModelEntry* hosted = same_model(*catalog_, LlmProvider::kOrvel, *row)) row = hosted;
  } else if (!config.use_orvel && row->provider == LlmProvider::kOrvel) {
    if (const ModelEntry* direct = same_model(*catalog_, LlmProvider::kAnthropic, *row))
      row = direct;
  }
  return row;
}

// ---- provider keys ----

KeyCheckClients LlmService::check_clients() const { return {anthropic_, openai_, openrouter_}; }

KeyVerification LlmService::verification(LlmProvider provider) const {
  return keys_->verification(provider);
}

void LlmService::set_verification(LlmProvider provider, KeyVerification verification) {
  keys_->set_verification(provider, verification);
}

std::expected<ProviderKeyStatus, ApiError> LlmService::set_key(LlmProvider provider,
                                                               std::string_view key) {
  return keys_->set_key(provider, key);
}

std::expected<ProviderKeyStatus, ApiError> LlmService::delete_key(LlmProvider provider) {
  return keys_->delete_key(provider);
}

ProviderKeyStatus LlmService::key_status(LlmProvider provider) const {
  return keys_->key_status(provider);
}

std::expected<bool, ApiError> LlmService::roll_back_unchecked(LlmProvider provider) {
  return keys_->roll_back_unchecked(provider);
}

asio::awaitable<std::expected<ProviderKeyStatus, ApiError>> LlmService::verify_key(
    LlmProvider provider) {
  auto keys = keys_;  // the service may be the caller's last handle
  auto checking = keys->verify_key(provider, check_clients());
  co_return co_await std::move(checking);
}

// ---- hosted key service ----

std::shared_ptr<AnthropicClient> LlmService::orvel_client() const {
  return hosted_->orvel_client();
}

std::shared_ptr<hosted::OrvelApi> LlmService::orvel_api() const { return hosted_->orvel_api(); }

std::string LlmService::orvel_origin() const { return hosted_->orvel_origin(); }

std::expected<std::optional<std::string>, ApiError> LlmService::stored_orvel_origin() const {
  return hosted_->stored_orvel_origin();
}

std::optional<std::string> LlmService::orvel_key_origin() const {
  return hosted_->orvel_key_origin();
}

bool LlmService::orvel_key_bound() const { return hosted_->orvel_key_bound(); }

std::optional<kernel::CreditsReason> LlmService::orvel_blocked(bool interactive) const {
  return hosted_->orvel_blocked(interactive);
}

void LlmService::note_orvel_outcome(const std::expected<LlmResponse, LlmError>& result) {
  hosted_->note_orvel_outcome(result);
}

std::optional<kernel::CreditsReason> LlmService::orvel_credits_exhausted() const {
  return hosted_->orvel_credits_exhausted(config().use_orvel);
}

void LlmService::store_account(const hosted::OrvelAccount& account) {
  hosted_->store_account(account);
}

void LlmService::clear_orvel_account() { hosted_->clear_orvel_account(); }

void LlmService::note_orvel_key_linked(std::optional<std::string> email,
                                       std::vector<hosted::OrvelScope> scopes,
                                       std::optional<std::string> key_prefix) {
  keys_->note_orvel_key_linked(std::move(email), std::move(scopes), std::move(key_prefix));
}

asio::awaitable<void> LlmService::orvel_refresh() {
  auto keys = keys_;
  co_await keys->orvel_refresh();
}

OrvelStatus LlmService::orvel_status(std::uint32_t broker_accounts) const {
  return hosted_->orvel_status(broker_accounts);
}

asio::awaitable<std::expected<ProviderKeyStatus, ApiError>> LlmService::orvel_sign_out() {
  auto keys = keys_;
  auto signing_out = keys->orvel_sign_out();
  co_return co_await std::move(signing_out);
}

std::string LlmService::device_label() const { return hosted_->device_label(); }

void LlmService::set_device_label(std::string computer_name) {
  hosted_->set_device_label(computer_name);
}

bool LlmService::admit(std::optional<AccountId>, std::uint8_t) { return true; }

}  // namespace orvel::llm
