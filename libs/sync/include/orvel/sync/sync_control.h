// Sync state changed from inside a write transaction another subsystem owns: an account
// loses its write permission after a scope refusal, a message is recorded as gone at the
// provider, and an account's erase removes what the cascade of its row does not reach.
//
//   SyncControlPort port(HookHost(engine->hooks()));
//   ORVEL_TRY_VOID(port.mark_read_only(write_tx, account));
//   SyncErase erase;                     // registered as the sync erase hook
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string_view>

#include "orvel/kernel/kernel.h"
#include "orvel/kernel/sync_control.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/error.h"
#include "orvel/sync/hook_host.h"
#include "orvel/sync/model.h"

namespace orvel::sync {

// A sync error met inside a caller's transaction as an operation error: a store failure is
// INTERNAL with its text (it is a fault, not a cancellation); only a real cancellation is
// CANCELLED.
[[nodiscard]] ApiError control_error(const SyncError& error);

// The runtime files it in the context as the kernel's SyncControl, with a copy of the
// engine's ingest hooks so that a tombstone reaches the other domains as a sync write does.
class SyncControlPort final : public kernel::SyncControl {
 public:
  explicit SyncControlPort(HookHost hooks = {}) : hooks_(std::move(hooks)) {}

  // Clears the account's write permission; an account already read-only is not written.
  [[nodiscard]] std::expected<void, ApiError> mark_read_only(store::WriteTx& tx,
                                                             AccountId account) override;
  // Records the provider's message as deleted, creating a stub row for an unknown id.
  [[nodiscard]] std::expected<void, ApiError> tombstone(store::WriteTx& tx, AccountId account,
                                                        std::string_view remote_id) override;

 private:
  HookHost hooks_;
};

// The sync part of an account's erase. The conversations of other accounts that share a
// logical message with the erased account are added to `refresh`; the account's full-text
// rows are removed while its messages still exist (the rest goes with the account row).
[[nodiscard]] std::expected<void, ApiError> erase_sync_rows(store::WriteTx& tx, AccountId account,
                                                            std::set<std::int64_t>& refresh);

// The account's claims on stored images given back (each blob's reference released, the
// bodies' claim lists emptied), inside the erase's transaction; gives how many went.
[[nodiscard]] std::expected<std::uint64_t, ApiError> release_image_claims(store::WriteTx& tx,
                                                                          AccountId account);

class SyncErase final : public kernel::EraseHook {
 public:
  std::expected<void, ApiError> erase_account(store::WriteTx& tx, AccountId account) override;
};

}  // namespace orvel::sync
