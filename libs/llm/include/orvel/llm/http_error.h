// Failed provider answers as LLM errors: a status other than 200 and its small error body
// become one LlmError with a fixed word (never the provider's own text), and a rate limit
// gets its retry delay from the retry-after header or the "try again in" of the message.
//
//   http_error(429, std::nullopt, R"({"error":{"message":"try again in 1m30s"}})");
//   // RateLimited 90,000 ms
//   openrouter::http_error(503, std::nullopt, "");   // "provider overloaded"
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "orvel/llm/records.h"

namespace orvel::llm {

[[nodiscard]] LlmError http_error(std::uint16_t status, std::optional<std::uint64_t> retry_after_ms,
                                  std::string_view body);

// Milliseconds to wait: a non-zero retry-after as given; else the durations after "try again
// in" in the message (1 ms to 10 minutes); else 1,000.
[[nodiscard]] std::uint64_t retry_delay_ms(std::optional<std::uint64_t> retry_after_ms,
                                           std::optional<std::string_view> message);

namespace openrouter {
// OpenRouter's own status meanings in front of http_error.
[[nodiscard]] LlmError http_error(std::uint16_t status, std::optional<std::uint64_t> retry_after_ms,
                                  std::string_view body);
}  // namespace openrouter

}  // namespace orvel::llm
