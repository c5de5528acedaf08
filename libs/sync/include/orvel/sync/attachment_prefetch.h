// Attachments of recent inbox mail are downloaded ahead, one at a time, so they are stored
// before the user opens them: from the provider's attachment endpoint when the part has a
// provider id, else cut out of the stored raw message (fetched first when needed), by the same
// fetch, on the same interactive lane, that a user's open uses (lazy::fetch_attachment). A part
// that fails for another reason than sign-in or reachability is not tried again this run.
//
//   ORVEL_CO_TRY(const bool worked, co_await phases::prefetch_attachments(engine, account));
#pragma once

#include <asio/awaitable.hpp>

#include "orvel/sync/repo.h"

namespace orvel::sync::engine {
class SyncEngine;
}  // namespace orvel::sync::engine

namespace orvel::sync::phases {

// Whether any attachment was stored. Fails only when the account must sign in again or the
// provider is out of reach; the pass ends there.
asio::awaitable<Result<bool>> prefetch_attachments(engine::SyncEngine& engine, AccountId account);

}  // namespace orvel::sync::phases
