// The sync store: one transaction per call, its whole closure run where the transaction
// lives: a write as one job of the store's writer thread, a read on the calling thread over
// a reader connection. Commit, revision and change publication are the store's
// common write path; this file adds the hook run and the sync errors.
#include "orvel/sync/sql_store.h"

#include <exception>
#include <optional>

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/store/db.h"
#include "orvel/sync/sql_tx.h"
#include "remote_tx.h"
#include "staged.h"
#include "store_inner.h"

namespace orvel::sync {

namespace {

constexpr std::string_view kSqlStoreLog = "orvel_sync::sql";

// Makes the store roll back; the transaction's own error travels beside it.
store::StoreError rollback_marker() { return store::StoreError::invalid("sync write failed"); }

}  // namespace

bool serve(SyncTx& tx, RequestChannel& requests, ReplyChannel& replies) {
  while (auto request = requests.recv()) {
    switch (request->kind) {
      case TxRequest::Kind::kCall:
        if (!replies.send(request->op(tx))) return false;
        break;
      case TxRequest::Kind::kFire:
        (void)request->op(tx);
        break;
      case TxRequest::Kind::kFinish:
        return true;
    }
  }
  return false;
}

namespace {

// The closure's side of a transaction that ended before the closure ran (it could not begin,
// or the database is closed): each call answers "sync transaction aborted".
Result<void> run_ended(TxBody& body, SyncError why) {
  auto requests = std::make_shared<RequestChannel>();
  auto replies = std::make_shared<ReplyChannel>();
  requests->close();
  replies->close();
  {
    RemoteTx tx(requests, replies);
    ORVEL_TRY_VOID(body(tx));
  }
  return std::unexpected(std::move(why));
}

}  // namespace

SqlStore::SqlStore(const store::Db& db) : inner_(std::make_shared<StoreInner>(db)) {}

SqlStore SqlStore::with_jobs(std::shared_ptr<kernel::Jobs> jobs) && {
  std::lock_guard lock(inner_->ports_mutex);
  if (!inner_->jobs) inner_->jobs = std::move(jobs);
  return std::move(*this);
}

SqlStore SqlStore::with_actions(std::shared_ptr<kernel::ActionsApi> actions) && {
  std::lock_guard lock(inner_->ports_mutex);
  if (!inner_->actions) inner_->actions = std::move(actions);
  return std::move(*this);
}

std::shared_ptr<Staged> SqlStore::staged() const { return inner_->staged; }

Result<void> SqlStore::write_dyn(HookSpan hooks, TxBody body) {
  return write_impl(false, hooks, std::move(body));
}

Result<void> SqlStore::write_background_dyn(HookSpan hooks, TxBody body) {
  return write_impl(true, hooks, std::move(body));
}

Result<void> SqlStore::write_impl(bool background, HookSpan hooks, TxBody body) {
  if (store::db::on_writer_thread()) return std::unexpected(SyncError::store(kReentrantWrite));
  const HookList hook_list(hooks.begin(), hooks.end());
  std::optional<Result<void>> outcome;  // the closure's own result, once it ran
  std::optional<SyncError> failure;     // what stopped the commit after the closure
  std::exception_ptr thrown;
  // The whole closure runs as the writer's job: one hand-off per transaction.
  auto job = [&](store::WriteTx& wtx) -> std::expected<void, store::StoreError> {
    SqlTx tx = SqlTx::writer(wtx, inner_->ports());
    try {
      outcome = body(tx);
    } catch (...) {
      thrown = std::current_exception();
      return std::unexpected(rollback_marker());
    }
    if (!*outcome) return std::unexpected(rollback_marker());
    if (tx.deferred_error()) {
      failure = *tx.deferred_error();
    } else if (auto r = HookHost::run(hook_list, wtx, tx.take_events()); !r) {
      failure = SyncError::api(std::move(r.error()));
    }
    if (failure) return std::unexpected(rollback_marker());
    return {};
  };
  auto done = background ? inner_->db.write_background(job) : inner_->db.write(job);
  // The transaction has rolled back before the closure's exception goes on.
  if (thrown) std::rethrow_exception(thrown);
  if (!outcome)
    return run_ended(body, done ? SyncError::store(kTxAborted) : SyncError::from(done.error()));
  if (!*outcome) return *outcome;
  if (failure) return std::unexpected(*failure);
  if (!done) return std::unexpected(SyncError::from(done.error()));
  return {};
}

std::optional<std::string> SqlStore::index_terms(std::string_view text) const {
  return inner_->db.index_terms(text);
}

Result<void> SqlStore::read_dyn(TxBody body) {
  std::optional<Result<void>> outcome;
  std::exception_ptr thrown;
  // A read runs on this thread over a reader connection: no hand-off at all.
  auto done = inner_->db.read([&](const store::Connection& conn) {
    SqlTx tx = SqlTx::reader(conn, inner_->ports());
    try {
      outcome = body(tx);
    } catch (...) {
      thrown = std::current_exception();
    }
    return std::expected<void, store::StoreError>();
  });
  if (thrown) std::rethrow_exception(thrown);
  if (!outcome)
    return run_ended(body, done ? SyncError::store(kTxAborted) : SyncError::from(done.error()));
  if (!*outcome) return *outcome;
  if (!done) return std::unexpected(SyncError::from(done.error()));
  return {};
}

Result<void> SqlStore::stage_blob(ByteView bytes) {
  if (bytes.size() <= kStageThreshold) return {};
  auto digest = store::blob::digest_of(bytes);
  if (inner_->staged->add_registration(digest)) return {};
  auto staged = inner_->db.put_blob_chunked("eml", bytes);
  if (!staged) return std::unexpected(SyncError::from(staged.error()));
  inner_->staged->insert(Staged::Entry{
      .registrations = 1,
      .blob_id = staged->id,
      .digest = staged->sha256,
      .existed = staged->already_complete,
  });
  return {};
}

void SqlStore::unstage_blob(ByteView bytes) {
  if (bytes.size() <= kStageThreshold) return;
  auto removed = inner_->staged->release(store::blob::digest_of(bytes));
  if (!removed || removed->existed) return;
  // A claimed blob is complete or referenced and stays; only an unclaimed one goes.
  auto done = inner_->db.write_background(
      [&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
        return store::blob::drop_unclaimed(tx, removed->blob_id, removed->digest);
      });
  if (!done) log::warn(kSqlStoreLog, "unretained staged blob not removed (startup sweep will)");
}

}  // namespace orvel::sync
