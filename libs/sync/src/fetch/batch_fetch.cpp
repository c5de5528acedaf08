/*
 * Fetches messages from the provider, finds the ones that make a batch fail, and settles the raw
 * bodies. fetch_messages makes one request, and fetch_isolating repeats a batch that failed
 * transiently one message at a time. fetch_bodies passes the result to store_bodies, which applies
 * it, counts strikes, and lets give_up_bodies mark bodies that are still missing. The generation
 * read before a request travels with its batch, so that later steps can tell whether the account's
 * data was reset or replaced meanwhile.
 */
#include "orvel/sync/batch_fetch.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/sync/phases.h"
#include "orvel/sync/work_select.h"
#include "steps/cursor_jobs.h"
#include "steps/listing_tx.h"

namespace orvel::sync::phases {
namespace {

using kernel::provider::FetchFailure;
using kernel::provider::RemoteMessage;

constexpr std::string_view kBatchLog = "orvel_sync::phases";

Result<std::int64_t> generation_of(StepHost& host, AccountId account) {
  return host.access().read([&](SyncTx& tx) { return read_generation(tx, account); });
}

SyncError transient(std::string_view text) {
  return SyncError::provider(PError::transient(std::string(text)));
}

bool is_transient(const SyncError& error) {
  // get_if gives null for the other alternatives, so store, API and cancelled errors are never
  // taken for transient ones.
  const auto* provider = std::get_if<SyncError::Provider>(&error.value);
  return provider != nullptr && provider->error.is<PError::Transient>();
}

// Logged outside the coroutines: g++ 12 cannot keep a braced field list in a coroutine frame.
void log_isolated(AccountId account, std::size_t failed, std::size_t of) {
  log::warn(kBatchLog, "batch failed; isolated the failing messages",
            {{"account", account.value()}, {"failed", failed}, {"of", of}});
}

}  // namespace

asio::awaitable<Result<Fetched>> fetch_messages(StepHost& host, AccountId account,
                                                std::vector<std::string> ids, Priority lane,
                                                MessageFormat format) {
  // Read before the request goes out: read afterwards, it would hide a change that happened while
  // the fetch was under way.
  ORVEL_CO_TRY(const std::int64_t generation, generation_of(host, account));
  ORVEL_CO_TRY(auto mail, host.mail(account));
  auto asking = mail->get_many(std::move(ids), format, lane);
  auto items = co_await std::move(asking);
  // Only a failure of the whole request ends here. Failures of single messages stay among the
  // items as FetchFailure.
  if (!items) co_return std::unexpected(SyncError::provider(std::move(items).error()));
  co_return Fetched{.items = std::move(*items), .generation = generation, .format = format};
}

asio::awaitable<Result<Fetched>> fetch_isolating(StepHost& host, AccountId account,
                                                 std::vector<std::string> ids, Priority lane,
                                                 MessageFormat format) {
  // Passes a copy of the ids, because the loop below still needs them when the batch fails.
  auto whole = co_await fetch_messages(host, account, ids, lane, format);
  // A batch of one has nothing to isolate, and an error that is not transient would meet each
  // message alone as well. A batch that was answered is returned as it is, with failed left empty.
  if (whole || ids.size() < 2 || !is_transient(whole.error())) co_return whole;

  // Read anew for the single requests, which must all match it to be merged as one batch.
  ORVEL_CO_TRY(const std::int64_t generation, generation_of(host, account));
  Fetched merged{.generation = generation, .format = format};
  for (const std::string& id : ids) {
    auto single =
        co_await fetch_messages(host, account, std::vector<std::string>(1, id), lane, format);
    if (!single) {
      // An error such as a required reauth ends the isolation at once, and the messages already
      // fetched are dropped with it.
      if (!is_transient(single.error())) co_return single;
      merged.failed.push_back(id);
      // The failed request becomes an ordinary failure item, so later steps see this id like one
      // the provider refused inside a batch. The std::get cannot throw here: is_transient has just
      // shown a Provider error.
      merged.items.emplace_back(
          FetchFailure{id, std::get<SyncError::Provider>(single.error().value).error});
      continue;
    }
    // One batch carries one generation, so messages read under another cannot be merged into it.
    if (single->generation != generation) co_return std::unexpected(transient(kGenerationChanged));
    for (auto& item : single->items) {
      const auto* failure = std::get_if<FetchFailure>(&item);
      // A single request can be answered and still hold a transient failure for its message, which
      // counts as failed alone too.
      if (failure != nullptr && failure->error.is<PError::Transient>()) {
        merged.failed.push_back(failure->id);
      }
      merged.items.push_back(std::move(item));
    }
  }
  // When no message came through alone, the trouble is not with particular messages. Of three ids,
  // one failure gives a merged batch with one id in failed; three failures give an error, so
  // fetch_bodies never gets to counting strikes.
  if (std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
        return std::find(merged.failed.begin(), merged.failed.end(), id) != merged.failed.end();
      })) {
    co_return std::unexpected(transient(kEverySingleFailed));
  }
  if (!merged.failed.empty()) log_isolated(account, merged.failed.size(), ids.size());
  co_return merged;
}

asio::awaitable<Result<void>> fetch_bodies(StepHost& host, AccountId account,
                                           std::vector<std::string> ids) {
  ORVEL_CO_TRY(Fetched batch, co_await fetch_isolating(host, account, std::move(ids),
                                                       Priority::kBackground, MessageFormat::kRaw));
  co_return store_bodies(host, account, batch);
}

Result<void> store_bodies(StepHost& host, AccountId account, const Fetched& batch) {
  // What arrived is applied first, so an error raised further down does not cost the messages that
  // came.
  ORVEL_TRY_VOID(host.apply_fetched(account, batch, "bodies"));
  // The ids that failed alone are passed separately from the batch, and the strikes are counted
  // before the next line can return an error.
  const auto struck = host.item_strikes(account, batch, batch.failed);
  ORVEL_TRY_VOID(raise_unless_struck(batch.items, /*keeps_strikes=*/true));

  // Settled are the messages that came and those given up. With A fetched, B given up and C failed
  // but not given up, the list is A and B, and C is not marked as failed.
  std::vector<std::string> settled;
  for (const auto& item : batch.items) {
    if (const auto* message = std::get_if<RemoteMessage>(&item)) settled.push_back(message->id);
  }
  settled.insert(settled.end(), struck.begin(), struck.end());
  return give_up_bodies(host, account, batch.generation, settled);
}

Result<void> give_up_bodies(StepHost& host, AccountId account, std::int64_t generation,
                            std::span<const std::string> settled) {
  // A changed generation does not end the method; the answer goes into missing_bodies, which takes
  // it into account in its selection.
  ORVEL_TRY(const bool unchanged, host.access().read([&](SyncTx& tx) {
    return generation_unchanged(tx, account, generation);
  }));
  ORVEL_TRY(const auto unfinished, host.access().read([&](SyncTx& tx) {
    return missing_bodies(tx, unchanged, account, settled);
  }));
  // Nothing is missing, so no write transaction is opened.
  if (unfinished.empty()) return {};
  ORVEL_TRY_VOID(
      host.access().write([&](SyncTx& tx) { return mark_bodies_failed(tx, unfinished); }));
  return {};
}

}  // namespace orvel::sync::phases
