/*
 * Passes the watch steps of a write transaction on to the setting and suggestion projections, and
 * does nothing, successfully, when the transaction's context has no thread_index.
 */
#include "projection_hooks.h"

#include "orvel/base/expected.h"
#include "orvel/store/projection.h"

namespace orvel::store::projection {

std::expected<void, StoreError> collect_watch_changes(WriteTx& tx) {
  if (!tx.context().thread_index) return {};
  ORVEL_TRY_VOID(collect_setting_changes(tx));
  return collect_suggestion_changes(tx);
}

std::expected<void, StoreError> clear_watches(WriteTx& tx) {
  if (!tx.context().thread_index) return {};
  return clear_suggestion_watch(tx.conn());
}

}  // namespace orvel::store::projection
