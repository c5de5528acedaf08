// Fuzz target for the rewrite of an outside client's TOML file: no crash or hang on any
// text, and a rewritten text rewrites to itself (exactly one table of ours, nothing lost).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel/mcp/config.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_mcp_toml {

ORVEL_FUZZ_TARGET(mcp_toml)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const orvel::mcp::Launch launch{.command = "/b", .bundle = "x", .name = "orvel"};
  const auto once = orvel::mcp::config::rewrite_toml(text, launch, "t");
  if (!once) return 0;
  const auto twice = orvel::mcp::config::rewrite_toml(*once, launch, "t");
  if (!twice || *twice != *once) std::abort();
  return 0;
}

}  // namespace fuzz_mcp_toml
