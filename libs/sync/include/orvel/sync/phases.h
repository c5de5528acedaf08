// phases: small pieces several sync steps share: provider history positions, whether a
// stored authentication summary must be worked out again, one step error from a batch
// fetch, and the read transactions of the generation fence and the calendar import.
//
//   ORVEL_TRY_VOID(phases::raise_unless_struck(batch, /*keeps_strikes=*/true));
//   ORVEL_TRY(auto generation, access.read([&](SyncTx& tx) { return phases::read_generation(tx,
//   account); }));
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/kernel/provider.h"
#include "orvel/sync/repo.h"

namespace orvel::sync::phases {

// Calendars read at most this many missing series masters per import.
inline constexpr std::int64_t kSeriesPerImport = 25;

// A provider history position; 0 for anything that is not an unsigned 64-bit decimal.
[[nodiscard]] std::uint64_t parse_cursor(std::string_view text);
// True only for a failed summary ("ok" false) written before form version 2.
[[nodiscard]] bool auth_needs_refresh(std::string_view auth_json);
// The first error of the batch that concerns the whole account (and, without strike
// counting, a transient one); item errors are left to the items.
[[nodiscard]] Result<void> raise_unless_struck(
    std::span<const kernel::provider::FetchedMessage> batch, bool keeps_strikes);

// Read bodies.
[[nodiscard]] Result<std::int64_t> read_generation(SyncTx& tx, AccountId account);
[[nodiscard]] Result<std::vector<std::string>> read_missing_series(SyncTx& tx, CalendarId calendar);
[[nodiscard]] Result<std::vector<EventFingerprint>> read_fingerprints(SyncTx& tx,
                                                                      CalendarId calendar);

}  // namespace orvel::sync::phases
