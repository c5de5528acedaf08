// The steps of the phase machine, one per phase, each one bounded piece of work.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>

#include "orvel/kernel/cancel.h"
#include "orvel/sync/ingest.h"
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

// Where the recent bodies look: inbox mail received since `recent`, and unread inbox mail
// since `unread_since` (the depth window's start; none without a depth).
struct ReaderWindow {
  Ts recent = 0;
  std::optional<Ts> unread_since;
};
// Whether the recent bodies would want a fetched message, judged by its own labels and date.
[[nodiscard]] bool reader_wants(const kernel::provider::RemoteMessage& message,
                                const ReaderWindow& window);
// The recent bodies' choice among a raw inbox batch: each message judged, once its headers
// are in, as inbox_reader_wanted judges the stored row; guessed ahead by its own labels.
[[nodiscard]] ingest::BodyChoice reader_bodies(const ReaderWindow& window);

}  // namespace orvel::sync::phases
