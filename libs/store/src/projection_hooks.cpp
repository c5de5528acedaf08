#include "projection_hooks.h"

namespace orvel::store::projection {

std::expected<void, StoreError> collect_watch_changes(WriteTx&) { return {}; }

std::expected<ChangeSet, StoreError> finish(WriteTx& tx, Rev next) {
  ChangeRecord record = tx.take_record();
  ChangeSet change;
  change.rev = next;
  change.topics = std::move(record.topics);
  change.threads = std::move(record.touched_conversations);
  change.accounts = std::move(record.accounts);
  change.ids = std::move(record.ids);
  change.cause = record.cause;
  // The blob count is still needed after commit for the checkpoint pacing.
  tx.add_blob_bytes(record.blob_bytes);
  return change;
}

std::expected<void, StoreError> clear_watches(WriteTx&) { return {}; }

}  // namespace orvel::store::projection
