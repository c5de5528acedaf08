// The response cache's key and stored form. An answer is found again only for exactly the
// same request: task, prompt version, provider, model, context group and every byte of the
// prompt. The key doubles as the repeat guard's identity of a call's input.
//
//   const CacheKey key = cache::cache_key(request, LlmProvider::kAnthropic, "claude-haiku");
//   co_await store->cache_put(key, request.context_group, cache::encode(answer), expiry);
//   auto again = cache::decode(text);   // cached set, zero usage
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvel/llm/ledger.h"

namespace orvel::llm::cache {

// SHA-256 over the request's identity. Pure.
CacheKey cache_key(const LlmRequest& request, LlmProvider provider, std::string_view model_id);
// The stored text: {"citations","model","provider","text","tool"}, compact.
std::string encode(const LlmResponse& answer);
// None for a text that is not a stored answer.
std::optional<LlmResponse> decode(std::string_view text);

}  // namespace orvel::llm::cache
