// SyncControl: how other domains change synchronisation state from inside a write
// transaction they already hold, after the provider told them something the sync loop has
// not seen yet. The port is optional: a caller without it goes on without telling sync.
//
//   if (auto control = ctx.get<SyncControl>()) {
//     ORVEL_TRY_VOID(control->tombstone(tx, account, "18c2..."));
//   }
#pragma once

#include <expected>
#include <string_view>

#include "orvel/kernel/contract_types.h"
#include "orvel/store/write_tx.h"

namespace orvel::kernel {

class SyncControl {
 public:
  virtual ~SyncControl() = default;
  // The account may no longer change its mailbox (the provider refused a write for lack of
  // scope). An account already read-only is left as it is.
  [[nodiscard]] virtual std::expected<void, ApiError> mark_read_only(store::WriteTx& tx,
                                                                     AccountId account) = 0;
  // The provider's message no longer exists: it is recorded as deleted locally, as a
  // deleted stub when it was never stored.
  [[nodiscard]] virtual std::expected<void, ApiError> tombstone(store::WriteTx& tx,
                                                                AccountId account,
                                                                std::string_view remote_id) = 0;
};

}  // namespace orvel::kernel
