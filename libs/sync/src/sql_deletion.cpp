// Removing messages for good, with what the foreign-key cascade does not reach.
#include "orvel/sync/sql_tx.h"

#include "sql_common.h"

namespace orvel::sync {

Result<std::uint64_t> SqlTx::delete_messages(std::span<const MessageId> /*ids*/) {
  return std::unexpected(not_implemented());
}

}  // namespace orvel::sync
