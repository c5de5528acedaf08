// The frame of a sync transaction: its mode, the read-only refusal, blob storage inside
// the transaction (direct or by claiming a staged blob) and the collected hook events.
#include "orvel/sync/sql_tx.h"

#include "orvel/base/expected.h"

#include "orvel/store/blob.h"
#include "orvel/store/write_tx.h"
#include "staged.h"

namespace orvel::sync {

SqlTx::SqlTx(const store::Connection& conn, store::WriteTx* write, TxPorts ports)
    : conn_(conn), write_(write), ports_(std::move(ports)) {
  if (!ports_.staged) ports_.staged = std::make_shared<Staged>();
}

SqlTx SqlTx::writer(store::WriteTx& tx, TxPorts ports) {
  return SqlTx(tx.conn(), &tx, std::move(ports));
}

// The store's registry stays: a read only looks staged bytes up (every claim or removal comes
// after the write check), so staged bytes get the read-only refusal, not "not staged".
SqlTx SqlTx::reader(const store::Connection& conn, TxPorts ports) {
  return SqlTx(conn, nullptr, std::move(ports));
}

SqlTx::SqlTx(SqlTx&&) noexcept = default;
SqlTx::~SqlTx() = default;

Result<void> SqlTx::require_write() const {
  if (write_ == nullptr) return std::unexpected(SyncError::store(kWriteInReadOnly));
  return {};
}

Result<std::int64_t> SqlTx::store_blob(std::string_view kind, ByteView bytes,
                                       const Sha256* sha256) {
  if (bytes.size() <= kStageThreshold) {
    ORVEL_TRY_VOID(require_write());
    auto id = sha256 ? store::blob::put_digested(*write_, kind, bytes, *sha256)
                     : store::blob::put(*write_, kind, bytes);
    if (!id) return std::unexpected(SyncError::from(id.error()));
    return *id;
  }
  const Sha256 digest = sha256 ? *sha256 : store::blob::digest_of(bytes);
  auto entry = ports_.staged->find(digest);
  if (!entry) return std::unexpected(SyncError::store(kNotStaged));
  ORVEL_TRY_VOID(require_write());
  // Complete and referenced only when every chunk arrived; otherwise the staging is stale.
  auto claimed = store::blob::claim_staged(*write_, entry->blob_id, entry->digest);
  if (!claimed) {
    ports_.staged->remove(digest);
    return std::unexpected(SyncError::from(claimed.error()));
  }
  return entry->blob_id;
}

std::vector<HookEvent> SqlTx::take_events() { return std::exchange(events_, {}); }

bool SqlTx::run_again() { return write_ != nullptr && write_->run_again(); }

}  // namespace orvel::sync
