// The steps of the phase machine, one per phase, each one bounded piece of work.
#pragma once

#include <asio/awaitable.hpp>

#include "orvel/kernel/cancel.h"
#include "orvel/sync/phase_machine.h"

namespace orvel::sync::phases {

// Profile, labels and send-as identities read once; the cursor moves on to the ids phase.
asio::awaitable<Result<bool>> profile_step(SyncEngine& engine, AccountId account,
                                           const PhaseSteps& steps);
// One page of the current id listing.
asio::awaitable<Result<bool>> ids_step(SyncEngine& engine, AccountId account);
// One batch of stubs completed with their headers.
asio::awaitable<Result<bool>> metadata_step(SyncEngine& engine, AccountId account);
// One batch of recent inbox bodies.
asio::awaitable<Result<bool>> bodies_step(SyncEngine& engine, AccountId account);
// The provider's labels stored, and the time they were read.
asio::awaitable<Result<void>> refresh_labels(SyncEngine& engine, MailProvider& mail,
                                             AccountId account);
// A due calendar poll; its failures are its own.
void calendar_refresh(SyncEngine& engine, AccountId account, const kernel::CancelToken& stop);

}  // namespace orvel::sync::phases
