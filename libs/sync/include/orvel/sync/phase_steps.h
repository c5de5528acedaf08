// The steps of the phase machine, one per phase, each one bounded piece of work.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/kernel/cancel.h"
#include "orvel/sync/batch_fetch.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/ingest.h"

namespace orvel::sync::phases {

using engine::SyncEngine;

// The id listings of the ids phase, by the cursor's `ids_role`.
struct IdsListing {
  std::optional<std::string_view> label;  // none: the whole mailbox
  Priority lane = Priority::kBackground;
};
[[nodiscard]] IdsListing ids_listing(std::uint32_t role);

inline constexpr std::string_view kIdsTokenStuck = "non-advancing ids page token";
inline constexpr std::string_view kIdsUnterminated = "ids pagination did not terminate";
// Pages of one ids listing before it stops with kIdsUnterminated (ten million ids at the
// default page size); the listing goes on from its token after the back-off.
inline constexpr std::uint64_t kMaxIdsPages = 100'000;

// The contacts import the profile step runs (the phase machine's slot).
using ContactsStep = std::function<asio::awaitable<Result<void>>(SyncEngine&, AccountId)>;
// Profile, labels and send-as identities read once, then `contacts`; the cursor moves on to
// the ids phase.
asio::awaitable<Result<bool>> profile_step(SyncEngine& engine, AccountId account,
                                           const ContactsStep& contacts);
// One page of the current id listing.
asio::awaitable<Result<bool>> ids_step(SyncEngine& engine, AccountId account);
// One batch of stubs completed with their headers.
asio::awaitable<Result<bool>> metadata_step(SyncEngine& engine, AccountId account);
// One batch of recent inbox bodies.
asio::awaitable<Result<bool>> bodies_step(SyncEngine& engine, AccountId account);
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

// Headers of the newest inbox stubs, one batch; whether there were any.
asio::awaitable<Result<bool>> inbox_backfill(SyncEngine& engine, AccountId account);
// Bodies of recent (and unread) inbox mail, one batch; how many were handed on.
asio::awaitable<Result<std::uint64_t>> recent_bodies(SyncEngine& engine, AccountId account);
// Headers of the given stubs, fetched and applied.
asio::awaitable<Result<void>> backfill(SyncEngine& engine, AccountId account,
                                       std::vector<std::string> ids, Priority lane);

// Start of the account's sync depth in epoch ms (30-day months, whole seconds); none
// without a depth.
[[nodiscard]] Result<std::optional<Ts>> depth_start(SyncEngine& engine, AccountId account, Ts now);
// The provider search text of a depth start: "after:" and its epoch seconds.
[[nodiscard]] std::string depth_search(Ts start);

}  // namespace orvel::sync::phases

namespace orvel::sync::labels {

// The account's provider labels read and stored, with the time they were read; the
// provider's or the store's error otherwise, and then nothing is written.
asio::awaitable<Result<void>> refresh(engine::SyncEngine& engine, AccountId account);

}  // namespace orvel::sync::labels
