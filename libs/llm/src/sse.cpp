/*
 * Turns an SSE failure into an unavailable error with its message.
 */
#include "orvel/llm/sse.h"

#include <string>

namespace orvel::llm {

LlmError to_llm_error(SseFailure failure) {
  return LlmError::unavailable(std::string(message(failure)));
}

}  // namespace orvel::llm
