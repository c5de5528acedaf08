// The prompt log and call audit: which messages a call read (ids only, always kept with the
// ledger row) and, while the prompt log is on, a readable rendering of the prompt and the
// answer, kept until their expiry. The store writes the entry with the ledger row.
//
//   auto log = audit::call_log(request, &answer, config.prompt_log, config.prompt_log_days, now);
//   record.log = std::move(log);   // LlmStore::record_call writes both
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel/llm/ledger.h"

namespace orvel::llm::audit {

// Rendered texts keep at most this many characters; a longer one is cut and marked.
inline constexpr std::size_t kMaxChars = 200'000;
inline constexpr std::string_view kCutMark =
    "\n[\xE2\x80\xA6 cut: longer than the prompt log keeps]";
inline constexpr std::string_view kStoppedMark =
    "\n[\xE2\x80\xA6 output stopped at the token limit]";

// The message ids of the untrusted parts named m<digits> or msg<digits>, first-seen order,
// without 0 and repeats.
std::vector<std::int64_t> message_ids(const LlmRequest& request);
std::string render_prompt(const LlmRequest& request);
// None for an answer with neither text nor a structured value.
std::optional<std::string> render_response(const LlmResponse& answer);
// `answer` only for a call that succeeded.
CallLog call_log(const LlmRequest& request, const LlmResponse* answer, bool prompt_log_on,
                 std::uint32_t prompt_log_days, std::int64_t now);

}  // namespace orvel::llm::audit
