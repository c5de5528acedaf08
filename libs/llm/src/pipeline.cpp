// The call pipeline: every model call of the application, from the feature gate to the
// ledger row and the "llm call" log line.
#include <asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <limits>

#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/llm/audit.h"
#include "orvel/llm/budget.h"
#include "orvel/llm/cache.h"
#include "orvel/llm/service.h"

namespace orvel::llm {
namespace {

// Takes a model request through a series of gates and, if none ends it, through one or two
// provider attempts. run() checks the feature switch, the model, the cache and the repeat guard;
// attempt() then reserves budget, streams the reply and settles the reservation. The charge
// settled there is what record() writes to the ledger, so the two agree. A second provider is
// tried only while no output has reached the caller. Ledger, cache and settlement failures do not
// take an answer away from the caller.
constexpr std::string_view kPipelineLogTarget = "orvel_llm::service";

// Passes fragments on to the caller's sink and remembers that output left the pipeline, which
// rules out the fallback.
class TrackingSink final : public FrameSink {
 public:
  // The inner sink may be null. Fragments are then dropped but still count as streamed.
  explicit TrackingSink(std::shared_ptr<FrameSink> inner) : inner_(std::move(inner)) {}
  void text_delta(std::string_view fragment) override {
    streamed_ = true;
    if (inner_) inner_->text_delta(fragment);
  }
  void tool_delta(std::string_view fragment) override {
    streamed_ = true;
    if (inner_) inner_->tool_delta(fragment);
  }
  bool streamed() const { return streamed_; }

