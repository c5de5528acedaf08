/*
 * Lists one page of starred mail per run and stubs what the store lacks, then completes the
 * threads recorded as pending fetches. refresh_starred drives both halves and books the next turn
 * in the engine's step schedule, and starred_step wraps it for callers that expect a Result.
 * Provider calls are awaited between store transactions, not inside them. Failures are logged and
 * turned into a retry time, so callers see them as no work or as rest_left, not as errors.
 */
#include "orvel/sync/starred.h"

#include <string>
#include <utility>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/contract/error.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/failures.h"
#include "orvel/sync/phase_machine.h"
#include "steps/ingest_steps.h"
#include "steps/listing_tx.h"

namespace orvel::sync::starred {
namespace {

using kernel::provider::ListQuery;
using kernel::provider::MessageRef;
using kernel::provider::Priority;

// The starred writes create stubs through message ingest.
const ingest::IngestSteps kStarredIngest;

constexpr std::string_view kStarredTarget = "orvel_sync::starred";

// Logged outside the coroutines: g++ 12 cannot keep a braced field list in a coroutine frame.
void log_failure(std::string_view message, AccountId account, const SyncError& error) {
  log::info(kStarredTarget, message,
            {{"account", account.value()},
             {"code", contract::error::wire_name(engine::classify(error).code)}});
}

void log_listed(AccountId account, std::uint64_t created) {
  log::info(kStarredTarget, "starred mail beyond the window listed",
            {{"account", account.value()}, {"created", created}});
}

// One page of starred messages, stubbed where missing.
asio::awaitable<Result<phases::StarredStubs>> stub_listed(SyncEngine& engine, AccountId account) {
  phases::EngineSteps host(engine);
  ORVEL_CO_TRY(auto mail, host.mail(account));
  ListQuery ask{.label_id = "STARRED", .page_size = static_cast<std::uint32_t>(kStarredPerRun)};
  auto asking = mail->list_ids(std::move(ask), std::nullopt, Priority::kBackground);
  auto page = co_await std::move(asking);
  if (!page) co_return std::unexpected(SyncError::provider(std::move(page).error()));
  std::vector<MessageRef>& listed = page->messages;
  // The page size is only a request. Cutting a longer answer keeps the write below bounded by
  // kStarredPerRun.
  if (listed.size() > kStarredPerRun) listed.resize(kStarredPerRun);
  co_return engine.access().write(
      [&](SyncTx& tx) { return phases::stub_starred(tx, kStarredIngest, account, listed); });
}

}  // namespace

asio::awaitable<bool> refresh_starred(SyncEngine& engine, AccountId account) {
  const Ts now = engine.now();
  // No recorded time counts as due, and so does a now equal to not_before.
  if (const auto not_before = engine.step_not_before(account, kStarredStep);
      not_before && now < *not_before) {
    co_return false;
  }
  auto stubbed = co_await stub_listed(engine, account);
  if (!stubbed) {
    // A failed listing ends the run before thread completion, so recorded threads wait for the
    // retry too.
    engine.schedule_step(account, kStarredStep, base::sat_add(now, kStarredRetryMs));
    log_failure("starred refresh skipped", account, stubbed.error());
    co_return false;
  }
  const ThreadsCompleted threads = co_await complete_starred_threads(engine, account);
  const std::uint64_t created = stubbed->created + threads.created;
  // Threads still recorded are tried again as soon as a failed listing would be.
  engine.schedule_step(account, kStarredStep,
                       base::sat_add(now, threads.rest_left ? kStarredRetryMs : kStarredEveryMs));
  // A run that created nothing reports no work although its next turn is already booked.
  if (created == 0) co_return false;
  log_listed(account, created);
  co_return true;
}

asio::awaitable<Result<bool>> starred_step(SyncEngine& engine, AccountId account) {
  const bool worked = co_await refresh_starred(engine, account);
  co_return worked;
}

asio::awaitable<ThreadsCompleted> complete_starred_threads(SyncEngine& engine, AccountId account) {
  ThreadsCompleted out;
  // Asks for one row more than a run handles, to learn whether more are waiting. With a limit of
  // 3, reading 4 ids keeps 3 and sets rest_left; reading exactly 3 leaves it false.
  auto recorded = engine.access().read([&](SyncTx& tx) {
    return tx.pending_fetches(account, PendingFetch::kStarredThread, kStarredPerRun + 1);
  });
  if (!recorded) {
    log_failure("starred thread completion stopped", account, recorded.error());
    out.rest_left = true;
    co_return out;
  }
  std::vector<std::string> threads = std::move(*recorded);
  if (threads.size() > kStarredPerRun) {
    threads.resize(kStarredPerRun);
    out.rest_left = true;
  }
  if (threads.empty()) co_return out;
  phases::EngineSteps host(engine);
  auto mail = host.mail(account);
  if (!mail) {
    log_failure("starred thread completion stopped", account, mail.error());
    out.rest_left = true;
    co_return out;
  }
  for (std::size_t at = 0; at < threads.size(); ++at) {
    const std::string& thread = threads[at];
    auto asking = (*mail)->thread_message_ids(thread, Priority::kBackground);
    auto ids = co_await std::move(asking);
    if (!ids) {
      const kernel::PError failure = std::move(ids).error();
      log_failure("starred thread completion stopped", account, SyncError::provider(failure));
      // A thread the provider does not have, or will never give, has nothing to complete.
      bool settled = false;
      // Dropping the record keeps a hopeless thread from being asked for on each run. Other
      // failures keep it, and a failed drop leaves settled false, so the thread still counts as
      // left.
      if (failure.is<kernel::PError::NotFound>() || failure.is<kernel::PError::Permanent>()) {
        settled = engine.access()
                      .write([&](SyncTx& tx) {
                        return tx.drop_pending_fetch(account, PendingFetch::kStarredThread, thread);
                      })
                      .has_value();
      }
      // The loop stops at the first failure, so threads after it count as left. With 3 threads and
      // a settled failure at index 1, 2 < 3 sets rest_left; at index 2 it stays as it was, keeping
      // a true from the surplus check.
      out.rest_left = out.rest_left || !settled || at + 1 < threads.size();
      break;
    }
    auto stubbed = engine.access().write([&](SyncTx& tx) {
      return phases::stub_thread_messages(tx, kStarredIngest, account, thread, *ids);
    });
    if (!stubbed) {
      log_failure("starred thread completion stopped", account, stubbed.error());
      out.rest_left = true;
      break;
    }
    // Added only after that thread's write succeeded, so a later break still reports what earlier
    // threads created.
    out.created += *stubbed;
  }
  co_return out;
}

}  // namespace orvel::sync::starred
