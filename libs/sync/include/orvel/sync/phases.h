// phases: small pieces several sync steps share: provider history positions, whether a
// stored authentication summary must be worked out again, one step error from a batch
// fetch, a labels-only fetch applied under the generation fence, and the read transactions
// of the generation fence.
//
//   ORVEL_TRY_VOID(phases::raise_unless_struck(batch, /*keeps_strikes=*/true));
//   ORVEL_TRY(auto generation, access.read([&](SyncTx& tx) { return phases::read_generation(tx,
//   account); }));
//   ORVEL_TRY(auto applied, phases::apply_label_refresh(tx, account, minimal, generation));
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/kernel/provider.h"
#include "orvel/sync/ingest.h"
#include "orvel/sync/repo.h"

namespace orvel::sync::phases {

// A provider history position; 0 for anything that is not an unsigned 64-bit decimal.
[[nodiscard]] std::uint64_t parse_cursor(std::string_view text);
// True only for a failed summary ("ok" false) written before form version 2.
[[nodiscard]] bool auth_needs_refresh(std::string_view auth_json);
// The first error of the batch that concerns the whole account (and, without strike
// counting, a transient one); item errors are left to the items.
[[nodiscard]] Result<void> raise_unless_struck(
    std::span<const kernel::provider::FetchedMessage> batch, bool keeps_strikes);

// A message fetched in the minimal form (id, labels, history id): its labels observed on the
// stored, live message, when the reconcile generation is still the one it was fetched under.
[[nodiscard]] Result<ingest::Applied> apply_label_refresh(
    SyncTx& tx, AccountId account, const kernel::provider::RemoteMessage& message,
    std::int64_t generation);

// The read body of the generation fence.
[[nodiscard]] Result<std::int64_t> read_generation(SyncTx& tx, AccountId account);

}  // namespace orvel::sync::phases
