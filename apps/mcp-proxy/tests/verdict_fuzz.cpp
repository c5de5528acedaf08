// Fuzz target for the bridge's verdict reader: no crash on any reply, and a refusal reason
// is at most 32 ASCII letters and digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel/testing/fuzz_target.h"
#include "proxy.h"

namespace fuzz_mcp_verdict {

ORVEL_FUZZ_TARGET(mcp_verdict)(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const auto refusal = orvel::proxy::refusal_of(reply);
  if (!refusal) return 0;
  if (refusal->size() > 32) std::abort();
  for (const char c : *refusal) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) std::abort();
  }
  return 0;
}

}  // namespace fuzz_mcp_verdict