 private:
  std::shared_ptr<FrameSink> inner_;
  // Never reset: both attempts share one sink, and output from the first must keep ruling out the
  // second.
  bool streamed_ = false;
};

std::string_view provider_log_name(LlmProvider provider) {
  switch (provider) {
    case LlmProvider::kAnthropic:
      return "Anthropic";
    case LlmProvider::kOpenai:
      return "Openai";
    case LlmProvider::kOllama:
      return "Ollama";
    case LlmProvider::kOrvel:
      return "Orvel";
    // Leaves the switch for the final return, which also gives a name to a value outside the
    // enumeration.
    case LlmProvider::kOpenrouter:
      break;
  }
  return "Openrouter";
}

// A rate limit always qualifies, but an unavailable provider does so only for these five texts.
// The match is exact, so rewording one where the error is made would turn its fallback off.
bool allows_fallback(const LlmError& error) {
  if (error.is<LlmError::RateLimited>()) return true;
  const auto* unavailable = std::get_if<LlmError::Unavailable>(&error.value);
  if (unavailable == nullptr) return false;
  const std::string_view text = unavailable->text;
  return text == "timeout" || text == "provider error" || text == "connection reset" ||
         text == "stream truncated" || text == "provider overloaded";
}

// In both cases the provider did reply, so the repeat guard is told the call was answered.
bool answered_error(const LlmError& error) {
  return error.is<LlmError::Refused>() || error.is<LlmError::InvalidOutput>();
}

void log_call(const LlmRequest& request, LlmProvider provider, std::string_view outcome,
              const LlmUsage& usage, std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The time covers the whole run, including the cache lookup and a failed first attempt. It is
  // cut to whole milliseconds, so 1,999 microseconds logs as 1.
  const std::int64_t ms = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  log::info(kPipelineLogTarget, "llm call",
            {{"task", task_log_name(request.task)},
             {"provider", provider_log_name(provider)},
             {"interactive", request.interactive},
             {"outcome", outcome},
             {"max_output", request.max_output},
             {"input_tokens", usage.input_tokens},
             {"output_tokens", usage.output_tokens},
             {"cache_read_tokens", usage.cache_read_tokens},
             {"cost_micro_usd", usage.cost_micro_usd},
             {"ms", ms}});
}

}  // namespace

// One budgeted provider call: stopped before the provider (no ledger row), failed at the
// provider with what it used, or answered; with the amount charged to the budget.
struct LlmService::Attempt {
  enum class Kind : std::uint8_t { kStopped, kFailed, kAnswered };
  // Starts as stopped, so the early returns in attempt() need to set only the error.
  Kind kind = Kind::kStopped;
  std::expected<LlmResponse, LlmError> result = std::unexpected(LlmError::not_configured());
  LlmUsage usage;  // the failure's observed tokens, its cost the charge
  std::uint64_t charged = 0;
};

// Ollama is never callable here, and Orvel needs a bound key besides a stored one.
bool LlmService::callable(const ModelEntry& model) const {
  if (model.provider == LlmProvider::kOllama) return false;
  if (!has_key(model.provider)) return false;
  return model.provider != LlmProvider::kOrvel || orvel_key_bound();
}

// Uses the same calculation as the reservation in attempt(), for the resolved model and not for a
// possible fallback.
LlmEstimate LlmService::estimate(const LlmRequest& request) {
  return estimate_with(resolve(request.task, request.account), request);
}

asio::awaitable<LlmService::Attempt> LlmService::attempt(const ModelEntry& model,
                                                         const LlmRequest& request,
                                                         std::shared_ptr<FrameSink> sink,
                                                         kernel::CancelToken cancel) {
  Attempt out;
  const LlmEstimate estimate = estimate_with(&model, request);
  // Without prices the cost cannot be known in advance, so background work stops here while an
  // interactive request goes on.
  if (!model.prices && !request.interactive) {
    out.result = std::unexpected(LlmError::unavailable("model unpriced"));
    co_return out;
  }
  const LlmConfig config = this->config();
  auto reserving =
      budget::reserve(store_, config.budget, today(), request.account,
                      lane_of(request) == "compose", estimate.cost_micro_usd, request.interactive);
  auto guard = co_await std::move(reserving);
  // A refused reservation leaves the attempt stopped: no provider is contacted and nothing has to
  // be settled.
  if (!guard) {
    out.result = std::unexpected(guard.error());
    co_return out;
  }

  ProviderReply reply;
  // This error stands when the model is no longer callable, which may have changed during the
  // awaits since run() checked. The code still goes on to settle, so the reservation is not left
  // open.
  reply.result = std::unexpected(LlmError::not_configured());
  if (callable(model)) {
    switch (model.provider) {
      case LlmProvider::kAnthropic: {
        auto streaming = anthropic_->stream(request, model.id, sink, cancel);
        reply = co_await std::move(streaming);
        break;
      }
      case LlmProvider::kOpenai: {
        auto streaming = openai_->stream(request, model.id, sink, cancel);
        reply = co_await std::move(streaming);
        break;
      }
      case LlmProvider::kOpenrouter: {
        auto streaming = openrouter_->stream(request, model.id, sink, cancel);
        reply = co_await std::move(streaming);
        break;
      }
      case LlmProvider::kOrvel: {
        // A blocked hosted call skips the stream and note_orvel_outcome, yet it ends as failed
        // rather than stopped and so gets a ledger row.
        if (const auto blocked = orvel_blocked(request.interactive)) {
          reply.result = std::unexpected(LlmError::credits_exhausted(*blocked));
          break;
        }
        // Held until the stream ends: a change of the hosted base URL replaces the service's
        // client, and the stream still runs on (and reads) this one.
        const auto hosted_client = orvel_client();
        auto streaming = hosted_client->stream(request, model.id, sink, cancel);
        reply = co_await std::move(streaming);
        note_orvel_outcome(reply.result);
        break;
      }
      case LlmProvider::kOllama:
        break;
    }
  }

  const std::uint64_t cost = reply.usage_seen.cost_micro_usd;
  // Nothing is charged for a request the provider did not accept. With 5,000 reserved and 1,200
  // seen, final usage charges 1,200 and unfinished usage charges 5,000; had 6,000 been seen,
  // unfinished usage would charge 6,000.
  out.charged = !reply.accepted ? 0 : reply.usage_final ? cost : std::max(guard->reserved(), cost);
  auto settling = guard->settle(out.charged);
  // A failed settlement is only logged, because the reply already exists.
  if (!co_await std::move(settling)) {
    log::warn(kPipelineLogTarget, "llm budget settle failed",
              {{"task", task_log_name(request.task)}});
  }
  if (reply.result) {
    out.kind = Attempt::Kind::kAnswered;
  } else {
    out.kind = Attempt::Kind::kFailed;
    out.usage = reply.usage_seen;
    // Replaces the observed cost with the charge, which can be the larger reservation.
    out.usage.cost_micro_usd = out.charged;
  }
  out.result = std::move(reply.result);
  co_return out;
}

// The references and the answer pointer must outlive the write, so callers await this before
// moving the answer out. The pointer is null for a failed call.
asio::awaitable<void> LlmService::record(const LlmRequest& request, const ModelEntry& model,
                                         CallStatus status, LlmUsage usage,
                                         const LlmResponse* answer, const LlmConfig& config) {
  const std::int64_t now = clock_->now();
  CallRecord row{
      .task = request.task,
      .provider = model.provider,
      .model = model.id,
      .account_id = request.account,
      .context_group_id = request.context_group,
      .input_tokens = usage.input_tokens,
      .output_tokens = usage.output_tokens,
      .cache_read = usage.cache_read_tokens,
      .cache_write = usage.cache_write_tokens,
      .cost_micro_usd = usage.cost_micro_usd,
      .status = std::move(status),
      .lane = lane_of(request) == "compose" ? Lane::kCompose : Lane::kClassify,
      .created_at = now,
      .log = audit::call_log(request, answer, config.prompt_log, config.prompt_log_days, now)};
  auto writing = store_->record_call(std::move(row));
  if (!co_await std::move(writing)) {
    log::warn(kPipelineLogTarget, "llm ledger write failed",
              {{"task", task_log_name(request.task)}});
  }
}

asio::awaitable<std::expected<LlmResponse, LlmError>> LlmService::run(
    LlmRequest request, std::shared_ptr<FrameSink> sink, kernel::CancelToken cancel) {
  const auto self = shared_from_this();  // the call keeps the service
  const auto started = std::chrono::steady_clock::now();
  // Comes before the cache, so a feature switched off does not return stored answers either. Only
  // a debug line is written.
  if (!task_enabled(request.task, request.account)) {
    log::debug(kPipelineLogTarget, "llm call refused: ai feature off",
               {{"task", task_log_name(request.task)}});
    co_return std::unexpected(LlmError::not_configured());
  }
  const ModelEntry* resolved = resolve(request.task, request.account);
  if (resolved == nullptr || !callable(*resolved)) {
    co_return std::unexpected(LlmError::not_configured());
  }
  const LlmConfig config = this->config();
  // A lifetime of 0 turns the cache off, and a request with web search never uses it.
  const bool cacheable =
      is_cacheable(request.task) && request.web_search.empty() && config.cache_ttl_ms > 0;
  // Built even for uncacheable requests, since the repeat guard compares by it too.
  const CacheKey key = cache::cache_key(request, resolved->provider, resolved->id);

  if (cacheable) {
    auto looking = store_->cache_get(key, request.context_group, clock_->now());
    const auto stored = co_await std::move(looking);
    // A failed read, a miss and an entry that does not decode all go on to the provider.
    if (stored && *stored) {
      if (auto answer = cache::decode(**stored)) {
        // A hit is recorded with zero usage and returns before the repeat guard and the budget, so
        // it counts against neither.
        auto recording =
            record(request, *resolved, CallStatus::cached(), LlmUsage{}, &*answer, config);
        co_await std::move(recording);
        log_call(request, resolved->provider, "cached", LlmUsage{}, started);
        co_return std::move(*answer);
      }
    }
  }

  // The guard counts per job if there is one, else per newest message by highest id, else per
  // account, with 0 for none. Message ids 4, 9 and 7 give 9.
  Subject subject = Subject::account(request.account ? request.account->value() : 0);
  if (request.job) {
    subject = Subject::job(*request.job);
  } else if (const auto ids = audit::message_ids(request); !ids.empty()) {
    subject = Subject::message(*std::max_element(ids.begin(), ids.end()));
  }
  auto held = repeat_.reserve(request.task, subject, key, clock_->now());
  if (!held) {
    const Refusal& refusal = held.error();
    // A tripped guard leaves a warning and a call line but no ledger row, as no provider was
    // tried.
    log::warn(kPipelineLogTarget, "llm repeat guard tripped",
              {{"task", task_log_name(request.task)},
               {"rule", refusal.rule},
               {"job", request.job ? kernel::to_text(request.job->kind) : std::string_view("none")},
               {"subject", subject.diag()},
               {"count", refusal.rule == "same_input" ? std::uint64_t{1} : refusal.count}});
    log_call(request, resolved->provider, "repeat_guard", LlmUsage{}, started);
    co_return std::unexpected(LlmError::unavailable(LlmError::kRepeatGuard));
  }

  auto tracking = std::make_shared<TrackingSink>(std::move(sink));
  auto first_try = attempt(*resolved, request, tracking, cancel);
  Attempt outcome = co_await std::move(first_try);
  if (outcome.kind == Attempt::Kind::kStopped) {
    log_call(request, resolved->provider, outcome_name(outcome.result.error()), LlmUsage{},
             started);
    co_return std::move(outcome.result);  // the repeat guard's hold goes unfinished
  }

  // Follows the model whose outcome is kept, so the final row and log line name the right
  // provider.
  const ModelEntry* model = resolved;
  std::uint64_t calls = 0;
  if (outcome.kind == Attempt::Kind::kFailed && allows_fallback(outcome.result.error()) &&
      config.allow_secondary_fallback && !tracking->streamed()) {
    const ModelEntry* fallback = catalog_->fallback_for(resolved->tier);
    // The fallback must belong to another provider, since the failure may affect all models of the
    // first.
    if (fallback != nullptr && fallback->provider != resolved->provider && callable(*fallback)) {
      auto second_try = attempt(*fallback, request, tracking, cancel);
      Attempt second = co_await std::move(second_try);
      // If the second attempt was stopped, the first failure remains the outcome and is recorded
      // below.
      if (second.kind != Attempt::Kind::kStopped) {
        log::info(kPipelineLogTarget, "llm secondary fallback (allowed by settings)",
                  {{"task", task_log_name(request.task)}});
        // The first failure gets its own row before its outcome is overwritten, so a call that
        // fell back leaves two rows.
        auto recording = record(request, *resolved, CallStatus::failed(outcome.result.error()),
                                outcome.usage, nullptr, config);
        co_await std::move(recording);
        if (outcome.charged > 0) ++calls;
        outcome = std::move(second);
        model = fallback;
      }
    }
  }

  const bool ok = outcome.result.has_value();
  LlmUsage usage = ok ? outcome.result->usage : outcome.usage;
  // The row holds what the budget was charged: an answer whose token counts did not read is
  // charged its reservation, not the cost of the counts.
  usage.cost_micro_usd = outcome.charged;
  {
    auto recording =
        record(request, *model, ok ? CallStatus::ok() : CallStatus::failed(outcome.result.error()),
               usage, ok ? &*outcome.result : nullptr, config);
    co_await std::move(recording);
  }
  // The key names the resolved model, so a fallback's answer must not be stored under it. A
  // truncated answer would be repeated until it expired.
  if (ok && cacheable && model == resolved && !outcome.result->truncated) {
    // The lifetime is capped before the cast, as a larger value would turn negative. At time 1,000
    // a lifetime of 60,000 expires at 61,000.
    const std::int64_t expires = base::sat_add(
        clock_->now(), static_cast<std::int64_t>(std::min<std::uint64_t>(
                           config.cache_ttl_ms, std::numeric_limits<std::int64_t>::max())));
    auto storing =
        store_->cache_put(key, request.context_group, cache::encode(*outcome.result), expires);
    (void)co_await std::move(storing);
  }
  const bool answered = ok || answered_error(outcome.result.error());
  // A charged failure followed by an answered fallback counts 2 calls; a single failure that cost
  // nothing counts 0.
  calls += answered ? 1 : outcome.charged > 0 ? 1 : 0;
  // Completes the hold taken before the first attempt, once the final outcome and number of calls
  // are known.
  held->finish(answered, calls, clock_->now());
  log_call(request, model->provider,
           ok ? std::string_view("ok") : outcome_name(outcome.result.error()), usage, started);
  co_return std::move(outcome.result);
}

}  // namespace orvel::llm
