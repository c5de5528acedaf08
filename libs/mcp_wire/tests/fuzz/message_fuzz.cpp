// Fuzz target: the reader of one JSON-RPC message, with any line a server could send. What
// it takes must be written back as one line that reads as the same message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orvel/mcp_wire/jsonrpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto message = orvel::mcp_wire::read_message(bytes);
  if (!message) return 0;
  const auto written = orvel::mcp_wire::write_message(*message);
  if (written.find('\n') != std::string::npos) __builtin_trap();
  const auto again = orvel::mcp_wire::read_message(written);
  if (!again || !(*again == *message)) __builtin_trap();
  return 0;
}
