// The account-wide release of inline-image claims, for callers that delete an account's
// message rows in their own write transaction (erase, clean resync).
//
//   ORVEL_TRY(auto released, sync::sql::release_image_claims(tx, account));
#pragma once

#include <cstdint>

#include "orvel/sync/repo.h"

namespace orvel::store {
class WriteTx;
}  // namespace orvel::store

namespace orvel::sync::sql {

// Gives back every claim's blob reference and empties the claim lists; the number released.
Result<std::uint64_t> release_image_claims(store::WriteTx& tx, AccountId account);

}  // namespace orvel::sync::sql
