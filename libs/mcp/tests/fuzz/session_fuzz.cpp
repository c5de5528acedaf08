// Fuzz target for what the session makes of one inbound line: no crash or hang on any text,
// and a message that reads with no key repeated reads the same again from its written form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel/mcp/protocol.h"
#include "orvel/mcp_wire/jsonrpc.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_mcp_session {

ORVEL_FUZZ_TARGET(mcp_session)(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const bool repeated = orvel::mcp::protocol::repeats_a_key(line);
  const auto message = orvel::mcp_wire::read_message(line);
  if (!message || repeated) return 0;
  const auto again = orvel::mcp_wire::read_message(orvel::mcp_wire::write_message(*message));
  if (!again || *again != *message) std::abort();
  return 0;
}

}  // namespace fuzz_mcp_session
