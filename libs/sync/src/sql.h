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

#include "orvel/sync/image_claims.h"
#include "orvel/sync/repo.h"

namespace orvel::store {
class Connection;
class WriteTx;
}  // namespace orvel::store

namespace orvel::sync::sql {

// What trimming `account` must keep, with messages arriving at or after `cutoff` live.
Result<TrimProtection> trim_protection(const store::Connection& conn, AccountId account, Ts cutoff);
// Every inline-image claim of the account's message bodies, in row order.
Result<std::vector<ImageClaim>> image_claims_of_account(const store::Connection& conn,
                                                        AccountId account);
// The MIME type and blob of the message's inline image with this token.
Result<std::optional<std::pair<std::string, std::int64_t>>> image_blob(
    const store::Connection& conn, MessageId message, std::string_view token);

}  // namespace orvel::sync::sql
