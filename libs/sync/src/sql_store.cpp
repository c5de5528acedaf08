// The sync store: one transaction per call. The closure runs on the calling thread against
// a RemoteTx; the thread "orvel-sync-tx" hands the serving job to the store's writer or
// reader pool and waits for it. Commit, revision and change publication are the store's
// common write path; this file adds the hook run and the sync errors.
#include "orvel/sync/sql_store.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/store/db.h"
#include "orvel/sync/sql_tx.h"
#include "orvel/sync/staged.h"
#include "remote_tx.h"
#include "store_inner.h"

namespace orvel::sync {

namespace {

constexpr std::string_view kSqlStoreLog = "orvel_sync::sql";
constexpr const char* kThreadName = "orvel-sync-tx";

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

struct Channels {
  std::shared_ptr<RequestChannel> requests = std::make_shared<RequestChannel>();
  std::shared_ptr<ReplyChannel> replies = std::make_shared<ReplyChannel>();
  // Ends the exchange: later calls of the closure see "sync transaction aborted".
  void close() const {
    requests->close();
    replies->close();
  }
};

// The serving side of a write, run on the transaction thread.
Result<void> serve_write(const SqlStore::Inner& inner, const Channels& channels, bool background,
                         const HookList& hooks) {
  std::optional<SyncError> failure;
  auto job = [&](store::WriteTx& wtx) -> std::expected<void, store::StoreError> {
    SqlTx tx = SqlTx::writer(wtx, inner.ports());
    bool finished = serve(tx, *channels.requests, *channels.replies);
    channels.close();
    if (!finished) {
      failure = SyncError::store(kTxAborted);
    } else if (tx.deferred_error()) {
      failure = *tx.deferred_error();
    } else if (auto r = HookHost::run(hooks, wtx, tx.take_events()); !r) {
      failure = SyncError::api(std::move(r.error()));
    }
    if (failure) return std::unexpected(rollback_marker());
    return {};
  };
  auto done = background ? inner.db.write_background(job) : inner.db.write(job);
  channels.close();
  if (failure) return std::unexpected(*failure);
  if (!done) return std::unexpected(SyncError::from(done.error()));
  return {};
}

// The serving side of a read; its outcome is the closure's business.
Result<void> serve_read(const SqlStore::Inner& inner, const Channels& channels) {
  auto done = inner.db.read([&](const store::Connection& conn) {
    SqlTx tx = SqlTx::reader(conn, inner.ports());
    serve(tx, *channels.requests, *channels.replies);
    channels.close();
    return std::expected<void, store::StoreError>();
  });
  channels.close();
  if (!done) return std::unexpected(SyncError::from(done.error()));
  return {};
}

}  // namespace

SqlStore::SqlStore(const store::Db& db) : inner_(std::make_shared<Inner>(db)) {}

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
  HookList hook_list(hooks.begin(), hooks.end());
  return run(body, [inner = inner_, background, hook_list](const Channels& channels) {
    return serve_write(*inner, channels, background, hook_list);
  });
}

Result<void> SqlStore::read_dyn(TxBody body) {
  return run(body,
             [inner = inner_](const Channels& channels) { return serve_read(*inner, channels); });
}

template <class Serve>
Result<void> SqlStore::run(TxBody& body, Serve serve_side) {
  Channels channels;
  Result<void> served;
  std::thread thread;
  try {
    thread = std::thread([&] {
      pthread_setname_np(pthread_self(), kThreadName);
      served = serve_side(channels);
    });
  } catch (const std::system_error&) {
    return std::unexpected(SyncError::store(kThreadStart));
  }
  Result<void> outcome;
  try {
    RemoteTx tx(channels.requests, channels.replies);
    outcome = body(tx);
    if (outcome) channels.requests->send({TxRequest::Kind::kFinish, {}});
  } catch (...) {
    // The transaction rolls back (its requests closed with the RemoteTx) before the
    // closure's exception goes on.
    thread.join();
    throw;
  }
  thread.join();
  if (!outcome) return outcome;
  return served;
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
        ORVEL_TRY(auto st,
                  tx.conn().prepare("DELETE FROM blob WHERE id = ?1 AND sha256 = ?2 AND state = "
                                    "'partial' AND refcount = 0"));
        ORVEL_TRY_VOID(st.bind(1, removed->blob_id));
        ORVEL_TRY_VOID(st.bind(2, std::span<const std::uint8_t>(removed->digest)));
        return st.run();
      });
  if (!done) log::warn(kSqlStoreLog, "unretained staged blob not removed (startup sweep will)");
}

}  // namespace orvel::sync
