// The service's state: settings and configuration, task gating, generations, the local
// day, the model listing, key presence and the hosted key service's call-time state. Each
// member has its own lock, held only for a copy or a lookup and never with another.
#include "orvel/llm/service.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "orvel/base/log.h"
#include "orvel/contract/ai_features.h"
#include "orvel/contract/settings.h"
#include "orvel/llm/budget.h"

namespace orvel::llm {
namespace {

constexpr std::string_view kLogTarget = "orvel_llm::service";
constexpr std::int64_t kBlockMs = 300'000;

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
  service->hosted_ = Hosted{initial.base_url,
                            AnthropicClient::orvel(anthropic->transport(), service->catalog_,
                                                   service->nonces_, initial.base_url),
                            hosted::OrvelApi::make(anthropic->transport(), initial.base_url)};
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
  bool changed = false;
  {
    std::unique_lock lock(hosted_lock_);
    if (hosted_.base_url != config.base_url) {
      const auto transport = anthropic_->transport();
      hosted_ = Hosted{config.base_url,
                       AnthropicClient::orvel(transport, catalog_, nonces_, config.base_url),
                       hosted::OrvelApi::make(transport, config.base_url)};
      changed = true;
    }
  }
  if (changed) {
    {
      std::unique_lock lock(hosted_state_lock_);
      hosted_state_ = HostedState{};
    }
    log::info(kLogTarget, "orvel base url changed",
              {{"valid", hosted::origin_of(config.base_url).has_value()}});
  }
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
  std::shared_lock lock(generations_lock_);
  const auto it = generations_.find(provider);
  return it == generations_.end() ? 0 : it->second;
}

void LlmService::bump_generation(LlmProvider provider) {
  if (provider == LlmProvider::kOrvel) {
    std::unique_lock lock(hosted_state_lock_);
    hosted_state_ = HostedState{};
  }
  std::unique_lock lock(generations_lock_);
  ++generations_[provider];
}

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

bool LlmService::has_key(LlmProvider provider) const {
  auto value = secrets_->get("llm:" + std::string(provider_name(provider)));
  return value && value->has_value();  // the Secret wipes its buffer when it goes
}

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

// ---- hosted key service ----

std::shared_ptr<AnthropicClient> LlmService::orvel_client() const {
  std::shared_lock lock(hosted_lock_);
  return hosted_.client;
}

std::shared_ptr<hosted::OrvelApi> LlmService::orvel_api() const {
  std::shared_lock lock(hosted_lock_);
  return hosted_.api;
}

std::string LlmService::orvel_origin() const {
  const std::string base = config().base_url;
  return hosted::origin_of(base).value_or(base);
}

std::expected<std::optional<std::string>, ApiError> LlmService::stored_orvel_origin() const {
  auto value = secrets_->get("orvel:key-origin");
  if (!value) return std::unexpected(value.error());
  if (!value->has_value()) return std::nullopt;
  return std::string((*value)->view());
}

std::optional<std::string> LlmService::orvel_key_origin() const {
  if (!has_key(LlmProvider::kOrvel)) return std::nullopt;
  if (auto stored = stored_orvel_origin(); stored && *stored) return **stored;
  return std::string(LlmConfig::kDefaultBaseUrl);
}

bool LlmService::orvel_key_bound() const {
  const auto key_origin = orvel_key_origin();
  if (!key_origin) return false;
  return hosted::origin_of(*key_origin).value_or(*key_origin) == orvel_origin();
}

std::optional<kernel::CreditsReason> LlmService::orvel_blocked(bool interactive) const {
  if (interactive) return std::nullopt;
  const std::int64_t now = clock_->now();
  std::shared_lock lock(hosted_state_lock_);
  if (hosted_state_.block_kind && now < hosted_state_.blocked_until)
    return hosted_state_.block_kind;
  return std::nullopt;
}

void LlmService::note_orvel_outcome(const std::expected<LlmResponse, LlmError>& result) {
  const std::int64_t now = clock_->now();
  if (result) {
    std::unique_lock lock(hosted_state_lock_);
    hosted_state_.block_kind.reset();
    hosted_state_.last_credits_kind.reset();
    return;
  }
  const auto* credits = std::get_if<LlmError::CreditsExhausted>(&result.error().value);
  if (credits == nullptr) return;
  log::info(
      kLogTarget, "orvel credits exhausted",
      {{"reason", credits->reason == kernel::CreditsReason::kKeyMonthlyLimit ? "key_monthly_limit"
                  : credits->reason == kernel::CreditsReason::kDailyCap      ? "daily_cap"
                                                                        : "insufficient_credits"}});
  std::unique_lock lock(hosted_state_lock_);
  hosted_state_.blocked_until = now + kBlockMs;
  hosted_state_.block_kind = credits->reason;
  hosted_state_.last_credits_kind = credits->reason;
}

std::string LlmService::device_label() const {
  std::shared_lock lock(device_label_lock_);
  return device_label_;
}

void LlmService::set_device_label(std::string label) {
  std::unique_lock lock(device_label_lock_);
  device_label_ = std::move(label);
}

bool LlmService::admit(std::optional<AccountId>, std::uint8_t) { return true; }

}  // namespace orvel::llm
