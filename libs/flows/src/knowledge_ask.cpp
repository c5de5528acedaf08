// The knowledge extraction's one repair request, shared by the workflow step and the
// owner's own extraction.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "orvel/base/log.h"
#include "orvel/flows/ai.h"
#include "orvel/flows/knowledge.h"
#include "orvel/kernel/errors.h"

namespace orvel::flows::ai {
namespace {

// Sends a knowledge extraction request to the model and, when the answer's facts fail the checks,
// sends it once more with the complaint added. ask_knowledge_manual builds its request and hands
// it to ask_repaired, which makes both calls through ask_once and lets knowledge::repair_problem
// decide whether a second is due. A failed first call is returned as an error, while a failed
// second call falls back to the first answer.
constexpr std::string_view kAskLog = "orvel_flows::knowledge";

asio::awaitable<Result<kernel::LlmResponse>> ask_once(kernel::LlmClient& llm,
                                                      kernel::LlmRequest request) {
  auto asking = llm.run(std::move(request), nullptr, kernel::CancelToken());
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(kernel::to_api_error(answer.error()));
  co_return std::move(*answer);
}

std::vector<knowledge::ExtractedFact> answered_facts(const kernel::LlmResponse& answer) {
  return knowledge::facts_of(answer.tool ? answer.tool.get() : nullptr);
}

}  // namespace

asio::awaitable<Result<kernel::LlmResponse>> ask_repaired(kernel::LlmClient& llm,
                                                          kernel::LlmRequest first) {
  // Copied before first is moved into the call, since the repair request is the same request plus
  // the rejection.
  auto retry = first;
  auto first_job = ask_once(llm, std::move(first));
  auto first_answer = co_await std::move(first_job);
  if (!first_answer) co_return std::unexpected(std::move(first_answer.error()));
  // An answer whose records cannot be read gives an empty list, which has no problem to report, so
  // it is returned without a retry.
  const auto problem = knowledge::repair_problem(answered_facts(*first_answer));
  if (!problem) co_return std::move(*first_answer);
  append_rejection(retry, *problem);
  auto second_job = ask_once(llm, std::move(retry));
  auto second = co_await std::move(second_job);
  if (!second) {
    // Running out of budget is expected and shows elsewhere; anything else is worth a line.
    if (second.error().code != ErrorCode::kLlmBudgetExceeded) {
      log::info(kAskLog, "knowledge repair retry failed", {{"error", second.error().message}});
    }
    co_return std::move(*first_answer);
  }
  const auto facts = answered_facts(*second);
  // The second answer replaces the first only if at least one of its facts would pass usable_fact.
  if (std::ranges::any_of(facts,
                          [](const auto& f) { return knowledge::usable_fact(f).has_value(); })) {
    co_return std::move(*second);
  }
  co_return std::move(*first_answer);
}

asio::awaitable<Result<kernel::LlmResponse>> ask_knowledge_manual(kernel::LlmClient& llm,
                                                                  std::optional<std::string> note,
                                                                  std::string sent_date,
                                                                  context::MsgCtx msg) {
  std::optional<std::string_view> trusted;
  // The view borrows from note, a by-value parameter that lives in the coroutine frame.
  if (note) trusted = *note;
  auto asking = ask_repaired(llm, knowledge_manual(msg, sent_date, trusted));
  co_return co_await std::move(asking);
}

}  // namespace orvel::flows::ai
