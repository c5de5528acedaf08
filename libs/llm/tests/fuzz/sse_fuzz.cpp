// Fuzz target: the event-stream decoder with any bytes a provider (or a network in between)
// could send. The first byte picks a chunk size; the events must not depend on how the
// bytes were split, and no event may pass the size limit.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "orvel/llm/sse.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_llm_sse {

ORVEL_FUZZ_TARGET(llm_sse)(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 17;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr std::size_t kLimit = 4096;
  orvel::llm::SseDecoder whole(kLimit);
  auto all = whole.push(bytes);
  orvel::llm::SseDecoder split(kLimit);
  std::vector<orvel::llm::SseEvent> pieces;
  bool failed = false;
  for (std::size_t at = 0; at < bytes.size() && !failed; at += step) {
    auto events = split.push(bytes.substr(at, step));
    if (!events) {
      failed = true;
      break;
    }
    pieces.insert(pieces.end(), events->begin(), events->end());
  }
  if (all && !failed && *all != pieces) __builtin_trap();
  if (all) {
    for (const auto& e : *all) {
      if (e.data.size() > kLimit) __builtin_trap();
    }
  }
  return 0;
}

}  // namespace fuzz_llm_sse
