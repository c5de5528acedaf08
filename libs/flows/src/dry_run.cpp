// A workflow or template tried on recent mail: reads only, prices model requests without
// sending them, and holds no claim of the service.
#include <algorithm>

#include "orvel/flows/ai.h"
#include "orvel/flows/flow_edit.h"
#include "orvel/flows/helpers.h"
#include "orvel/flows/runs.h"
#include "orvel/flows/service.h"
#include "orvel/flows/steps.h"
#include "orvel/flows/templates.h"
#include "orvel/flows/triggers.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/store/connection.h"

namespace orvel::flows {
namespace {

namespace frame = kernel::frame;

constexpr std::uint32_t kDefaultSample = 5;
constexpr std::uint32_t kMaxSample = 20;

struct Subject {
  FlowTemplate tpl;
  std::vector<AccountId> accounts;  // empty: every account
};

template <class T>
asio::awaitable<Result<T>> dry_read(const ::orvel::store::Db& db, frame::ReadFn<T> f) {
  auto reading = frame::read<T>(db, std::move(f));
  co_return co_await std::move(reading);
}

}  // namespace

asio::awaitable<Result<FlowDryRunOutput>> Flows::dry_run(kernel::Ctx ctx, kernel::Caller caller,
                                                         FlowDryRunInput input) const {
  Subject subject;
  if (input.flow_id) {
    auto row_job = dry_read<std::optional<FlowRow>>(
        db_, [id = *input.flow_id](const ::orvel::store::Connection& conn) {
          return store::flow(conn, id);
        });
    auto row = co_await std::move(row_job);
    if (!row) co_return std::unexpected(std::move(row.error()));
    if (!*row) co_return std::unexpected(ApiError(ErrorCode::kNotFound, "workflow not found"));
    auto tpl = runner::template_of((*row)->template_id);
    if (!tpl) co_return std::unexpected(std::move(tpl.error()));
    if (input.params) {
      auto checked = templates::effective_params(*tpl, *input.params);
      if (!checked) co_return std::unexpected(std::move(checked.error()));
    }
    subject.tpl = std::move(*tpl);
    subject.accounts = input.account_ids ? *input.account_ids : (*row)->account_ids;
  } else if (input.template_id) {
    auto tpl = runner::template_of(*input.template_id);
    if (!tpl) co_return std::unexpected(std::move(tpl.error()));
    subject.tpl = std::move(*tpl);
    subject.accounts = input.account_ids.value_or(std::vector<AccountId>{});
  } else {
    co_return std::unexpected(
        ApiError(ErrorCode::kValidationFailed, "flowId or templateId required"));
  }
  const std::uint32_t sample = std::clamp(input.sample.value_or(kDefaultSample), 1U, kMaxSample);

  auto candidates_job = dry_read<std::vector<std::int64_t>>(
      db_,
      [subject, caller,
       sample](const ::orvel::store::Connection& conn) -> Result<std::vector<std::int64_t>> {
        auto accounts = subject.accounts;
        if (accounts.empty()) {
          ORVEL_TRY(accounts, db::all_accounts(conn));
        }
        if (caller.accounts) {
          std::erase_if(accounts, [&](AccountId id) {
            return std::ranges::find(*caller.accounts, id) == caller.accounts->end();
          });
        }
        return runner::trigger_candidates(conn, subject.tpl.trigger, accounts, sample);
      });
  auto candidates = co_await std::move(candidates_job);
  if (!candidates) co_return std::unexpected(std::move(candidates.error()));

  auto llm = ctx.get<kernel::LlmClient>();
  const std::int64_t now = ctx.clock().now();
  const auto zone = flow_edit::zone_of(ctx.clock().tz());
  FlowDryRunOutput out;
  for (const auto id : *candidates) {
    auto loaded_job = dry_read<std::optional<context::MsgCtx>>(
        db_, [id](const ::orvel::store::Connection& conn) { return context::load(conn, id); });
    auto loaded = co_await std::move(loaded_job);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    if (!*loaded) continue;
    const auto& msg = **loaded;
    std::uint64_t cost = 0;
    bool met = true;
    if (const auto* rule = std::get_if<condition::Rule>(&subject.tpl.condition)) {
      auto evaluating = dry_read<bool>(db_, [query = rule->query, thread = msg.thread_id, now,
                                             zone](const ::orvel::store::Connection& conn) {
        return runner::eval_rule(conn, query, thread, now, zone);
      });
      auto evaluated = co_await std::move(evaluating);
      if (!evaluated) co_return std::unexpected(std::move(evaluated.error()));
      met = *evaluated;
    } else if (const auto* asked = std::get_if<condition::Llm>(&subject.tpl.condition)) {
      // Counted as met: the question is priced, never put to the model.
      if (llm) cost += llm->estimate(ai::condition(msg, asked->question)).cost_micro_usd;
    }
    DryRunMatch match{.message_id = contract::ids::MessageId(msg.message_id),
                      .thread_id = contract::ids::ThreadId(msg.thread_id),
                      .subject = msg.subject,
                      .condition_met = met,
                      .steps = {}};
    for (std::size_t i = 0; i < subject.tpl.steps.size(); ++i) {
      const auto& def = subject.tpl.steps[i];
      StepPreview preview{.index = static_cast<std::uint32_t>(i),
                          .step = def,
                          .description_key = "flows.step." + std::string(runner::step_word(def)),
                          .cost_estimate_micro_usd = std::nullopt};
      if (llm) {
        preview.cost_estimate_micro_usd = runner::step_estimate(*llm, subject.tpl, i, def, msg);
        if (met && preview.cost_estimate_micro_usd) cost += *preview.cost_estimate_micro_usd;
      }
      match.steps.push_back(std::move(preview));
    }
    out.cost_estimate_micro_usd += cost;
    out.matches.push_back(std::move(match));
  }
  co_return out;
}

}  // namespace orvel::flows
