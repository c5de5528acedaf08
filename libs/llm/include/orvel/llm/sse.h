// Server-sent events of streamed provider answers: the decoder is the network layer's; a
// decoder failure ends a model call as the provider being unavailable.
#pragma once

#include "orvel/llm/records.h"
#include "orvel/net/sse.h"

namespace orvel::llm {

using net::kMaxEventBytes;
using net::message;
using net::SseDecoder;
using net::SseEvent;
using net::SseFailure;

// The ProviderUnavailable error a decoder failure ends a call with.
LlmError to_llm_error(SseFailure failure);

}  // namespace orvel::llm
