// Embeddings: texts turned into vectors by the embedding model of the caller's space, in
// batches of 128 under the day's budget and in the usage ledger, like every model call. The
// pieces here read one provider answer and shape one text; LlmService::embed runs a call.
//
//   auto vectors = embedder::parse_embeddings(body, batch.size(), space.dims);
//   auto tokens = embedder::parse_prompt_tokens(body);   // none: charged by length
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/llm/records.h"

namespace orvel::llm::embedder {

inline constexpr std::size_t kBatch = 128;
inline constexpr std::size_t kBodyCap = 67'108'864;
// Scalar values sent of one text; a text mostly outside ASCII is cut far sooner (text_sent).
inline constexpr std::size_t kMaxChars = 24'000;
// Bytes of one text counted in the estimate.
inline constexpr std::size_t kEstimateBytes = 96'000;

// The text as sent: " " for an empty text; otherwise cut at a whole scalar value once it
// holds 24,000 of them or, counting three for every scalar outside ASCII, as many units. A
// script of about one token per character thus stays near 8,000 tokens, inside the model's
// context, where a cut by characters alone would fail the whole batch.
std::string text_sent(std::string_view text);

// The vectors of one answer in input order: InvalidOutput "embedding body", "embedding
// index", "embedding vector", "embedding dims" or "embedding missing".
std::expected<std::vector<std::vector<float>>, LlmError> parse_embeddings(std::string_view body,
                                                                          std::size_t count,
                                                                          std::uint32_t dims);

// usage.prompt_tokens, else usage.total_tokens, when an unsigned integer; else none.
std::optional<std::uint64_t> parse_prompt_tokens(std::string_view body);

}  // namespace orvel::llm::embedder
