// SqlTx: the sync transaction over one open database transaction, writable (over the
// store's WriteTx, on the writer thread) or read-only (over a reader connection). The sync
// store builds one per transaction; callers that already hold a store write transaction
// (sync control, erase) build one over it directly.
//
//   SqlTx tx = SqlTx::writer(write_tx);                 // fresh staging registry, no ports
//   ORVEL_TRY(auto id, tx.conversation(account, "18c2f..."));
//   auto events = tx.take_events();                      // for HookHost::run
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvel/store/error.h"
#include "orvel/sync/repo.h"

namespace orvel::store {
class Connection;
class WriteTx;
}  // namespace orvel::store

namespace orvel::kernel {
class Jobs;
class ActionsApi;
}  // namespace orvel::kernel

namespace orvel::sync {

class Staged;

// A failure of `release_inline_images`, naming its step: a blob's reference given back (`blob`)
// or a statement on the message's body.
struct InlineImageRelease {
  bool blob = false;
  store::StoreError error;
};

// Gives back the blob reference of each inline image a message's body claims and empties its
// list, with the store's own errors, for callers that answer them in their own terms.
[[nodiscard]] std::expected<void, InlineImageRelease> release_inline_images(store::WriteTx& tx,
                                                                            std::int64_t message);

struct TxPorts {
  std::shared_ptr<Staged> staged;  // none: a fresh empty registry
  std::shared_ptr<kernel::Jobs> jobs;
  std::shared_ptr<kernel::ActionsApi> actions;
};

class SqlTx final : public SyncTx {
 public:
  static SqlTx writer(store::WriteTx& tx, TxPorts ports = {});
  // A read transaction keeps the ports only to answer as a store with them would.
  static SqlTx reader(const store::Connection& conn, TxPorts ports = {});

  SqlTx(SqlTx&&) noexcept;
  SqlTx& operator=(SqlTx&&) = delete;
  ~SqlTx() override;

  bool writable() const { return write_ != nullptr; }
  const store::Connection& conn() const { return conn_; }
  // The store's write transaction; null in a read-only transaction.
  store::WriteTx* write_tx() const { return write_; }
  // Success in write mode; SyncError::Store kWriteInReadOnly otherwise.
  Result<void> require_write() const;
  // Stores bytes as one referenced blob in this transaction (the caller owns the reference):
  // directly up to the one-transaction limit, above it by claiming the staged blob.
  // With `sha256`, the bytes' digest computed before the write.
  Result<std::int64_t> store_blob(std::string_view kind, ByteView bytes,
                                  const Sha256* sha256 = nullptr);

  // The hook events emitted so far, in emit order, handed over once.
  std::vector<HookEvent> take_events();
  // The first failure of a notify operation, if any.
  const std::optional<SyncError>& deferred_error() const { return deferred_; }

#define ORVEL_SQL_TX_DECLARE(R, name, params, args) R name params override;
  ORVEL_SYNC_TX_OPERATIONS(ORVEL_SQL_TX_DECLARE)
#undef ORVEL_SQL_TX_DECLARE
  Result<bool> few_messages_from(ParticipantId sender) override;
  Result<std::optional<MessageId>> next_message_id() override;
  Result<LatestOutgoing> latest_outgoing(ThreadId conversation, MessageId except) override;
  Result<void> put_raw_digested(MessageId id, ByteView bytes, const Sha256& sha256) override;
  bool run_again() override;
  // trim_protection as far as it decides messages of `conversations`: the reads over the
  // account's messages look at those conversations only (a retention batch's own).
  Result<TrimProtection> trim_protection_of(AccountId account, Ts recent_from,
                                            std::span<const std::int64_t> conversations);

 private:
  SqlTx(const store::Connection& conn, store::WriteTx* write, TxPorts ports);
  Result<std::optional<CursorRow>> read_cursor(AccountId account);

  const store::Connection& conn_;
  store::WriteTx* write_;
  TxPorts ports_;
  std::vector<HookEvent> events_;
  std::optional<SyncError> deferred_;
  // An account's labels and cursor as last read, reused while this transaction has not
  // written them: ingest asks for both several times per message.
  std::optional<std::pair<AccountId, std::vector<LabelRow>>> labels_seen_;
  std::optional<std::pair<AccountId, std::optional<CursorRow>>> cursor_seen_;
  // Messages this transaction inserted whose full-text row is not written yet: a new id
  // has no row, so its first one is an insert alone (a delete of nothing still costs the
  // index a look-up and a write).
  std::unordered_set<std::int64_t> without_text_;
  // Messages this transaction inserted, or read, without a raw copy: their raw_blob_id is
  // NULL without reading it back (only put_raw sets it).
  std::unordered_set<std::int64_t> without_raw_;
  // Notes what a message row read in a write tells of its raw copy.
  std::optional<MessageRow> noted(MessageRow row);
  Result<void> store_raw(MessageId id, ByteView bytes, const Sha256* sha256);
  void forget_seen() {
    labels_seen_.reset();
    cursor_seen_.reset();
  }
};

}  // namespace orvel::sync
