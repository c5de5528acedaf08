#include "engine/projection_hooks.h"

#include "orvel/base/expected.h"
#include "orvel/store/projection.h"

namespace orvel::store::projection {

std::expected<void, StoreError> collect_watch_changes(WriteTx& tx) {
  if (!tx.context().thread_index) return {};
  ORVEL_TRY_VOID(collect_setting_changes(tx));
  return collect_suggestion_changes(tx);
}

std::expected<void, StoreError> clear_watches(WriteTx& tx, const ChangeSet& change) {
  if (!tx.context().thread_index) return {};
  // The collection emptied the watch; only a suggestion expired by the projection, which
  // always names the topic, can have filled it again.
  if (!change.topics.contains(Topic::kSuggestion)) return {};
  return clear_suggestion_watch(tx.conn());
}

}  // namespace orvel::store::projection
