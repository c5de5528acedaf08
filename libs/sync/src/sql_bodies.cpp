// Processed bodies, raw messages and full-text rows.
#include "orvel/sync/sql_tx.h"

#include "sql_common.h"

namespace orvel::sync {

Result<void> SqlTx::put_body(MessageId /*id*/, const BodyRow& /*row*/) {
  return std::unexpected(not_implemented());
}

Result<std::optional<BodyRow>> SqlTx::body(MessageId /*id*/) {
  return std::unexpected(not_implemented());
}

Result<void> SqlTx::put_raw(MessageId /*id*/, ByteView /*bytes*/) {
  return std::unexpected(not_implemented());
}

Result<std::optional<Bytes>> SqlTx::raw(MessageId /*id*/) {
  return std::unexpected(not_implemented());
}

Result<void> SqlTx::fts_put(MessageId /*id*/, const FtsRow& /*row*/) {
  return std::unexpected(not_implemented());
}

Result<void> SqlTx::fts_delete(MessageId /*id*/) { return std::unexpected(not_implemented()); }

}  // namespace orvel::sync
