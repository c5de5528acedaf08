// The client operations of the front end (list, create, update, revoke, re-key, snippet,
// configuration file) and the registration of all nine MCP server operations. Each write
// commits, reloads the service's client map, and ends the sessions that lost their grounds.
#pragma once

#include "orvel/kernel/registry.h"

namespace orvel::mcp::ops {

void register_operations(kernel::Registry& registry);

}  // namespace orvel::mcp::ops
