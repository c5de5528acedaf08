// The store transactions of the account's sync steps: each is a function over one open
// SyncTx that the step hands to the engine's StoreAccess, which runs it once in one
// transaction and gives back its value. This header holds the ones that move the sync cursor
// between phases and the history page write; work_select.h holds the reads that pick the
// next work, listing_tx.h the listing, message and identity writes.
//
//   ORVEL_TRY(auto moved, access.write([&](SyncTx& tx) {
//     return phases::finish_profile(tx, account, profile.history_id, clock.now());
//   }));
//   ORVEL_TRY(auto pending, access.write([&](SyncTx& tx) {
//     return phases::apply_history_page(tx, account, page, now);
//   }));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvel/kernel/provider.h"
#include "orvel/sync/repo.h"

namespace orvel::sync::phases {

using kernel::provider::HistoryPage;
using kernel::provider::MessageRef;

// The cursor a transaction starts from when the account has none.
[[nodiscard]] CursorRow fresh_cursor(AccountId account);

// Profile read: both history ids from the profile, the ids phase from its first listing.
[[nodiscard]] Result<bool> finish_profile(SyncTx& tx, AccountId account,
                                          std::string_view history_id, Ts now);
// Metadata done (or a cursor left in the retired sent_scan phase): on to bodies.
[[nodiscard]] Result<bool> enter_bodies_phase(SyncTx& tx, AccountId account);
// A periodic repair: reconcile from the start, neither started nor expired.
[[nodiscard]] Result<bool> restart_reconcile(SyncTx& tx, AccountId account);
// The start of a reconcile; raises the generation once per reconcile. True when the history
// cannot be followed (expired, or no history id).
[[nodiscard]] Result<bool> enter_reconcile(SyncTx& tx, AccountId account);
// The provider no longer has the stored history id.
[[nodiscard]] Result<bool> expire_history(SyncTx& tx, AccountId account);
// Stops or resumes the Sent scan; the first stop of an unfinished scan starts the gate.
[[nodiscard]] Result<bool> set_sent_scan_stopped(SyncTx& tx, AccountId account, bool stopped,
                                                 Ts now);

// Provider message id to the history record that added it, for the stubs to fetch.
using PendingFetches = std::map<std::string, std::uint64_t>;

// One page of the provider's history, record by record, with the cursor's move.
[[nodiscard]] Result<PendingFetches> apply_history_page(SyncTx& tx, AccountId account,
                                                        const HistoryPage& page, Ts now);

}  // namespace orvel::sync::phases
