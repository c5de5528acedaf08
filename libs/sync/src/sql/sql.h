// Sync-table reads and releases that other subsystems run inside their own store
// transactions: trim protection for retention, the account-wide release of inline-image
// claims for erase and clean resync, and the image host's claim lookup.
//
//   ORVEL_TRY(auto keep, sql::trim_protection(conn, account, cutoff));
//   if (!keep.keeps(message, thread)) trim(message);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/sync/repo.h"

namespace orvel::store {
class Connection;
class WriteTx;
}  // namespace orvel::store

namespace orvel::sync::sql {

// What trimming `account` must keep, with messages arriving at or after `cutoff` live.
Result<TrimProtection> trim_protection(const store::Connection& conn, AccountId account, Ts cutoff);
// The same with the account-wide reads limited to the conversations of the JSON id list
// `listed` (all of the account's when none); what it says of other conversations is partial.
Result<TrimProtection> trim_protection(const store::Connection& conn, AccountId account, Ts cutoff,
                                       const std::optional<std::string>& listed);
// Every inline-image claim of the account's message bodies, in row order.
Result<std::vector<ImageClaim>> image_claims_of_account(const store::Connection& conn,
                                                        AccountId account);
// Gives back every claim's blob reference and empties the claim lists; the number released.
Result<std::uint64_t> release_image_claims(store::WriteTx& tx, AccountId account);
// The MIME type and blob of the message's inline image with this token.
Result<std::optional<std::pair<std::string, std::int64_t>>> image_blob(
    const store::Connection& conn, MessageId message, std::string_view token);

}  // namespace orvel::sync::sql
