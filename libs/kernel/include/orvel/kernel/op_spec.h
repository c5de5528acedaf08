// OpSpec: the static spec of one operation — who may call it, with which scope,
// what kind it is, which topics it reads and writes, and whether it is an MCP tool.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel/kernel/contract_types.h"

namespace orvel::kernel {

enum class OpKind : std::uint8_t {
  kQuery,    // reads only; subject to the slow-query warning
  kCommand,  // changes something; the only kind that honours an idempotency key
  kStream,   // long-running, produces frames; started as a stream job
};

// Bits of OpSpec::callers.
namespace caller_bits {
inline constexpr std::uint8_t kUi = 1 << 0;
inline constexpr std::uint8_t kMcp = 1 << 1;
inline constexpr std::uint8_t kWorkflow = 1 << 2;
inline constexpr std::uint8_t kSystem = 1 << 3;
}  // namespace caller_bits

struct McpTool {
  std::string tool;
  std::uint8_t kind = 0;  // 1 only for the send tool, which goes through send approval
  bool operator==(const McpTool&) const = default;
};

struct OpSpec {
  std::string name;
  std::vector<Topic> reads;
  std::vector<Topic> writes;  // non-empty bars the operation from the print window
  std::string description;
  std::string owner;  // "WP-" and two digits
  std::optional<McpTool> mcp;
  std::uint8_t callers = 0;
  Scope scope = Scope::kRead;
  OpKind kind = OpKind::kQuery;
  bool main_only = false;
  bool account_check = false;
  bool outbound = false;  // non-ui callers must consume a user approval while it runs
  bool streaming = false;

  // callers, scope, kind, main_only, account_check, outbound, streaming and a zero byte.
  std::array<std::uint8_t, 8> packed() const;
};

}  // namespace orvel::kernel
