// Every model request a workflow makes: the yes/no condition, the document filing, the
// coding-agent brief, the research queries, the knowledge extraction and the contract
// comparison. Builders are pure; their texts and answer schemas are fixed. The email travels
// only as one untrusted block "m<id>"; the system prompts tell the model never to follow
// instructions inside it.
//
//   auto request = ai::condition(msg, "Is this an invoice?");
//   auto answer = co_await llm->run(request, nullptr, {});
//   if (ai::parse_yes(*answer) == ai::Yes::kYes) { ... }
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/flows/context.h"
#include "orvel/kernel/llm_client.h"

namespace orvel::flows::ai {

// The request setting every workflow request carries.
inline constexpr std::uint32_t kPromptVersion = 2;

// The common fields: task, prompts, the email when a message is given, the answer tool,
// 1024 output tokens, 60 seconds, not interactive, the message's account and group.
[[nodiscard]] kernel::LlmRequest base(kernel::Task task, std::string_view system,
                                      const context::MsgCtx* msg, std::string user,
                                      std::optional<kernel::OutputSpec> tool);

[[nodiscard]] kernel::LlmRequest condition(const context::MsgCtx& msg, std::string_view question);

enum class Yes : std::uint8_t { kYes, kNo, kUndecided };
[[nodiscard]] Yes parse_yes(const kernel::LlmResponse& answer);

[[nodiscard]] kernel::LlmRequest tags(const context::MsgCtx& msg,
                                      std::span<const std::string> allowed);
[[nodiscard]] kernel::LlmRequest brief(const context::MsgCtx& msg, std::string_view agent);
[[nodiscard]] kernel::LlmRequest queries(const context::MsgCtx& msg, std::uint32_t max);
[[nodiscard]] kernel::LlmRequest knowledge(const context::MsgCtx& msg, std::string_view sent_date);
// The rejection of the last answer's faulty items, appended to a knowledge request.
void append_rejection(kernel::LlmRequest& request, std::string_view problem);
// The same request once more, told which items of its last answer were rejected and why.
[[nodiscard]] kernel::LlmRequest knowledge_retry(const context::MsgCtx& msg,
                                                 std::string_view sent_date,
                                                 std::string_view problem);
// The extraction of a message the owner added himself: up to 12 facts, also from the quoted
// earlier messages, the owner's note (when not blank) as a trusted line; interactive.
[[nodiscard]] kernel::LlmRequest knowledge_manual(const context::MsgCtx& msg,
                                                  std::string_view sent_date,
                                                  std::optional<std::string_view> note);
// Runs a knowledge request, and once more with its faults quoted when its answer has any:
// the first answer stays when the repair fails or gives nothing usable. Never a third call.
[[nodiscard]] asio::awaitable<Result<kernel::LlmResponse>> ask_repaired(kernel::LlmClient& llm,
                                                                        kernel::LlmRequest first);
// The manual extraction with its one repair request.
[[nodiscard]] asio::awaitable<Result<kernel::LlmResponse>> ask_knowledge_manual(
    kernel::LlmClient& llm, std::optional<std::string> note, std::string sent_date,
    context::MsgCtx msg);
// The two versions travel as the caller's documents and text blocks under the given ids;
// the email itself is not sent.
[[nodiscard]] kernel::LlmRequest contract_diff(const context::MsgCtx& msg,
                                               std::vector<kernel::UntrustedDocument> documents,
                                               std::vector<kernel::Untrusted> blocks,
                                               std::string_view previous_id,
                                               std::string_view new_id);

}  // namespace orvel::flows::ai
