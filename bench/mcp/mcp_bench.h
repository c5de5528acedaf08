// What the MCP benchmarks share: a store in a temporary folder with MCP access switched on,
// and the service over it.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "orvel/kernel/clock.h"
#include "orvel/mcp/service.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/key.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::mcp::bench {

inline store::Db open_enabled_store(const orvel::testing::TempDir& dir) {
  std::array<std::uint8_t, store::DbKey::kSize> bytes{};
  store::DbOptions options(dir.path() / "orvel.db", store::DbKey(bytes));
  options.vector = false;
  auto db = std::move(*store::Db::open(options));
  (void)db.write([](store::WriteTx& tx) {
    return tx.conn().exec(
        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES('global', "
        "'mcp.enabled', 'true', 0)");
  });
  return db;
}

inline std::shared_ptr<McpService> make_service(const store::Db& db,
                                                const orvel::testing::TempDir& dir,
                                                std::shared_ptr<const kernel::Clock> clock) {
  return McpService::make(db, McpConfig::assemble("b", dir.path(), "orvel-mcp", dir.path()),
                          std::move(clock));
}

}  // namespace orvel::mcp::bench
