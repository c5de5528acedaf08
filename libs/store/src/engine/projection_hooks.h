// The steps a write transaction runs between its closure and COMMIT on behalf of the
// thread index: watched changes are collected, touched conversations are re-projected
// and the change set is completed (projection.h).
#pragma once

#include <expected>

#include "orvel/store/error.h"
#include "orvel/store/rev.h"
#include "orvel/store/write_tx.h"

namespace orvel::store::projection {

// Adds what the setting and suggestion watches saw to the transaction's record.
[[nodiscard]] std::expected<void, StoreError> collect_watch_changes(WriteTx& tx);
// Builds the change set of this commit at revision `next`.
[[nodiscard]] std::expected<ChangeSet, StoreError> finish(WriteTx& tx, Rev next);
// Resets the watch state for the next transaction; `change` is what finish built.
[[nodiscard]] std::expected<void, StoreError> clear_watches(WriteTx& tx, const ChangeSet& change);

}  // namespace orvel::store::projection
