// Starred mail is kept locally even outside the account's sync depth: a steady pass lists
// the provider's starred messages, makes stubs for those not stored yet, and stubs the rest
// of their threads so that whole conversations arrive. The drain of stubs fetches them.
// Each new stub's thread is recorded in the write that makes the stub and stays recorded
// until its messages are stubbed, so that a run cut short between the two leaves the
// thread to the next run, in this process or after a restart. A run that worked waits six
// hours; a failed one, or one that left recorded threads, five minutes.
//
//   const bool worked = co_await starred::refresh_starred(engine, account);
//   steps.steady = phases::steady_pass({.starred = starred::starred_step,
//                                       .attachments = phases::prefetch_attachments});
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

#include "orvel/sync/repo.h"

namespace orvel::sync::engine {
class SyncEngine;
}  // namespace orvel::sync::engine

namespace orvel::sync::starred {

using engine::SyncEngine;

// The engine's schedule entry of the refresh.
inline constexpr std::string_view kStarredStep = "starred";
inline constexpr Ts kStarredEveryMs = 21'600'000;
inline constexpr Ts kStarredRetryMs = 300'000;
// Starred ids listed, and threads completed, per run.
inline constexpr std::size_t kStarredPerRun = 200;

// Whether it created stubs. Never fails: a failure is logged and retried later.
asio::awaitable<bool> refresh_starred(SyncEngine& engine, AccountId account);
// The steady pass's starred step: refresh_starred, which never fails.
asio::awaitable<Result<bool>> starred_step(SyncEngine& engine, AccountId account);
struct ThreadsCompleted {
  std::uint64_t created = 0;  // stubs
  bool rest_left = false;     // recorded threads remain for a later run
};
// Stubs for the missing messages of the recorded starred threads, oldest record first, at
// most kStarredPerRun of them; stops at the first failure. A thread's record goes in the
// write that stubs it, or once the provider says it has no such thread to give.
asio::awaitable<ThreadsCompleted> complete_starred_threads(SyncEngine& engine, AccountId account);

}  // namespace orvel::sync::starred
